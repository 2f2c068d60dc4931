// The table of pixel formats: rows as the core library counts them for its
// own formats, as untilt_page.h states them for the sample formats, and its
// answers at the edges (unknown formats, empty and overlong rows).
#include <cstdint>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "estimate/call.h"
#include "formats/pixel_formats.h"

namespace {

namespace page = untilt::page;

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

TEST(PixelFormats, RowsOfTheCoreFormatsAreTheCoresOwn) {
    // Widths around a byte's worth of 1-bit pixels, and the widest the core takes.
    const int64_t widths[] = {1, 2, 7, 8, 9, 15, 16, 17, 1000, 1001, INT32_MAX};
    for (const int32_t format : {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR}) {
        EXPECT_TRUE(page::is_library_format(format)) << format;
        EXPECT_FALSE(page::is_sample_format(format)) << format;
        for (const int64_t width : widths)
            EXPECT_EQ(page::pixel_row_bytes(format, width), untilt::pixel_row_bytes(format, width))
                << "format " << format << ", width " << width;
    }
}

TEST(PixelFormats, EachFormatHasItsStatedBytes) {
    struct row {
        int32_t format;
        int64_t pixel, nine_pixels;  // bytes
        bool alpha, cmyk;
    };
    const row rows[] = {
        {FMT_BILEVEL, 0, 2, false, false},
        {FMT_GRAY8, 1, 9, false, false},
        {FMT_RGB24, 3, 27, false, false},
        {FMT_RGB_PLANAR, 1, 9, false, false},  // a plane row
        {UNTILT_PAGE_FMT_GRAY_ALPHA8, 2, 18, true, false},
        {UNTILT_PAGE_FMT_RGBA8, 4, 36, true, false},
        {UNTILT_PAGE_FMT_CMYK8, 4, 36, false, true},
        {UNTILT_PAGE_FMT_GRAY16, 2, 18, false, false},
        {UNTILT_PAGE_FMT_GRAY_ALPHA16, 4, 36, true, false},
        {UNTILT_PAGE_FMT_RGB16, 6, 54, false, false},
        {UNTILT_PAGE_FMT_RGBA16, 8, 72, true, false},
        {UNTILT_PAGE_FMT_CMYK16, 8, 72, false, true},
    };
    // A format added to the table is added here too.
    EXPECT_EQ(std::size(rows), std::size(page::pixel_formats));
    for (const row& r : rows) {
        SCOPED_TRACE(r.format);
        const page::pixel_format f = page::format_facts(r.format);
        EXPECT_EQ(f.code, r.format);
        EXPECT_EQ(f.alpha, r.alpha);
        EXPECT_EQ(f.cmyk, r.cmyk);
        EXPECT_EQ(page::pixel_bytes(r.format), r.pixel);
        EXPECT_EQ(page::pixel_row_bytes(r.format, 9), r.nine_pixels);
        EXPECT_EQ(page::pixel_row_bytes(r.format, 0), 0);
        EXPECT_EQ(page::pixel_row_bytes(r.format, -1), 0);
        // A row too long to count is longer than any stride, not wrapped round.
        EXPECT_EQ(page::pixel_row_bytes(r.format, int64_max), int64_max);
        // Planar pages have no interleaved shape; the rest have their table's.
        const page::pixel_shape s = page::shape_of_format(r.format);
        EXPECT_EQ(s.channels, r.format == FMT_RGB_PLANAR ? 0 : f.channels);
        EXPECT_EQ(s.sample_bytes, r.format == FMT_RGB_PLANAR ? 0 : f.sample_bits / 8);
    }
}

TEST(PixelFormats, UnknownFormatsHaveNoRows) {
    // Near misses of real codes: a channel count, depth or CMYK bit the
    // engine has no format for.
    for (const int32_t format : {0, -1, 2, 16, 0x101, 0x103, 0x112, 0x205, 0x304, 0x224}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(page::format_facts(format).code, 0);
        EXPECT_FALSE(page::is_library_format(format));
        EXPECT_FALSE(page::is_sample_format(format));
        EXPECT_EQ(page::pixel_bytes(format), 0);
        EXPECT_EQ(page::pixel_row_bytes(format, 100), 0);
        EXPECT_EQ(page::shape_of_format(format).channels, 0);
    }
}

}  // namespace
