// The whole call with the fast output stage against the plain one: the
// background filled everywhere first, then the plain rotations or the copy.
// Random scans of every format, with every output mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "estimate/driver.h"
#include "estimate/stages.h"
#include "fixtures/fixtures.h"
#include "output/fast.h"
#include "output/rotate.h"

namespace untilt {
namespace {

// Runs random scans through straighten and through a hand-written sequence of stages ending in the
// plain rotations, then demands the same return code, the same slant_info record and the same
// output bytes. plain_straighten passes one call_record from stage to stage, so the order of its
// calls matters: each stage works on what the earlier ones left. A further straighten call without
// a destination must return the same code. One seeded generator feeds every random choice, so
// adding or moving a draw shifts all the draws after it.
constexpr int32_t THRESHOLD = 128;

// The call as the plain output stage makes it: stage by stage as the driver
// runs them, with the fill first and the plain rotations.
int32_t plain_straighten(untilt_state& st, const fixtures::image& img, uint8_t* destination) {
    call_record c;
    if (begin_call(st, c, img.pixels.data(), destination, img.stride, img.width, img.height,
                   img.format, THRESHOLD) != 0)
        return -1;
    // This return comes before the fill, so none of the output steps below runs, and straighten
    // must leave the same bytes behind for the comparison to pass.
    if (detect_borders(st, c) != 0) return 1;
    if (destination) fill_output(st, c);
    vote_angle(c);
    place_outside_lines(st, c);
    settle_angle(c);
    // Without a line there is no angle to turn by. The result is still 1, but here the background
    // has been filled and the working region is copied over it unturned.
    if (!any_line(c)) {
        store_working_region(st, c);
        if (destination) copy_working_region(c);
        return 1;
    }
    measure_region(st, c);
    if (!destination) return 0;
    if (st.s_mode & MODE_CROP_ONLY) {
        // Its own fill goes over the full one and changes nothing.
        crop_page(st, c);
        return 0;
    }
    const bool smooth = st.s_mode & MODE_INTERPOLATE;
    // The gray functions also serve planar images, one plane at a time, so FMT_RGB_PLANAR has no
    // branch of its own below.
    fast::rotation rotate = smooth ? rotate_gray_smooth_plain : rotate_gray_plain;
    if (c.format == FMT_BILEVEL)
        rotate = smooth ? rotate_bilevel_smooth_plain : rotate_bilevel_plain;
    if (c.format == FMT_RGB24) rotate = smooth ? rotate_rgb_smooth_plain : rotate_rgb_plain;
    const int planes = c.format == FMT_RGB_PLANAR ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
        image_view from = c.work, to = c.dest;
        // Plane rows alternate, so one plane is reached by tripling the stride and starting p rows
        // down. With a stride of 200, plane 1 is read at offsets 200, 800, 1400. Other formats
        // have one plane and keep their plain stride.
        from.stride = to.stride = planes * c.stride;
        from.pixels += static_cast<ptrdiff_t>(p) * c.stride;
        to.pixels += static_cast<ptrdiff_t>(p) * c.stride;
        rotate(from, to, c.source_anchor, c.dest_anchor, c.final_angle);
    }
    return 0;
}

struct random_source {
    std::mt19937 rng;
    // Both ends are included: pick(0, 5) takes the remainder by 6. hi must not be below lo, since
    // hi - lo + 1 is the divisor.
    int32_t pick(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
    }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(rng()) / static_cast<double>(rng.max()));
    }
};

TEST(FastUntilt, MatchesPlainOnRandomScans) {
    random_source r{std::mt19937(77)};
    const int32_t formats[] = {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR};
    int rotated = 0, cropped = 0;
    for (int trial = 0; trial < 160; ++trial) {
        fixtures::sheet s;
        s.format = formats[trial % 4];
        s.width = r.pick(160, 420);
        s.height = r.pick(160, 420);
        s.angle_deg = r.uniform(-9, 9);
        s.sheet_width = s.width * r.uniform(0.55, 0.85);
        s.sheet_height = s.height * r.uniform(0.55, 0.85);
        // Now and then partly off the canvas, so the crop is clamped.
        const double off = r.pick(0, 5) == 0 ? 0.25 : 0.05;
        // On a canvas 400 wide, off = 0.25 allows a centre at 100; a sheet 340 wide would then
        // start near column -70.
        s.centre_x = s.width * r.uniform(0.5 - off, 0.5 + off);
        s.centre_y = s.height * r.uniform(0.5 - off, 0.5 + off);
        const bool colour_or_gray = s.format == FMT_GRAY8 || s.format == FMT_RGB24;
        s.dark_paper = colour_or_gray && r.pick(0, 3) == 0;
        s.cut_corner = r.pick(0, 3) == 0;
        s.text_marks = r.pick(0, 1) == 0;
        s.stride_padding = r.pick(0, 5);
        s.noise = r.pick(0, 2) == 0 ? r.pick(1, 25) : 0;
        s.seed = static_cast<uint32_t>(trial + 1);
        const fixtures::image img = fixtures::draw(s);

        int32_t mode = r.pick(0, 255) & (MODE_INTERPOLATE | MODE_PAPER_FILL | MODE_NO_END_RUNS);
        if (r.pick(0, 4) == 0) mode |= MODE_CROP_ONLY;
        if (s.dark_paper) mode |= MODE_DARK_PAPER;
        const std::string what = "trial " + std::to_string(trial) + " format " +
                                 std::to_string(s.format) + " mode " + std::to_string(mode) +
                                 " angle " + std::to_string(s.angle_deg);

        // Random bytes before the call: every output byte must be set by it.
        std::vector<uint8_t> fast_out(img.size()), plain_out;
        for (auto& byte : fast_out) byte = static_cast<uint8_t>(r.rng());
        // Both buffers start out equal, so a byte written by only one side shows up as a
        // difference unless it happens to match.
        plain_out = fast_out;
        untilt_state fast_state, plain_state;
        fast_state.s_mode = plain_state.s_mode = mode;
        const int32_t fast_rc =
            straighten(fast_state, img.pixels.data(), fast_out.data(), img.stride, img.width,
                       img.height, img.format, THRESHOLD);
        const int32_t plain_rc = plain_straighten(plain_state, img, plain_out.data());
        ASSERT_EQ(fast_rc, plain_rc) << what;
        ASSERT_EQ(std::memcmp(&fast_state.s_info, &plain_state.s_info, sizeof(slant_info)), 0)
            << what;
        if (fast_out != plain_out) {
            // The loop needs no bound: the vectors have equal length and are known to differ. For
            // planar images the reported row is a plane row, so 7 means plane 1 of image row 2.
            size_t k = 0;
            while (fast_out[k] == plain_out[k]) ++k;
            FAIL() << what << ": first difference at row " << k / img.stride << " byte "
                   << k % img.stride << " of " << img.stride << ", fast " << int{fast_out[k]}
                   << " plain " << int{plain_out[k]} << "; page " << plain_state.s_info.x << ","
                   << plain_state.s_info.y << " " << plain_state.s_info.width << "x"
                   << plain_state.s_info.height;
        }
        if (fast_rc == 0) ++(mode & MODE_CROP_ONLY ? cropped : rotated);

        // Measuring alone gives the same result record.
        untilt_state measured;
        measured.s_mode = mode;
        ASSERT_EQ(straighten(measured, img.pixels.data(), nullptr, img.stride, img.width,
                             img.height, img.format, THRESHOLD),
                  plain_rc)
            << what;
        // Crop-only is left out because plain_straighten returns before crop_page when there is no
        // destination, so the two records need not agree.
        if (!(mode & MODE_CROP_ONLY)) {
            ASSERT_EQ(std::memcmp(&measured.s_info, &plain_state.s_info, sizeof(slant_info)), 0)
                << what;
        }
    }
    // Both output paths were reached.
    EXPECT_GT(rotated, 0);
    EXPECT_GT(cropped, 0);
}

}  // namespace
}  // namespace untilt
