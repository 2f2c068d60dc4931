// Pages in the sample formats (alpha, CMYK, 16-bit): their 8-bit copy for
// measuring, and conversion between formats; their shapes are in
// formats/pixel_formats.h. The library measures and turns only its own
// 8-bit formats; these pages are measured on that copy and turned by the
// same geometry at their own depth.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/page_view.h"
#include "formats/pixel_formats.h"

namespace untilt::page {

// The library format a page is measured in: gray for gray and CMYK (its
// brightness), RGB for RGB; 8 bits, no alpha.
int32_t measuring_format(int32_t format);

// `in` in `out_format` (a sample format, FMT_GRAY8 or FMT_RGB24; any format
// but planar in): samples scaled to the new depth, alpha dropped or made
// opaque, CMYK shown as RGB by (1 - C)(1 - K), colour to gray by luma. Rows
// of `out_stride` bytes; padding is left as it was.
void convert_pixels(const page_view& in, int32_t out_format, uint8_t* out, int32_t out_stride);

}  // namespace untilt::page
