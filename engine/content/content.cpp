// The content measurement, eight steps over one record (steps.h), run in
// this order by measure():
//   1. reduce the page to the work resolution, about 150 dpi, in gray;
//   2. mask the frame: the paper level, and dark reached from the frame;
//   3. weigh the ink against the local paper, marking solid blocks;
//   4. mask the blobs the solid blocks make (photos, bars, fills);
//   5. collect the ink points, and the coarse level's column strips;
//   6. sweep the coarse level's angles: the best one and the clarity (a
//      rough pass over a wide search first places the sweep);
//   7. refine the best angle on the points, at the work level;
//   8. measure the halves' angles around it.
// Steps 1 to 5 (the page to its ink) are here, steps 6 to 8 (the ink to
// its angles) in sweep.cpp.
#include "content/content.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "content/steps.h"
#include "formats/pixel_formats.h"

namespace untilt::page {
namespace {

// Resolution -------------------------------------------------------------

// The page is reduced by the whole factor that brings it nearest this
// resolution: 10-pt text keeps an x-height of about 7 px, which places lines
// to a small fraction of a pixel. At 100 dpi, pages at +-0.05 degrees came
// out 0.01 degrees off, pulled by the pixel rows' own edges.
constexpr double work_dpi_target = 150;
// An unknown resolution is guessed from the page's long side, taken as a
// letter or A4 page's.
constexpr double assumed_long_side_in = 11;
constexpr double guessed_dpi_min = 100, guessed_dpi_max = 600;
// A stated resolution is believed while it makes the image a plausible page
// or piece of one.
constexpr double plausible_dpi_min = 50, plausible_dpi_max = 2400;
constexpr double plausible_long_side_min_in = 1, plausible_long_side_max_in = 40;

// Ink --------------------------------------------------------------------

// The global paper level: this share of the page's pixels is darker. Text,
// backing and photos rarely cover more than the rest.
constexpr double paper_quantile = 0.90;
// Darker than this fraction of the paper level is "dark" for the frame
// test: backing, black margins and gutters, but not faded ink on paper.
constexpr double frame_dark_fraction = 0.5;
// The local paper level is the brightest pixel of cells this wide: every
// cell of a text page holds some paper between lines and letters.
constexpr double paper_cell_in = 0.12;
// Darkness relative to the local paper: below `ink_floor` it is paper grain,
// show-through or scanner noise; full ink from `ink_floor + ink_ramp` on.
// The ramp keeps the anti-aliased edges' sub-pixel positions.
constexpr float ink_floor = 0.10f, ink_ramp = 0.30f;

// Masks ------------------------------------------------------------------

// Half the side of the smallest solid square counted as a blob: bold
// headings' stems are thinner, photos and bars are not.
constexpr double blob_radius_in = 0.03;
// Masks grow past the dark they were found on by this much, to cover the
// soft edge between backing and paper (and the paper level's lag there).
constexpr double mask_margin_in = 0.02;
// A block is solid for the blob test from this mean ink weight on, or when
// darker than this fraction of the page's paper level: photos are, faded
// ink and uneven lighting are not.
constexpr float solid_weight = 0.5f;
constexpr float solid_dark_fraction = 0.75f;

// The coarse level -------------------------------------------------------

// The coarse sweep runs on the work page reduced to about this resolution:
// lines at 10 pt stay apart, and the sweep's many angles stay cheap. (At 33
// dpi, a small page of blocky marks 8 px apart at 100 dpi peaked 1.4
// degrees off.)
constexpr double coarse_dpi = 50;
// The coarse sweep covers this much either way of its middle: the search's
// own reach, but at least the lower figure, so that a narrow search still
// tells lines from no lines by the clarity, and at most the higher, past
// which a rough pass first chooses where the sweep's middle lies.
constexpr double coarse_span_min_deg = 10, coarse_span_max_deg = 15;

bool valid(const page_view& p) {
    if (!p.pixels || p.width <= 0 || p.height <= 0) return false;
    // The core library's formats only: the engine measures the others on
    // their 8-bit copy.
    return is_library_format(p.format) && p.stride >= pixel_row_bytes(p.format, p.width);
}

double resolution(const page_view& p) {
    const double long_side = std::max(p.width, p.height);
    const bool plausible = std::isfinite(p.dpi) && p.dpi >= plausible_dpi_min &&
                           p.dpi <= plausible_dpi_max &&
                           long_side / p.dpi >= plausible_long_side_min_in &&
                           long_side / p.dpi <= plausible_long_side_max_in;
    if (plausible) return p.dpi;
    return std::clamp(long_side / assumed_long_side_in, guessed_dpi_min, guessed_dpi_max);
}

// One source row's gray values added to `s`.
template <class Sum>
void add_row(const uint8_t* __restrict row, size_t stride, int32_t format, int32_t width,
             Sum* __restrict s) {
    const int32_t w = width;
    switch (format) {
        case FMT_GRAY8:
            for (int32_t x = 0; x < w; ++x) s[x] = static_cast<Sum>(s[x] + row[x]);
            break;
        case FMT_BILEVEL:
            for (int32_t x = 0; x < w; ++x)
                s[x] = static_cast<Sum>(s[x] + ((row[x >> 3] >> (7 - (x & 7))) & 1u) * 255u);
            break;
        case FMT_RGB24:
            // Luminance, Rec. 601 weights in 256ths.
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* q = row + 3 * static_cast<size_t>(x);
                s[x] =
                    static_cast<Sum>(s[x] + ((77u * q[0] + 150u * q[1] + 29u * q[2] + 128u) >> 8));
            }
            break;
        case FMT_RGB_PLANAR: {
            const uint8_t* __restrict g = row + stride;
            const uint8_t* __restrict b = row + 2 * stride;
            for (int32_t x = 0; x < w; ++x)
                s[x] = static_cast<Sum>(s[x] +
                                        ((77u * row[x] + 150u * g[x] + 29u * b[x] + 128u) >> 8));
            break;
        }
    }
}

// Box averages of `f` x `f` source pixels, 0 (ink) to 255 (paper);
// boxes cut by the right and bottom edges average what they hold. `Sum`
// holds f * f * 255.
template <class Sum>
void reduce(const page_view& p, int32_t f, bool invert, plane out, std::vector<Sum>& sums) {
    const int32_t width = p.width, height = p.height, ow = out.w;
    const size_t stride = static_cast<size_t>(p.stride);
    const auto plane_rows = static_cast<size_t>(format_facts(p.format).planes);
    sums.resize(static_cast<size_t>(width));
    Sum* __restrict s = sums.data();
    for (int32_t Y = 0; Y < out.h; ++Y) {
        std::fill(s, s + width, Sum{0});
        const int32_t r0 = Y * f, r1 = std::min(height, r0 + f);
        for (int32_t r = r0; r < r1; ++r)
            add_row(p.pixels + static_cast<size_t>(r) * plane_rows * stride, stride, p.format,
                    width, s);
        const int32_t rows = r1 - r0;
        const float full = 1.0f / static_cast<float>(rows * f);
        float* __restrict o = &out.at(0, Y);
        const int32_t whole = width / f;  // boxes not cut by the right edge
        if (f == 1) {
            for (int32_t X = 0; X < whole; ++X) o[X] = static_cast<float>(s[X]) * full;
        } else if (f == 2) {
            for (int32_t X = 0; X < whole; ++X)
                o[X] = static_cast<float>(static_cast<uint32_t>(s[2 * X]) + s[2 * X + 1]) * full;
        } else {
            for (int32_t X = 0; X < whole; ++X) {
                uint32_t total = 0;
                for (int32_t c = X * f; c < X * f + f; ++c) total += s[c];
                o[X] = static_cast<float>(total) * full;
            }
        }
        for (int32_t X = whole; X < ow; ++X) {
            uint32_t total = 0;
            for (int32_t c = X * f; c < width; ++c) total += s[c];
            o[X] = static_cast<float>(total) / static_cast<float>(rows * (width - X * f));
        }
        if (invert)
            for (int32_t X = 0; X < ow; ++X) o[X] = 255.0f - o[X];
    }
}

float paper_level(const plane& g) {
    uint32_t hist[256] = {};
    const size_t n = static_cast<size_t>(g.w) * g.h;
    // Every 13th pixel tells the quantile as well as all of them.
    size_t taken = 0;
    for (size_t i = 0; i < n; i += 13, ++taken) ++hist[static_cast<int>(g.v[i] + 0.5f)];
    const auto want = static_cast<size_t>(paper_quantile * static_cast<double>(taken));
    size_t seen = 0;
    for (int t = 0; t < 256; ++t) {
        seen += hist[t];
        if (seen > want) return static_cast<float>(t);
    }
    return 255.0f;
}

// Square erosion (all set) or dilation (any set) of radius r of a 0/1
// image, in place, through `tmp`; outside the image counts as unset. Rows
// then columns, one shifted pass per offset, so that the loops vectorise.
void square(uint8_t* a, uint8_t* tmp, int32_t w, int32_t h, int32_t r, bool erode) {
    r = std::min(r, std::max(w, h));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* __restrict s = a + static_cast<size_t>(y) * w;
        uint8_t* __restrict d = tmp + static_cast<size_t>(y) * w;
        std::copy(s, s + w, d);
        for (int32_t k = 1; k <= r; ++k) {
            const int32_t m = std::max(0, w - k);
            if (erode) {
                for (int32_t x = 0; x < m; ++x) d[x] &= s[x + k];
                for (int32_t x = 0; x < m; ++x) d[x + k] &= s[x];
                std::fill(d + m, d + w, 0);
                std::fill(d, d + std::min(k, w), 0);
            } else {
                for (int32_t x = 0; x < m; ++x) d[x] |= s[x + k];
                for (int32_t x = 0; x < m; ++x) d[x + k] |= s[x];
            }
        }
    }
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* __restrict d = a + static_cast<size_t>(y) * w;
        const uint8_t* __restrict s = tmp + static_cast<size_t>(y) * w;
        std::copy(s, s + w, d);
        for (int32_t k = -r; k <= r; ++k) {
            if (k == 0) continue;
            const int32_t yy = y + k;
            if (yy < 0 || yy >= h) {
                if (erode) std::fill(d, d + w, 0);
                continue;
            }
            const uint8_t* __restrict q = tmp + static_cast<size_t>(yy) * w;
            if (erode)
                for (int32_t x = 0; x < w; ++x) d[x] &= q[x];
            else
                for (int32_t x = 0; x < w; ++x) d[x] |= q[x];
        }
    }
}

// Dark regions reached from the image's frame, 4-connected.
void frame_dark(const plane& g, float dark, uint8_t* mask, std::vector<int32_t>& stack) {
    const int32_t w = g.w, h = g.h;
    std::fill(mask, mask + static_cast<size_t>(w) * h, 0);
    stack.clear();
    auto seed = [&](int32_t x, int32_t y) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (!mask[i] && g.v[i] < dark) {
            mask[i] = 1;
            stack.push_back(static_cast<int32_t>(i));
        }
    };
    for (int32_t x = 0; x < w; ++x) {
        seed(x, 0);
        seed(x, h - 1);
    }
    for (int32_t y = 0; y < h; ++y) {
        seed(0, y);
        seed(w - 1, y);
    }
    while (!stack.empty()) {
        const int32_t i = stack.back();
        stack.pop_back();
        const int32_t x = i % w, y = i / w;
        if (x > 0) seed(x - 1, y);
        if (x + 1 < w) seed(x + 1, y);
        if (y > 0) seed(x, y - 1);
        if (y + 1 < h) seed(x, y + 1);
    }
}

// The ink weight of every pixel against its local paper level, the
// brightest unmasked pixel of each cell, interpolated between cell centres.
void weigh_ink(plane g, const uint8_t* masked, bool any_masked, int32_t cell, float global_paper,
               std::vector<float>& grid, std::vector<float>& row) {
    const int32_t w = g.w, h = g.h;
    const int32_t gw = (w + cell - 1) / cell, gh = (h + cell - 1) / cell;
    grid.assign(static_cast<size_t>(gw) * gh, -1.0f);
    // Each band of `cell` rows: the brightest unmasked value of every column
    // (masked pixels drop below any level), then of every cell's columns.
    row.assign(static_cast<size_t>(gw) + static_cast<size_t>(w), 0.0f);
    float* __restrict top = row.data() + gw;
    for (int32_t band = 0; band < gh; ++band) {
        std::fill(top, top + w, -1.0f);
        for (int32_t y = band * cell; y < std::min(h, (band + 1) * cell); ++y) {
            const float* __restrict v = &g.at(0, y);
            const uint8_t* __restrict m = masked + static_cast<size_t>(y) * w;
            if (any_masked) {
                for (int32_t x = 0; x < w; ++x) {
                    const float t = m[x] ? -1.0f : v[x];
                    top[x] = t > top[x] ? t : top[x];
                }
            } else {
                for (int32_t x = 0; x < w; ++x) top[x] = v[x] > top[x] ? v[x] : top[x];
            }
        }
        float* cells = grid.data() + static_cast<size_t>(band) * gw;
        for (int32_t i = 0; i < gw; ++i)
            cells[i] = *std::max_element(top + i * cell, top + std::min(w, (i + 1) * cell));
    }
    // The weights need 1 / level: interpolating the reciprocal spares a
    // division per pixel and differs from it by far less than the noise.
    for (float& c : grid) c = 1.0f / std::max(1.0f, c < 0 ? global_paper : c);
    float* __restrict across = row.data();  // the grid interpolated to this row
    float* __restrict level = across + gw;  // and to each pixel (reciprocals)
    const float inv_cell = 1.0f / static_cast<float>(cell);
    for (int32_t y = 0; y < h; ++y) {
        const float gy = std::clamp((static_cast<float>(y) + 0.5f) * inv_cell - 0.5f, 0.0f,
                                    static_cast<float>(gh - 1));
        const int32_t y0 = std::min(static_cast<int32_t>(gy), gh - 1),
                      y1 = std::min(y0 + 1, gh - 1);
        const float fy = gy - static_cast<float>(y0);
        const float* __restrict g0 = grid.data() + static_cast<size_t>(y0) * gw;
        const float* __restrict g1 = grid.data() + static_cast<size_t>(y1) * gw;
        for (int32_t i = 0; i < gw; ++i) across[i] = g0[i] * (1 - fy) + g1[i] * fy;
        // Along the row the level runs linearly between cell centres, and
        // stays flat outside the outermost ones.
        const int32_t first = std::min(w, cell / 2);
        for (int32_t x = 0; x < first; ++x) level[x] = across[0];
        for (int32_t i = 0; i + 1 < gw; ++i) {
            const int32_t x0 = i * cell + cell / 2, x1 = std::min(w, x0 + cell);
            const float a = across[i], d = (across[i + 1] - across[i]) * inv_cell;
            const float c0 = static_cast<float>(i * cell) + 0.5f * static_cast<float>(cell) - 0.5f;
            for (int32_t x = x0; x < x1; ++x) level[x] = a + d * (static_cast<float>(x) - c0);
        }
        for (int32_t x = std::max(first, (gw - 1) * cell + cell / 2); x < w; ++x)
            level[x] = across[gw - 1];
        float* __restrict v = &g.at(0, y);
        const uint8_t* __restrict m = masked + static_cast<size_t>(y) * w;
        // Plain conditionals rather than std::min and max: gcc vectorises them.
        for (int32_t x = 0; x < w; ++x) {
            float wgt = ((1.0f - v[x] * level[x]) - ink_floor) * (1.0f / ink_ramp);
            wgt = wgt > 0.0f ? wgt : 0.0f;
            wgt = wgt < 1.0f ? wgt : 1.0f;
            v[x] = m[x] ? 0.0f : wgt;
        }
    }
}

// Solid blobs (photos, bars, heavy fills), found by opening a map
// of solid 2 x 2 blocks with a square: strokes and ruled lines thinner than
// the square vanish from the opening even where they join a blob. A block
// is solid when it is dark against the whole page's paper (a photo's inside,
// whose own local level hides it) or heavy ink against the local paper.
// Blobs are large, so this runs on the blocks.
template <class Solid>
void block_map(const plane& g, uint8_t* a, Solid solid) {
    const int32_t w = g.w, h = g.h, hw = (w + 1) / 2, hh = (h + 1) / 2;
    for (int32_t y = 0; y < hh; ++y) {
        const float* __restrict r0 = &g.at(0, 2 * y);
        const float* __restrict r1 = &g.at(0, std::min(2 * y + 1, h - 1));
        uint8_t* __restrict d = a + static_cast<size_t>(y) * hw;
        for (int32_t x = 0; x < w / 2; ++x)
            d[x] |= solid(0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1])) ? 1 : 0;
        if (w & 1) d[hw - 1] |= solid(0.5f * (r0[w - 1] + r1[w - 1])) ? 1 : 0;
    }
}

void open_blobs(int32_t w, int32_t h, uint8_t* masked, uint8_t* a, uint8_t* tmp, int32_t radius,
                int32_t margin) {
    const int32_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    square(a, tmp, hw, hh, std::max(1, radius / 2), true);
    square(a, tmp, hw, hh, (radius + margin + 1) / 2, false);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* __restrict s = a + static_cast<size_t>(y / 2) * hw;
        uint8_t* __restrict m = masked + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w / 2; ++x) {
            m[2 * x] |= s[x];
            m[2 * x + 1] |= s[x];
        }
        if (w & 1) m[w - 1] |= s[hw - 1];
    }
}

// Fixed pseudo-random bits for each point (its pair and row), for offsets
// in [-0.5, 0.5) along each axis. Spreading a point's ink over a pixel's
// square this way takes away the pixel grid's own alignment at 0 degrees:
// without it, pages at +-0.05 degrees came out at 0. The horizontal offset
// changes sign with the side of the middle, so that a mirrored page gives
// exactly the mirrored points.
uint32_t hash2(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// The coarse level's column strips, filled as the points are collected:
// each unmasked pixel's weight goes to its strip's row.
struct strip_sums {
    float* sums;            // strips x (rows + 1)
    const int32_t* column;  // each work column's strip's first sum
    int32_t factor;         // work rows per coarse row
};

// The ink as points: pairs of neighbouring pixels in a row, at their ink's
// centre, from the page's middle. Pairs halve the points every projection
// splats; they blur a row's ink along the row only, which the projection
// sees as at most +-0.5 px times the sine of the angle. Pairs are counted
// outwards from the middle (an odd width leaves the middle column alone), so
// a mirrored page gives exactly the mirrored points; each point then moves
// by its fixed offset.
void collect_points(const plane& wgt, const uint8_t* masked, const strip_sums& coarse,
                    std::vector<float>& xs, std::vector<float>& ys, std::vector<float>& ws) {
    xs.clear();
    ys.clear();
    ws.clear();
    const int32_t w = wgt.w;
    const float cx = static_cast<float>(w) / 2, cy = static_cast<float>(wgt.h) / 2;
    const int32_t right = (w + 1) / 2;  // first column of the right-hand pairs
    const int32_t left = w / 2 - 1;     // first (rightmost) column of the left-hand pairs
    for (int32_t y = 0; y < wgt.h; ++y) {
        const float* v = &wgt.at(0, y);
        const uint8_t* m = masked + static_cast<size_t>(y) * w;
        const float yc = static_cast<float>(y) + 0.5f - cy;
        float* sums = coarse.sums + y / coarse.factor;
        // One point from columns c and c + dir (dir 0: c alone); `pair`
        // counts from the middle, `side` is +1 right, -1 left, 0 middle.
        auto add = [&](int32_t c, int32_t dir, uint32_t pair, int side) {
            const float a = m[c] ? 0.0f : v[c];
            const float b = dir == 0 || m[c + dir] ? 0.0f : v[c + dir];
            const float sum = a + b;
            if (sum <= 0) return;
            sums[coarse.column[c]] += a;
            sums[coarse.column[c + dir]] += b;
            const float xc = static_cast<float>(c) + 0.5f - cx + static_cast<float>(dir) * b / sum;
            const uint32_t h = hash2(pair, static_cast<uint32_t>(y));
            const float jx =
                static_cast<float>(side) * (static_cast<float>(h & 0xFFFFu) / 65536.0f - 0.5f);
            const float jy = static_cast<float>(h >> 16) / 65536.0f - 0.5f;
            xs.push_back(xc + jx);
            ys.push_back(yc + jy);
            ws.push_back(sum);
        };
        if ((w & 1) && v[w / 2] > 0) add(w / 2, 0, 0, 0);
        // Whole pairs, then the outermost pair, which may have one column.
        uint32_t pair = 1;
        int32_t c = right, d = left;
        for (; c + 1 < w; c += 2, d -= 2, ++pair) {
            if (v[d] + v[d - 1] > 0) add(d, -1, pair, -1);
            if (v[c] + v[c + 1] > 0) add(c, 1, pair, 1);
        }
        if (c < w) {
            if (v[d] > 0) add(d, 0, pair, -1);
            if (v[c] > 0) add(c, 0, pair, 1);
        }
    }
}

}  // namespace

// Step 1: the work page, reduced by the whole factor nearest the target.
void reduce_page(measurement& m) {
    const page_view& page = m.page;
    const double dpi = resolution(page);
    const auto f = static_cast<int32_t>(std::max(1L, std::lround(dpi / work_dpi_target)));
    m.work_dpi = dpi / f;
    m.out.work_dpi = m.work_dpi;
    const int32_t ww = (page.width + f - 1) / f, wh = (page.height + f - 1) / f;
    m.n = static_cast<size_t>(ww) * wh;
    m.sc.work.resize(m.n);
    m.g = {m.sc.work.data(), ww, wh};
    if (f <= 16)
        reduce(page, f, m.options.dark_paper, m.g, m.sc.short_sums);
    else
        reduce(page, f, m.options.dark_paper, m.g, m.sc.sums);
}

// Step 2: the page's paper level, and the dark reached from the frame
// masked, grown by the margin. Before the weights: the backing must not set
// the local paper level.
void mask_frame(measurement& m) {
    const size_t n = m.n;
    m.paper = paper_level(m.g);
    m.sc.bytes.resize(3 * n);
    m.masked = m.sc.bytes.data();
    m.blocks = m.masked + n;
    m.tmp = m.blocks + n;
    frame_dark(m.g, frame_dark_fraction * m.paper, m.masked, m.sc.labels);
    m.margin = static_cast<int32_t>(std::max(2L, std::lround(mask_margin_in * m.work_dpi)));
    m.framed = std::find(m.masked, m.masked + n, 1) != m.masked + n;
    if (m.framed) square(m.masked, m.tmp, m.g.w, m.g.h, m.margin, false);
}

// Step 3: the blocks dark against the page's paper are marked first, since
// the weights replace the gray values; those heavy in ink after.
void weigh_page_ink(measurement& m) {
    const auto cell = static_cast<int32_t>(std::max(4L, std::lround(paper_cell_in * m.work_dpi)));
    std::fill(m.blocks, m.blocks + m.n, 0);
    const float solid_dark = solid_dark_fraction * m.paper;
    block_map(m.g, m.blocks, [solid_dark](float v) { return v < solid_dark; });
    weigh_ink(m.g, m.masked, m.framed, cell, m.paper, m.sc.paper, m.sc.row);
    block_map(m.g, m.blocks, [](float v) { return v >= solid_weight; });
}

// Step 4: the solid blocks opened, and what is left grown into the mask.
void mask_blobs(measurement& m) {
    const auto blob = static_cast<int32_t>(std::max(2L, std::lround(blob_radius_in * m.work_dpi)));
    open_blobs(m.g.w, m.g.h, m.masked, m.blocks, m.tmp, blob, m.margin);
}

// Step 5: the ink points, and the coarse level filled as they are
// collected: the weights summed over squares of `cf` pixels, in column
// strips (see strip_columns) for a sweep about level.
void collect_ink_points(measurement& m) {
    content_scratch& sc = m.sc;
    const int32_t ww = m.g.w, wh = m.g.h;
    const auto cf = static_cast<int32_t>(std::max(1L, std::lround(m.work_dpi / coarse_dpi)));
    m.cf = cf;
    const int32_t cw = (ww + cf - 1) / cf, ch = (wh + cf - 1) / cf;
    const int32_t strip = strip_columns(m.span);
    const int32_t strips = (cw + strip - 1) / strip;
    m.strip = strip;
    m.cw = cw;
    m.ch = ch;
    m.strips = strips;
    sc.strips.assign(static_cast<size_t>(strips) * (ch + 1), 0.0f);
    sc.places.resize(static_cast<size_t>(strips));
    for (int32_t j = 0; j < strips; ++j) {
        const int32_t c0 = j * strip, c1 = std::min(cw, c0 + strip);
        sc.places[static_cast<size_t>(j)] = static_cast<float>((c0 + c1) / 2.0 - cw / 2.0);
    }
    sc.labels.resize(static_cast<size_t>(ww));
    for (int32_t x = 0; x < ww; ++x) sc.labels[static_cast<size_t>(x)] = x / cf / strip * (ch + 1);

    collect_points(m.g, m.masked, {sc.strips.data(), sc.labels.data(), cf}, sc.xs, sc.ys, sc.ws);
    m.count = sc.ws.size();
}

namespace {

// The steps on a valid view.
bool measure(const page_view& page, const content_options& options, content_scratch& sc,
             content_result& out) {
    measurement m{page, options, sc, out};
    m.max_angle = std::isfinite(options.max_angle_deg)
                      ? std::clamp(std::fabs(options.max_angle_deg), 0.0, 45.0)
                      : 45.0;
    m.span = std::clamp(m.max_angle, coarse_span_min_deg, coarse_span_max_deg);

    reduce_page(m);
    mask_frame(m);
    weigh_page_ink(m);
    mask_blobs(m);
    collect_ink_points(m);
    out.found = true;
    if (m.count == 0) return true;
    sweep_coarse(m);
    refine_angle(m);
    measure_halves(m);
    return true;
}

}  // namespace

bool measure_content(const page_view& page, const content_options& options,
                     content_scratch& scratch, content_result& out) {
    out = content_result{};
    for (double& h : out.halves_deg) h = std::numeric_limits<double>::quiet_NaN();
    if (!valid(page)) return false;
    // The scratch record's buffers are the only thing that can fail: a page
    // too large for memory is refused like a malformed one.
    try {
        return measure(page, options, scratch, out);
    } catch (...) {
        out = content_result{};
        for (double& h : out.halves_deg) h = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
}

}  // namespace untilt::page