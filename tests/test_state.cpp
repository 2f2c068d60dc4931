// The exported functions and the module state they share.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "estimate/driver.h"
#include "state/state.h"
#include "untilt.h"

namespace untilt {
namespace {

// Passing -1 reads the word without storing it: after 0x20 goes in, -1 returns 0x20 again.
// 0x7FFFFF1F has bits set across the whole word, so a setter that masked some of them off would
// fail here.
TEST(State, ModeWordIsStoredWholeAndMinusOneReads) {
    untilt_state st;
    EXPECT_EQ(set_mode(st, -1), 0);
    EXPECT_EQ(set_mode(st, 0x20), 0x20);
    EXPECT_EQ(set_mode(st, -1), 0x20);
    EXPECT_EQ(set_mode(st, 0x7FFFFF1F), 0x7FFFFF1F);
    EXPECT_EQ(st.s_mode, 0x7FFFFF1F);
}

// Pins the record byte for byte: a double at offset 0, then four 32-bit integers from offset 8,
// low byte first. So -2 appears as FE FF FF FF and 0x01020304 as 4, 3, 2, 1.
TEST(State, ResultRecordLayout) {
    slant_info info = {0.25, 1, -2, 3, 0x01020304};
    unsigned char bytes[24];
    std::memcpy(bytes, &info, sizeof bytes);
    double slant;
    std::memcpy(&slant, bytes, 8);
    EXPECT_EQ(slant, 0.25);
    const unsigned char tail[16] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(bytes + 8, tail, 16), 0);
}

// Refused calls store the threshold and clear the paper totals, and change
// nothing else: not the result record, not the output.
TEST(State, RefusedCallsTouchOnlyThresholdAndTotals) {
    struct refusal {
        int32_t format;
        int32_t mode;
    };
    // The first seven rows have mode 0, so the format alone must cause the refusal. The last three
    // use formats that the next test sees accepted in the default mode, so there the mode is the
    // cause.
    const refusal cases[] = {
        {0, 0},
        {2, 0},
        {16, 0},
        {32, 0},
        {123, 0},
        {125, 0},
        {-1, 0},
        {FMT_BILEVEL, MODE_DARK_PAPER},
        {FMT_RGB_PLANAR, MODE_DARK_PAPER},
        {FMT_BILEVEL, MODE_DARK_PAPER | MODE_CROP_ONLY},
    };
    std::vector<uint8_t> source(64 * 64, 200), output(64 * 64 * 3, 7);
    for (const refusal& c : cases) {
        untilt_state st;
        st.s_mode = c.mode;
        // These values differ from a cleared state, so both an unwanted write to the record and a
        // missing reset of the totals show up.
        st.s_info = {0.5, 1, 2, 3, 4};
        st.s_paper_sum = 99;
        st.s_paper_count = 9;
        EXPECT_EQ(straighten(st, source.data(), output.data(), 64, 64, 64, c.format, 77), -1)
            << "format " << c.format << " mode " << c.mode;
        EXPECT_EQ(st.s_threshold, 77);
        EXPECT_EQ(st.s_paper_sum, 0);
        EXPECT_EQ(st.s_paper_count, 0);
        EXPECT_EQ(st.s_info.slant, 0.5);
        EXPECT_EQ(st.s_info.x, 1);
        EXPECT_EQ(st.s_info.height, 4);
        // ASSERT stops at the first changed byte instead of reporting up to 12288 failures.
        for (uint8_t b : output) ASSERT_EQ(b, 7);
    }
}

// Calls the arguments alone show to be bad are refused like a bad format;
// the smallest sound ones go through.
TEST(State, RefusesArgumentsThatWouldLeaveTheBuffers) {
    struct argument_case {
        const char* name;
        bool null_source;
        int32_t stride, width, height, format;
        bool accepted;
    };
    // Each limit is approached from the refused side: 9 bilevel pixels need 2 bytes, 10 RGB24
    // pixels need 30. 65536 * 32768 is 2^31, one more than an int32_t holds. The planar row is
    // 2^30 for one plane and passes the limit only when the three planes are counted.
    const argument_case cases[] = {
        {"null source", true, 64, 64, 64, FMT_GRAY8, false},
        {"zero width", false, 64, 0, 64, FMT_GRAY8, false},
        {"negative width", false, 64, -5, 64, FMT_GRAY8, false},
        {"zero height", false, 64, 64, 0, FMT_GRAY8, false},
        {"negative stride", false, -64, 64, 64, FMT_GRAY8, false},
        {"gray stride short by one", false, 63, 64, 64, FMT_GRAY8, false},
        {"gray stride exact", false, 64, 64, 64, FMT_GRAY8, true},
        {"bilevel needs whole bytes", false, 1, 9, 64, FMT_BILEVEL, false},
        {"bilevel stride exact", false, 2, 9, 64, FMT_BILEVEL, true},
        {"rgb needs three bytes a pixel", false, 29, 10, 64, FMT_RGB24, false},
        {"rgb stride exact", false, 30, 10, 64, FMT_RGB24, true},
        {"planar stride is one plane row", false, 10, 10, 64, FMT_RGB_PLANAR, true},
        {"buffer over 2 GiB", false, 65536, 2048, 32768, FMT_GRAY8, false},
        {"planar buffer over 2 GiB", false, 32768, 2048, 32768, FMT_RGB_PLANAR, false},
    };
    // 12288 bytes cover the accepted cases, the largest being 4096 for gray. The 2 GiB cases only
    // claim their size, so they must be refused before a pixel is read.
    std::vector<uint8_t> source(64 * 64 * 3, 0);
    for (const argument_case& c : cases) {
        untilt_state st;
        st.s_info = {0.5, 1, 2, 3, 4};
        st.s_paper_count = 9;
        // The output pointer is null in the accepted cases too, so a null output must not count as
        // a bad argument.
        const int32_t rc = straighten(st, c.null_source ? nullptr : source.data(), nullptr,
                                      c.stride, c.width, c.height, c.format, 77);
        EXPECT_EQ(rc != -1, c.accepted) << c.name;
        EXPECT_EQ(st.s_threshold, 77) << c.name;
        EXPECT_EQ(st.s_paper_count, 0) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(st.s_info.slant, 0.5) << c.name;
        }
    }
}

// Independent instances do not share anything.
TEST(State, InstancesAreIndependent) {
    // The write to a comes before the read of b, so a mode word shared between them would show
    // here.
    untilt_state a, b;
    set_mode(a, MODE_CROP_ONLY);
    EXPECT_EQ(set_mode(b, -1), 0);
}

}  // namespace
}  // namespace untilt
