// Whole-profile looks: the ends of the top profile and the bottom's peak.

#include <cstdint>
#include <cstdlib>

#include "geometry/geometry.h"

namespace untilt {

namespace {

// Rows: an end sample this deep that stays level is not the skewed top
// border but something the later scans must stay above.
constexpr int32_t FLAT_MIN_DEPTH = 128;

// Rows two samples may differ by and still count as level.
constexpr int64_t FLAT_TOLERANCE = 1;

// Rows: the least probe depth that can confirm a level end.
constexpr int32_t PROBE_MIN_DEPTH = 129;

// Columns the probe must lie beyond the last scan sample (strictly) to
// confirm it; a probe closer than that almost repeats the same column.
constexpr int64_t PROBE_MIN_GAP = 16;

// Inclusive index ranges at the two ends of the top profile; -1 for none.
struct end_runs {
    int32_t lead;   // samples 0 .. lead
    int32_t trail;  // samples trail .. n - 1, or the probe alone when n
};

bool any_run(const end_runs& ends) { return ends.lead >= 0 || ends.trail >= 0; }

bool level_with(int32_t reference, int32_t depth) {
    return std::llabs(static_cast<int64_t>(reference) - depth) <= FLAT_TOLERANCE;
}

// Runs without paper at either end; the probe alone counts for the right end
// when the last scan sample holds paper.
//  1. With a single scan sample, that sample is the left-end run only.
end_runs find_empty_ends(int32_t n, const edge_point* profile) {
    end_runs ends{-1, -1};
    if (profile[0].depth < 0) {
        int32_t k = 0;
        while (k + 1 < n && profile[k + 1].depth < 0) ++k;
        ends.lead = k;
    }
    if (profile[n - 1].depth < 0) {
        if (n >= 2) {
            int32_t k = n - 1;
            while (k > 0 && profile[k - 1].depth < 0) --k;
            ends.trail = k;
        }
    } else if (profile[n].depth < 0) {
        ends.trail = n;
    }
    return ends;
}

// Level runs at either end that start at least FLAT_MIN_DEPTH deep.
//  1. Two lone end samples at exactly the same deep row count as level
//     ends too; this is only considered when the right end is deep.
end_runs find_flat_ends(int32_t n, const edge_point* profile) {
    end_runs ends{-1, -1};
    const int32_t left = profile[0].depth;
    const int32_t right = profile[n - 1].depth;

    if (left >= FLAT_MIN_DEPTH) {
        for (int32_t k = 1; k < n && level_with(left, profile[k].depth); ++k) ends.lead = k;
    }
    if (right >= FLAT_MIN_DEPTH) {
        for (int32_t k = n - 2; k >= 0 && level_with(right, profile[k].depth); --k) ends.trail = k;
        if (ends.trail < 0 && right == left) {
            if (ends.lead < 0) ends.lead = 0;
            ends.trail = n - 1;
        }
    }
    return ends;
}

// Mean depth of the level runs rounded half up, plus one.
//  1. Each range is summed on its own, so samples in both are counted
//     twice when the runs overlap.
//  2. The probe never enters the mean.
int32_t flat_height(int32_t n, const edge_point* profile, const end_runs& ends) {
    int64_t total = 0;
    int32_t count = 0;
    for (int32_t k = 0; k <= ends.lead; ++k, ++count) total += profile[k].depth;
    if (ends.trail >= 0) {
        for (int32_t k = ends.trail; k < n; ++k, ++count) total += profile[k].depth;
    }
    return static_cast<int32_t>(static_cast<double>(total) / count + 0.5) + 1;
}

// With no run at either end, a deep probe that repeats an end sample's depth
// marks that sample as a level end of its own; returns that depth or -1.
end_runs match_probe(int32_t n, const edge_point* profile, int32_t* height) {
    end_runs ends{-1, -1};
    *height = -1;
    const edge_point& probe = profile[n];
    const edge_point& last = profile[n - 1];
    if (probe.depth < PROBE_MIN_DEPTH) return ends;

    if (profile[0].depth == probe.depth) {
        ends.lead = 0;
        *height = probe.depth;
    }
    if (last.depth == probe.depth && static_cast<int64_t>(probe.pos) - last.pos > PROBE_MIN_GAP) {
        ends.trail = n - 1;
        *height = probe.depth;
    }
    return ends;
}

}  // namespace

// Finds the runs at the ends of the top profile (n scan samples, the probe at
// index n) that the top border search must skip; returns the end height.
//  1. Empty ends come first and give -1: the sheet does not reach there.
//  2. Otherwise level deep ends give their mean depth plus one, and failing
//     those the probe may confirm a single deep end sample (its depth).
//  3. n < 1 reads nothing and gives -1 with no runs.
int32_t analyse_top_ends(int32_t n, const edge_point* profile, int32_t* lead, int32_t* trail) {
    *lead = -1;
    *trail = -1;
    if (n < 1) return -1;

    int32_t height = -1;
    end_runs ends = find_empty_ends(n, profile);
    if (!any_run(ends)) {
        ends = find_flat_ends(n, profile);
        if (any_run(ends)) {
            height = flat_height(n, profile, ends);
        } else {
            ends = match_probe(n, profile, &height);
        }
    }
    *lead = ends.lead;
    *trail = ends.trail;
    return height;
}

// Largest depth of the n samples, at least 0; unless MODE_CROP_ONLY is set,
// every sample at that depth is cleared to 0.
//  1. Cleared samples are unusable to the straight-run finder, so the bottom
//     line is fitted without the peak's samples. Crop-only output keeps them.
//  2. With no positive depth nothing changes: only samples already at 0
//     would be cleared.
int32_t bottom_peak(int32_t mode, edge_point* profile, int32_t n) {
    int32_t peak = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (profile[k].depth > peak) peak = profile[k].depth;
    }
    if (mode & MODE_CROP_ONLY) return peak;

    for (int32_t k = 0; k < n; ++k) {
        if (profile[k].depth == peak) profile[k].depth = 0;
    }
    return peak;
}

}  // namespace untilt
