// The engine's own crop: background cut beyond the sheet's edges, and
// nothing else.
#include "api/crop.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "output/frame.h"
#include "threshold/threshold.h"
#include "untilt.h"

namespace untilt::page {

namespace {

// A line holds paper when more than one of its pixels in this many passes:
// dust and specks in the background do not end it.
constexpr int64_t PIXELS_PER_SPECK = 100;

// The background kept at each side cut, and the least that is cut beyond
// it, in pixels per this many of the page's shorter side (at least 2): the
// sheet's edge stays whole, and a margin that came out of a crop once is
// too thin to cut again.
constexpr int64_t SIDE_PER_UNIT = 400;
constexpr int64_t LEAST_UNIT = 2;

// How far past the background a line mostly of paper must come, for the
// background to end at a sheet's edge: a part of the page's depth across
// the side, so that an edge a little out of level with the text, or a
// book's page edges before its page, still count.
constexpr int64_t DEPTH_PER_EDGE_REACH = 16;

// Calls visit(inside, u, v) for `n` destination pixels from (X, Y) along a
// row or down a column, with the source pixel the nearest rotation takes.
template <class Visit>
void walk_line(const rotation_frame& f, int64_t X, int64_t Y, bool along_row, int64_t n,
               Visit&& visit) {
    source_point p = source_at(f, X, Y);
    const int64_t du = along_row ? f.C : f.S;
    const int64_t dv = along_row ? -int64_t{f.S} : f.C;
    for (int64_t k = 0; k < n; ++k, p.U += du, p.V += dv)
        visit(is_inside(f, p), p.U >> Q15_SHIFT, p.V >> Q15_SHIFT);
}

struct counts {
    int64_t paper = 0;    // pixels that pass the paper test
    int64_t covered = 0;  // pixels the turned page covers
};

// The page left so far: columns left..right - 1, rows top..bottom - 1.
struct bounds {
    int64_t left, top, right, bottom;
};

// The page as the turn would leave it, read without being made.
struct turned_page {
    page_view v;
    rotation_frame f;
    bool dark_paper;
    int32_t threshold;

    // Calls use(level) with level(u, v) the source pixel's sample the paper
    // test and the threshold take: the brightest channel's (the darkest's
    // for dark paper), 0 or 255 for a bit.
    template <class Use>
    void with_levels(Use&& use) const {
        const uint8_t* px = v.pixels;
        const auto stride = static_cast<ptrdiff_t>(v.stride);
        const auto pick = [this](uint8_t a, uint8_t b, uint8_t c) {
            return dark_paper ? std::min({a, b, c}) : std::max({a, b, c});
        };
        switch (v.format) {
            case FMT_BILEVEL:
                use([=](int64_t u, int64_t r) -> int32_t {
                    return (px[r * stride + (u >> 3)] >> (7 - (u & 7))) & 1 ? 255 : 0;
                });
                return;
            case FMT_RGB24:
                use([=](int64_t u, int64_t r) -> int32_t {
                    const uint8_t* p = px + r * stride + 3 * u;
                    return pick(p[0], p[1], p[2]);
                });
                return;
            case FMT_RGB_PLANAR:
                use([=](int64_t u, int64_t r) -> int32_t {
                    const uint8_t* p = px + 3 * r * stride + u;
                    return pick(p[0], p[stride], p[2 * stride]);
                });
                return;
            default: use([=](int64_t u, int64_t r) -> int32_t { return px[r * stride + u]; });
        }
    }

    counts line(int64_t X, int64_t Y, bool along_row, int64_t n) const {
        counts c;
        with_levels([&](auto level) {
            walk_line(f, X, Y, along_row, n, [&](bool inside, int64_t u, int64_t r) {
                if (!inside) return;
                const int32_t sample = level(u, r);
                ++c.covered;
                c.paper += dark_paper ? sample < threshold : sample > threshold;
            });
        });
        return c;
    }

    // The threshold a run over the page cut to `b` would take, the turn's
    // fill counted at `fill_level`.
    int32_t threshold_of(const bounds& b, uint8_t fill_level) const {
        uint64_t histogram[256] = {};
        with_levels([&](auto level) {
            for (int64_t Y = b.top; Y < b.bottom; ++Y) {
                // The row's span, as the rotation finds it: every pixel in it
                // covered, none outside.
                span s = {0, -1};
                if (Y >= f.y_lo && Y <= f.y_hi) s = solved_row_span(f, Y);
                s.first = std::max(s.first, b.left);
                s.last = std::min(s.last, b.right - 1);
                const int64_t covered = std::max<int64_t>(0, s.last - s.first + 1);
                histogram[fill_level] += static_cast<uint64_t>(b.right - b.left - covered);
                source_point p = source_at(f, s.first, Y);
                for (int64_t X = s.first; X <= s.last; ++X, p.U += f.C, p.V -= f.S)
                    ++histogram[level(p.U >> Q15_SHIFT, p.V >> Q15_SHIFT)];
            }
        });
        return histogram_threshold(histogram, dark_paper);
    }
};

// The margin kept and the least cut beyond it, of the page left: what a
// run over that page alone takes.
int64_t unit_of(const bounds& b) {
    return std::max(LEAST_UNIT, std::min(b.right - b.left, b.bottom - b.top) / SIDE_PER_UNIT);
}

enum class side { top, bottom, left, right };

// The lines to cut off `s` of what is left: all but `unit` of its
// background, where that is at least `unit` more and ends at a sheet edge,
// and the light along the frame before it; else none.
int64_t side_cut(const turned_page& page, const bounds& b, side s, int64_t unit, double slope) {
    const bool rows = s == side::top || s == side::bottom;
    const int64_t length = rows ? b.right - b.left : b.bottom - b.top;
    const int64_t depth = rows ? b.bottom - b.top : b.right - b.left;
    // Line i from the side, inward.
    const auto line = [&](int64_t i) {
        switch (s) {
            case side::top: return page.line(b.left, b.top + i, true, length);
            case side::bottom: return page.line(b.left, b.bottom - 1 - i, true, length);
            case side::left: return page.line(b.left + i, b.top, false, length);
            case side::right: break;
        }
        return page.line(b.right - 1 - i, b.top, false, length);
    };
    const int64_t specks = length / PIXELS_PER_SPECK;
    // A scanner's light along the frame, a line or two, is not the sheet:
    // the background may begin behind it.
    int64_t start = 0;
    while (start < unit && start < depth && line(start).paper > specks) ++start;
    int64_t end = start;
    while (end < depth && line(end).paper <= specks) ++end;
    if (end - start < 2 * unit) return 0;
    // A tilted edge's line reaches across its length that much later.
    const auto tilt = static_cast<int64_t>(std::ceil(slope * static_cast<double>(length)));
    const int64_t reach =
        std::min(depth, end + std::max({unit, depth / DEPTH_PER_EDGE_REACH, tilt}));
    // Background all across has no edge beyond it: a page with no sheet on it.
    for (int64_t i = end; i < reach; ++i) {
        const counts c = line(i);
        if (2 * c.paper >= c.covered && 4 * c.paper >= length) return end - unit;
    }
    return 0;
}

}  // namespace

page_region background_crop(const crop_input& in) {
    const page_view& page = in.page;
    const page_region whole = {0, 0, page.width, page.height};
    bounds b = {0, 0, page.width, page.height};
    if (std::min(page.width, page.height) < 4 * unit_of(b)) return whole;
    // The turn's own frame: about the centre, as turn_page and turn_samples
    // turn the page.
    const anchor centre = {page.width / 2, page.height / 2};
    const image_view view = {
        const_cast<uint8_t*>(page.pixels), page.stride, page.height, 0, 0, page.width, page.height};
    const bool bits = page.format == FMT_BILEVEL;
    turned_page turned = {page, make_frame(view, view, centre, centre, in.radians),
                          in.dark_paper && !bits, bits ? 127 : in.threshold};
    const bool rethreshold = in.threshold_auto && !bits;
    const double slope = std::fabs(std::tan(in.tilt_rad));
    // The page's own threshold is of the page unturned.
    if (rethreshold && in.radians != 0) turned.threshold = turned.threshold_of(b, in.fill_level);
    for (;;) {
        // The sides' background are lines without paper, before a line with
        // it: never the same lines, so the page left is never empty.
        const int64_t unit = unit_of(b);
        const int64_t top = side_cut(turned, b, side::top, unit, slope);
        const int64_t bottom = side_cut(turned, b, side::bottom, unit, slope);
        const int64_t left = side_cut(turned, b, side::left, unit, slope);
        const int64_t right = side_cut(turned, b, side::right, unit, slope);
        if (top == 0 && bottom == 0 && left == 0 && right == 0) break;
        b = {b.left + left, b.top + top, b.right - right, b.bottom - bottom};
        if (rethreshold) turned.threshold = turned.threshold_of(b, in.fill_level);
    }
    return {static_cast<int32_t>(b.left), static_cast<int32_t>(b.top),
            static_cast<int32_t>(b.right - b.left), static_cast<int32_t>(b.bottom - b.top)};
}

}  // namespace untilt::page
