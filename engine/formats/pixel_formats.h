// Every pixel format the engine and the tool handle, in one table: its
// channels, depth, alpha, CMYK and planes, and from them the bytes of a
// pixel and of a row. Header-only over the standard library and the public
// headers' numbers, so that the content measurement and the tool's image
// files can use it without the rest of the engine.
#pragma once

#include <cstdint>
#include <limits>

#include "untilt.h"
#include "untilt_page.h"

namespace untilt::page {

struct pixel_format {
    int32_t code = 0;         // FMT_* or UNTILT_PAGE_FMT_*; 0: an unknown format
    int32_t channels = 0;     // samples a pixel, over all planes
    int32_t sample_bits = 0;  // 1, 8 or 16
    bool alpha = false;       // the last channel
    bool cmyk = false;
    int32_t planes = 0;  // rows stored per image row, each with its share of the channels
};

inline constexpr pixel_format pixel_formats[] = {
    {FMT_BILEVEL, 1, 1, false, false, 1},
    {FMT_GRAY8, 1, 8, false, false, 1},
    {FMT_RGB24, 3, 8, false, false, 1},
    {FMT_RGB_PLANAR, 3, 8, false, false, 3},
    {UNTILT_PAGE_FMT_GRAY_ALPHA8, 2, 8, true, false, 1},
    {UNTILT_PAGE_FMT_RGBA8, 4, 8, true, false, 1},
    {UNTILT_PAGE_FMT_CMYK8, 4, 8, false, true, 1},
    {UNTILT_PAGE_FMT_GRAY16, 1, 16, false, false, 1},
    {UNTILT_PAGE_FMT_GRAY_ALPHA16, 2, 16, true, false, 1},
    {UNTILT_PAGE_FMT_RGB16, 3, 16, false, false, 1},
    {UNTILT_PAGE_FMT_RGBA16, 4, 16, true, false, 1},
    {UNTILT_PAGE_FMT_CMYK16, 4, 16, false, true, 1},
};

// The format's entry; code 0 and no channels for an unknown format.
constexpr pixel_format format_facts(int32_t format) {
    for (const pixel_format& f : pixel_formats)
        if (f.code == format) return f;
    return {};
}

// The core library's own formats, planar included.
constexpr bool is_library_format(int32_t format) {
    return format == FMT_BILEVEL || format == FMT_GRAY8 || format == FMT_RGB24 ||
           format == FMT_RGB_PLANAR;
}

// The engine's own formats: UNTILT_PAGE_FMT_*.
constexpr bool is_sample_format(int32_t format) {
    return !is_library_format(format) && format_facts(format).code != 0;
}

// Bytes of a pixel within its row (within its plane row for planar); 0 for
// 1-bit pixels, which share bytes, and for an unknown format.
constexpr int64_t pixel_bytes(int32_t format) {
    const pixel_format f = format_facts(format);
    if (f.code == 0) return 0;
    return f.channels / f.planes * f.sample_bits / 8;
}

// Bytes of one row's pixels (one plane row for planar): the least a stride
// holds. 0 for an unknown format or a width below 1; a row too long to
// count comes out as the largest int64, which no stride reaches.
constexpr int64_t pixel_row_bytes(int32_t format, int64_t width) {
    const pixel_format f = format_facts(format);
    if (f.code == 0 || width <= 0) return 0;
    const int64_t bits = f.channels / f.planes * f.sample_bits;
    if (width > (std::numeric_limits<int64_t>::max() - 7) / bits)
        return std::numeric_limits<int64_t>::max();
    return (width * bits + 7) / 8;
}

// The shape of an interleaved pixel: every format but the planar one.
struct pixel_shape {
    int32_t channels = 0;      // 0: an unknown format
    int32_t sample_bytes = 0;  // 0 for 1-bit
    bool alpha = false;        // the last channel
    bool cmyk = false;
};

constexpr pixel_shape shape_of_format(int32_t format) {
    const pixel_format f = format_facts(format);
    if (f.planes != 1) return {};
    return {f.channels, f.sample_bits / 8, f.alpha, f.cmyk};
}

// The full value of a sample of the format's depth.
constexpr uint32_t full_sample(const pixel_shape& s) { return s.sample_bytes == 2 ? 65535u : 255u; }

// The sample formats' codes spell their facts: channels in the low four
// bits, CMYK in the next, bytes a sample above.
constexpr bool sample_codes_spell_their_facts() {
    for (const pixel_format& f : pixel_formats)
        if (is_sample_format(f.code) &&
            ((f.code & 0xF) != f.channels || ((f.code & 0x10) != 0) != f.cmyk ||
             (f.code >> 8) * 8 != f.sample_bits || f.planes != 1))
            return false;
    return true;
}
static_assert(sample_codes_spell_their_facts());

}  // namespace untilt::page
