// Pages the library cannot take as they are (alpha, 16-bit, CMYK) go
// through the tool's angle rules as their 8-bit copies do: the same outcome,
// the same region, the same pixels at their own depth.
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "imageio/image_io.h"
#include "untilt/process.h"
#include "untilt_page.h"

namespace untilt::cli {
namespace {

// The RGB page with an opaque alpha, or at 16 bits (v * 257).
io::page widened(const io::page& rgb, int32_t format) {
    // Six bytes a pixel at 16 bits (three samples of two), four with alpha. The new stride is
    // tight whatever row padding the source has, which the whole-buffer comparison in the test
    // relies on.
    const bool wide = format == UNTILT_PAGE_FMT_RGB16;
    io::page out = rgb;
    out.format = format;
    out.stride = rgb.width * (wide ? 6 : 4);
    out.pixels.assign(static_cast<size_t>(out.stride) * rgb.height, 0);
    for (int32_t y = 0; y < rgb.height; ++y)
        for (int32_t x = 0; x < rgb.width; ++x) {
            // Source and target rows are found by their own strides, as a source row may be longer
            // than 3 * width.
            const uint8_t* from = rgb.pixels.data() + static_cast<size_t>(y) * rgb.stride + 3 * x;
            uint8_t* to = out.pixels.data() + static_cast<size_t>(y) * out.stride;
            for (int k = 0; k < 3; ++k) {
                if (wide) {
                    // Times 257 puts the byte in both halves: 0x12 becomes 0x1212 and 255 becomes
                    // 65535, so black and white stay at the ends of the range and byte order makes
                    // no difference.
                    const auto v = static_cast<uint16_t>(from[k] * 257);
                    std::memcpy(to + 6 * x + 2 * k, &v, 2);
                } else {
                    to[4 * x + k] = from[k];
                }
            }
            if (!wide) to[4 * x + 3] = 255;
        }
    return out;
}

TEST(CliSamples, AngleRulesTreatSamplePagesAsTheir8BitCopies) {
    struct row {
        const char* name;
        std::optional<double> max_angle, min_angle, angle;
        int32_t extra_mode;
    };
    // The limits 2.0 and 5.0 lie on either side of the 3 passed to drawn below. An empty optional
    // leaves that rule unset.
    const row rows[] = {
        {"straightened", {}, {}, {}, 0},       {"over --max-angle", 2.0, {}, {}, 0},
        {"under --min-angle", {}, 5.0, {}, 0}, {"--crop-only", {}, {}, {}, MODE_CROP_ONLY},
        {"--angle", {}, {}, 3.0, 0},
    };
    const io::page rgb = test_help::drawn(FMT_RGB24, 3);
    for (const int32_t format : {UNTILT_PAGE_FMT_RGBA8, UNTILT_PAGE_FMT_RGB16}) {
        const io::page deep = widened(rgb, format);
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) +
                         (format == UNTILT_PAGE_FMT_RGB16 ? ", 16-bit" : ", RGBA"));
            page_settings s;
            s.mode = r.extra_mode;  // a black fill: 0 in both
            s.max_angle = r.max_angle;
            s.min_angle = r.min_angle;
            s.angle = r.angle;
            // Each depth gets a context of its own, so nothing kept from the 8-bit run can help
            // the other one to the same answer.
            untilt_page_ctx* a = untilt_page_new();
            untilt_page_ctx* b = untilt_page_new();
            page_result eight, wide;
            ASSERT_EQ(straighten_page(*a, rgb, s, eight), "");
            ASSERT_EQ(straighten_page(*b, deep, s, wide), "");
            untilt_page_free(a);
            untilt_page_free(b);
            EXPECT_EQ(wide.outcome, eight.outcome);
            // Exact equality, with no tolerance: both depths have to go through the same
            // arithmetic, not merely come close.
            EXPECT_EQ(wide.engine.page.slant, eight.engine.page.slant);
            EXPECT_EQ(wide.engine.page.x, eight.engine.page.x);
            EXPECT_EQ(wide.engine.page.y, eight.engine.page.y);
            EXPECT_EQ(wide.engine.region_tilt_rad, eight.engine.region_tilt_rad);
            ASSERT_EQ(wide.image.width, eight.image.width);
            ASSERT_EQ(wide.image.height, eight.image.height);
            EXPECT_EQ(wide.image.format, format);
            // Widening the 8-bit result must give the same bytes as straightening the widened
            // page. For 16 bits this asks for exactly 257 times each 8-bit sample, so
            // interpolating at a finer step would fail here. The row layout has to be tight as
            // well.
            const io::page expected = widened(eight.image, format);
            EXPECT_TRUE(wide.image.pixels == expected.pixels);
        }
    }
}

}  // namespace
}  // namespace untilt::cli
