// The top profile's end runs and the bottom profile's peak.
//
// A top profile row lists the n scan depths at columns 0, 32, 64, ... and
// then the probe's depth; the probe lies `probe_gap` columns beyond the last
// scan sample.

#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry.h"

namespace untilt {
namespace {

// Feeds hand-made edge profiles to analyse_top_ends and bottom_peak and compares the results with
// worked tables. For the top profile, check_cases turns each table row into points 32 columns
// apart, appends the probe and passes the count without it. Depth -1 stands for a column without
// paper. The top profile must come back unchanged, while bottom_peak clears samples in place
// unless the mode is crop-only.
constexpr int32_t WIDE_GAP = 31;

struct ends_case {
    const char* name;
    std::vector<int32_t> scan;
    int32_t probe;
    int32_t probe_gap;
    // Index of the last sample in the run that starts at the left end, or -1 if there is none.
    int32_t lead;
    // Index of the first sample in the run that reaches the right end, or -1. It equals the sample
    // count when the probe alone is empty.
    int32_t trail;
    int32_t height;
};

void check_cases(const std::vector<ends_case>& cases) {
    for (const ends_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<edge_point> profile;
        for (size_t k = 0; k < c.scan.size(); ++k) {
            profile.push_back({static_cast<int32_t>(k) * 32, c.scan[k]});
        }
        // Needs at least one scan sample, as back() has no meaning on an empty vector; the case of
        // zero samples has its own test. Four samples and a gap of 17 put the probe at 96 + 17 =
        // 113.
        profile.push_back({profile.back().pos + c.probe_gap, c.probe});
        const std::vector<edge_point> before = profile;

        // No case expects 99, so an output the function forgets to write fails the check.
        int32_t lead = 99;
        int32_t trail = 99;
        const int32_t n = static_cast<int32_t>(c.scan.size());
        EXPECT_EQ(analyse_top_ends(n, profile.data(), &lead, &trail), c.height);
        EXPECT_EQ(lead, c.lead);
        EXPECT_EQ(trail, c.trail);
        for (size_t k = 0; k < profile.size(); ++k) EXPECT_EQ(profile[k].depth, before[k].depth);
    }
}

// Any empty end makes the height -1, even when the other end is level and deep.
TEST(GeometryTopEnds, EmptyEnds) {
    check_cases({
        {"three empty samples then paper", {-1, -1, -1, 50, 60, 70}, 80, WIDE_GAP, 2, -1, -1},
        {"empty left end whatever the right end holds",
         {-1, -1, -1, 50, -1, -1},
         80,
         WIDE_GAP,
         2,
         4,
         -1},
        {"an empty end hides a level deep end",
         {-1, -1, -1, 50, 200, 200},
         200,
         WIDE_GAP,
         2,
         -1,
         -1},
        {"empty right end", {50, 60, -1, -1}, -1, WIDE_GAP, -1, 2, -1},
        {"probe alone without paper", {50, 60, 70}, -1, WIDE_GAP, -1, 3, -1},
        {"no paper at all", {-1, -1, -1, -1}, -1, WIDE_GAP, 3, 0, -1},
        {"one empty sample is the left run only", {-1}, 50, WIDE_GAP, 0, -1, -1},
        {"one empty sample and an empty probe", {-1}, -1, WIDE_GAP, 0, -1, -1},
    });
}

// A run takes samples within 1 of its end sample: 199 and 201 join 200, but 202 does not. The
// height is the mean over both runs, rounded to nearest, plus one. 150, 151 and 150 average 150.3,
// giving 151, while 300.5 gives 302. The probe stays out of the mean.
TEST(GeometryTopEnds, LevelDeepEnds) {
    check_cases({
        {"shallow ends give nothing", {50, 60, 70, 80}, 100, WIDE_GAP, -1, -1, -1},
        // Equal shallow ends must not pair up: the pairing needs a deep right end.
        {"equal shallow ends give nothing", {50, 60, 50}, 128, WIDE_GAP, -1, -1, -1},
        {"left run: mean 200, plus one", {200, 201, 199, 150, 60, 50}, 100, WIDE_GAP, 2, -1, 201},
        {"depth 128 is deep enough", {128, 128, 60, 70}, 50, WIDE_GAP, 1, -1, 129},
        {"depth 127 is not", {127, 127, 60, 70}, 50, WIDE_GAP, -1, -1, -1},
        {"right run, mean 300.5 rounded up", {50, 60, 300, 301}, 100, WIDE_GAP, -1, 2, 302},
        {"runs at both ends", {200, 200, 60, 300, 300}, 300, WIDE_GAP, 1, 3, 251},
        {"lone equal deep ends pair up", {150, 60, 150}, 100, WIDE_GAP, 0, 2, 151},
        {"pairing keeps a left run found before", {150, 151, 60, 150}, 100, WIDE_GAP, 1, 3, 151},
        {"a single deep sample is both ends", {140}, 100, WIDE_GAP, 0, 0, 141},
        // Sample 5 lies in both runs and enters the mean twice: 1604 / 8
        // = 200.5 gives 202, where counting it once would give 201.
        {"overlapping runs count shared samples twice",
         {200, 200, 200, 200, 200, 201, 202},
         100,
         WIDE_GAP,
         5,
         5,
         202},
    });
}

// An end confirmed by the probe gives its own depth, without the one added for runs. It must be
// deeper than 128, whereas a run may start at 128.
TEST(GeometryTopEnds, ProbeConfirmsALoneDeepEnd) {
    check_cases({
        {"left sample repeated by the probe", {129, 50, 60, 70}, 129, WIDE_GAP, 0, -1, 129},
        {"probe at 128 is too shallow", {128, 50, 60, 70}, 128, WIDE_GAP, -1, -1, -1},
        {"right sample, probe 17 columns on", {50, 60, 70, 150}, 150, 17, -1, 3, 150},
        {"right sample, probe only 16 columns on", {50, 60, 70, 150}, 150, 16, -1, -1, -1},
        {"probe at another depth", {129, 50, 60, 150}, 140, WIDE_GAP, -1, -1, -1},
    });
}

// The null profile proves that not even the probe is read when the count is zero, yet both outputs
// must still be set.
TEST(GeometryTopEnds, NoScanSamplesReadsNothing) {
    int32_t lead = 99;
    int32_t trail = 99;
    EXPECT_EQ(analyse_top_ends(0, nullptr, &lead, &trail), -1);
    EXPECT_EQ(lead, -1);
    EXPECT_EQ(trail, -1);
}

struct peak_case {
    const char* name;
    int32_t mode;
    std::vector<int32_t> depths;
    int32_t n;  // samples examined; the rest must stay as they are
    int32_t peak;
    std::vector<int32_t> after;
};

// The peak never falls below 0, so a profile without positive depths returns 0. Cleared samples
// become 0, not -1, and so stay distinct from columns without paper.
TEST(GeometryBottomPeak, FindsAndClearsTheDeepestSamples) {
    const peak_case cases[] = {
        {"every sample at the peak is cleared", 0, {-1, 50, 80, 80, 20}, 5, 80, {-1, 50, 0, 0, 20}},
        {"other mode bits still clear",
         MODE_PAPER_FILL | MODE_INTERPOLATE,
         {-1, 50, 80, 20},
         4,
         80,
         {-1, 50, 0, 20}},
        {"crop-only keeps the profile",
         MODE_CROP_ONLY,
         {-1, 50, 80, 80, 20},
         5,
         80,
         {-1, 50, 80, 80, 20}},
        {"no positive depth", 0, {-1, 0, -1}, 3, 0, {-1, 0, -1}},
        {"no positive depth, crop-only", MODE_CROP_ONLY, {-1, 0, -1}, 3, 0, {-1, 0, -1}},
        {"samples beyond n are ignored", 0, {10, 20, 90}, 2, 20, {10, 0, 90}},
        {"no samples", 0, {30}, 0, 0, {30}},
    };
    for (const peak_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<edge_point> profile;
        for (size_t k = 0; k < c.depths.size(); ++k) {
            profile.push_back({static_cast<int32_t>(k) * 32, c.depths[k]});
        }
        EXPECT_EQ(bottom_peak(c.mode, profile.data(), c.n), c.peak);
        // Checks the full profile, including samples past n: with n = 2 the 90 is neither taken as
        // the peak nor cleared.
        for (size_t k = 0; k < profile.size(); ++k) EXPECT_EQ(profile[k].depth, c.after[k]);
    }
}

}  // namespace
}  // namespace untilt
