// The caller's page as every part of the engine takes it, apart from any
// one part so that each includes only the record.
#pragma once

#include <cstdint>

namespace untilt::page {

// A caller's page, in one of the core library's formats (FMT_BILEVEL with
// set bit = white, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR with plane rows
// `stride` bytes apart, three per image row) or, outside the content
// measurement, one of the engine's sample formats.
struct page_view {
    const uint8_t* pixels = nullptr;
    int32_t format = 0;
    int32_t width = 0, height = 0;
    int32_t stride = 0;
    double dpi = 0;  // 0 or implausible: unknown, guessed from the page's size
};

}  // namespace untilt::page
