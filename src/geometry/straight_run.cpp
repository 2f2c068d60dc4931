// The search for a straight stretch of a border profile.
//
// Straightness is judged locally: at index i the slope over a pair of
// samples s apart is compared with the slope of the pair one index further
// on. A run of successful comparisons is a straight run. Two passes use the
// same sweep with different settings (see pass_rule).

#include <cmath>
#include <cstdint>

#include "geometry/geometry.h"

namespace untilt {

namespace {

// Slope magnitude (depth per position) above which a run is steeper than
// 45 degrees: no border line of a sheet that is only slightly skewed.
constexpr double MAX_GENTLE_SLOPE = 1.0;

// How one pass compares and how it judges the run it has just closed.
struct pass_rule {
    int32_t spacing;          // index distance of the two samples of a pair
    double tolerance;         // largest accepted slope difference of two pairs
    bool void_closes_with_b;  // after a void comparison the closing slope is the
                              // last successful comparison's b (else its a)
};

// Main pass: pairs 128 pixels apart at either sampling step (32 x 4, 128 x 1).
constexpr pass_rule FINE_MAIN_PASS = {4, 1.0 / 32.0, false};
constexpr pass_rule COARSE_MAIN_PASS = {1, 1.0 / 32.0, false};

// Fallback for fine profiles: shorter pairs, so shorter runs qualify, judged
// twice as strictly.
constexpr pass_rule FALLBACK_PASS = {2, 1.0 / 64.0, true};

enum class verdict { voided, failed, passed };

struct comparison {
    verdict result;
    double a;  // slope over samples i and i + s
    double b;  // slope over samples i + 1 and i + s + 1
};

// A closed range of profile indices; its length is end - start.
struct run {
    int32_t start;
    int32_t end;
};

// One upward sweep of a pass over profile[first..last].
struct sweep {
    const edge_point* profile;
    pass_rule rule;
    int32_t next;  // next index to compare
    int32_t stop;  // last index compared: last - spacing - 1
    bool open;     // `current` is a run still being extended
    run current;
    comparison previous;  // the comparison that last extended `current`
};

// Slope between two samples, from their integer differences.
double pair_slope(const edge_point& from, const edge_point& to) {
    const int64_t rise = static_cast<int64_t>(to.depth) - from.depth;
    const int64_t run_length = static_cast<int64_t>(to.pos) - from.pos;
    return static_cast<double>(rise) / static_cast<double>(run_length);
}

// The comparison at index i with spacing s: samples i .. i + s + 1.
//  1. Depths of 0 or below (no paper, paper at the first pixel, a cleared
//     peak) make it void: they say nothing about where the border lies.
comparison compare_at(const edge_point* profile, int32_t i, const pass_rule& rule) {
    const int32_t s = rule.spacing;
    for (int32_t k = i; k <= i + s + 1; ++k) {
        if (profile[k].depth <= 0) return comparison{verdict::voided, 0.0, 0.0};
    }
    const double a = pair_slope(profile[i], profile[i + s]);
    const double b = pair_slope(profile[i + 1], profile[i + s + 1]);
    const verdict result = std::fabs(a - b) <= rule.tolerance ? verdict::passed : verdict::failed;
    return comparison{result, a, b};
}

sweep start_sweep(const edge_point* profile, int32_t first, int32_t last, const pass_rule& rule) {
    return sweep{profile, rule, first, last - rule.spacing - 1, false, run{0, 0}, {}};
}

// Advances `sw` to the next run that closes and gives it with its closing
// slope. Returns false when the range is exhausted; a run still open then
// stays in sw.current with sw.open set.
//  1. A failed comparison closes with its own slope a; a void one has no
//     slopes, so the last successful comparison supplies the closing slope,
//     its a or b as the pass's rule says.
bool next_closed_run(sweep& sw, run* closed, double* closing_slope) {
    while (sw.next <= sw.stop) {
        const int32_t i = sw.next++;
        const comparison c = compare_at(sw.profile, i, sw.rule);
        if (c.result == verdict::passed) {
            if (!sw.open) sw.current.start = i;
            sw.open = true;
            sw.current.end = i + sw.rule.spacing + 1;
            sw.previous = c;
            continue;
        }
        if (!sw.open) continue;

        sw.open = false;
        *closed = sw.current;
        if (c.result == verdict::failed) {
            *closing_slope = c.a;
        } else {
            *closing_slope = sw.rule.void_closes_with_b ? sw.previous.b : sw.previous.a;
        }
        return true;
    }
    return false;
}

int32_t length(const run& r) { return r.end - r.start; }

int32_t report(const run& r, int32_t* run_first, int32_t* run_last) {
    *run_first = r.start;
    *run_last = r.end;
    return 1;
}

}  // namespace

// Finds a straight run of usable samples in profile[first..last]; returns 1
// with its ends, or 0.
//  1. Main pass: the longest gentle closed run, the earlier one on a tie;
//     a run still open at `last` wins unless that one is strictly longer.
//     An open run's slope is not checked, since it never closed.
//  2. Fallback (fine profiles only, when the main pass found nothing): the
//     first gentle run to close, at once; else a run still open at the end;
//     else the last steep run seen.
//  3. Fewer than three indices: both ends are set to 0. Any other failure
//     leaves them as they were.
int32_t find_straight_run(int32_t first, int32_t last, const edge_point* profile,
                          int32_t* run_first, int32_t* run_last, int fine) {
    if (static_cast<int64_t>(last) - first < 2) {
        *run_first = 0;
        *run_last = 0;
        return 0;
    }

    run closed{};
    double slope = 0.0;

    sweep main_pass = start_sweep(profile, first, last, fine ? FINE_MAIN_PASS : COARSE_MAIN_PASS);
    bool have_best = false;
    run best{};
    while (next_closed_run(main_pass, &closed, &slope)) {
        if (std::fabs(slope) > MAX_GENTLE_SLOPE) continue;
        if (!have_best || length(closed) > length(best)) {
            best = closed;
            have_best = true;
        }
    }
    if (main_pass.open && !(have_best && length(best) > length(main_pass.current))) {
        return report(main_pass.current, run_first, run_last);
    }
    if (have_best) return report(best, run_first, run_last);
    if (!fine) return 0;

    sweep fallback = start_sweep(profile, first, last, FALLBACK_PASS);
    bool have_steep = false;
    run steep{};
    while (next_closed_run(fallback, &closed, &slope)) {
        if (std::fabs(slope) <= MAX_GENTLE_SLOPE) return report(closed, run_first, run_last);
        steep = closed;
        have_steep = true;
    }
    if (fallback.open) return report(fallback.current, run_first, run_last);
    if (have_steep) return report(steep, run_first, run_last);
    return 0;
}

}  // namespace untilt
