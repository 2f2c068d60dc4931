// Conversions go through one intermediate: each pixel as 16-bit gray, RGB
// or CMYK values and an alpha, so every pair of formats is one read and one
// store.
#include "samples/samples.h"

#include <cstring>

#include "untilt.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

enum class model { gray, rgb, cmyk };

// Whatever the source's depth, samples are held at 16-bit scale, so the colour arithmetic has one
// range to keep to. In CMYK, 65535 is full ink; in gray and RGB it is full light.
struct pixel {
    uint32_t v[4];  // gray in v[0], RGB in v[0..2], CMYK in v[0..3]; 0..65535
    uint32_t alpha;
};

// The CMYK flag is tested first; otherwise three colours besides alpha mean RGB, and any other
// count is taken as gray.
model model_of(const pixel_shape& s) {
    const int32_t colours = s.channels - (s.alpha ? 1 : 0);
    return s.cmyk ? model::cmyk : colours == 3 ? model::rgb : model::gray;
}

uint32_t load(const uint8_t* at, int32_t bytes) {
    if (bytes == 2) {
        uint16_t v;
        // Copied rather than read through a cast pointer, since a row need not be aligned for
        // 16-bit access; the bytes are taken in the machine's own order.
        std::memcpy(&v, at, 2);
        return v;
    }
    return at[0] * 257u;  // 255 becomes 65535
}

void store(uint8_t* at, int32_t bytes, uint32_t v) {
    if (bytes == 2) {
        const auto s = static_cast<uint16_t>(v);
        std::memcpy(at, &s, 2);
    } else {
        // Rounds to nearest and exactly undoes the widening in load: 128 becomes 32896, which
        // comes back as 128.
        at[0] = static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
    }
}

uint32_t luma(uint32_t r, uint32_t g, uint32_t b) {
    // The weights add up to 1000, so equal r, g and b give that same value back and white stays
    // 65535.
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

pixel read_pixel(const uint8_t* row, int64_t x, const pixel_shape& s, int32_t format) {
    pixel p{{0, 0, 0, 0}, 65535};
    if (format == FMT_BILEVEL) {
        // The leftmost pixel is the byte's highest bit, and a set bit reads as white.
        p.v[0] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 65535 : 0;
        return p;
    }
    const uint8_t* at = row + x * s.channels * s.sample_bytes;
    const int32_t colours = s.channels - (s.alpha ? 1 : 0);
    for (int32_t k = 0; k < colours; ++k) p.v[k] = load(at + k * s.sample_bytes, s.sample_bytes);
    // Alpha is the last channel, after the colours; without one the pixel keeps the opaque 65535
    // set above.
    if (s.alpha) p.alpha = load(at + colours * s.sample_bytes, s.sample_bytes);
    return p;
}

pixel to_model(const pixel& p, model from, model to) {
    // Keeps a CMYK pixel's own split between black and the other inks, which a trip through RGB
    // would lose.
    if (from == to) return p;
    pixel q{{0, 0, 0, 0}, p.alpha};
    uint32_t r = p.v[0], g = p.v[0], b = p.v[0];
    if (from == model::rgb) r = p.v[0], g = p.v[1], b = p.v[2];
    if (from == model::cmyk) {
        const uint32_t white = 65535 - p.v[3];
        // The largest product, 65535 * 65535, still just fits 32 unsigned bits.
        r = (65535 - p.v[0]) * white / 65535;
        g = (65535 - p.v[1]) * white / 65535;
        b = (65535 - p.v[2]) * white / 65535;
    }
    switch (to) {
        case model::gray: q.v[0] = luma(r, g, b); break;
        case model::rgb: q.v[0] = r, q.v[1] = g, q.v[2] = b; break;
        case model::cmyk: {
            const uint32_t most = r > g ? (r > b ? r : b) : (g > b ? g : b);
            q.v[3] = 65535 - most;
            // Pure black is all K and leaves the other inks at zero, which also avoids dividing by
            // zero. Otherwise, r 65535, g 32768, b 0 gives K 0, C 0, M 32767, Y 65535.
            if (most > 0) {
                q.v[0] = (most - r) * 65535 / most;
                q.v[1] = (most - g) * 65535 / most;
                q.v[2] = (most - b) * 65535 / most;
            }
            break;
        }
    }
    return q;
}

}  // namespace

int32_t measuring_format(int32_t format) {
    const pixel_shape s = shape_of_format(format);
    if (format == FMT_BILEVEL) return FMT_BILEVEL;
    // CMYK is measured as gray too, and alpha is dropped.
    return model_of(s) == model::rgb ? FMT_RGB24 : FMT_GRAY8;
}

void convert_pixels(const page_view& in, int32_t out_format, uint8_t* out, int32_t out_stride) {
    const pixel_shape from = shape_of_format(in.format), to = shape_of_format(out_format);
    const model from_model = model_of(from), to_model_ = model_of(to);
    const int32_t colours = to.channels - (to.alpha ? 1 : 0);
    for (int64_t y = 0; y < in.height; ++y) {
        const uint8_t* row = in.pixels + y * in.stride;
        uint8_t* dst = out + y * out_stride;
        for (int64_t x = 0; x < in.width; ++x) {
            const pixel p = to_model(read_pixel(row, x, from, in.format), from_model, to_model_);
            uint8_t* at = dst + x * to.channels * to.sample_bytes;
            for (int32_t k = 0; k < colours; ++k)
                store(at + k * to.sample_bytes, to.sample_bytes, p.v[k]);
            // Alpha passes through unblended; an output without it simply loses it, the colours
            // unchanged.
            if (to.alpha) store(at + colours * to.sample_bytes, to.sample_bytes, p.alpha);
        }
    }
}

}  // namespace untilt::page
