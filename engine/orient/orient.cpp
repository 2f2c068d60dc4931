// The orientation in three steps over the content measurement's ink points:
//   1. the lines' direction: the points binned at about 50 dpi into strips
//      both ways, each way swept around the text's angle, across the page
//      and a quarter turn from it;
//   2. the profiles across the lines, in strips along them an inch and a
//      half long: long enough to hold many letters, short enough that a
//      tenth of a degree blurs them by a small part of the x-height; and
//      the lines' pitch, from the profiles' autocorrelation;
//   3. in each profile, the lines, each between the gaps on either side of
//      it, and each line's x-height band: the ink above it against the ink
//      below it, summed over the page.
// The lines' sizes go by the pitch rather than by the resolution, which
// scans often state wrongly.
#include "orient/orient.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "content/steps.h"

namespace untilt::page {
namespace {

// Step 1 -----------------------------------------------------------------

// The sweep's level: lines 10 pt apart stay apart, and a sweep each way
// stays cheap.
constexpr double coarse_dpi = 50;
// Each way is swept this far either side of its direction, in whole
// degrees, and around its best in quarter degrees: a full page's peak is
// about a degree wide there.
constexpr double sweep_span_deg = 15;
constexpr double sweep_coarse_deg = 1, sweep_fine_deg = 0.25;
// Profiles are smoothed by a Gaussian of this many bins before scoring.
constexpr double profile_sigma = 1.0;

// Step 2 -----------------------------------------------------------------

// Strips along the lines this long: many letters long, and short enough
// that a 0.1-degree error in the lines' angle blurs them by under half a
// pixel at 150 dpi.
constexpr double strip_in = 1.5;
// The pitch is looked for from 4 rows (2-pt lines at the work resolution,
// about 150 dpi) to 256 (1.7 in), and its peak must rise above the dip
// before it by this share of the autocorrelation's fall from 0 to the dip.
constexpr int32_t pitch_min_rows = 4, pitch_max_rows = 256;
constexpr double pitch_min_rise = 0.1;

// Step 3 -----------------------------------------------------------------

// Lines are told apart on the profile smoothed by a Gaussian of this share
// of the pitch: each line's ascenders, band and descenders make one hump.
// Humps closer than `line_min_pitch` pitches, or whose valley keeps this
// share of the lower hump, are one line.
constexpr double line_sigma_pitch = 0.2;
constexpr double line_min_pitch = 0.5;
constexpr double valley_share = 0.7;
// Rows with less ink than this share of the page's fullest row are paper.
constexpr double line_floor_share = 0.04;
// A line's x-height band: its rows with at least this share of its most
// ink over the least in its stretch. A line counts when its band is as
// tall as text's: from 2 px, and from 0.15 to 0.75 pitches (x-heights are
// a third to a half of the pitch, from set solid to double spaced).
constexpr double band_share = 0.5;
constexpr double band_min_px = 2;
constexpr double band_min_pitch = 0.15, band_max_pitch = 0.75;
// The ink above and below a band is summed this far from it, in band
// heights: ascenders, capitals and accents reach about half an x-height
// above it, descenders as far below; past that lie paragraph gaps, other
// lines' tips and show-through. The row next to the band is its own soft
// edge, and left out.
constexpr double zone_bands = 0.7;

// Limits -----------------------------------------------------------------
//
// Each limit has a value where the page's evidence just suffices and one
// where it is strong; the confidence is 0.5 at the first and 1 at the
// second, and the page is told only where every figure reaches 0.5.

// The lines' direction's best score against its sweep's median (the
// content measurement's clear lines start at 6).
constexpr double clarity_min = 6, clarity_strong = 12;
// And against the best score the other way.
constexpr double dominance_min = 2, dominance_strong = 4;
// Lines: fewer than five is too few to trust.
constexpr double lines_min = 5, lines_strong = 12;
// The lean, (above - below) / (above + below): ascenders and capitals
// against descenders. Latin text drawn in every face leans 0.34 to 0.6;
// scanned print, Fraktur and typescript that are told lean 0.3 to 0.6,
// while handwriting, music and pages whose lines crowd each other lean
// under 0.2 either way.
constexpr double lean_min = 0.2, lean_strong = 0.35;
// The share of the lines' ink that leans the page's way.
constexpr double agreeing_min = 0.7, agreeing_strong = 0.85;

// A sweep of one way: strips of cells across it, each strip's rows (`rows`
// of them, then a zero), shifted by the strip's place times the slope of
// the direction, into one profile.
struct sweep {
    const float* strips;
    const float* places;
    int32_t count, rows, bins;
    double offset;
    float* prof;
    double* wide;
    sharpness score;

    // The profile at `angle_deg`, in `wide`.
    void project(double angle_deg) const {
        const double slope = std::tan(angle_deg * deg);
        std::fill(prof, prof + bins, 0.0f);
        for (int32_t j = 0; j < count; ++j) {
            const double shift = offset - places[j] * slope;
            const auto k = static_cast<int32_t>(std::floor(shift));
            const auto f = static_cast<float>(shift - k);
            const float* __restrict r = strips + static_cast<size_t>(j) * (rows + 1);
            float* __restrict o = prof + k;
            o[0] += r[0] * (1 - f);
            for (int32_t y = 1; y <= rows; ++y) o[y] += r[y] * (1 - f) + r[y - 1] * f;
        }
        for (int32_t i = 0; i < bins; ++i) wide[i] = prof[i];
    }
    double at(double angle_deg) const {
        project(angle_deg);
        return score(wide, bins);
    }
};

struct way {
    double best_deg = 0;  // the best direction, from the sweep's middle
    double peak = 0, median = 0;
};

// The sweep of `count` strips of `width` cells, `rows` rows each, over a
// way `cells` wide; its buffers the scratch record's.
sweep make_sweep(orient_scratch& sc, const std::vector<float>& strips, int32_t count, int32_t rows,
                 int32_t width, int32_t cells) {
    sc.places.resize(static_cast<size_t>(count));
    for (int32_t j = 0; j < count; ++j) {
        const int32_t c0 = j * width, c1 = std::min(cells, c0 + width);
        sc.places[static_cast<size_t>(j)] = static_cast<float>((c0 + c1) / 2.0 - cells / 2.0);
    }
    const double reach = cells / 2.0 * std::tan(sweep_span_deg * deg) + 2 + sharpness::margin;
    const auto bins = static_cast<int32_t>(std::ceil(rows + 2 * reach)) + 4;
    sc.profile.resize(static_cast<size_t>(bins));
    sc.wide.resize(static_cast<size_t>(bins));
    return {
        strips.data(),  sc.places.data(),        count, rows, bins, reach + 2, sc.profile.data(),
        sc.wide.data(), sharpness(profile_sigma)};
}

way sweep_way(orient_scratch& sc, const sweep& s) {
    const int steps = static_cast<int>(std::lround(sweep_span_deg / sweep_coarse_deg));
    sc.scores.clear();
    for (int k = -steps; k <= steps; ++k) sc.scores.push_back(s.at(k * sweep_coarse_deg));
    const auto best = static_cast<size_t>(std::max_element(sc.scores.begin(), sc.scores.end()) -
                                          sc.scores.begin());
    way w;
    sc.sorted = sc.scores;
    const auto mid = sc.sorted.begin() + static_cast<ptrdiff_t>(sc.sorted.size() / 2);
    std::nth_element(sc.sorted.begin(), mid, sc.sorted.end());
    w.median = *mid;
    // Around the best, a coarse step either way in fine steps, and a
    // parabola through the finest best and its neighbours.
    const double centre = (static_cast<double>(best) - steps) * sweep_coarse_deg;
    const int fine = static_cast<int>(std::lround(sweep_coarse_deg / sweep_fine_deg));
    double top = -1;
    for (int k = -fine; k <= fine; ++k) {
        const double angle = centre + k * sweep_fine_deg;
        if (std::fabs(angle) > sweep_span_deg + 1e-9) continue;
        const double score = k == 0 ? sc.scores[best] : s.at(angle);
        if (score > top) {
            top = score;
            w.best_deg = angle;
        }
    }
    w.peak = top;
    if (std::fabs(w.best_deg) + sweep_fine_deg <= sweep_span_deg + 1e-9) {
        const double lo = s.at(w.best_deg - sweep_fine_deg);
        const double hi = s.at(w.best_deg + sweep_fine_deg);
        const double den = lo - 2 * top + hi;
        if (den < 0 && lo <= top && hi <= top)
            w.best_deg += sweep_fine_deg * std::clamp(0.5 * (lo - hi) / den, -0.5, 0.5);
    }
    return w;
}

// Step 1: the lines' direction, in degrees, and the two ways' sweeps.
struct direction {
    double line_deg = 0;
    bool down = false;  // the lines run down the stored page
    way along, other;
};

// The box the ink points fill, turned by the angle whose cosine and sine
// are `c` and `s`: u along it, t across.
struct turned_box {
    float u0, u1, t0, t1;
};
turned_box turned_bounds(const content_scratch& pts, double c, double s) {
    turned_box b = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()};
    for (size_t i = 0; i < pts.ws.size(); ++i) {
        const float x = pts.xs[i], y = pts.ys[i];
        const auto u = static_cast<float>(x * c + y * s), t = static_cast<float>(y * c - x * s);
        b.u0 = std::min(b.u0, u);
        b.u1 = std::max(b.u1, u);
        b.t0 = std::min(b.t0, t);
        b.t1 = std::max(b.t1, t);
    }
    return b;
}

direction find_direction(const content_scratch& pts, const content_result& text,
                         orient_scratch& sc) {
    // About the text's angle where its lines are clear, so that a page
    // turned further than the sweep is still swept around its lines.
    const double centre = text.clarity >= clear_lines_min_clarity && std::isfinite(text.angle_deg)
                              ? text.angle_deg
                              : 0;
    const double c = std::cos(centre * deg), s = std::sin(centre * deg);
    const size_t n = pts.ws.size();
    const turned_box box = turned_bounds(pts, c, s);
    const float x0 = box.u0, x1 = box.u1, y0 = box.t0, y1 = box.t1;
    // Cells of about 50 dpi, never smaller than a work pixel.
    const double cf = std::max(1.0, text.work_dpi / coarse_dpi);
    const auto gw = static_cast<int32_t>((x1 - x0) / cf) + 1;
    const auto gh = static_cast<int32_t>((y1 - y0) / cf) + 1;
    // Strips narrow enough that a strip's width blurs its shifted rows by
    // at most a cell at the sweep's ends.
    const int32_t width = strip_columns(sweep_span_deg);
    const int32_t across = (gw + width - 1) / width, down = (gh + width - 1) / width;
    sc.across.assign(static_cast<size_t>(across) * (gh + 1), 0.0f);
    sc.down.assign(static_cast<size_t>(down) * (gw + 1), 0.0f);
    const auto inv = static_cast<float>(1 / cf);
    for (size_t i = 0; i < n; ++i) {
        const float x = pts.xs[i], y = pts.ys[i];
        const auto u = static_cast<float>(x * c + y * s), v = static_cast<float>(y * c - x * s);
        const int32_t gx = std::min(gw - 1, static_cast<int32_t>((u - x0) * inv));
        const int32_t gy = std::min(gh - 1, static_cast<int32_t>((v - y0) * inv));
        sc.across[static_cast<size_t>(gx / width) * (gh + 1) + gy] += pts.ws[i];
        sc.down[static_cast<size_t>(gy / width) * (gw + 1) + gx] += pts.ws[i];
    }
    const way h = sweep_way(sc, make_sweep(sc, sc.across, across, gh, width, gw));
    const way v = sweep_way(sc, make_sweep(sc, sc.down, down, gw, width, gh));
    direction d;
    d.down = v.peak > h.peak;
    d.along = d.down ? v : h;
    d.other = d.down ? h : v;
    // The down way's strips are the page transposed: its direction b there
    // is a line at 90 - b.
    d.line_deg = centre + (d.down ? 90 - v.best_deg : h.best_deg);
    return d;
}

// Step 2: the profiles across lines at `line_deg`, one per strip along
// them, each smoothed over three rows, in the scratch record; returns
// their count and length, and the fullest row.
float strip_profiles(const content_scratch& pts, double line_deg, double length, orient_scratch& sc,
                     int32_t& count, int32_t& bins) {
    const double c = std::cos(line_deg * deg), s = std::sin(line_deg * deg);
    const size_t n = pts.ws.size();
    const turned_box box = turned_bounds(pts, c, s);
    const float u0 = box.u0, u1 = box.u1, t0 = box.t0, t1 = box.t1;
    count = std::max(1, static_cast<int32_t>(std::ceil((u1 - u0) / length)));
    bins = static_cast<int32_t>(std::ceil(t1 - t0)) + 3;
    const size_t nb = static_cast<size_t>(bins);
    sc.strips.assign(static_cast<size_t>(count) * nb, 0.0f);
    const auto inv = static_cast<float>(1 / length);
    for (size_t i = 0; i < n; ++i) {
        const float x = pts.xs[i], y = pts.ys[i];
        const auto u = static_cast<float>(x * c + y * s), t = static_cast<float>(y * c - x * s);
        const int32_t k = std::min(count - 1, static_cast<int32_t>((u - u0) * inv));
        const float b = t - t0 + 1;
        const auto b0 = static_cast<int32_t>(b);
        const float hi = pts.ws[i] * (b - static_cast<float>(b0));
        float* p = sc.strips.data() + static_cast<size_t>(k) * nb;
        p[b0] += pts.ws[i] - hi;
        p[b0 + 1] += hi;
    }
    float fullest = 0;
    for (int32_t k = 0; k < count; ++k) {
        float* p = sc.strips.data() + static_cast<size_t>(k) * nb;
        float prev = 0;
        for (int32_t i = 0; i < bins; ++i) {
            const float next = i + 1 < bins ? p[i + 1] : 0;
            const float v = 0.25f * prev + 0.5f * p[i] + 0.25f * next;
            prev = p[i];
            p[i] = v;
            fullest = std::max(fullest, v);
        }
    }
    return fullest;
}

struct lean_sums {
    double above = 0, below = 0;
    double up = 0, down = 0;  // the ink of the lines leaning each way
    int32_t lines = 0;
};

// The lines' pitch in the strips' profiles, in rows; 0 where none shows.
// Their autocorrelations, summed, fall from 0 to a dip at about half the
// pitch and rise to a peak at the pitch: the first peak that rises well
// above the least before it. A page's blocks and their gaps lift the
// whole curve, which leaves the dip and the peak where they are; strokes'
// widths make shoulders on the way down, which rise from no dip.
double strips_pitch(int32_t count, int32_t bins, orient_scratch& sc) {
    const int32_t reach = std::min(bins / 3, pitch_max_rows);
    std::vector<double>& ac = sc.correlation;
    ac.assign(static_cast<size_t>(std::max(0, reach)) + 2, 0.0);
    if (reach < 2 * pitch_min_rows) return 0;
    for (int32_t k = 0; k < count; ++k) {
        const float* __restrict p = sc.strips.data() + static_cast<size_t>(k) * bins;
        for (int32_t t = 0; t <= reach + 1; ++t) {
            // In lanes, so that the sums need not wait on each other and
            // the loop vectorises without reordering a sum.
            constexpr int32_t lanes = 8;
            float s[lanes] = {};
            const float* __restrict q = p + t;
            const int32_t n = bins - t;
            int32_t i = 0;
            for (; i + lanes <= n; i += lanes)
                for (int32_t l = 0; l < lanes; ++l) s[l] += p[i + l] * q[i + l];
            double sum = 0;
            for (; i < n; ++i) sum += p[i] * q[i];
            for (const float v : s) sum += v;
            ac[static_cast<size_t>(t)] += sum;
        }
    }
    auto at = [&](int32_t t) { return ac[static_cast<size_t>(t)]; };
    double dip = at(1);
    for (int32_t t = 2; t < reach; ++t) {
        dip = std::min(dip, at(t - 1));
        if (!(at(t) > at(t - 1) && at(t) >= at(t + 1))) continue;
        if (t < pitch_min_rows || at(t) - dip < pitch_min_rise * (at(0) - dip)) continue;
        const double lo = at(t - 1), mid = at(t), hi = at(t + 1);
        const double den = lo - 2 * mid + hi;
        return t + (den < 0 ? std::clamp(0.5 * (lo - hi) / den, -0.5, 0.5) : 0.0);
    }
    return 0;
}

// Step 3, for one strip's profile `p`: its lines, and the ink above and
// below each one's band.
void lean_of_strip(const float* p, int32_t n, double pitch, float floor, orient_scratch& sc,
                   lean_sums& sums) {
    // The profile smoothed into one hump a line.
    const double sigma = std::max(1.0, line_sigma_pitch * pitch);
    const auto radius = static_cast<int32_t>(std::ceil(2 * sigma));
    sc.kernel.resize(static_cast<size_t>(radius) + 1);
    float total = 0;
    for (int32_t j = 0; j <= radius; ++j) {
        sc.kernel[static_cast<size_t>(j)] =
            static_cast<float>(std::exp(-0.5 * j * j / (sigma * sigma)));
        total += (j ? 2 : 1) * sc.kernel[static_cast<size_t>(j)];
    }
    sc.smooth.assign(static_cast<size_t>(n), 0.0f);
    float* s = sc.smooth.data();
    for (int32_t i = 0; i < n; ++i) {
        float v = sc.kernel[0] * p[i];
        for (int32_t j = 1; j <= radius; ++j)
            v += sc.kernel[static_cast<size_t>(j)] *
                 ((i - j >= 0 ? p[i - j] : 0) + (i + j < n ? p[i + j] : 0));
        s[i] = v / total;
    }
    // Its humps, merged while too close or not parted by a valley.
    std::vector<int32_t>& humps = sc.humps;
    humps.clear();
    auto valley = [&](int32_t a, int32_t b) {
        return static_cast<int32_t>(std::min_element(s + a, s + b + 1) - s);
    };
    for (int32_t i = 1; i + 1 < n; ++i) {
        if (!(s[i] > s[i - 1] && s[i] >= s[i + 1] && s[i] >= floor)) continue;
        if (!humps.empty()) {
            const int32_t last = humps.back();
            const bool close = i - last < line_min_pitch * pitch;
            const bool parted = s[valley(last, i)] <= valley_share * std::min(s[last], s[i]);
            if (close || !parted) {
                if (s[i] > s[last]) humps.back() = i;
                continue;
            }
        }
        humps.push_back(i);
    }
    const auto reach = static_cast<int32_t>(std::ceil(pitch));
    int32_t lines = 0;
    for (size_t k = 0; k < humps.size(); ++k) {
        const int32_t h = humps[k];
        const int32_t c0 = k > 0 ? valley(humps[k - 1], h) : valley(std::max(0, h - reach), h);
        const int32_t c1 =
            k + 1 < humps.size() ? valley(h, humps[k + 1]) : valley(h, std::min(n - 1, h + reach));
        const float base = *std::min_element(p + c0, p + c1 + 1);
        const float top = *std::max_element(p + c0, p + c1 + 1);
        const float level = base + static_cast<float>(band_share) * (top - base);
        int32_t first = c0, last = c1;
        while (first < c1 && p[first] < level) ++first;
        while (last > c0 && p[last] < level) --last;
        const int32_t height = last - first + 1;
        if (height < band_min_px || height < band_min_pitch * pitch ||
            height > band_max_pitch * pitch)
            continue;
        const auto reach_rows = static_cast<int32_t>(std::ceil(zone_bands * height)) + 1;
        double above = 0, below = 0;
        for (int32_t i = std::max(c0, first - reach_rows); i < first - 1; ++i) above += p[i] - base;
        for (int32_t i = last + 2; i <= std::min(c1, last + reach_rows); ++i) below += p[i] - base;
        sums.above += above;
        sums.below += below;
        (above >= below ? sums.up : sums.down) += above + below;
        ++lines;
    }
    sums.lines = std::max(sums.lines, lines);
}

// 0.5 at `lo`, 1 from `hi` on, falling to 0 below `lo` in proportion.
double ramp(double x, double lo, double hi) {
    if (!(x >= 0)) return 0;
    if (x < lo) return 0.5 * x / lo;
    return std::min(1.0, 0.5 + 0.5 * (x - lo) / (hi - lo));
}

// The steps, and the limits' verdict.
void measure(const content_scratch& pts, const content_result& text, orient_scratch& sc,
             orient_result& out) {
    out.measured = true;
    out.why = orient_reason::no_lines;
    const size_t n = pts.ws.size();
    if (n == 0 || pts.xs.size() != n || pts.ys.size() != n || !(text.work_dpi > 0)) return;

    const direction d = find_direction(pts, text, sc);
    out.line_angle_deg = d.line_deg;
    out.clarity = d.along.median > 0 ? d.along.peak / d.along.median : 0;
    out.dominance = d.other.peak > 0 ? d.along.peak / d.other.peak : 0;

    int32_t count = 0, bins = 0;
    const float fullest =
        strip_profiles(pts, d.line_deg, std::max(16.0, strip_in * text.work_dpi), sc, count, bins);
    out.pitch = strips_pitch(count, bins, sc);
    lean_sums sums;
    if (out.pitch > 0) {
        const auto floor = static_cast<float>(line_floor_share) * fullest;
        for (int32_t k = 0; k < count; ++k)
            lean_of_strip(sc.strips.data() + static_cast<size_t>(k) * bins, bins, out.pitch, floor,
                          sc, sums);
    }
    const double total = sums.above + sums.below;
    out.lines = sums.lines;
    out.lean = total > 0 ? (sums.above - sums.below) / total : 0;
    const double leaning = sums.up + sums.down;
    out.agreeing = leaning > 0 ? (out.lean >= 0 ? sums.up : sums.down) / leaning : 0;

    // Each figure's share of the confidence, in the order the reasons go.
    const double clear = ramp(out.clarity, clarity_min, clarity_strong);
    const double dominant = ramp(out.dominance, dominance_min, dominance_strong);
    const double many = ramp(out.lines, lines_min, lines_strong);
    const double leans = std::min(ramp(std::fabs(out.lean), lean_min, lean_strong),
                                  ramp(out.agreeing, agreeing_min, agreeing_strong));
    out.confidence = std::min({clear, dominant, many, leans});
    out.why = clear < 0.5      ? orient_reason::no_lines
              : dominant < 0.5 ? orient_reason::both_ways
              : many < 0.5     ? orient_reason::few_lines
              : leans < 0.5    ? orient_reason::no_lean
                               : orient_reason::told;
    if (out.why != orient_reason::told) return;
    const bool up = out.lean > 0;
    out.deg = d.down ? (up ? 90 : 270) : (up ? 0 : 180);
}

}  // namespace

void measure_orientation(const content_scratch& pts, const content_result& text, orient_scratch& sc,
                         orient_result& out) {
    out = orient_result{};
    if (!text.found) return;
    // The scratch record's buffers are the only thing that can fail: a page
    // too large for memory tells no orientation, as it tells no text.
    try {
        measure(pts, text, sc, out);
    } catch (...) {
        out = orient_result{};
    }
}

}  // namespace untilt::page
