// The six rotations and the 1-bit sample, against hand-worked cases and a
// brute-force reference that visits every destination pixel on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output/rotate.h"

namespace untilt {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr uint8_t FILL = 0x5A;

double degrees(double d) { return d * PI / 180.0; }

enum class layout { gray, rgb, bilevel };

using rotation = int32_t (*)(const image_view&, const image_view&, anchor, anchor, double);

struct routine {
    const char* name;
    layout kind;
    bool smooth;
    rotation run;
};

const routine ROUTINES[] = {
    {"rotate_gray", layout::gray, false, rotate_gray},
    {"rotate_gray_smooth", layout::gray, true, rotate_gray_smooth},
    {"rotate_rgb", layout::rgb, false, rotate_rgb},
    {"rotate_rgb_smooth", layout::rgb, true, rotate_rgb_smooth},
    {"rotate_bilevel", layout::bilevel, false, rotate_bilevel},
    {"rotate_bilevel_smooth", layout::bilevel, true, rotate_bilevel_smooth},
};

// Bytes that a row of `width` pixels needs.
int32_t row_bytes(layout kind, int32_t width) {
    switch (kind) {
        case layout::gray: return width;
        case layout::rgb: return 3 * width;
        case layout::bilevel: return (width + 7) / 8;
    }
    return 0;
}

// An image buffer and a region of it.
struct image {
    std::vector<uint8_t> bytes;
    int32_t stride = 0;
    int32_t rows = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;

    image_view view() { return {bytes.data(), stride, rows, x, y, width, height}; }
};

image make_image(layout kind, int32_t columns, int32_t rows, uint8_t fill, int32_t pad = 0) {
    image im;
    im.stride = row_bytes(kind, columns) + pad;
    im.rows = rows;
    im.bytes.assign(static_cast<size_t>(im.stride) * rows, fill);
    im.width = columns;
    im.height = rows;
    return im;
}

// --- The brute-force reference. ----------------------------------------------

int64_t floor_div(int64_t n, int64_t d) {
    int64_t q = n / d;
    if (n % d != 0 && n < 0) --q;
    return q;
}

struct reference_geometry {
    int64_t S, C;
    int64_t x_lo, x_hi, y_lo, y_hi;
};

// The destination window worked out from the angle: the corners of the
// source window carried by (n + 16384) / 32768 truncated, one corner per
// bound as the quarter turn names it, 32 pixels of margin, clipped to the
// destination region.
reference_geometry reference_window(const image_view& src, const image_view& dst, anchor a,
                                    anchor b, double angle) {
    reference_geometry g{};
    const int64_t whole_degrees = static_cast<int64_t>(angle * 57.29577951308232);
    int64_t q = whole_degrees % 360;
    if (q < 0) q += 360;
    g.S = static_cast<int32_t>(32768.0 * std::sin(-angle));
    g.C = static_cast<int32_t>(32768.0 * std::cos(-angle));
    const int64_t L = src.x - a.x, R = src.x + src.width - 1 - a.x;
    const int64_t T = src.y - a.y, D = src.y + src.height - 1 - a.y;
    auto column = [&](int64_t dx, int64_t dy) {
        return b.x + (dx * g.C - dy * g.S + 16384) / 32768;
    };
    auto row = [&](int64_t dx, int64_t dy) { return b.y + (dx * g.S + dy * g.C + 16384) / 32768; };
    int64_t x_min, x_max, y_min, y_max;
    if (q < 90) {
        x_min = column(L, T), x_max = column(R, D), y_min = row(R, T), y_max = row(L, D);
    } else if (q < 180) {
        x_min = column(R, T), x_max = column(L, D), y_min = row(R, D), y_max = row(L, T);
    } else if (q < 270) {
        x_min = column(R, D), x_max = column(L, T), y_min = row(L, D), y_max = row(R, T);
    } else {
        x_min = column(L, D), x_max = column(R, T), y_min = row(L, T), y_max = row(R, D);
    }
    g.x_lo = std::max<int64_t>(x_min - 32, dst.x);
    g.x_hi = std::min<int64_t>(x_max + 32, int64_t{dst.x} + dst.width - 1);
    g.y_lo = std::max<int64_t>(y_min - 32, dst.y);
    g.y_hi = std::min<int64_t>(y_max + 32, int64_t{dst.y} + dst.height - 1);
    return g;
}

int bit_of(const image_view& v, int64_t m, int64_t r) {
    return (v.pixels[r * v.stride + m / 8] >> (7 - m % 8)) & 1;
}

// Sample k of pixel (m, r); a 1-bit pixel counts 255 when set.
int64_t sample_of(layout kind, const image_view& v, int64_t m, int64_t r, int k) {
    switch (kind) {
        case layout::gray: return v.pixels[r * v.stride + m];
        case layout::rgb: return v.pixels[r * v.stride + 3 * m + k];
        case layout::bilevel: return 255 * bit_of(v, m, r);
    }
    return 0;
}

// The bilinear value at source pixel (u, v) with fractions fx, fy, by the
// four cases: last corner, last column, last row, inner.
int64_t blended(layout kind, const image_view& s, int64_t u, int64_t v, int64_t fx, int64_t fy,
                int k) {
    const int64_t last_col = s.x + s.width - 1, last_row = s.y + s.height - 1;
    auto P = [&](int64_t m, int64_t r) { return sample_of(kind, s, m, r, k); };
    if (u == last_col && v == last_row) return P(u, v);
    if (u == last_col) return (P(u, v) * (32768 - fy) + P(u, v + 1) * fy) >> 15;
    if (v == last_row) return (P(u, v) * (32768 - fx) + P(u + 1, v) * fx) >> 15;
    const int64_t w00 = ((32768 - fx) * (32768 - fy)) >> 15;
    const int64_t w10 = (fx * (32768 - fy)) >> 15;
    const int64_t w01 = ((32768 - fx) * fy) >> 15;
    const int64_t w11 = (fx * fy) >> 15;
    return (P(u, v) * w00 + P(u + 1, v) * w10 + P(u, v + 1) * w01 + P(u + 1, v + 1) * w11) >> 15;
}

// Writes into `out` (a copy of the destination buffer) what the rotation
// should: every destination pixel of the window whose source pixel lies in
// the source window, computed from the position formula on its own.
void reference_rotate(layout kind, bool smooth, const image_view& src, const image_view& dst,
                      uint8_t* out, anchor a, anchor b, double angle) {
    const reference_geometry g = reference_window(src, dst, a, b, angle);
    for (int64_t Y = g.y_lo; Y <= g.y_hi; ++Y) {
        for (int64_t X = g.x_lo; X <= g.x_hi; ++X) {
            const int64_t U = 32768 * int64_t{a.x} + 16384 + (X - b.x) * g.C + (Y - b.y) * g.S;
            const int64_t V = 32768 * int64_t{a.y} + 16384 + (Y - b.y) * g.C - (X - b.x) * g.S;
            const int64_t u = floor_div(U, 32768), v = floor_div(V, 32768);
            const int64_t fx = U - 32768 * u, fy = V - 32768 * v;
            if (u < src.x || u > src.x + src.width - 1 || v < src.y || v > src.y + src.height - 1)
                continue;
            const int channels = kind == layout::rgb ? 3 : 1;
            for (int k = 0; k < channels; ++k) {
                const int64_t value =
                    smooth ? blended(kind, src, u, v, fx, fy, k) : sample_of(kind, src, u, v, k);
                if (kind == layout::bilevel) {
                    uint8_t& byte = out[Y * dst.stride + X / 8];
                    const uint8_t bit = static_cast<uint8_t>(0x80 >> (X % 8));
                    byte = static_cast<uint8_t>(value >= 128 ? byte | bit : byte & ~bit);
                } else {
                    const int64_t offset = kind == layout::rgb ? 3 * X + k : X;
                    out[Y * dst.stride + offset] = static_cast<uint8_t>(value);
                }
            }
        }
    }
}

// Runs the routine on `dst` and the reference on a copy; both buffers whole.
void expect_matches_reference(const routine& r, image& src, image& dst, anchor a, anchor b,
                              double angle, const std::string& what) {
    std::vector<uint8_t> want = dst.bytes;
    reference_rotate(r.kind, r.smooth, src.view(), dst.view(), want.data(), a, b, angle);
    EXPECT_EQ(r.run(src.view(), dst.view(), a, b, angle), 0);
    ASSERT_TRUE(dst.bytes == want) << r.name << " " << what;
}

// --- Random scenes. ----------------------------------------------------------

struct scene {
    image src, dst;
    anchor a{}, b{};
    double angle = 0;

    std::string describe() const {
        return "src " + std::to_string(src.x) + "," + std::to_string(src.y) + " " +
               std::to_string(src.width) + "x" + std::to_string(src.height) + " dst " +
               std::to_string(dst.x) + "," + std::to_string(dst.y) + " " +
               std::to_string(dst.width) + "x" + std::to_string(dst.height) + " A " +
               std::to_string(a.x) + "," + std::to_string(a.y) + " B " + std::to_string(b.x) + "," +
               std::to_string(b.y) + " angle " + std::to_string(angle);
    }
};

struct scene_maker {
    std::mt19937 rng;

    int32_t pick(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
    }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(rng()) / static_cast<double>(rng.max()));
    }
    void randomize(std::vector<uint8_t>& bytes) {
        for (auto& byte : bytes) byte = static_cast<uint8_t>(rng());
    }

    // Angles in all four quarter turns, with extra weight on the quarter
    // turns themselves and on small angles of either sign.
    double angle() {
        static const double special[] = {0.0,
                                         PI / 2,
                                         PI,
                                         3 * PI / 2,
                                         -PI / 2,
                                         degrees(-0.5),
                                         degrees(0.5),
                                         degrees(-1.5),
                                         degrees(89.5),
                                         degrees(90.5),
                                         degrees(-90.5),
                                         1e-5,
                                         degrees(179.5),
                                         degrees(269.5),
                                         degrees(359.5),
                                         7.0};
        switch (pick(0, 3)) {
            case 0: return special[pick(0, 15)];
            case 1: return uniform(-0.1, 0.1);
            default: return uniform(-2 * PI, 2 * PI);
        }
    }

    scene make(layout kind, int32_t max_side) {
        scene s;
        const int32_t sx = pick(0, 9), sy = pick(0, 4);
        const int32_t sw = pick(1, max_side), sh = pick(1, max_side);
        s.src = make_image(kind, sx + sw + pick(0, 9), sy + sh + pick(0, 3), 0, pick(0, 2));
        randomize(s.src.bytes);
        s.src.x = sx, s.src.y = sy, s.src.width = sw, s.src.height = sh;

        const int32_t dw = pick(1, 2 * max_side + 10), dh = pick(1, 2 * max_side + 10);
        s.dst = make_image(kind, dw, dh, 0, pick(0, 2));
        randomize(s.dst.bytes);
        s.dst.x = pick(0, dw - 1), s.dst.y = pick(0, dh - 1);
        s.dst.width = pick(1, dw - s.dst.x), s.dst.height = pick(1, dh - s.dst.y);
        if (pick(0, 19) == 0) s.dst.width = pick(-3, 0);
        if (pick(0, 19) == 0) s.dst.height = pick(-3, 0);

        s.a = {pick(sx - 3, sx + sw + 3), pick(sy - 3, sy + sh + 3)};
        s.b = {pick(-20, dw + 20), pick(-20, dh + 20)};
        s.angle = angle();
        return s;
    }
};

TEST(Rotate, RandomScenesMatchReference) {
    for (const routine& r : ROUTINES) {
        scene_maker maker{std::mt19937(1234)};
        for (int trial = 0; trial < 1500; ++trial) {
            scene s = maker.make(r.kind, trial < 200 ? 4 : 24);
            expect_matches_reference(r, s.src, s.dst, s.a, s.b, s.angle,
                                     "trial " + std::to_string(trial) + " " + s.describe());
            if (HasFatalFailure()) return;
        }
    }
}

// --- Hand-worked geometry. ---------------------------------------------------

TEST(Rotate, ZeroAngleEqualAnchorsCopiesTheCoveredWindow) {
    for (const routine& r : ROUTINES) {
        if (r.smooth) continue;
        image src = make_image(r.kind, 16, 9, 0);
        scene_maker maker{std::mt19937(5)};
        maker.randomize(src.bytes);
        src.x = 2, src.y = 1, src.width = 11, src.height = 6;
        image dst = make_image(r.kind, 16, 9, FILL);
        dst.x = 4, dst.y = 0, dst.width = 12, dst.height = 5;  // covers columns 4..15, rows 0..4
        image want = dst;
        for (int32_t Y = 1; Y <= 4; ++Y) {
            for (int32_t X = 4; X <= 12; ++X) {
                if (r.kind == layout::bilevel) {
                    uint8_t& byte = want.bytes[Y * want.stride + X / 8];
                    const uint8_t bit = static_cast<uint8_t>(0x80 >> (X % 8));
                    byte =
                        static_cast<uint8_t>(bit_of(src.view(), X, Y) ? byte | bit : byte & ~bit);
                } else {
                    const int32_t n = r.kind == layout::rgb ? 3 : 1;
                    for (int k = 0; k < n; ++k)
                        want.bytes[Y * want.stride + n * X + k] =
                            src.bytes[Y * src.stride + n * X + k];
                }
            }
        }
        EXPECT_EQ(r.run(src.view(), dst.view(), {6, 4}, {6, 4}, 0.0), 0);
        EXPECT_EQ(dst.bytes, want.bytes) << r.name;
    }
}

// Gray source whose sample at (m, r) is 16 r + m (rows and columns below 16).
image numbered_gray(int32_t columns, int32_t rows) {
    image im = make_image(layout::gray, columns, rows, 0);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t m = 0; m < columns; ++m)
            im.bytes[r * im.stride + m] = static_cast<uint8_t>(16 * r + m);
    return im;
}

// Checks every destination pixel: the ones `source_of` maps into the source
// window hold that source sample, all others keep FILL.
template <class SourceOf>
void expect_gray_mapping(const image& src, const image& dst, SourceOf source_of) {
    for (int32_t Y = 0; Y < dst.rows; ++Y) {
        for (int32_t X = 0; X < dst.stride; ++X) {
            const auto [u, v] = source_of(X, Y);
            const bool inside =
                u >= src.x && u < src.x + src.width && v >= src.y && v < src.y + src.height;
            const int want = inside ? src.bytes[v * src.stride + u] : FILL;
            ASSERT_EQ(dst.bytes[Y * dst.stride + X], want) << "pixel " << X << "," << Y;
        }
    }
}

TEST(Rotate, ZeroAngleShiftedAnchor) {
    image src = numbered_gray(10, 8);
    image dst = make_image(layout::gray, 20, 14, FILL);
    // B = A + (5, -3): destination (X, Y) takes source (X - 5, Y + 3); the
    // columns left of 5 would take columns left of the source and stay.
    rotate_gray(src.view(), dst.view(), {4, 5}, {9, 2}, 0.0);
    expect_gray_mapping(src, dst, [](int32_t X, int32_t Y) { return std::pair{X - 5, Y + 3}; });
}

TEST(Rotate, QuarterTurn) {
    image src = numbered_gray(10, 12);
    image dst = make_image(layout::gray, 40, 40, FILL);
    rotate_gray(src.view(), dst.view(), {4, 5}, {20, 20}, PI / 2);
    EXPECT_EQ(dst.bytes[18 * dst.stride + 23], 16 * 8 + 6);  // (23, 18) takes (6, 8)
    expect_gray_mapping(src, dst, [](int32_t X, int32_t Y) {
        return std::pair{4 - (Y - 20), 5 + (X - 20)};
    });
}

TEST(Rotate, HalfTurn) {
    image src = numbered_gray(10, 12);
    image dst = make_image(layout::gray, 40, 40, FILL);
    rotate_gray(src.view(), dst.view(), {4, 5}, {20, 20}, PI);
    expect_gray_mapping(src, dst, [](int32_t X, int32_t Y) {
        return std::pair{4 - (X - 20), 5 - (Y - 20)};
    });
}

TEST(Rotate, NarrowDestinationViewBoundsTheWrites) {
    for (const routine& r : ROUTINES) {
        scene_maker maker{std::mt19937(8)};
        image src = make_image(r.kind, 30, 30, 0);
        maker.randomize(src.bytes);
        image dst = make_image(r.kind, 40, 40, FILL);
        dst.x = 17, dst.y = 9, dst.width = 5, dst.height = 3;
        const std::vector<uint8_t> before = dst.bytes;
        expect_matches_reference(r, src, dst, {15, 15}, {20, 20}, 0.2, "narrow view");
        // Outside columns 17..21 and rows 9..11 nothing changed.
        for (int32_t Y = 0; Y < 40; ++Y) {
            for (int32_t byte = 0; byte < dst.stride; ++byte) {
                const bool in_rows = Y >= 9 && Y <= 11;
                int32_t lo = 17, hi = 21;
                if (r.kind == layout::rgb) lo = 3 * 17, hi = 3 * 21 + 2;
                if (r.kind == layout::bilevel) lo = 17 / 8, hi = 21 / 8;
                if (in_rows && byte >= lo && byte <= hi) continue;
                ASSERT_EQ(dst.bytes[Y * dst.stride + byte], before[Y * dst.stride + byte])
                    << r.name << " byte " << byte << " row " << Y;
            }
        }
        if (r.kind == layout::bilevel) {
            // The bits of byte 2 (columns 16..23) outside columns 17..21 stay.
            for (int32_t Y = 9; Y <= 11; ++Y)
                EXPECT_EQ(dst.bytes[Y * dst.stride + 2] & 0x83, before[Y * dst.stride + 2] & 0x83);
        }
    }
}

TEST(Rotate, EmptyOrNegativeDestinationViewWritesNothing) {
    for (const routine& r : ROUTINES) {
        image src = make_image(r.kind, 12, 12, 0xFF);
        for (auto [w, h] : {std::pair{0, 8}, {8, 0}, {-4, 8}, {8, -4}, {-1, -1}}) {
            image dst = make_image(r.kind, 12, 12, FILL);
            dst.x = 2, dst.y = 2, dst.width = w, dst.height = h;
            EXPECT_EQ(r.run(src.view(), dst.view(), {6, 6}, {6, 6}, 0.1), 0);
            EXPECT_EQ(dst.bytes, std::vector<uint8_t>(dst.bytes.size(), FILL))
                << r.name << " " << w << " x " << h;
        }
    }
}

TEST(Rotate, BoxMissingTheDestinationWritesNothing) {
    for (const routine& r : ROUTINES) {
        image src = make_image(r.kind, 12, 12, 0xFF);
        image dst = make_image(r.kind, 12, 12, FILL);
        EXPECT_EQ(r.run(src.view(), dst.view(), {6, 6}, {500, -400}, 0.3), 0);
        EXPECT_EQ(dst.bytes, std::vector<uint8_t>(dst.bytes.size(), FILL)) << r.name;
    }
}

// The first sample, or the bit, of pixel (X, Y).
int pixel_of(layout kind, const image& im, int32_t X, int32_t Y) {
    const uint8_t* row = im.bytes.data() + Y * im.stride;
    switch (kind) {
        case layout::gray: return row[X];
        case layout::rgb: return row[3 * X];
        case layout::bilevel: return (row[X / 8] >> (7 - X % 8)) & 1;
    }
    return 0;
}

TEST(Rotate, SourceJustLeftOrAboveTheWindowIsNotWritten) {
    // Destination (X, Y) takes source (X - 1, Y - 1): row 0 and column 0 map
    // to source row and column -1, less than a pixel outside a window that
    // starts at 0, and are not written.
    for (const routine& r : ROUTINES) {
        image src = make_image(r.kind, 8, 8, 0xFF);
        image dst = make_image(r.kind, 8, 8, 0x00);
        r.run(src.view(), dst.view(), {0, 0}, {1, 1}, 0.0);
        for (int32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(pixel_of(r.kind, dst, k, 0), 0) << r.name << " column " << k;
            EXPECT_EQ(pixel_of(r.kind, dst, 0, k), 0) << r.name << " row " << k;
        }
        EXPECT_NE(pixel_of(r.kind, dst, 1, 1), 0) << r.name;
        EXPECT_NE(pixel_of(r.kind, dst, 7, 7), 0) << r.name;
    }
}

// --- 1-bit spans inside bytes. -----------------------------------------------

TEST(Rotate, BilevelSpanKeepsTheBitsAroundIt) {
    struct row {
        int32_t x, width;        // source window columns (row 0 only)
        uint8_t source, before;  // every source byte, every destination byte
        std::vector<uint8_t> after;
    };
    const row rows[] = {
        // Span from X % 8 = 3 to X % 8 = 5 of the next byte.
        {3, 11, 0x00, 0xFF, {0xE0, 0x03, 0xFF}},
        {3, 11, 0xFF, 0x00, {0x1F, 0xFC, 0x00}},
        // Span inside one byte: columns 2..4.
        {2, 3, 0x00, 0xFF, {0xC7, 0xFF, 0xFF}},
        {2, 3, 0xFF, 0x00, {0x38, 0x00, 0x00}},
        // Whole middle byte.
        {5, 16, 0x00, 0xFF, {0xF8, 0x00, 0x07}},
    };
    // A uniform source gives the smooth routine the same bits as the nearest.
    for (const routine* r : {&ROUTINES[4], &ROUTINES[5]}) {
        for (const auto& c : rows) {
            image src = make_image(layout::bilevel, 24, 2, c.source);
            src.x = c.x, src.y = 0, src.width = c.width, src.height = 2;
            image dst = make_image(layout::bilevel, 24, 1, c.before);
            r->run(src.view(), dst.view(), {0, 0}, {0, 0}, 0.0);
            EXPECT_EQ(dst.bytes, c.after) << r->name << " x " << c.x << " width " << c.width;
        }
    }
}

TEST(Rotate, BilevelRowWithoutInsidePixelIsUntouched) {
    image src = make_image(layout::bilevel, 16, 4, 0x00);
    src.y = 1, src.height = 2;  // rows 1 and 2 only
    image dst = make_image(layout::bilevel, 16, 4, 0xFF);
    rotate_bilevel(src.view(), dst.view(), {0, 0}, {0, 0}, 0.0);
    EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
}

// --- Smooth values. ----------------------------------------------------------

TEST(Rotate, GraySmoothAtHalfFractions) {
    // At angle 0 with equal anchors fx = fy = 16384: inner samples average
    // four, the last column and row two, the last corner is copied.
    image src = make_image(layout::gray, 3, 3, 0);
    src.bytes = {10, 20, 31, 40, 57, 60, 70, 81, 99};
    image dst = make_image(layout::gray, 3, 3, FILL);
    rotate_gray_smooth(src.view(), dst.view(), {0, 0}, {0, 0}, 0.0);
    EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{
                             (10 + 20 + 40 + 57) / 4, (20 + 31 + 57 + 60) / 4, (31 + 60) / 2,  //
                             (40 + 57 + 70 + 81) / 4, (57 + 60 + 81 + 99) / 4, (60 + 99) / 2,  //
                             (70 + 81) / 2, (81 + 99) / 2, 99}));
}

TEST(Rotate, RgbSmoothAtHalfFractionsPerSample) {
    image src = make_image(layout::rgb, 2, 2, 0);
    src.bytes = {0, 100, 255, 3, 101, 255, 5, 100, 254, 9, 103, 254};
    image dst = make_image(layout::rgb, 2, 2, FILL);
    rotate_rgb_smooth(src.view(), dst.view(), {0, 0}, {0, 0}, 0.0);
    EXPECT_EQ(dst.bytes,
              (std::vector<uint8_t>{(0 + 3 + 5 + 9) / 4, (100 + 101 + 100 + 103) / 4,
                                    (255 + 255 + 254 + 254) / 4, (3 + 9) / 2, (101 + 103) / 2,
                                    (255 + 254) / 2,  //
                                    (5 + 9) / 2, (100 + 103) / 2, (254 + 254) / 2, 9, 103, 254}));
}

TEST(Rotate, BilevelSmoothAtHalfFractionsNeedsThreeOfFour) {
    // Rows of bits, MSB first: 110 / 100 / 011.
    image src = make_image(layout::bilevel, 3, 3, 0);
    src.bytes = {0xC0, 0x80, 0x60};
    image dst = make_image(layout::bilevel, 3, 3, 0x1F);
    rotate_bilevel_smooth(src.view(), dst.view(), {0, 0}, {0, 0}, 0.0);
    // (0,0): 1,1,1,0 -> 3 set -> 1. (1,0): 1,0,0,0 -> 0. (2,0) last column: 0,0 -> 0.
    // (0,1): 1,0,0,1 -> 2 -> 0. (1,1): 0,0,1,1 -> 0. (2,1) last column: 0,1 -> 0.
    // (0,2) last row: 0,1 -> 0. (1,2): 1,1 -> 1. (2,2) corner: 1.
    // The low five bits of every byte stay set.
    EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{0x9F, 0x1F, 0x7F}));
}

// A source of uniform 255 and a position of fx = fy = 1 at destination
// (0, 0): with angle 1e-5 (S = 0, C = 32767) each destination step moves the
// source by 32767, one short of a pixel, so an offset of 16383 pixels from the
// destination anchor lands one unit past a pixel boundary.
TEST(Rotate, SmoothUniformWhiteLosesOneLevelWhereWeightsFallShort) {
    const anchor a{-16382, -16382}, b{-16383, -16383};
    const std::vector<uint8_t> want = {254,  255,  255,  FILL,  //
                                       255,  255,  255,  FILL,  //
                                       255,  255,  255,  FILL,  //
                                       FILL, FILL, FILL, FILL};
    image src = make_image(layout::gray, 3, 3, 255);
    image dst = make_image(layout::gray, 4, 4, FILL);
    rotate_gray_smooth(src.view(), dst.view(), a, b, 1e-5);
    EXPECT_EQ(dst.bytes, want);

    image rgb_src = make_image(layout::rgb, 3, 3, 255);
    image rgb_dst = make_image(layout::rgb, 4, 4, FILL);
    rotate_rgb_smooth(rgb_src.view(), rgb_dst.view(), a, b, 1e-5);
    for (size_t k = 0; k < want.size(); ++k)
        for (int s = 0; s < 3; ++s) EXPECT_EQ(rgb_dst.bytes[3 * k + s], want[k]) << k;

    // At half fractions the weights add up to 32768: every sample is 255.
    image half = make_image(layout::gray, 3, 3, FILL);
    rotate_gray_smooth(src.view(), half.view(), {0, 0}, {0, 0}, 0.0);
    EXPECT_EQ(half.bytes, std::vector<uint8_t>(9, 255));
}

TEST(Rotate, RgbSmoothWithEqualSamplesMatchesGraySmooth) {
    scene_maker maker{std::mt19937(21)};
    for (int trial = 0; trial < 200; ++trial) {
        scene s = maker.make(layout::gray, 16);
        image rgb = make_image(layout::rgb, s.src.stride, s.src.rows, 0);
        for (int32_t r = 0; r < s.src.rows; ++r)
            for (int32_t m = 0; m < s.src.stride; ++m)
                for (int k = 0; k < 3; ++k)
                    rgb.bytes[r * rgb.stride + 3 * m + k] = s.src.bytes[r * s.src.stride + m];
        rgb.x = s.src.x, rgb.y = s.src.y, rgb.width = s.src.width, rgb.height = s.src.height;
        image gray_dst = make_image(layout::gray, s.dst.stride, s.dst.rows, FILL);
        image rgb_dst = make_image(layout::rgb, s.dst.stride, s.dst.rows, FILL);
        gray_dst.x = rgb_dst.x = s.dst.x, gray_dst.y = rgb_dst.y = s.dst.y;
        gray_dst.width = rgb_dst.width = s.dst.width;
        gray_dst.height = rgb_dst.height = s.dst.height;
        rotate_gray_smooth(s.src.view(), gray_dst.view(), s.a, s.b, s.angle);
        rotate_rgb_smooth(rgb.view(), rgb_dst.view(), s.a, s.b, s.angle);
        for (size_t p = 0; p < gray_dst.bytes.size(); ++p)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(rgb_dst.bytes[3 * p + k], gray_dst.bytes[p]) << s.describe();
    }
}

// --- bilevel_sample. ---------------------------------------------------------

TEST(BilevelSample, FourCases) {
    // Bits: row 0 = 0 1, row 1 = 1 1.
    const uint8_t bits[] = {0x40, 0xC0};
    struct row {
        int64_t U, V;
        int32_t last_col, last_row;
        int32_t value;
    };
    const row rows[] = {
        {32768 + 5, 32768 + 9, 1, 1, 255},  // last corner (1, 1): the bit decides
        {5, 9, 0, 0, 0},                    // last corner (0, 0)
        {5, 16384, 0, 1, 127},              // last column: 255 * 16384 >> 15
        {5, 16385, 0, 1, 127},              // 255 * 16385 = 4178175 >> 15 = 127
        {5, 16449, 0, 1, 128},              // 255 * 16449 >> 15 = 128
        {16448, 5, 1, 0, 127},              // last row: fraction toward the set bit
        {16449, 5, 1, 0, 128},
        {16384, 16384, 1, 1, (255 * 3 * 8192) >> 15},  // inner: three of four set
        {1, 1, 1, 1, (255 * 0) >> 15},                 // inner near the clear pixel
        {32767, 32767, 1, 1, (255 * (32766 + 0 + 0 + 0)) >> 15},
    };
    for (const auto& r : rows)
        EXPECT_EQ(bilevel_sample(bits, 1, r.U, r.V, r.last_col, r.last_row), r.value)
            << r.U << "," << r.V;
    // All four set, fx = fy = 1: the weights add up to 32766, giving 254.
    const uint8_t ones[] = {0xC0, 0xC0};
    EXPECT_EQ(bilevel_sample(ones, 1, 1, 1, 1, 1), 254);
}

TEST(Rotate, BilevelSmoothSetsAt128AndClearsAt127) {
    // Source row of two bits, 0 then 1. With angle 1e-5 (C = 32767, S = 0)
    // and both anchors at (65, 0), destination pixel 0 lies 65 pixels left of
    // the anchor and gets fx = 16384 + 65 = 16449: value 128, set. With both
    // anchors at (64, 0), fx = 16448: value 127, clear. Pixel 1 falls on the
    // last corner (the set bit) both times; the rest maps outside.
    image src = make_image(layout::bilevel, 2, 1, 0x40);
    EXPECT_EQ(bilevel_sample(src.bytes.data(), 1, 16449, 16384, 1, 0), 128);
    EXPECT_EQ(bilevel_sample(src.bytes.data(), 1, 16448, 16384, 1, 0), 127);

    image dst = make_image(layout::bilevel, 8, 1, 0x00);
    rotate_bilevel_smooth(src.view(), dst.view(), {65, 0}, {65, 0}, 1e-5);
    EXPECT_EQ(dst.bytes[0], 0xC0);

    dst = make_image(layout::bilevel, 8, 1, 0xFF);
    rotate_bilevel_smooth(src.view(), dst.view(), {64, 0}, {64, 0}, 1e-5);
    EXPECT_EQ(dst.bytes[0], 0x7F);
}

// --- The column walk of rotate_gray. -----------------------------------------

TEST(Rotate, GrayWalkOrderByQuadrant) {
    struct row {
        int32_t q;
        walk_order order;
    };
    const row rows[] = {
        {0, walk_order::rows},     {69, walk_order::rows},     {70, walk_order::columns},
        {90, walk_order::columns}, {110, walk_order::columns}, {111, walk_order::rows},
        {249, walk_order::rows},   {250, walk_order::columns}, {290, walk_order::columns},
        {291, walk_order::rows},   {359, walk_order::rows},
    };
    for (const auto& r : rows) EXPECT_EQ(gray_walk_order(r.q), r.order) << "q " << r.q;
}

TEST(Rotate, GrayColumnWalkEqualsRowWalk) {
    std::vector<double> angles;
    for (double d : {69.5, 70.5, 110.5, 111.5, 249.5, 250.5, 290.5, 291.5, 90.0, 270.0, -90.0})
        angles.push_back(degrees(d));
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> near(-25.0, 25.0);
    for (int k = 0; k < 40; ++k) {
        angles.push_back(degrees(90 + near(rng)));
        angles.push_back(degrees(270 + near(rng)));
    }
    scene_maker maker{std::mt19937(99)};
    for (double angle : angles) {
        for (int trial = 0; trial < 30; ++trial) {
            scene s = maker.make(layout::gray, 24);
            s.angle = angle;
            image by_rows = s.dst, by_columns = s.dst, chosen = s.dst;
            rotate_gray_walk(s.src.view(), by_rows.view(), s.a, s.b, angle, walk_order::rows);
            rotate_gray_walk(s.src.view(), by_columns.view(), s.a, s.b, angle, walk_order::columns);
            rotate_gray(s.src.view(), chosen.view(), s.a, s.b, angle);
            ASSERT_TRUE(by_rows.bytes == by_columns.bytes) << s.describe();
            ASSERT_TRUE(chosen.bytes == by_rows.bytes) << s.describe();
            std::vector<uint8_t> want = s.dst.bytes;
            reference_rotate(layout::gray, false, s.src.view(), s.dst.view(), want.data(), s.a, s.b,
                             angle);
            ASSERT_TRUE(by_columns.bytes == want) << s.describe();
        }
    }
}

// --- Planes of a planar image. -----------------------------------------------

TEST(Rotate, PlanarPlaneTouchesOnlyItsOwnRows) {
    const int32_t plane_stride = 12, rows = 10;
    scene_maker maker{std::mt19937(31)};
    std::vector<uint8_t> src(3 * plane_stride * rows);
    maker.randomize(src);
    for (int32_t p = 0; p < 3; ++p) {
        std::vector<uint8_t> dst(src.size(), FILL);
        const image_view sv{src.data() + p * plane_stride, 3 * plane_stride, rows, 1, 1, 9, 8};
        const image_view dv{dst.data() + p * plane_stride, 3 * plane_stride, rows, 0, 0, 12, 10};
        rotate_gray_smooth(sv, dv, {5, 5}, {6, 5}, degrees(3));
        // The same plane as a gray image of its own.
        image plane = make_image(layout::gray, plane_stride, rows, 0);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t m = 0; m < plane_stride; ++m)
                plane.bytes[r * plane_stride + m] = src[(3 * r + p) * plane_stride + m];
        plane.x = 1, plane.y = 1, plane.width = 9, plane.height = 8;
        image out = make_image(layout::gray, plane_stride, rows, FILL);
        rotate_gray_smooth(plane.view(), out.view(), {5, 5}, {6, 5}, degrees(3));
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t q = 0; q < 3; ++q)
                for (int32_t m = 0; m < plane_stride; ++m)
                    ASSERT_EQ(dst[(3 * r + q) * plane_stride + m],
                              q == p ? out.bytes[r * plane_stride + m] : FILL)
                        << "plane " << p << " row " << r << " of plane " << q;
    }
}

// --- Extremes. ---------------------------------------------------------------

TEST(Rotate, LongSideBeyond32BitSums) {
    // 70000 columns: 32768 * 70000 alone exceeds the 32-bit range.
    const int32_t width = 70000, height = 3;
    for (const routine& r : ROUTINES) {
        for (double angle : {2e-5, -1e-4}) {
            scene_maker maker{std::mt19937(41)};
            image src = make_image(r.kind, width, height, 0);
            maker.randomize(src.bytes);
            image dst = make_image(r.kind, width, height, FILL);
            const anchor a{35000, 1}, b{35000, 1};
            expect_matches_reference(r, src, dst, a, b, angle, "long side");
            if (r.kind != layout::gray || r.smooth) continue;
            // A few pixels straight from the formula, in 64 bits.
            const int64_t S = static_cast<int32_t>(32768.0 * std::sin(-angle));
            const int64_t C = static_cast<int32_t>(32768.0 * std::cos(-angle));
            int checked = 0;
            for (int64_t X : {0, 1, 17, 34999, 35000, 52000, 69998, 69999}) {
                for (int64_t Y = 0; Y < height; ++Y) {
                    const int64_t U = 32768 * int64_t{a.x} + 16384 + (X - b.x) * C + (Y - b.y) * S;
                    const int64_t V = 32768 * int64_t{a.y} + 16384 + (Y - b.y) * C - (X - b.x) * S;
                    const int64_t u = U >> 15, v = V >> 15;
                    if (u < 0 || u >= width || v < 0 || v >= height) continue;
                    EXPECT_EQ(dst.bytes[Y * width + X], src.bytes[v * width + u])
                        << "pixel " << X << "," << Y;
                    ++checked;
                }
            }
            EXPECT_GE(checked, 3);
            if (angle > 0) {
                // S = 0, C = 32767: the far right end is inside and its sum
                // needs more than 31 bits.
                const int64_t U = 32768 * int64_t{35000} + 16384 + 34999 * C;
                EXPECT_GT(U, int64_t{INT32_MAX});
                EXPECT_EQ(dst.bytes[2 * width + 69999], src.bytes[2 * width + (U >> 15)]);
            }
        }
    }
}

TEST(Rotate, TallSourceJustBelowZeroDegreesIsClippedByTheWindow) {
    // -0.99 degrees truncates to quadrant 0 although the turn is negative:
    // the box's left edge comes from the top-left corner, while the bottom
    // rows of a 4000-row source land about 69 pixels further left, beyond
    // the 32-pixel margin. Those pixels stay unwritten.
    image src = make_image(layout::gray, 4, 4000, 0);
    scene_maker maker{std::mt19937(51)};
    maker.randomize(src.bytes);
    image dst = make_image(layout::gray, 300, 4100, FILL);
    const double angle = degrees(-0.99);
    expect_matches_reference(ROUTINES[0], src, dst, {0, 0}, {100, 0}, angle, "tall");
    // Some destination pixels left of the window (which starts at column
    // 100 - 32) map inside the source; none of them is written.
    const int64_t S = static_cast<int32_t>(32768.0 * std::sin(-angle));
    const int64_t C = static_cast<int32_t>(32768.0 * std::cos(-angle));
    int clipped = 0;
    for (int64_t Y = 0; Y < 4100; ++Y) {
        for (int64_t X = 0; X < 68; ++X) {
            const int64_t U = 16384 + (X - 100) * C + Y * S;
            const int64_t V = 16384 + Y * C - (X - 100) * S;
            if ((U >> 15) < 0 || (U >> 15) > 3 || (V >> 15) < 0 || (V >> 15) > 3999) continue;
            ++clipped;
            ASSERT_EQ(dst.bytes[Y * 300 + X], FILL) << "pixel " << X << "," << Y;
        }
    }
    EXPECT_GT(clipped, 0);
}

}  // namespace
}  // namespace untilt
