// Unrotated copies of a region to the top-left corner of an output buffer.
//
// Notes:
//  1. Region row r goes to the destination row that starts r * dst_stride
//     bytes after `dst`, from its first byte. Only the bytes that hold the
//     region's row are written; the rest of the buffer keeps its contents.
//  2. A width or height of 0 or less copies nothing and returns 0.
//  3. Only the source bytes that hold the region are read, so a region that
//     ends at the last byte of an unpadded buffer is safe to copy.
//  4. `rows` of the view is not used.
#pragma once

#include <cstdint>

#include "state/types.h"

namespace untilt {

// 1 bit per pixel, most significant bit first. Each destination row gets
// (width + 7) / 8 bytes, the bits beyond `width` cleared. Returns 1 and
// writes nothing when that is more than `dst_stride`, else 0.
int32_t copy_region_bilevel(const image_view& src, int32_t dst_stride, uint8_t* dst);

// 1 byte per pixel: `width` bytes per row. Returns 0.
int32_t copy_region_bytes(const image_view& src, int32_t dst_stride, uint8_t* dst);

// 3 bytes per pixel: 3 * `width` bytes per row from byte 3 * `x`. Returns 0.
int32_t copy_region_rgb(const image_view& src, int32_t dst_stride, uint8_t* dst);

}  // namespace untilt
