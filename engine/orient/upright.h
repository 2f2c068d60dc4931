// A page turned upright by a quarter or half turn: pixel for pixel, in any
// of the engine's formats, so that nothing is lost and turning back gives
// the page again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/page_view.h"

namespace untilt::page {

// The upright image's layout for `view` lying turned clockwise by `deg`
// (0, 90, 180 or 270): its width and height (swapped for 90 and 270) and
// the stride of packed rows; and the bytes it takes (three plane rows an
// image row for FMT_RGB_PLANAR). False for another angle or an unknown
// format.
struct upright_layout {
    int32_t width = 0, height = 0, stride = 0;
    size_t bytes = 0;
};
bool upright_layout_of(const page_view& view, int32_t deg, upright_layout& out);

// Writes `view` turned back counter-clockwise by `deg` into `out`, laid out
// as upright_layout_of gives; the bytes past each row's pixels are zero.
void turn_upright(const page_view& view, int32_t deg, uint8_t* out);

}  // namespace untilt::page
