// Memory safety of un_tilt at the edges of the caller's buffers: source and
// destination sit flush against an inaccessible page, so one byte read or
// written outside them ends the test run. Every call is also held to the
// properties the fuzz target checks (fuzz/tilt_check.h): the source is
// never written, refusals change nothing, and result and record agree.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/tilt_check.h"
#include "fixtures/fixtures.h"
#include "untilt.h"

namespace untilt {
namespace {

using fuzz::guard_side;
using fuzz::guarded_buffer;

constexpr int32_t threshold = 128;

// Where the sheet lies; all but the first reach past one edge or more. The
// image sizes and paddings differ so that byte counts rounding up and rows
// ending flush with the buffer both come up; the sheet past every edge
// gives regions as large as the image, in a buffer without row padding.
struct placement {
    const char* name;
    int32_t image_width, image_height, stride_padding;
    double centre_x, centre_y, sheet_width, sheet_height;
    bool cut_corner;
};
const placement placements[] = {
    {"inside", 300, 260, 0, 150, 130, 200, 180, true},
    {"past the left edge", 300, 260, 3, 60, 130, 200, 180, false},
    {"past the right edge", 301, 259, 0, 240, 130, 200, 180, false},
    {"past the top", 300, 260, 3, 150, 50, 200, 180, false},
    {"past the bottom", 301, 259, 0, 150, 210, 200, 180, false},
    {"past every edge", 296, 257, 0, 148, 128, 360, 320, false},
    {"past every edge, padded", 301, 259, 5, 150, 130, 360, 320, false},
};

const double angles[] = {-45, -30, -9, -1.5, 0, 4, 21, 45};

struct format_case {
    const char* name;
    int32_t format;
};
void PrintTo(const format_case& f, std::ostream* os) { *os << f.name; }
const format_case formats[] = {
    {"Bilevel", FMT_BILEVEL},
    {"Gray", FMT_GRAY8},
    {"Rgb", FMT_RGB24},
    {"Planar", FMT_RGB_PLANAR},
};

fixtures::sheet drawn(int32_t format, const placement& p, double angle, bool dark) {
    fixtures::sheet s;
    s.width = p.image_width;
    s.height = p.image_height;
    s.format = format;
    s.dark_paper = dark;
    s.angle_deg = angle;
    s.centre_x = p.centre_x;
    s.centre_y = p.centre_y;
    s.sheet_width = p.sheet_width;
    s.sheet_height = p.sheet_height;
    s.stride_padding = p.stride_padding;
    s.cut_corner = p.cut_corner;
    s.text_marks = true;
    return s;
}

// Every mode word of the five bits, on every placement and angle; for the
// two dark-paper formats the sheet is drawn dark whenever the mode says so.
void check_all_modes(int32_t format, guard_side side) {
    for (const placement& p : placements) {
        for (double angle : angles) {
            for (bool dark : {false, true}) {
                const fixtures::image img = fixtures::draw(drawn(format, p, angle, dark));
                guarded_buffer source(img.size(), side);
                std::memcpy(source.data(), img.pixels.data(), img.size());
                for (int32_t mode = 0; mode < 32; ++mode) {
                    if (((mode & MODE_DARK_PAPER) != 0) != dark) continue;
                    fuzz::tilt_call c;
                    c.format = format;
                    c.mode = mode;
                    c.stride = img.stride;
                    c.width = img.width;
                    c.height = img.height;
                    c.threshold = threshold;
                    const std::string faults =
                        fuzz::check_call(c, source.data(), source.size(), side);
                    EXPECT_EQ(faults, "") << p.name << ", " << angle << " degrees";
                }
            }
        }
    }
}

class GuardPages : public testing::TestWithParam<format_case> {};

TEST_P(GuardPages, BuffersEndingAtTheGuard) {
    check_all_modes(GetParam().format, guard_side::after);
}

// Reads before the first byte: with the guard after the buffer only the
// address sanitizer sees them, and not within the 8-byte granule the buffer
// starts in.
TEST_P(GuardPages, BuffersStartingAtTheGuard) {
    check_all_modes(GetParam().format, guard_side::before);
}

INSTANTIATE_TEST_SUITE_P(Formats, GuardPages, testing::ValuesIn(formats),
                         [](const testing::TestParamInfo<format_case>& info) {
                             return std::string(info.param.name);
                         });

// Inputs the fuzz target once failed on stay fixed: each file in
// fuzz/regressions/tilt goes through the target's own check.
TEST(FuzzRegressions, TiltInputsStayFixed) {
    const std::filesystem::path folder =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" /
        "tilt";
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no saved inputs";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(fuzz::check_tilt_input(data.data(), data.size()), "") << entry.path().filename();
    }
}

}  // namespace
}  // namespace untilt
