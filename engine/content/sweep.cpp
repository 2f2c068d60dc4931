// Steps 6 to 8 of the content measurement (see content.cpp): the ink
// points projected onto the normal of candidate directions, first on the
// coarse level's strips, then on the points themselves, for the page and
// then for its halves. Apart from steps 1 to 5, which find the ink and know
// nothing of projections.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "content/steps.h"

namespace untilt::page {
namespace {

// Projection -------------------------------------------------------------

// Steps of the sweep: a full page's peak there is about a degree wide.
constexpr double coarse_step_deg = 0.25;
// A search wider than the coarse sweep's span is first swept whole on a
// rough level of about this resolution (10-pt lines 4 px apart), at this
// step. It only chooses the coarse sweep's middle, the multiple of the span
// nearest its best: the peak then lies within half a span and the rough
// pass's error of the middle. On the drawn pages, turned up to 44.5
// degrees, its best lay within 1 degree of the page's angle (0.6 at half
// this step, 1.1 at twice it).
constexpr double rough_dpi = 25;
constexpr double rough_step_deg = 1;
// Profiles are smoothed by a Gaussian of this many bins (one bin per pixel).
// With each pixel's ink spread over its square (see collect_points, in
// content.cpp), it keeps the pixel rows at 0 degrees from making a sharper
// profile than the angles near it. Wider, the text's own unevenness moves
// the peak more (by 0.002 to 0.004 degrees on two columns at 1.5 bins).
constexpr double profile_sigma = 1.0;
// Around the coarse peak, on the work level: a medium grid, walked on while
// its best is at an end, and a parabola through its best three; then a
// parabola fitted by least squares to the score at +-1, 2, 3 fine steps
// around that. The wide fit follows the peak's flanks, which fine features
// near its top (the pixel grid's, near 0 degrees) barely move: fitted on
// +-0.02 degrees, pages at +-0.05 degrees came out up to 0.009 degrees off,
// on +-0.12 within 0.006. (The coarse level cannot refine: there, lines of
// one column falling between those of the next make peaks of their own.)
constexpr double medium_step_deg = 0.1, fine_step_deg = 0.04;
constexpr int medium_half_steps = 1, fine_half_steps = 3;
// Halves: measured on a grid this fine, this many steps either way of the
// full angle, walking on up to `half_window_deg` while a peak sits at an end.
constexpr double half_step_deg = 0.05;
constexpr int half_half_steps = 1;
constexpr double half_window_deg = 1.0;
// A half with less than this share of the page's ink is not measured.
constexpr double half_min_share = 0.10;

// The projection at the work level: each point's ink splatted bilinearly
// onto the normal of the direction, bins one pixel wide. Points [begin, end) go to
// `lanes` copies of the profile in turn (each `stride` floats), since
// neighbouring points mostly hit the same bins and one copy would make each
// addition wait for the one before.
constexpr int lanes = 4;

void splat(const float* __restrict xs, const float* __restrict ys, const float* __restrict ws,
           size_t begin, size_t end, double angle_deg, float offset, float* __restrict prof,
           size_t stride) {
    const double a = angle_deg * deg;
    const auto c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    constexpr size_t block = 256;
    float t[block];
    float* __restrict p0 = prof;
    float* __restrict p1 = prof + stride;
    float* __restrict p2 = prof + 2 * stride;
    float* __restrict p3 = prof + 3 * stride;
    for (size_t i0 = begin; i0 < end; i0 += block) {
        const size_t m = std::min(block, end - i0);
        const float* __restrict x = xs + i0;
        const float* __restrict y = ys + i0;
        const float* __restrict w = ws + i0;
        for (size_t i = 0; i < m; ++i) t[i] = y[i] * c - x[i] * s + offset;
        size_t i = 0;
        auto one = [&](float* __restrict p, size_t k) {
            const auto b = static_cast<int32_t>(t[k]);
            const float hi = w[k] * (t[k] - static_cast<float>(b));
            p[b] += w[k] - hi;
            p[b + 1] += hi;
        };
        for (; i + lanes <= m; i += lanes) {
            one(p0, i);
            one(p1, i + 1);
            one(p2, i + 2);
            one(p3, i + 3);
        }
        for (; i < m; ++i) one(p0, i);
    }
}

struct projector {
    const float* xs;
    const float* ys;
    const float* ws;
    size_t count;
    int32_t bins;
    float offset;  // bin of t = 0
    float* prof;   // 4 quarters x `lanes` copies of `bins`
    double* wide;  // one profile in double, for the score
    sharpness score;

    // The sum of `lanes` copies from `p` (plus those from `q`), scored.
    double scored(const float* p, const float* q = nullptr) const {
        const size_t nb = static_cast<size_t>(bins);
        for (size_t i = 0; i < nb; ++i) {
            double v = 0;
            for (int l = 0; l < lanes; ++l) v += p[l * nb + i];
            if (q)
                for (int l = 0; l < lanes; ++l) v += q[l * nb + i];
            wide[i] = v;
        }
        return score(wide, bins);
    }

    double at(double angle_deg) const {
        const size_t nb = static_cast<size_t>(bins);
        std::fill(prof, prof + lanes * nb, 0.0f);
        splat(xs, ys, ws, 0, count, angle_deg, offset, prof, nb);
        return scored(prof);
    }

    // The halves' scores at `angle_deg` (left, right, top, bottom), from
    // points sorted into quarters (left-top, left-bottom, right-top,
    // right-bottom) that end at `ends`.
    void halves(double angle_deg, const size_t ends[4], double out[4]) const {
        const size_t nb = static_cast<size_t>(bins), quarter = lanes * nb;
        std::fill(prof, prof + 4 * quarter, 0.0f);
        size_t begin = 0;
        for (int q = 0; q < 4; ++q) {
            splat(xs, ys, ws, begin, ends[q], angle_deg, offset, prof + q * quarter, nb);
            begin = ends[q];
        }
        const float* q[4] = {prof, prof + quarter, prof + 2 * quarter, prof + 3 * quarter};
        out[0] = scored(q[0], q[1]);
        out[1] = scored(q[2], q[3]);
        // The top and bottom halves score their left and right quarters
        // apart: in a page of columns, lines of one column falling between
        // those of the next would otherwise pull a half's angle by up to a
        // line's pitch over the columns' distance.
        out[2] = scored(q[0]) + scored(q[2]);
        out[3] = scored(q[1]) + scored(q[3]);
    }
};

// The projection at the coarse level: column strips' row sums, each shifted
// by its place times the direction's slope (a shear), so an angle costs
// strips x rows rather than a pass over every point. Only the rows from a
// strip's first ink to its last are added: the others add zeros.
struct coarse_projector {
    const float* rows;      // strips x (h + 1), each strip's rows then a zero
    const float* place;     // strip centres' x, from the middle
    const int32_t* extent;  // each strip's first and last row of ink
    int32_t strips, h;
    int32_t bins;
    double offset;
    float* prof;
    double* wide;
    sharpness score;

    double at(double angle_deg) const {
        const double slope = std::tan(angle_deg * deg);
        std::fill(prof, prof + bins, 0.0f);
        for (int32_t j = 0; j < strips; ++j) {
            // The offset 0.2113 (1/2 - 1/sqrt 12) makes the bilinear split at
            // 0 degrees blur as much as an average split does.
            const double shift = offset - place[j] * slope + 0.21132;
            const auto k = static_cast<int32_t>(std::floor(shift));
            const auto f = static_cast<float>(shift - k);
            const float* __restrict r = rows + static_cast<size_t>(j) * (h + 1);
            float* __restrict o = prof + k;
            // Bin y takes row y's share 1 - f and row y - 1's share f.
            int32_t y = extent[2 * j];
            const int32_t last = extent[2 * j + 1] + 1;
            if (y == 0) o[y++] += r[0] * (1 - f);
            for (; y <= last; ++y) o[y] += r[y] * (1 - f) + r[y - 1] * f;
        }
        for (int32_t i = 0; i < bins; ++i) wide[i] = prof[i];
        return score(wide, bins);
    }
};

// A level of column strips, as coarse_projector reads them.
struct strip_level {
    const float* rows;
    const float* places;
    int32_t strips, h, w;  // strips, rows and columns
};

// Each strip's first and last row of ink (last below first: none), into
// `extent`.
void ink_extents(const strip_level& level, std::vector<int32_t>& extent) {
    extent.resize(2 * static_cast<size_t>(level.strips));
    const int32_t h = level.h;
    for (int32_t j = 0; j < level.strips; ++j) {
        const float* r = level.rows + static_cast<size_t>(j) * (h + 1);
        int32_t first = 0, last = h - 1;
        while (first < h && r[first] == 0) ++first;
        while (last > first && r[last] == 0) --last;
        extent[2 * static_cast<size_t>(j)] = first;
        extent[2 * static_cast<size_t>(j) + 1] = first < h ? last : first - 1;
    }
}

void grow(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}
void grow(std::vector<double>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

// The coarse projector over `level` for angles within +-`span`, its
// profiles the scratch record's (grown to hold them).
coarse_projector projector_on(const strip_level& level, double span, content_scratch& sc) {
    // Profiles hold every strip's reach and the kernel's margins.
    const double reach = level.w / 2.0 * std::tan(span * deg) + 2 + sharpness::margin;
    const auto bins = static_cast<int32_t>(std::ceil(level.h + 2 * reach)) + 4;
    grow(sc.profile, static_cast<size_t>(bins));
    grow(sc.fprofile, static_cast<size_t>(bins));
    ink_extents(level, sc.extents);
    return {
        level.rows, level.places, sc.extents.data(),  level.strips,      level.h,
        bins,       reach + 2,    sc.fprofile.data(), sc.profile.data(), sharpness(profile_sigma)};
}

// A level of column strips `strip` columns wide, of pixels `factor` work
// pixels wide, filled from the ink points turned by `-turn_deg` about the
// middle, so that lines at `turn_deg` lie level on it. The level holds the
// whole turned page.
strip_level points_level(const measurement& m, double turn_deg, int32_t factor, int32_t strip,
                         std::vector<float>& rows, std::vector<float>& places) {
    const double a = turn_deg * deg, ca = std::cos(a), sa = std::sin(a);
    const double ww = m.g.w, wh = m.g.h;
    const auto w =
        static_cast<int32_t>(std::ceil((ww * std::fabs(ca) + wh * std::fabs(sa)) / factor));
    const auto h =
        static_cast<int32_t>(std::ceil((ww * std::fabs(sa) + wh * std::fabs(ca)) / factor));
    const int32_t strips = (w + strip - 1) / strip;
    rows.assign(static_cast<size_t>(strips) * (h + 1), 0.0f);
    places.resize(static_cast<size_t>(strips));
    for (int32_t j = 0; j < strips; ++j) {
        const int32_t k0 = j * strip, k1 = std::min(w, k0 + strip);
        places[static_cast<size_t>(j)] = static_cast<float>((k0 + k1) / 2.0 - w / 2.0);
    }
    // A point's strip is the whole part of its column over `strip`.
    const auto c = static_cast<float>(ca / factor), s = static_cast<float>(sa / factor);
    const float x0 = static_cast<float>(w) / 2, y0 = static_cast<float>(h) / 2;
    const float per_strip = 1.0f / static_cast<float>(strip);
    const auto stride = static_cast<size_t>(h + 1);
    const float* __restrict xs = m.sc.xs.data();
    const float* __restrict ys = m.sc.ys.data();
    const float* __restrict ws = m.sc.ws.data();
    float* __restrict out = rows.data();
    for (size_t i = 0; i < m.count; ++i) {
        const float u = xs[i] * c + ys[i] * s + x0, v = ys[i] * c - xs[i] * s + y0;
        const int32_t j = std::clamp(static_cast<int32_t>(u * per_strip), 0, strips - 1);
        const int32_t y = std::clamp(static_cast<int32_t>(v), 0, h - 1);
        out[static_cast<size_t>(j) * stride + static_cast<size_t>(y)] += ws[i];
    }
    return {rows.data(), places.data(), strips, h, w};
}

// The rough pass: the best angle within +-max_angle on the rough level.
double rough_peak(measurement& m) {
    const auto factor = static_cast<int32_t>(std::max(1L, std::lround(m.work_dpi / rough_dpi)));
    const strip_level level =
        points_level(m, 0, factor, strip_columns(m.max_angle), m.sc.rough, m.sc.centres);
    const coarse_projector rough = projector_on(level, m.max_angle, m.sc);
    const int steps = static_cast<int>(std::floor(m.max_angle / rough_step_deg + 1e-9));
    double best_score = -1, best_angle = 0;
    for (int k = -steps; k <= steps; ++k) {
        const double s = rough.at(k * rough_step_deg);
        if (s > best_score) {
            best_score = s;
            best_angle = k * rough_step_deg;
        }
    }
    return best_angle;
}

double parabola_vertex(double lo, double mid, double hi) {
    const double den = lo - 2 * mid + hi;
    if (!(den < 0)) return 0;
    return std::clamp(0.5 * (lo - hi) / den, -0.5, 0.5);
}

// The peak of `f` on a grid of `step` around `centre`, `half` steps either
// way, walking on while the best sits at an end (not past [lo, hi]), then
// refined by a parabola through the best and its neighbours.
template <class F>
double grid_peak(const F& f, double centre, double step, int half, double lo, double hi) {
    // Grid index k stands for centre + k * step.
    const int k_lo = static_cast<int>(std::ceil((lo - centre) / step - 1e-9));
    const int k_hi = static_cast<int>(std::floor((hi - centre) / step + 1e-9));
    int a = std::max(-half, k_lo), b = std::min(half, k_hi);
    if (a > b) return std::clamp(centre, lo, hi);
    std::vector<double> s;  // scores for k in [a, b]
    for (int k = a; k <= b; ++k) s.push_back(f(centre + k * step));
    for (;;) {
        const int best = static_cast<int>(std::max_element(s.begin(), s.end()) - s.begin());
        if (best == 0 && a > k_lo) {
            --a;
            s.insert(s.begin(), f(centre + a * step));
        } else if (best == static_cast<int>(s.size()) - 1 && b < k_hi) {
            ++b;
            s.push_back(f(centre + b * step));
        } else {
            const double at = centre + (a + best) * step;
            if (best == 0 || best == static_cast<int>(s.size()) - 1) return at;
            return at + step * parabola_vertex(s[best - 1], s[best], s[best + 1]);
        }
    }
}

// The vertex of the parabola fitted by least squares to `f` at centre +-
// k * step, k = 1 .. half; the centre itself if the fit has no maximum.
template <class F>
double flank_fit(const F& f, double centre, double step, int half) {
    // The places are symmetric: odd sums vanish, and the linear term
    // separates from the constant and square ones.
    double n = 0, sx2 = 0, sx4 = 0, sy = 0, sxy = 0, sx2y = 0;
    for (int k = -half; k <= half; ++k) {
        if (k == 0) continue;
        const double x = k * step, y = f(centre + x);
        n += 1;
        sx2 += x * x;
        sx4 += x * x * x * x;
        sy += y;
        sxy += x * y;
        sx2y += x * x * y;
    }
    const double b = sxy / sx2;
    const double c = (n * sx2y - sx2 * sy) / (n * sx4 - sx2 * sx2);
    if (!(c < 0)) return centre;
    return centre + std::clamp(-b / (2 * c), -step, step);
}

// A projector of points on the work level, into the scratch record's
// profiles as step 6 sized them.
projector work_projector(const measurement& m, const float* xs, const float* ys, const float* ws) {
    return {xs,
            ys,
            ws,
            m.count,
            m.work_bins,
            static_cast<float>(m.work_bins / 2),
            m.sc.fprofile.data(),
            m.sc.profile.data(),
            sharpness(profile_sigma)};
}

// The points sorted into quarters about the middle, along and across the
// page's angle (see projector::halves), with the share of the ink of each
// half and where each quarter ends.
void sort_quarters(measurement& m, double share[4], size_t ends[4]) {
    content_scratch& sc = m.sc;
    const size_t count = m.count;
    const double sp = m.angle * deg;
    const auto c = static_cast<float>(std::cos(sp)), s = static_cast<float>(std::sin(sp));
    sc.quarter.resize(count);
    size_t counts[4] = {};
    double total = 0, weight[4] = {};
    for (size_t i = 0; i < count; ++i) {
        const float x = sc.xs[i], y = sc.ys[i];
        const int q = 2 * (x * c + y * s >= 0) + (y * c - x * s >= 0);
        sc.quarter[i] = static_cast<uint8_t>(q);
        ++counts[q];
        weight[q] += sc.ws[i];
        total += sc.ws[i];
    }
    share[0] = (weight[0] + weight[1]) / total;
    share[1] = (weight[2] + weight[3]) / total;
    share[2] = (weight[0] + weight[2]) / total;
    share[3] = (weight[1] + weight[3]) / total;
    size_t at[4];
    at[0] = 0;
    for (int q = 1; q < 4; ++q) at[q] = at[q - 1] + counts[q - 1];
    for (int q = 0; q < 4; ++q) ends[q] = at[q] + counts[q];
    sc.sorted_points.resize(3 * count);
    float* qx = sc.sorted_points.data();
    float* qy = qx + count;
    float* qw = qy + count;
    for (size_t i = 0; i < count; ++i) {
        const size_t j = at[sc.quarter[i]]++;
        qx[j] = sc.xs[i];
        qy[j] = sc.ys[i];
        qw[j] = sc.ws[i];
    }
}

}  // namespace

// Step 6: the coarse sweep, about level while it covers the search, else
// about the middle the rough pass chose, on the points turned by it; the
// clarity is its best score against its median.
void sweep_coarse(measurement& m) {
    content_scratch& sc = m.sc;
    const double span = m.span, max_angle = m.max_angle;
    m.work_bins =
        static_cast<int32_t>(std::ceil(std::hypot(m.g.w, m.g.h))) + 4 + 2 * sharpness::margin;
    grow(sc.profile, static_cast<size_t>(m.work_bins));
    grow(sc.fprofile, static_cast<size_t>(4 * lanes * m.work_bins));

    double middle = 0;
    if (max_angle > span)
        middle =
            std::clamp(span * std::round(rough_peak(m) / span), span - max_angle, max_angle - span);
    const strip_level level =
        middle == 0 ? strip_level{sc.strips.data(), sc.places.data(), m.strips, m.ch, m.cw}
                    : points_level(m, middle, m.cf, m.strip, sc.strips, sc.places);
    const coarse_projector coarse = projector_on(level, span, sc);
    const int steps = static_cast<int>(std::lround(span / coarse_step_deg));
    sc.scores.clear();
    double best_score = -1, best_angle = 0;
    for (int k = -steps; k <= steps; ++k) {
        const double angle = middle + k * coarse_step_deg;
        const double s = coarse.at(k * coarse_step_deg);
        sc.scores.push_back(s);
        if (std::fabs(angle) <= max_angle + 1e-9 && s > best_score) {
            best_score = s;
            best_angle = angle;
        }
    }
    m.best_angle = best_angle;
    std::vector<double>& sorted = sc.sorted;
    sorted = sc.scores;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    const double median = sorted[sorted.size() / 2];
    m.out.clarity = median > 0 ? best_score / median : 0;
}

// Step 7: around the coarse peak, a grid walk and then flank fits.
void refine_angle(measurement& m) {
    const content_scratch& sc = m.sc;
    const double max_angle = m.max_angle;
    const projector work = work_projector(m, sc.xs.data(), sc.ys.data(), sc.ws.data());
    auto full = [&](double angle) { return work.at(angle); };
    double angle =
        grid_peak(full, m.best_angle, medium_step_deg, medium_half_steps, -max_angle, max_angle);
    // The fit moves by at most a step; from a rough start it may need more.
    for (int i = 0; i < 3; ++i) {
        const double next = std::clamp(flank_fit(full, angle, fine_step_deg, fine_half_steps),
                                       -max_angle, max_angle);
        const bool settled = std::fabs(next - angle) < 0.5 * fine_step_deg;
        angle = next;
        if (settled) break;
    }
    m.angle = angle;
    m.out.angle_deg = angle;
}

// Step 8: the halves, on one grid around the full angle, from the points
// sorted into quarters about the middle along and across it.
void measure_halves(measurement& m) {
    content_scratch& sc = m.sc;
    const double angle = m.angle;
    double share[4] = {};
    size_t ends[4] = {};
    sort_quarters(m, share, ends);
    const float* qx = sc.sorted_points.data();
    const projector quarters = work_projector(m, qx, qx + m.count, qx + 2 * m.count);
    const int limit = static_cast<int>(std::lround(half_window_deg / half_step_deg));
    int lo = -half_half_steps, hi = half_half_steps;
    std::vector<double>& hs = sc.half_scores;  // 4 per grid place, lo..hi
    hs.clear();
    auto eval = [&](int k, bool front) {
        double s4[4];
        quarters.halves(angle + k * half_step_deg, ends, s4);
        hs.insert(front ? hs.begin() : hs.end(), s4, s4 + 4);
    };
    for (int k = lo; k <= hi; ++k) eval(k, false);
    int best[4];
    for (;;) {
        bool grow_lo = false, grow_hi = false;
        const int places = hi - lo + 1;
        for (int h = 0; h < 4; ++h) {
            best[h] = 0;
            for (int i = 1; i < places; ++i)
                if (hs[4 * static_cast<size_t>(i) + h] > hs[4 * static_cast<size_t>(best[h]) + h])
                    best[h] = i;
            if (share[h] < half_min_share) continue;
            grow_lo |= best[h] == 0 && lo > -limit;
            grow_hi |= best[h] == places - 1 && hi < limit;
        }
        if (!grow_lo && !grow_hi) break;
        if (grow_lo) eval(--lo, true);
        if (grow_hi) eval(++hi, false);
    }
    double amin = std::numeric_limits<double>::infinity(), amax = -amin;
    const int places = hi - lo + 1;
    for (int h = 0; h < 4; ++h) {
        if (share[h] < half_min_share) continue;
        const int b = best[h];
        double v = angle + (lo + b) * half_step_deg;
        if (b > 0 && b < places - 1)
            v += half_step_deg * parabola_vertex(hs[4 * static_cast<size_t>(b - 1) + h],
                                                 hs[4 * static_cast<size_t>(b) + h],
                                                 hs[4 * static_cast<size_t>(b + 1) + h]);
        m.out.halves_deg[h] = v;
        amin = std::min(amin, v);
        amax = std::max(amax, v);
    }
    m.out.half_spread_deg = amax > amin ? amax - amin : 0;
}

}  // namespace untilt::page
