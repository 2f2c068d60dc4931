// A picture of what the library saw: the input in colour with the border
// lines and the page region drawn on it, for checking a doubtful page.
#pragma once

#include <cstdint>

#include "imageio/image_io.h"
#include "untilt/process.h"

namespace untilt::cli {

struct colour {
    uint8_t r, g, b;
};

inline constexpr colour KEPT_LINE = {0, 200, 0};        // set the page region
inline constexpr colour DROPPED_LINE = {230, 30, 30};   // found, then outvoted
inline constexpr colour PAGE_OUTLINE = {30, 110, 255};  // the region, in the source frame
inline constexpr colour TEXT_LINE = {255, 150, 0};      // the text's direction
inline constexpr colour HALF_LINE = {0, 170, 170};      // each half's direction, in its half
inline constexpr colour UP_ARROW = {200, 0, 200};       // which way is up, where the text tells

// The source page as RGB24 with, over it, every line the scans fitted (kept
// or dropped) across the whole image, the text's direction through the
// centre and each measured half's through the middle of that half, the
// outline of the page region turned back into the source's frame, and an
// arrow from the image's centre to the page's top where its text tells its
// orientation.
io::page draw_overlay(const io::page& source, const page_result& result);

// Where corner (x, y) of the straightened page lies in the source.
struct point {
    double x, y;
};
point page_corner_in_source(const page_result& result, double x, double y);

}  // namespace untilt::cli
