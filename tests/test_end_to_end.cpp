// Whole calls on drawn sheets: measuring, the copy-through, the no-line
// case, the sampling switches and the output paths.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimate/driver.h"
#include "estimate/stages.h"
#include "fixtures/fixtures.h"

namespace untilt {
namespace {

using fixtures::image;
using fixtures::sheet;

constexpr int32_t THRESHOLD = 128;
constexpr double PI = 3.14159265358979323846;

struct variant {
    int32_t format;
    bool dark;
};
const variant VARIANTS[] = {{FMT_BILEVEL, false},    {FMT_GRAY8, false}, {FMT_RGB24, false},
                            {FMT_RGB_PLANAR, false}, {FMT_GRAY8, true},  {FMT_RGB24, true}};

std::string name_of(const variant& v) {
    return "format " + std::to_string(v.format) + (v.dark ? " dark" : "");
}

sheet turned_sheet(const variant& v, double degrees) {
    sheet s;
    s.width = 900;
    s.height = 1000;
    s.format = v.format;
    s.dark_paper = v.dark;
    s.angle_deg = degrees;
    s.sheet_width = 640;
    s.sheet_height = 760;
    s.centre_x = 440;
    s.centre_y = 510;
    s.text_marks = true;
    return s;
}

int32_t run(untilt_state& st, const image& img, uint8_t* out, int32_t mode) {
    st.s_mode = mode;
    return straighten(st, img.pixels.data(), out, img.stride, img.width, img.height, img.format,
                      THRESHOLD);
}

// The angle comes out within a small tolerance of the drawn one, and the page
// region is about the sheet's size, for every format and polarity.
TEST(EndToEnd, MeasuresTurnedSheets) {
    double worst = 0, total = 0;
    int count = 0;
    for (const variant& v : VARIANTS) {
        for (double degrees : {-8.0, -5.0, -2.5, -1.0, -0.3, 0.0, 0.4, 1.0, 3.0, 6.0, 8.0}) {
            const sheet s = turned_sheet(v, degrees);
            const image img = fixtures::draw(s);
            untilt_state st;
            const int32_t mode = v.dark ? MODE_DARK_PAPER : 0;
            ASSERT_EQ(run(st, img, nullptr, mode), 0) << name_of(v) << " at " << degrees;
            const double error = std::fabs(st.s_info.slant * 180 / PI - degrees);
            EXPECT_LT(error, 0.15) << name_of(v) << " at " << degrees;
            EXPECT_NEAR(st.s_info.width, s.sheet_width, 12) << name_of(v) << " at " << degrees;
            EXPECT_NEAR(st.s_info.height, s.sheet_height, 12) << name_of(v) << " at " << degrees;
            worst = std::max(worst, error);
            total += error;
            ++count;
        }
    }
    RecordProperty("mean_error_deg", std::to_string(total / count));
    RecordProperty("worst_error_deg", std::to_string(worst));
}

TEST(EndToEnd, BackgroundEverywhereIsCopiedThrough) {
    for (const variant& v : VARIANTS) {
        const image img = fixtures::blank(300, 200, v.format, v.dark ? 255 : 0, 3);
        std::vector<uint8_t> out(img.size(), 0x5A);
        untilt_state st;
        st.s_info = {0.1, 1, 2, 3, 4};
        EXPECT_EQ(run(st, img, out.data(), v.dark ? MODE_DARK_PAPER : 0), 1) << name_of(v);
        EXPECT_EQ(out, img.pixels) << name_of(v);
        EXPECT_EQ(st.s_info.slant, SLANT_NONE);
        EXPECT_EQ(st.s_info.x, 0);
        EXPECT_EQ(st.s_info.y, 0);
        EXPECT_EQ(st.s_info.width, 300);
        EXPECT_EQ(st.s_info.height, 200);
        EXPECT_EQ(run(st, img, nullptr, v.dark ? MODE_DARK_PAPER : 0), 1) << name_of(v);
    }
}

// A sheet whose borders are ragged everywhere yields no line: the working
// region is the result and is copied unrotated onto the fill.
TEST(EndToEnd, RaggedSheetGivesTheWorkingRegion) {
    const int32_t w = 700, h = 800;
    image img = fixtures::blank(w, h, FMT_GRAY8, 20);
    uint32_t state = 12345;
    auto next = [&](int lo, int hi) {
        state = state * 1664525u + 1013904223u;
        return lo + static_cast<int>((state >> 8) % static_cast<uint32_t>(hi - lo));
    };
    std::vector<int> top(w / 32 + 1), bottom(w / 32 + 1), left(h / 32 + 1), right(h / 32 + 1);
    for (int& t : top) t = next(40, 300);
    for (int& b : bottom) b = next(500, 760);
    for (int& l : left) l = next(40, 250);
    for (int& r : right) r = next(450, 660);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            if (r >= top[c / 32] && r < bottom[c / 32] && c >= left[r / 32] && c < right[r / 32])
                fixtures::set(img, c, r, 220);
    std::vector<uint8_t> out(img.size(), 0x5A);
    untilt_state st;
    ASSERT_EQ(run(st, img, out.data(), 0), 1);
    const slant_info info = st.s_info;
    EXPECT_EQ(info.slant, SLANT_NONE);
    ASSERT_GT(info.width, 0);
    ASSERT_GT(info.height, 0);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const bool inside = r < info.height && c < info.width;
            const uint8_t want = inside ? fixtures::get(img, info.x + c, info.y + r) : 0;
            ASSERT_EQ(out[r * img.stride + c], want) << c << "," << r;
        }
}

// Only the last column holds paper: the top is not empty, but the working
// view ends up with a negative width. Nothing is copied from it.
TEST(EndToEnd, PaperOnlyInTheLastColumnsCopiesNothing) {
    image img = fixtures::blank(300, 300, FMT_GRAY8, 10);
    for (int32_t r = 0; r < 300; ++r) {
        fixtures::set(img, 298, r, 240);
        fixtures::set(img, 299, r, 240);
    }
    std::vector<uint8_t> out(img.size(), 0x5A);
    untilt_state st;
    EXPECT_EQ(run(st, img, out.data(), 0), 1);
    EXPECT_EQ(st.s_info.slant, SLANT_NONE);
    EXPECT_LE(st.s_info.width, 0);
    for (uint8_t b : out) ASSERT_EQ(b, 0);
}

// Paper only at the last two columns of row 0 makes the top's end analysis
// cut the working view to columns 32..65. The modes that skip the analysis
// keep the whole image, dark paper (which never runs it) included.
TEST(EndToEnd, TopEndAnalysisSkippedByModes) {
    struct skip_case {
        const char* name;
        bool dark;
        int32_t mode;
        slant_info expected;
    };
    const skip_case cases[] = {
        {"light paper: analysed", false, 0, {SLANT_NONE, 32, 0, 34, 2}},
        {"no end runs", false, MODE_NO_END_RUNS, {SLANT_NONE, 0, 0, 66, 2}},
        {"crop only", false, MODE_CROP_ONLY, {SLANT_NONE, 0, 0, 66, 2}},
        {"dark paper", true, MODE_DARK_PAPER, {SLANT_NONE, 0, 0, 66, 2}},
    };
    for (const skip_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        const uint8_t background = sc.dark ? 255 : 0, paper = sc.dark ? 0 : 255;
        image img = fixtures::blank(66, 2, FMT_GRAY8, background);
        fixtures::set(img, 64, 0, paper);
        fixtures::set(img, 65, 0, paper);
        std::vector<uint8_t> out(img.size(), 0x5A);
        untilt_state st;
        EXPECT_EQ(run(st, img, out.data(), sc.mode), 1);
        EXPECT_EQ(std::memcmp(&st.s_info, &sc.expected, sizeof(slant_info)), 0)
            << st.s_info.x << " " << st.s_info.y << " " << st.s_info.width << " "
            << st.s_info.height;
        // The working region copied to the top-left corner over a black fill.
        const slant_info& e = sc.expected;
        for (int32_t r = 0; r < img.height; ++r)
            for (int32_t c = 0; c < img.width; ++c) {
                const bool inside = r < e.height && c < e.width;
                ASSERT_EQ(out[r * img.stride + c],
                          inside ? fixtures::get(img, e.x + c, e.y + r) : 0)
                    << c << "," << r;
            }
    }
}

// A left border on a landscape page: the region's width is capped by the
// image's width, which the page's height (129) must not replace.
TEST(EndToEnd, LandscapeLeftBorderKeepsItsWidth) {
    image img = fixtures::blank(200, 129, FMT_GRAY8, 0);
    for (int32_t r = 0; r < img.height; ++r)
        for (int32_t c = 10; c <= 189; ++c) fixtures::set(img, c, r, 255);
    untilt_state st;
    ASSERT_EQ(run(st, img, nullptr, 0), 0);
    EXPECT_EQ(st.s_info.slant, 0.0);
    EXPECT_EQ(st.s_info.x, 10);
    EXPECT_EQ(st.s_info.y, 0);
    EXPECT_EQ(st.s_info.width, 179);
    EXPECT_EQ(st.s_info.height, 129);
}

// The top is sampled finely up to a width of 2048, the sides up to a
// working height of 1024 (else as the top).
TEST(EndToEnd, SamplingSteps) {
    struct step_case {
        int32_t width, height;
        int top_fine, side_fine;
    };
    for (const step_case sc :
         {step_case{2048, 1300, 1, 1}, step_case{2049, 1300, 0, 0}, step_case{2049, 1024, 0, 1},
          step_case{2048, 1025, 1, 1}, step_case{2049, 1025, 0, 0}}) {
        sheet s = turned_sheet({FMT_GRAY8, false}, 2.0);
        s.width = sc.width;
        s.height = sc.height;
        s.centre_x = sc.width / 2.0;
        s.centre_y = sc.height / 2.0;
        s.sheet_width = sc.width - 300;
        s.sheet_height = sc.height - 300;
        const image img = fixtures::draw(s);
        untilt_state st;
        call_record c;
        ASSERT_EQ(begin_call(st, c, img.pixels.data(), nullptr, img.stride, img.width, img.height,
                             img.format, THRESHOLD),
                  0);
        ASSERT_EQ(detect_borders(st, c), 0);
        EXPECT_EQ(c.top_fine, sc.top_fine) << sc.width << " x " << sc.height;
        EXPECT_EQ(c.side_fine, sc.side_fine) << sc.width << " x " << sc.height;
    }
}

// Sides that need more profile entries than there are are refused.
TEST(EndToEnd, ProfileCapacity) {
    struct capacity_case {
        int32_t width, height;
        bool accepted;
    };
    const capacity_case cases[] = {
        {2048, 131072, true},                         // 4096 rows every 32
        {2048, 131073, false}, {524160, 2000, true},  // 4095 columns every 128, plus the probe
        {524161, 2000, false}, {131072, 1024, true},  // the bottom is sampled every 32 columns
        {131073, 1024, false},
    };
    const uint8_t never_read = 0;
    for (const capacity_case& cc : cases) {
        untilt_state st;
        call_record c;
        EXPECT_EQ(
            begin_call(st, c, &never_read, nullptr, cc.width, cc.width, cc.height, FMT_GRAY8, 9),
            cc.accepted ? 0 : -1)
            << cc.width << " x " << cc.height;
        EXPECT_EQ(st.s_threshold, 9);
    }
}

// The same image in every layout: the three planes of a planar image, the
// three channels of an RGB image and a gray image straighten alike.
TEST(EndToEnd, LayoutsAgreeByteForByte) {
    for (int32_t mode : {0, MODE_INTERPOLATE, MODE_PAPER_FILL, MODE_CROP_ONLY,
                         MODE_INTERPOLATE | MODE_PAPER_FILL}) {
        sheet s = turned_sheet({FMT_GRAY8, false}, 3.5);
        s.paper = 230;
        s.background = 25;
        const image gray = fixtures::draw(s);
        image rgb = fixtures::blank(gray.width, gray.height, FMT_RGB24, 0);
        image planar = fixtures::blank(gray.width, gray.height, FMT_RGB_PLANAR, 0);
        for (int32_t r = 0; r < gray.height; ++r)
            for (int32_t c = 0; c < gray.width; ++c) {
                const uint8_t value = fixtures::get(gray, c, r);
                fixtures::set(rgb, c, r, value);
                fixtures::set(planar, c, r, value);
            }
        std::vector<uint8_t> out_gray(gray.size()), out_rgb(rgb.size()), out_planar(planar.size());
        untilt_state a, b, p;
        ASSERT_EQ(run(a, gray, out_gray.data(), mode), 0);
        ASSERT_EQ(run(b, rgb, out_rgb.data(), mode), 0);
        ASSERT_EQ(run(p, planar, out_planar.data(), mode), 0);
        EXPECT_EQ(std::memcmp(&a.s_info, &b.s_info, sizeof a.s_info), 0) << "mode " << mode;
        EXPECT_EQ(std::memcmp(&a.s_info, &p.s_info, sizeof a.s_info), 0) << "mode " << mode;
        bool same = true;
        for (int32_t r = 0; r < gray.height && same; ++r)
            for (int32_t c = 0; c < gray.width && same; ++c) {
                const uint8_t g = out_gray[r * gray.stride + c];
                for (int k = 0; k < 3; ++k) {
                    same = same && out_rgb[r * rgb.stride + 3 * c + k] == g;
                    same = same && out_planar[(3 * r + k) * planar.stride + c] == g;
                }
                if (!same) ADD_FAILURE() << "mode " << mode << " differs at " << c << "," << r;
            }
    }
}

// With or without a destination the result is the same, but for the clamps
// that only the crop-only output makes.
TEST(EndToEnd, DestinationDoesNotChangeTheMeasurement) {
    for (const variant& v : VARIANTS) {
        const image img = fixtures::draw(turned_sheet(v, -4.0));
        for (int32_t mode = 0; mode < 32; ++mode) {
            if (v.dark != bool(mode & MODE_DARK_PAPER)) continue;
            untilt_state measured, produced;
            std::vector<uint8_t> out(img.size());
            const int32_t rc = run(measured, img, nullptr, mode);
            EXPECT_EQ(run(produced, img, out.data(), mode), rc) << name_of(v) << " mode " << mode;
            if (mode & MODE_CROP_ONLY) continue;
            EXPECT_EQ(std::memcmp(&measured.s_info, &produced.s_info, sizeof(slant_info)), 0)
                << name_of(v) << " mode " << mode;
        }
    }
}

// Bits beyond the five mode bits are stored but change nothing.
TEST(EndToEnd, UnknownModeBitsHaveNoEffect) {
    const image img = fixtures::draw(turned_sheet({FMT_RGB24, false}, 1.5));
    for (int32_t mode : {0, MODE_INTERPOLATE | MODE_PAPER_FILL, MODE_CROP_ONLY}) {
        untilt_state plain, extra;
        std::vector<uint8_t> out_plain(img.size()), out_extra(img.size());
        EXPECT_EQ(run(plain, img, out_plain.data(), mode),
                  run(extra, img, out_extra.data(), mode | 0x20 | 0x4000));
        EXPECT_EQ(std::memcmp(&plain.s_info, &extra.s_info, sizeof(slant_info)), 0) << mode;
        EXPECT_EQ(out_plain, out_extra) << mode;
    }
}

// The straightened page: inside the page region the output is paper (the
// ink marks aside), beyond it the fill.
TEST(EndToEnd, RotatedPageIsUpright) {
    for (const variant& v : VARIANTS) {
        for (int32_t mode : {0, MODE_INTERPOLATE}) {
            sheet s = turned_sheet(v, 5.0);
            s.text_marks = false;
            const image img = fixtures::draw(s);
            image out = img;
            untilt_state st;
            ASSERT_EQ(run(st, img, out.pixels.data(), mode | (v.dark ? MODE_DARK_PAPER : 0)), 0);
            const slant_info info = st.s_info;
            int32_t paper = 0, total = 0;
            for (int32_t r = 0; r < info.height; ++r)
                for (int32_t c = 0; c < info.width; ++c) {
                    paper += fixtures::is_paper_pixel(out, c, r);
                    ++total;
                }
            EXPECT_GT(paper, total * 99 / 100) << name_of(v) << " mode " << mode;
            EXPECT_EQ(fixtures::get(out, info.width + 40, info.height + 40), 0)
                << name_of(v) << " mode " << mode;
        }
    }
}

TEST(EndToEnd, ExportedFunctionsShareOneState) {
    const image img = fixtures::draw(turned_sheet({FMT_GRAY8, false}, 2.0));
    EXPECT_EQ(unt_modeset(MODE_CROP_ONLY), MODE_CROP_ONLY);
    std::vector<uint8_t> out(img.size());
    EXPECT_EQ(un_tilt(img.pixels.data(), out.data(), img.stride, img.width, img.height, img.format,
                      THRESHOLD),
              0);
    slant_info info;
    EXPECT_EQ(unt_getinfo(&info), 0);
    EXPECT_EQ(info.slant, get_slant());
    EXPECT_EQ(info.width, unt_getwidth());
    EXPECT_EQ(info.height, unt_getheight());
    EXPECT_NEAR(get_slant(), 2.0 * PI / 180, 0.003);
    unt_modeset(0);
}

}  // namespace
}  // namespace untilt
