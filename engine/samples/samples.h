// Pages in the sample formats (alpha, CMYK, 16-bit): their shape, their
// 8-bit copy for measuring, and conversion between formats. The library
// measures and turns only its own 8-bit formats; these pages are measured
// on that copy and turned by the same geometry at their own depth.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/content.h"

namespace untilt::page {

struct pixel_shape {
    int32_t channels = 0;      // 0: an unknown format
    int32_t sample_bytes = 0;  // 0 for 1-bit
    bool alpha = false;        // the last channel
    bool cmyk = false;
};

// Every format the engine takes but the planar one.
pixel_shape shape_of_format(int32_t format);
bool is_sample_format(int32_t format);  // UNTILT_PAGE_FMT_*
// Bytes of one row's pixels (one plane row for planar); 0 for an unknown format.
int64_t pixel_row_bytes(int32_t format, int64_t width);

// The library format a page is measured in: gray for gray and CMYK (its
// brightness), RGB for RGB; 8 bits, no alpha.
int32_t measuring_format(int32_t format);

// `in` in `out_format` (a sample format, FMT_GRAY8 or FMT_RGB24; any format
// but planar in): samples scaled to the new depth, alpha dropped or made
// opaque, CMYK shown as RGB by (1 - C)(1 - K), colour to gray by luma. Rows
// of `out_stride` bytes; padding is left as it was.
void convert_pixels(const page_view& in, int32_t out_format, uint8_t* out, int32_t out_stride);

// The full value of a sample of the format's depth.
inline uint32_t full_sample(const pixel_shape& s) { return s.sample_bytes == 2 ? 65535u : 255u; }

}  // namespace untilt::page
