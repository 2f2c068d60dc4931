// Pages in the sample formats (alpha, CMYK, 16-bit) come out with the
// geometry their 8-bit copy gets: the same region, and every pixel the
// 8-bit page's, at the page's own depth.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "page_fixtures.h"
#include "text_fixtures/text_fixtures.h"
#include "untilt_page.h"

namespace {

using untilt::fixtures::image;
using namespace untilt::page_fixtures;

// Smaller than the interface tests' sheets: each is straightened twice.
image small_bordered(int32_t format, double angle) { return bordered(format, angle, 600, 800); }

// A page of a sample format, pixel by pixel from an 8-bit one.
struct samples {
    int32_t format = 0;
    // The stride is in bytes and holds no padding, which lets the tests get a pixel's size back as
    // stride / width.
    int32_t width = 0, height = 0, stride = 0;
    // The page owns its bytes; an untilt_page_image built on them only points here, so this has to
    // outlive the calls that read it.
    std::vector<uint8_t> bytes;
};

// Each 8-bit value v of gray (or of R, G, B) becomes: GRAY16/RGB16 v * 257;
// GRAY_ALPHA8/RGBA8 v and an opaque alpha; CMYK8 no colour ink and K of
// 255 - v, whose brightness is v again.
samples widen(const image& in, int32_t format) {
    // The source must suit the target: gray for GRAY16, GRAY_ALPHA8 and CMYK8, RGB24 for RGB16 and
    // RGBA8. For CMYK8 an RGB source would write K three times and keep only the last channel's.
    const int channels = in.format == FMT_RGB24 ? 3 : 1;
    samples out;
    out.format = format;
    out.width = in.width;
    out.height = in.height;
    const int wide = format == UNTILT_PAGE_FMT_GRAY16 || format == UNTILT_PAGE_FMT_RGB16 ? 2 : 1;
    // The 8-bit formats other than CMYK8 gain one alpha byte, the 16-bit ones double each sample:
    // RGBA8 gives (3 + 1) * 1 = 4 bytes, RGB16 (3 + 0) * 2 = 6.
    const int per_pixel = format == UNTILT_PAGE_FMT_CMYK8 ? 4 : (channels + (wide == 1)) * wide;
    out.stride = in.width * per_pixel;
    // Zeroed bytes matter for CMYK8, where only the fourth byte is written below: C, M and Y stay
    // without ink.
    out.bytes.assign(static_cast<size_t>(out.stride) * in.height, 0);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x) {
            uint8_t* at = out.bytes.data() + static_cast<size_t>(y) * out.stride + x * per_pixel;
            for (int k = 0; k < channels; ++k) {
                const uint8_t v = untilt::fixtures::get(in, x, y, k);
                if (format == UNTILT_PAGE_FMT_CMYK8) {
                    // A value of 200 becomes K 55, and 255 - 55 gives 200 back.
                    at[3] = static_cast<uint8_t>(255 - v);
                } else if (wide == 2) {
                    // Multiplying by 257 repeats the byte: 200 becomes 51400, or 0xC8C8, and 255
                    // becomes 65535. Both halves being equal, the machine's byte order does not
                    // matter.
                    const auto w = static_cast<uint16_t>(v * 257);
                    std::memcpy(at + 2 * k, &w, 2);
                } else {
                    at[k] = v;
                    // The alpha follows the last colour channel, byte 3 of RGBA8 and byte 1 of
                    // GRAY_ALPHA8. Each channel's pass writes the same value again.
                    at[channels] = 255;
                }
            }
        }
    return out;
}

// Checks that widening and straightening can change places: the 8-bit page straightened and then
// widened must equal the widened page straightened directly. Both calls use one context, so they
// run under the same options.
TEST(PageSamples, TakeTheGeometryOfTheir8BitCopy) {
    struct row {
        const char* name;
        image page;
        int32_t format;
        int method;
        int crop_only;
        int interpolate;
    };
    const row rows[] = {
        {"RGBA by the border", small_bordered(FMT_RGB24, 4), UNTILT_PAGE_FMT_RGBA8,
         UNTILT_PAGE_METHOD_BORDER, 0, 0},
        {"RGBA by the border, smooth", small_bordered(FMT_RGB24, -3), UNTILT_PAGE_FMT_RGBA8,
         UNTILT_PAGE_METHOD_BORDER, 0, 1},
        {"gray+alpha cut out", small_bordered(FMT_GRAY8, 5), UNTILT_PAGE_FMT_GRAY_ALPHA8,
         UNTILT_PAGE_METHOD_BORDER, 1, 0},
        {"16-bit gray by the border", small_bordered(FMT_GRAY8, 2.5), UNTILT_PAGE_FMT_GRAY16,
         UNTILT_PAGE_METHOD_AUTO, 0, 0},
        {"16-bit RGB by the text", borderless(FMT_RGB24, 3), UNTILT_PAGE_FMT_RGB16,
         UNTILT_PAGE_METHOD_TEXT, 0, 0},
        {"CMYK by the text", borderless(FMT_GRAY8, -2), UNTILT_PAGE_FMT_CMYK8,
         UNTILT_PAGE_METHOD_AUTO, 0, 0},
        {"CMYK with a sheet, by the text", small_bordered(FMT_GRAY8, 3), UNTILT_PAGE_FMT_CMYK8,
         UNTILT_PAGE_METHOD_TEXT, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_METHOD, r.method), UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_CROP_ONLY, r.crop_only),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_INTERPOLATE, r.interpolate),
                  UNTILT_PAGE_OK);
        // Black is 0 in both: the fills then agree exactly.
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_FILL, UNTILT_PAGE_FILL_BLACK),
                  UNTILT_PAGE_OK);
        const image& in = r.page;
        const untilt_page_image eight = {in.pixels.data(), in.format, in.width,
                                         in.height,        in.stride, 0};
        // Stride by height is enough because the sources here are gray or RGB24; a planar one
        // would need three planes.
        std::vector<uint8_t> out8(static_cast<size_t>(in.stride) * in.height);
        untilt_page_result r8 = new_result();
        ASSERT_EQ(untilt_page_straighten(e.ctx, &eight, out8.data(), out8.size(), &r8),
                  UNTILT_PAGE_OK);
        // If nothing were found, neither page would be turned and the comparison below would prove
        // little.
        ASSERT_NE(r8.source, UNTILT_PAGE_SOURCE_NONE);

        const samples wide = widen(in, r.format);
        const untilt_page_image deep = {wide.bytes.data(), wide.format, wide.width,
                                        wide.height,       wide.stride, 0};
        size_t bytes = 0;
        ASSERT_EQ(untilt_page_output_size(&deep, &bytes), UNTILT_PAGE_OK);
        // The output takes as many bytes as the input, since it keeps the page's format and stride
        // even when the region is smaller.
        ASSERT_EQ(bytes, wide.bytes.size());
        std::vector<uint8_t> out(bytes);
        untilt_page_result rs = new_result();
        ASSERT_EQ(untilt_page_straighten(e.ctx, &deep, out.data(), out.size(), &rs),
                  UNTILT_PAGE_OK);
        EXPECT_EQ(rs.source, r8.source);
        // Compared without a tolerance: the sample page's measurement has to arrive at the very
        // same angle as the 8-bit page's, not merely a close one.
        EXPECT_EQ(rs.angle_deg, r8.angle_deg);
        EXPECT_EQ(rs.region_width, r8.region_width);
        EXPECT_EQ(rs.region_height, r8.region_height);

        // The copy supplies the format, size and stride, and the straightened bytes replace its
        // pixels, so that widen can read the output like any other page. Widen makes every alpha
        // opaque, which agrees with the area outside the page only because the fill is black.
        image straight = in;
        straight.pixels = out8;
        const samples expected = widen(straight, r.format);
        // Bilinear weights are truncated, so a smooth turn may take an
        // opaque alpha to 254, as it takes white to 254.
        const int per_pixel = static_cast<int>(wide.stride / wide.width);
        const bool alpha =
            r.format == UNTILT_PAGE_FMT_RGBA8 || r.format == UNTILT_PAGE_FMT_GRAY_ALPHA8;
        size_t differ = 0;
        // Rows below the region are not compared, but each row is compared over its whole stride,
        // so what lies to the right of a narrower region has to agree as well.
        for (int32_t y = 0; y < r8.region_height; ++y)
            for (int32_t b = 0; b < wide.stride; ++b) {
                const size_t at = static_cast<size_t>(y) * wide.stride + b;
                // The alpha is the pixel's last byte: with 4 bytes to a pixel these are bytes 3,
                // 7, 11 and so on. The allowance is for smooth rows only; colour bytes must match
                // exactly in all of them.
                const bool alpha_byte = alpha && b % per_pixel == per_pixel - 1;
                if (out[at] == expected.bytes[at] ||
                    (alpha_byte && r.interpolate && out[at] >= 254))
                    continue;
                // Only the first difference is reported with its place, to keep a wholly wrong
                // page from flooding the log; the total follows after the loops.
                if (differ++ == 0)
                    ADD_FAILURE() << "first at row " << y << " byte " << b << ": " << int{out[at]}
                                  << " for " << int{expected.bytes[at]};
            }
        EXPECT_EQ(differ, 0u) << "bytes that differ";
    }
}

// Alpha outside the page is transparent under the paper fill, opaque when
// the fill is asked for; inside it is the page's own.
TEST(PageSamples, AlphaOutsideThePageFollowsTheFill) {
    // With no border, the page is turned by its text, and a turn of 4 degrees leaves corners that
    // no source pixel covers.
    const image in = borderless(FMT_RGB24, 4);
    const samples wide = widen(in, UNTILT_PAGE_FMT_RGBA8);
    const untilt_page_image deep = {wide.bytes.data(), wide.format, wide.width,
                                    wide.height,       wide.stride, 0};
    const struct {
        int fill;
        uint8_t corner_alpha;
    } rows[] = {{UNTILT_PAGE_FILL_PAPER, 0},
                {UNTILT_PAGE_FILL_OPAQUE_PAPER, 255},
                {UNTILT_PAGE_FILL_BLACK, 255}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fill);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_FILL, r.fill), UNTILT_PAGE_OK);
        double back = -1;
        ASSERT_EQ(untilt_page_get_option(e.ctx, UNTILT_PAGE_OPT_FILL, &back), UNTILT_PAGE_OK);
        EXPECT_EQ(back, r.fill);
        std::vector<uint8_t> out(wide.bytes.size());
        untilt_page_result res = new_result();
        ASSERT_EQ(untilt_page_straighten(e.ctx, &deep, out.data(), out.size(), &res),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(res.source, UNTILT_PAGE_SOURCE_TEXT);
        EXPECT_EQ(out[3], r.corner_alpha);  // the top-left corner is uncovered
        // The middle pixel stays inside the page through the turn, so its alpha has to remain the
        // source's 255 whatever the fill; the 4 is RGBA8's bytes per pixel.
        const size_t centre =
            static_cast<size_t>(wide.height / 2) * wide.stride + 4 * (wide.width / 2);
        EXPECT_EQ(out[centre + 3], 255);
        // Checked for the transparent fill too: a corner with alpha 0 still carries the light
        // paper colour beneath it.
        if (r.fill != UNTILT_PAGE_FILL_BLACK) {
            EXPECT_GT(out[0], 200);  // the paper's tone
        }
    }
}

}  // namespace

namespace {

// The conversion callers get: each widened page back to its 8-bit source,
// and the calls it refuses.
TEST(PageSamples, ConvertGivesBackThe8BitPage) {
    const image gray = small_bordered(FMT_GRAY8, 2);
    const image rgb = small_bordered(FMT_RGB24, 2);
    for (const int32_t format :
         {UNTILT_PAGE_FMT_GRAY16, UNTILT_PAGE_FMT_GRAY_ALPHA8, UNTILT_PAGE_FMT_CMYK8,
          UNTILT_PAGE_FMT_RGB16, UNTILT_PAGE_FMT_RGBA8}) {
        // Picks the source with the channels that widen expects, so that converting back loses
        // nothing and can be compared byte for byte.
        const bool colour = format == UNTILT_PAGE_FMT_RGB16 || format == UNTILT_PAGE_FMT_RGBA8;
        const image& eight = colour ? rgb : gray;
        const samples wide = widen(eight, format);
        const untilt_page_image in = {wide.bytes.data(), format,      wide.width,
                                      wide.height,       wide.stride, 0};
        std::vector<uint8_t> back(eight.pixels.size(), 0);
        ASSERT_EQ(untilt_page_convert(&in, eight.format, back.data(), eight.stride, back.size()),
                  UNTILT_PAGE_OK)
            << format;
        EXPECT_TRUE(back == eight.pixels) << format;
    }
    const samples wide = widen(gray, UNTILT_PAGE_FMT_GRAY16);
    const untilt_page_image in = {wide.bytes.data(), wide.format, wide.width,
                                  wide.height,       wide.stride, 0};
    // Reads the RGB page's bytes as three planes. Each has a third of the height at one byte a
    // pixel, so together they take no more than a third of the buffer and the description stays
    // within it.
    const untilt_page_image planar = {rgb.pixels.data(), FMT_RGB_PLANAR, rgb.width,
                                      rgb.height / 3,    rgb.width,      0};
    // Room for two bytes a pixel, which covers the GRAY8 and GRAY16 targets, so those rows fail
    // for the one argument they spoil.
    std::vector<uint8_t> out(wide.bytes.size());
    struct row {
        const char* name;
        const untilt_page_image* image;
        int32_t format, stride;
        size_t size;
        int code;
    };
    const int32_t w = wide.width;
    // The limits are missed by a single byte: a GRAY16 row needs 2 * w, and a GRAY8 page w times
    // the height. Three planes would not fit into this buffer either, yet the planar target has to
    // be refused for its format.
    const row rows[] = {
        {"into 1-bit", &in, FMT_BILEVEL, w, out.size(), UNTILT_PAGE_ERR_FORMAT},
        {"into planar", &in, FMT_RGB_PLANAR, w, out.size(), UNTILT_PAGE_ERR_FORMAT},
        {"from planar", &planar, FMT_GRAY8, w, out.size(), UNTILT_PAGE_ERR_FORMAT},
        {"a short stride", &in, UNTILT_PAGE_FMT_GRAY16, 2 * w - 1, out.size(),
         UNTILT_PAGE_ERR_SIZE},
        {"a short buffer", &in, FMT_GRAY8, w, static_cast<size_t>(w) * wide.height - 1,
         UNTILT_PAGE_ERR_BUFFER},
        {"no image", nullptr, FMT_GRAY8, w, out.size(), UNTILT_PAGE_ERR_ARGUMENT},
    };
    for (const row& r : rows)
        EXPECT_EQ(untilt_page_convert(r.image, r.format, out.data(), r.stride, r.size), r.code)
            << r.name;
}

}  // namespace
