// Records shared by every stage of un_tilt, and the module state.
#pragma once

#include <cstdint>

#include "untilt.h"

namespace untilt {

// Most border samples one scan (plus the probe) may write.
inline constexpr int32_t PROFILE_CAPACITY = 4096;

// An image buffer and the region of it that a stage works on. Coordinates
// are absolute buffer coordinates; `pixels` is row 0, column 0. The source
// is only ever read through a view, though the type is shared with the
// destination.
struct image_view {
    uint8_t* pixels;
    int32_t stride;  // bytes from one row to the next
    int32_t rows;    // rows of the whole buffer
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// A column and a row: the rotation's source and destination anchors.
struct anchor {
    int32_t x;
    int32_t y;
};

// One profile sample: the line at `pos` met paper at `depth`, -1 for none.
struct edge_point {
    int32_t pos;
    int32_t depth;
};

// depth = intercept + slope * pos, in the profile's own axes.
struct line_fit {
    double intercept;
    double slope;
};

// The state a loaded library keeps between calls. The exported functions use
// one static instance; tests and tools may run instances of their own.
struct untilt_state {
    int32_t s_mode = 0;
    slant_info s_info = {SLANT_NONE, 0, 0, 0, 0};
    int32_t s_threshold = 0;
    int32_t s_paper_sum = 0;
    int32_t s_paper_count = 0;
    edge_point edge_profile[PROFILE_CAPACITY] = {};
};

}  // namespace untilt
