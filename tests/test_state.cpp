// The exported functions and the module state they share.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "estimate/driver.h"
#include "state/state.h"
#include "untilt.h"

namespace untilt {
namespace {

TEST(State, ModeWordIsStoredWholeAndMinusOneReads) {
    untilt_state st;
    EXPECT_EQ(set_mode(st, -1), 0);
    EXPECT_EQ(set_mode(st, 0x20), 0x20);
    EXPECT_EQ(set_mode(st, -1), 0x20);
    EXPECT_EQ(set_mode(st, 0x7FFFFF1F), 0x7FFFFF1F);
    EXPECT_EQ(st.s_mode, 0x7FFFFF1F);
}

TEST(State, ResultRecordLayout) {
    slant_info info = {0.25, 1, -2, 3, 0x01020304};
    unsigned char bytes[24];
    std::memcpy(bytes, &info, sizeof bytes);
    double slant;
    std::memcpy(&slant, bytes, 8);
    EXPECT_EQ(slant, 0.25);
    const unsigned char tail[16] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                    3, 0, 0, 0, 4,    3,    2,    1};
    EXPECT_EQ(std::memcmp(bytes + 8, tail, 16), 0);
}

// Refused calls store the threshold and clear the paper totals, and change
// nothing else: not the result record, not the output.
TEST(State, RefusedCallsTouchOnlyThresholdAndTotals) {
    struct refusal {
        int32_t format;
        int32_t mode;
    };
    const refusal cases[] = {
        {0, 0},   {2, 0},  {16, 0}, {32, 0}, {123, 0}, {125, 0}, {-1, 0},
        {FMT_BILEVEL, MODE_DARK_PAPER}, {FMT_RGB_PLANAR, MODE_DARK_PAPER},
        {FMT_BILEVEL, MODE_DARK_PAPER | MODE_CROP_ONLY},
    };
    std::vector<uint8_t> source(64 * 64, 200), output(64 * 64 * 3, 7);
    for (const refusal& c : cases) {
        untilt_state st;
        st.s_mode = c.mode;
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
        for (uint8_t b : output) ASSERT_EQ(b, 7);
    }
}

// Independent instances do not share anything.
TEST(State, InstancesAreIndependent) {
    untilt_state a, b;
    set_mode(a, MODE_CROP_ONLY);
    EXPECT_EQ(set_mode(b, -1), 0);
}

}  // namespace
}  // namespace untilt
