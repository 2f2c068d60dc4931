// The six plain rotations, written once over the frame's walks: a layout says
// how a sample is read and stored, a sampler how a source value is taken.
#include "output/rotate.h"

#include <cstddef>
#include <cstring>

#include "output/frame.h"

namespace untilt {

namespace {

std::ptrdiff_t byte_offset(int32_t stride, int64_t row, int64_t offset) {
    return static_cast<std::ptrdiff_t>(row * stride + offset);
}

// --- Layouts: how sample k of pixel (m, r) is read and stored. -------------

struct gray_layout {
    static constexpr int channels = 1;
    static int32_t load(const uint8_t* pixels, int32_t stride, int64_t m, int64_t r, int) {
        return pixels[byte_offset(stride, r, m)];
    }
    static void store(const image_view& dst, int64_t m, int64_t r, int, int32_t value) {
        dst.pixels[byte_offset(dst.stride, r, m)] = static_cast<uint8_t>(value);
    }
};

struct rgb_layout {
    static constexpr int channels = 3;
    static int32_t load(const uint8_t* pixels, int32_t stride, int64_t m, int64_t r, int k) {
        return pixels[byte_offset(stride, r, 3 * m + k)];
    }
    static void store(const image_view& dst, int64_t m, int64_t r, int k, int32_t value) {
        dst.pixels[byte_offset(dst.stride, r, 3 * m + k)] = static_cast<uint8_t>(value);
    }
};

// A bit reads as 0 or 255, so the samplers work on it as on a gray byte; a
// value of 128 or more (its most significant bit) stores a set bit. Only the
// pixel's own bit of the destination byte changes.
struct bilevel_layout {
    static constexpr int channels = 1;
    static int32_t load(const uint8_t* pixels, int32_t stride, int64_t m, int64_t r, int) {
        const uint8_t byte = pixels[byte_offset(stride, r, m >> 3)];
        return ((byte >> (7 - (m & 7))) & 1) * 255;
    }
    static void store(const image_view& dst, int64_t m, int64_t r, int, int32_t value) {
        uint8_t& byte = dst.pixels[byte_offset(dst.stride, r, m >> 3)];
        const auto bit = static_cast<uint8_t>(0x80u >> (m & 7));
        byte = static_cast<uint8_t>(value >= 128 ? byte | bit : byte & ~bit);
    }
};

// Interleaved samples of any depth: 16-bit ones blend in int32 too, as
// 65535 * 32768 still fits.
template <class Sample, int N>
struct interleaved_layout {
    static constexpr int channels = N;
    static int32_t load(const uint8_t* pixels, int32_t stride, int64_t m, int64_t r, int k) {
        Sample v;
        std::memcpy(&v, pixels + byte_offset(stride, r, (N * m + k) * int64_t{sizeof(Sample)}),
                    sizeof v);
        return v;
    }
    static void store(const image_view& dst, int64_t m, int64_t r, int k, int32_t value) {
        const auto v = static_cast<Sample>(value);
        std::memcpy(dst.pixels + byte_offset(dst.stride, r, (N * m + k) * int64_t{sizeof(Sample)}),
                    &v, sizeof v);
    }
};

// --- Bilinear weights. -------------------------------------------------------

// The four source pixels a smooth sample blends and their Q15 weights, each
// truncated on its own. In the window's last column the right-hand pair
// weighs 0 and is taken at column u itself, in its last row the lower pair
// at row v, so nothing outside the window is read; a zero weight adds
// nothing, so the sum is that of the one- or two-pixel blend.
struct blend {
    int64_t u, v;    // upper-left pixel
    int64_t u1, v1;  // column of the right-hand pair, row of the lower pair
    int32_t w00, w10, w01, w11;
};

blend make_blend(source_point p, int64_t last_col, int64_t last_row) {
    const source_pixel s = split_point(p);
    blend b{s.u, s.v, s.u, s.v, 0, 0, 0, 0};
    const bool last_column = s.u == last_col;
    const bool last_line = s.v == last_row;
    if (last_column && last_line) {
        b.w00 = Q15_ONE;
    } else if (last_column) {
        b.v1 = s.v + 1;
        b.w00 = Q15_ONE - s.fy;
        b.w01 = s.fy;
    } else if (last_line) {
        b.u1 = s.u + 1;
        b.w00 = Q15_ONE - s.fx;
        b.w10 = s.fx;
    } else {
        b.u1 = s.u + 1;
        b.v1 = s.v + 1;
        b.w00 = ((Q15_ONE - s.fx) * (Q15_ONE - s.fy)) >> Q15_SHIFT;
        b.w10 = (s.fx * (Q15_ONE - s.fy)) >> Q15_SHIFT;
        b.w01 = ((Q15_ONE - s.fx) * s.fy) >> Q15_SHIFT;
        b.w11 = (s.fx * s.fy) >> Q15_SHIFT;
    }
    return b;
}

// Sample k blended by `b`; the weights add up to at most 32768, so the
// result is at most the largest sample.
template <class Layout>
int32_t blend_sample(const blend& b, const uint8_t* pixels, int32_t stride, int k) {
    const int32_t sum = Layout::load(pixels, stride, b.u, b.v, k) * b.w00 +
                        Layout::load(pixels, stride, b.u1, b.v, k) * b.w10 +
                        Layout::load(pixels, stride, b.u, b.v1, k) * b.w01 +
                        Layout::load(pixels, stride, b.u1, b.v1, k) * b.w11;
    return sum >> Q15_SHIFT;
}

// --- Samplers: one destination pixel from its source position. --------------

struct nearest {
    template <class Layout>
    static void put(const image_view& src, const image_view& dst, const rotation_frame&, int64_t X,
                    int64_t Y, source_point p) {
        const source_pixel s = split_point(p);
        for (int k = 0; k < Layout::channels; ++k)
            Layout::store(dst, X, Y, k, Layout::load(src.pixels, src.stride, s.u, s.v, k));
    }
};

struct bilinear {
    template <class Layout>
    static void put(const image_view& src, const image_view& dst, const rotation_frame& f,
                    int64_t X, int64_t Y, source_point p) {
        const blend b = make_blend(p, f.src_last_col, f.src_last_row);  // shared by all samples
        for (int k = 0; k < Layout::channels; ++k)
            Layout::store(dst, X, Y, k, blend_sample<Layout>(b, src.pixels, src.stride, k));
    }
};

// --- The one rotation. ------------------------------------------------------

template <class Layout, class Sampler>
int32_t rotate(const image_view& src, const image_view& dst, anchor a, anchor b, double angle,
               walk_order order = walk_order::rows) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    auto put = [&](int64_t X, int64_t Y, source_point p) {
        Sampler::template put<Layout>(src, dst, f, X, Y, p);
    };
    if (order == walk_order::columns)
        walk_columns(f, put);
    else
        walk_rows(f, put);
    return 0;
}

}  // namespace

walk_order gray_walk_order(int32_t q) {
    const bool near_quarter = (q >= 70 && q <= 110) || (q >= 250 && q <= 290);
    return near_quarter ? walk_order::columns : walk_order::rows;
}

int32_t rotate_gray_walk(const image_view& src, const image_view& dst, anchor a, anchor b,
                         double angle, walk_order order) {
    return rotate<gray_layout, nearest>(src, dst, a, b, angle, order);
}

int32_t rotate_gray_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle) {
    return rotate_gray_walk(src, dst, a, b, angle, gray_walk_order(quadrant_degree(angle)));
}

int32_t rotate_gray_smooth_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                                 double angle) {
    return rotate<gray_layout, bilinear>(src, dst, a, b, angle);
}

int32_t rotate_rgb_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                         double angle) {
    return rotate<rgb_layout, nearest>(src, dst, a, b, angle);
}

// Testing every pixel of the window for being inside writes exactly the
// inside pixels of each row, which is the row's span; so the span walk gives
// the same bytes with fewer tests.
int32_t rotate_rgb_smooth_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                                double angle) {
    return rotate<rgb_layout, bilinear>(src, dst, a, b, angle);
}

int32_t rotate_bilevel_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                             double angle) {
    return rotate<bilevel_layout, nearest>(src, dst, a, b, angle);
}

int32_t rotate_bilevel_smooth_plain(const image_view& src, const image_view& dst, anchor a,
                                    anchor b, double angle) {
    return rotate<bilevel_layout, bilinear>(src, dst, a, b, angle);
}

namespace {

template <class Sample, int N>
int32_t rotate_interleaved(const image_view& src, const image_view& dst, anchor a, anchor b,
                           double angle, bool smooth) {
    using layout = interleaved_layout<Sample, N>;
    return smooth ? rotate<layout, bilinear>(src, dst, a, b, angle)
                  : rotate<layout, nearest>(src, dst, a, b, angle);
}

template <class Sample>
int32_t rotate_of_depth(const image_view& src, const image_view& dst, anchor a, anchor b,
                        double angle, int32_t channels, bool smooth) {
    switch (channels) {
        case 1: return rotate_interleaved<Sample, 1>(src, dst, a, b, angle, smooth);
        case 2: return rotate_interleaved<Sample, 2>(src, dst, a, b, angle, smooth);
        case 3: return rotate_interleaved<Sample, 3>(src, dst, a, b, angle, smooth);
        case 4: return rotate_interleaved<Sample, 4>(src, dst, a, b, angle, smooth);
        default: return -1;
    }
}

}  // namespace

int32_t rotate_samples(const image_view& src, const image_view& dst, anchor a, anchor b,
                       double angle, int32_t channels, int32_t sample_bytes, bool smooth) {
    if (sample_bytes == 1) return rotate_of_depth<uint8_t>(src, dst, a, b, angle, channels, smooth);
    if (sample_bytes == 2)
        return rotate_of_depth<uint16_t>(src, dst, a, b, angle, channels, smooth);
    return -1;
}

int32_t bilevel_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V,
                       int32_t last_col, int32_t last_row) {
    return blend_sample<bilevel_layout>(make_blend({U, V}, last_col, last_row), pixels, stride, 0);
}

int32_t gray_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V, int32_t last_col,
                    int32_t last_row) {
    return blend_sample<gray_layout>(make_blend({U, V}, last_col, last_row), pixels, stride, 0);
}

int32_t rgb_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V, int32_t last_col,
                   int32_t last_row, int k) {
    return blend_sample<rgb_layout>(make_blend({U, V}, last_col, last_row), pixels, stride, k);
}

}  // namespace untilt
