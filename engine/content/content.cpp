#include "content/content.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

// Formats as the core library numbers them; the content measurement does
// not include the core's header, so that it stands on the standard library.
namespace {
constexpr int32_t fmt_bilevel = 1;
constexpr int32_t fmt_gray8 = 8;
constexpr int32_t fmt_rgb24 = 24;
constexpr int32_t fmt_rgb_planar = 124;
}  // namespace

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

// Projection -------------------------------------------------------------

// The coarse sweep runs on the work page reduced to about this resolution:
// lines at 10 pt stay apart, and the sweep's many angles stay cheap. (At 33
// dpi, a small page of blocky marks 8 px apart at 100 dpi peaked 1.4
// degrees off.)
constexpr double coarse_dpi = 50;
// Steps of the sweep: a full page's peak there is about a degree wide.
constexpr double coarse_step_deg = 0.25;
// The clarity compares the peak with the sweep's median over at least this
// span either way, so a narrow search still tells lines from no lines.
constexpr double clarity_span_deg = 10;
// Profiles are smoothed by a Gaussian of this many bins (one bin per pixel).
// With each pixel's ink spread over its square (see collect_points), it
// keeps the pixel rows at 0 degrees from making a sharper profile than the
// angles near it. Wider, the text's own unevenness moves the peak more
// (by 0.002 to 0.004 degrees on two columns at 1.5 bins).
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

constexpr double deg = std::numbers::pi / 180;

int32_t row_bytes(int32_t format, int32_t width) {
    switch (format) {
        case fmt_bilevel: return static_cast<int32_t>((static_cast<int64_t>(width) + 7) / 8);
        case fmt_gray8: return width;
        case fmt_rgb24: return width > std::numeric_limits<int32_t>::max() / 3 ? -1 : 3 * width;
        case fmt_rgb_planar: return width;
        default: return -1;
    }
}

bool valid(const page_view& p) {
    if (!p.pixels || p.width <= 0 || p.height <= 0) return false;
    const int32_t bytes = row_bytes(p.format, p.width);
    return bytes > 0 && p.stride >= bytes;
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

// A plain grid of floats.
struct plane {
    float* v;
    int32_t w, h;
    float& at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// One source row's gray values added to `s`.
template <class Sum>
void add_row(const uint8_t* __restrict row, size_t stride, int32_t format, int32_t width,
             Sum* __restrict s) {
    const int32_t w = width;
    switch (format) {
        case fmt_gray8:
            for (int32_t x = 0; x < w; ++x) s[x] = static_cast<Sum>(s[x] + row[x]);
            break;
        case fmt_bilevel:
            for (int32_t x = 0; x < w; ++x)
                s[x] = static_cast<Sum>(s[x] + ((row[x >> 3] >> (7 - (x & 7))) & 1u) * 255u);
            break;
        case fmt_rgb24:
            // Luminance, Rec. 601 weights in 256ths.
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* q = row + 3 * static_cast<size_t>(x);
                s[x] =
                    static_cast<Sum>(s[x] + ((77u * q[0] + 150u * q[1] + 29u * q[2] + 128u) >> 8));
            }
            break;
        case fmt_rgb_planar: {
            const uint8_t* __restrict g = row + stride;
            const uint8_t* __restrict b = row + 2 * stride;
            for (int32_t x = 0; x < w; ++x)
                s[x] = static_cast<Sum>(s[x] +
                                        ((77u * row[x] + 150u * g[x] + 29u * b[x] + 128u) >> 8));
            break;
        }
    }
}

// Step 1: box averages of `f` x `f` source pixels, 0 (ink) to 255 (paper);
// boxes cut by the right and bottom edges average what they hold. `Sum`
// holds f * f * 255.
template <class Sum>
void reduce(const page_view& p, int32_t f, bool invert, plane out, std::vector<Sum>& sums) {
    const int32_t width = p.width, height = p.height, ow = out.w;
    const size_t stride = static_cast<size_t>(p.stride);
    const size_t plane_rows = p.format == fmt_rgb_planar ? 3 : 1;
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

// Step 3a: dark regions reached from the image's frame, 4-connected.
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

// Step 2: the ink weight of every pixel against its local paper level, the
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

// Step 3b: solid blobs (photos, bars, heavy fills), found by opening a map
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

// The ink as points: pairs of neighbouring pixels in a row, at their ink's
// centre, from the page's middle. Pairs halve the points every projection
// splats; they blur a row's ink along the row only, which the projection
// sees as at most +-0.5 px times the sine of the angle. Pairs are counted
// outwards from the middle (an odd width leaves the middle column alone), so
// a mirrored page gives exactly the mirrored points; each point then moves
// by its fixed offset.
// The coarse level's column strips, filled as the points are collected:
// each unmasked pixel's weight goes to its strip's row.
struct strip_sums {
    float* sums;            // strips x (rows + 1)
    const int32_t* column;  // each work column's strip's first sum
    int32_t factor;         // work rows per coarse row
};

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

// Step 5's score of a profile: smoothed by the Gaussian, then the sum of
// squared differences of neighbouring bins, in one kernel.
struct sharpness {
    static constexpr int radius = 3;
    double k[2 * radius + 2];
    explicit sharpness(double sigma) {
        double g[2 * radius + 3] = {};
        double sum = 0;
        for (int j = -radius; j <= radius; ++j)
            sum += g[j + radius + 1] = std::exp(-0.5 * j * j / (sigma * sigma));
        for (double& x : g) x /= sum;
        for (int j = 0; j < 2 * radius + 2; ++j) k[j] = g[j + 1] - g[j];
    }
    // Bins [0, n), whose first and last `margin` are zero: the kernel's
    // reach past the profile's ends adds only zeros, so it is not summed.
    static constexpr int margin = radius + 2;
    double operator()(const double* p, int32_t n) const {
        double s = 0;
        for (int32_t i = margin; i + margin < n; ++i) {
            const double* q = p + i + radius + 1;
            double d = 0;
            for (int j = 0; j < 2 * radius + 2; ++j) d += k[j] * q[-j];
            s += d * d;
        }
        return s;
    }
};

// Step 4 at the work level: each point's ink splatted bilinearly onto the
// normal of the direction, bins one pixel wide. Points [begin, end) go to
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

// Step 4 at the coarse level: column strips' row sums, each shifted by its
// place times the direction's slope (a shear), so an angle costs strips x
// rows rather than a pass over every point.
struct coarse_projector {
    const float* rows;   // strips x (h + 1), each strip's rows then a zero
    const float* place;  // strip centres' x, from the middle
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
            o[0] += r[0] * (1 - f);
            for (int32_t y = 1; y <= h; ++y) o[y] += r[y] * (1 - f) + r[y - 1] * f;
        }
        for (int32_t i = 0; i < bins; ++i) wide[i] = prof[i];
        return score(wide, bins);
    }
};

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

// Steps 1 to 6 on a valid view.
bool measure(const page_view& page, const content_options& options, content_scratch& sc,
             content_result& out) {
    const double max_angle = std::isfinite(options.max_angle_deg)
                                 ? std::clamp(std::fabs(options.max_angle_deg), 0.0, 45.0)
                                 : 15.0;

    // Step 1: the work page.
    const double dpi = resolution(page);
    const auto f = static_cast<int32_t>(std::max(1L, std::lround(dpi / work_dpi_target)));
    const double work_dpi = dpi / f;
    out.work_dpi = work_dpi;
    const int32_t ww = (page.width + f - 1) / f, wh = (page.height + f - 1) / f;
    const size_t n = static_cast<size_t>(ww) * wh;
    sc.work.resize(n);
    plane g{sc.work.data(), ww, wh};
    if (f <= 16)
        reduce(page, f, options.dark_paper, g, sc.short_sums);
    else
        reduce(page, f, options.dark_paper, g, sc.sums);

    // Step 3a before 2: the backing must not set the paper level.
    const float paper = paper_level(g);
    sc.bytes.resize(3 * n);
    uint8_t* masked = sc.bytes.data();
    uint8_t* a = masked + n;
    uint8_t* tmp = a + n;
    frame_dark(g, frame_dark_fraction * paper, masked, sc.labels);
    const auto margin = static_cast<int32_t>(std::max(2L, std::lround(mask_margin_in * work_dpi)));
    const bool framed = std::find(masked, masked + n, 1) != masked + n;
    if (framed) square(masked, tmp, ww, wh, margin, false);

    // Step 2 and 3b.
    const auto cell = static_cast<int32_t>(std::max(4L, std::lround(paper_cell_in * work_dpi)));
    std::fill(a, a + n, 0);
    const float solid_dark = solid_dark_fraction * paper;
    block_map(g, a, [solid_dark](float v) { return v < solid_dark; });
    weigh_ink(g, masked, framed, cell, paper, sc.paper, sc.row);
    block_map(g, a, [](float v) { return v >= solid_weight; });
    const auto blob = static_cast<int32_t>(std::max(2L, std::lround(blob_radius_in * work_dpi)));
    open_blobs(ww, wh, masked, a, tmp, blob, margin);

    // The coarse level: the weights summed over squares of `cf` pixels, in
    // column strips narrow enough that a strip's own width blurs its shifted
    // rows by at most half a coarse pixel at the sweep's ends.
    const double span = std::max(max_angle, clarity_span_deg);
    const auto cf = static_cast<int32_t>(std::max(1L, std::lround(work_dpi / coarse_dpi)));
    const int32_t cw = (ww + cf - 1) / cf, ch = (wh + cf - 1) / cf;
    const auto strip =
        static_cast<int32_t>(std::clamp(std::floor(1.0 / std::tan(span * deg)), 1.0, 64.0));
    const int32_t strips = (cw + strip - 1) / strip;
    sc.strips.assign(static_cast<size_t>(strips) * (ch + 1), 0.0f);
    sc.places.resize(static_cast<size_t>(strips));
    for (int32_t j = 0; j < strips; ++j) {
        const int32_t c0 = j * strip, c1 = std::min(cw, c0 + strip);
        sc.places[static_cast<size_t>(j)] = static_cast<float>((c0 + c1) / 2.0 - cw / 2.0);
    }
    sc.labels.resize(static_cast<size_t>(ww));
    for (int32_t x = 0; x < ww; ++x) sc.labels[static_cast<size_t>(x)] = x / cf / strip * (ch + 1);

    collect_points(g, masked, {sc.strips.data(), sc.labels.data(), cf}, sc.xs, sc.ys, sc.ws);
    const size_t count = sc.ws.size();
    out.found = true;
    if (count == 0) return true;

    // Profiles hold every point's reach and the kernel's margins.
    const double reach = cw / 2.0 * std::tan(span * deg) + 2 + sharpness::margin;
    const auto coarse_bins = static_cast<int32_t>(std::ceil(ch + 2 * reach)) + 4;
    const int32_t work_bins =
        static_cast<int32_t>(std::ceil(std::hypot(ww, wh))) + 4 + 2 * sharpness::margin;
    sc.profile.resize(static_cast<size_t>(std::max(coarse_bins, work_bins)));
    sc.fprofile.resize(static_cast<size_t>(std::max(coarse_bins, 4 * lanes * work_bins)));

    const sharpness kernel(profile_sigma);
    const coarse_projector coarse{
        sc.strips.data(),   sc.places.data(),  strips, ch, coarse_bins, reach + 2,
        sc.fprofile.data(), sc.profile.data(), kernel};
    const int steps = static_cast<int>(std::lround(span / coarse_step_deg));
    sc.scores.clear();
    double best_score = -1, best_angle = 0;
    for (int k = -steps; k <= steps; ++k) {
        const double angle = k * coarse_step_deg;
        const double s = coarse.at(angle);
        sc.scores.push_back(s);
        if (std::fabs(angle) <= max_angle + 1e-9 && s > best_score) {
            best_score = s;
            best_angle = angle;
        }
    }
    std::vector<double>& sorted = sc.sorted;
    sorted = sc.scores;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    const double median = sorted[sorted.size() / 2];
    out.clarity = median > 0 ? best_score / median : 0;

    // Step 5's refinement at the work level.
    const projector work{sc.xs.data(),
                         sc.ys.data(),
                         sc.ws.data(),
                         count,
                         work_bins,
                         static_cast<float>(work_bins / 2),
                         sc.fprofile.data(),
                         sc.profile.data(),
                         kernel};
    auto full = [&](double angle) { return work.at(angle); };
    double angle =
        grid_peak(full, best_angle, medium_step_deg, medium_half_steps, -max_angle, max_angle);
    // The fit moves by at most a step; from a rough start it may need more.
    for (int i = 0; i < 3; ++i) {
        const double next = std::clamp(flank_fit(full, angle, fine_step_deg, fine_half_steps),
                                       -max_angle, max_angle);
        const bool settled = std::fabs(next - angle) < 0.5 * fine_step_deg;
        angle = next;
        if (settled) break;
    }
    out.angle_deg = angle;

    // Step 6: the halves, on one grid around the full angle, from the
    // points sorted into quarters about the middle along and across it.
    double share[4] = {};
    size_t ends[4] = {};
    {
        const double sp = angle * deg;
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
    const float* qx = sc.sorted_points.data();
    const projector quarters{qx,          qx + count, qx + 2 * count, count, work_bins,
                             work.offset, work.prof,  work.wide,      kernel};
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
        out.halves_deg[h] = v;
        amin = std::min(amin, v);
        amax = std::max(amax, v);
    }
    out.half_spread_deg = amax > amin ? amax - amin : 0;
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
