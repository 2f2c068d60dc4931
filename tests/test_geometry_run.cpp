// The straight-run finder, over small drawn profiles.
//
// Each row lists depths only; positions follow from the sampling step:
// 0, 32, 64, ... for fine profiles and 0, 128, 256, ... for coarse ones.
// Both passes compare pairs 128 pixels apart in the main pass (4 samples
// fine, 1 coarse), so a slope of d / 128 is a depth step of d per pair.

#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry.h"

namespace untilt {
namespace {

// Runs find_straight_run over tables of short depth profiles and checks the return value together
// with both output indices. check_cases turns each row into a profile with make_profile, calls the
// finder and compares all three results. The tables go from range limits through the main pass,
// its handling of steep runs and the tolerances to the fallback pass that fine profiles get when
// the main pass finds nothing. Depths of 0 and -1 mark voids, which end a run.
constexpr int FINE = 1;
constexpr int COARSE = 0;

// What the outputs hold before the call, to see whether it wrote them.
constexpr int32_t UNTOUCHED = -77;

struct run_case {
    const char* name;
    int fine;
    std::vector<int32_t> depths;
    int32_t first;
    int32_t last;  // -1: the last index of `depths`
    int32_t found;
    // Both ends are inclusive and count from the start of the profile, not from `first`: a search
    // over [2, 7] that succeeds throughout reports 2 and 7.
    int32_t run_first;
    int32_t run_last;
};

// The spacing must agree with the `fine` flag later given to the finder, or the slopes worked out
// in the tables no longer hold. A void keeps its place, so samples after it stay at their regular
// positions: index 6 is at 192 fine and 768 coarse, whatever comes before it.
std::vector<edge_point> make_profile(const std::vector<int32_t>& depths, int fine) {
    const int32_t step = fine ? 32 : 128;
    std::vector<edge_point> profile;
    for (size_t k = 0; k < depths.size(); ++k) {
        profile.push_back({static_cast<int32_t>(k) * step, depths[k]});
    }
    return profile;
}

void check_cases(const std::vector<run_case>& cases) {
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<edge_point> profile = make_profile(c.depths, c.fine);
        // Only negative values stand for the end of the profile. A `last` of 0 is passed on as it
        // is, which the inverted range from 2 to 0 relies on.
        const int32_t last = c.last >= 0 ? c.last : static_cast<int32_t>(c.depths.size()) - 1;
        // Set afresh for each row, so that indices left by an earlier row cannot pass for a
        // result. No valid index is negative.
        int32_t run_first = UNTOUCHED;
        int32_t run_last = UNTOUCHED;
        const int32_t found =
            find_straight_run(c.first, last, profile.data(), &run_first, &run_last, c.fine);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(run_first, c.run_first);
        EXPECT_EQ(run_last, c.run_last);
    }
}

TEST(GeometryStraightRun, RangeLimits) {
    // There are two ways of finding nothing. A range of fewer than three indices writes 0 to both
    // outputs, while a search that ran without success leaves them alone. Three fine samples pass
    // the range check but hold only one pair even at the fallback's spacing, so there is no second
    // slope to compare.
    check_cases({
        {"fewer than three indices zeroes the outputs", COARSE, {10, 20, 30}, 0, 1, 0, 0, 0},
        {"a single index zeroes the outputs", FINE, {10, 20, 30}, 1, 1, 0, 0, 0},
        {"an inverted range zeroes the outputs", COARSE, {10, 20, 30}, 2, 0, 0, 0, 0},
        {"three coarse indices make one comparison", COARSE, {10, 20, 30}, 0, 2, 1, 0, 2},
        {"three fine indices compare nothing", FINE, {10, 11, 12}, 0, 2, 0, UNTOUCHED, UNTOUCHED},
        {"samples outside [first, last] are not used",
         COARSE,
         {10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
         2,
         7,
         1,
         2,
         7},
    });
}

TEST(GeometryStraightRun, MainPass) {
    // A trailing -1 closes the last stretch before the last index; without it the stretch stays
    // open and follows other rules. Among closed stretches a later one must be strictly longer to
    // win, but an open one wins a tie as well. Neighbouring stretches may share the kink sample:
    // steps of 10 then 40 give [0, 4] and [4, 8], both of length 4.
    check_cases({
        {"one straight line runs open to the last index",
         COARSE,
         {10, 20, 30, 40, 50, 60},
         0,
         -1,
         1,
         0,
         5},
        {"a steep line open to the last index is not tested",
         COARSE,
         {10, 310, 610, 910, 1210},
         0,
         -1,
         1,
         0,
         4},
        {"a steep fine line open to the last index",
         FINE,
         {10, 74, 138, 202, 266, 330, 394},
         0,
         -1,
         1,
         0,
         6},
        // Two stretches of length 4 meeting at a kink in sample 4.
        {"equal stretches: the earlier wins",
         COARSE,
         {100, 110, 120, 130, 140, 180, 220, 260, 300, -1},
         0,
         -1,
         1,
         0,
         4},
        {"equal stretches: the later wins when it reaches the last index",
         COARSE,
         {100, 110, 120, 130, 140, 180, 220, 260, 300},
         0,
         -1,
         1,
         4,
         8},
        {"an open run loses to a strictly longer closed one",
         COARSE,
         {100, 110, 120, 130, 140, 150, 190, 230, 270},
         0,
         -1,
         1,
         0,
         5},
        {"a later strictly longer stretch wins",
         COARSE,
         {100, 110, 120, 160, 200, 240, 280, 320, -1},
         0,
         -1,
         1,
         2,
         7},
        {"a depth of 0 splits a stretch",
         COARSE,
         {10, 20, 30, 40, 50, 0, 70, 80, 90},
         0,
         -1,
         1,
         0,
         4},
        {"a depth of -1 splits a stretch",
         COARSE,
         {10, 20, 30, 40, 50, -1, 70, 80, 90},
         0,
         -1,
         1,
         0,
         4},
        {"the split halves tie and the open one wins",
         COARSE,
         {10, 20, 30, 40, 0, 60, 70, 80, 90},
         0,
         -1,
         1,
         5,
         8},
        {"nothing straight, coarse: not found",
         COARSE,
         {10, 200, 15, 300, 20, 400},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
    });
}

TEST(GeometryStraightRun, MainPassDropsSteepClosedRuns) {
    // Steepness is judged when a run closes, by its closing slope: a step of 128 over 128 pixels
    // is 1 and passes, 129 / 128 does not. A steep run is dropped before lengths are compared, so
    // three gentle samples beat five steep ones.
    check_cases({
        {"steep stretch closing before the last index, coarse",
         COARSE,
         {10, 310, 610, 910, -1, 5},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
        {"closing slope exactly 1 is gentle", COARSE, {10, 138, 266, 394, -1}, 0, -1, 1, 0, 3},
        {"closing slope just above 1 is steep",
         COARSE,
         {10, 139, 268, 397, -1},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
        {"a short gentle stretch beats a longer steep one",
         COARSE,
         {10, 310, 610, 910, 1210, -1, 10, 20, 30, -1},
         0,
         -1,
         1,
         6,
         8},
        // Pair slopes 1.0 then 1.03125 (within 1/32), then sample 3 ends the
        // run. Void: the closing slope is the last good pair's 1.0, kept.
        // Failed: it is the failing comparison's own 1.03125, dropped.
        {"void closes with the previous slope: kept", COARSE, {10, 138, 270, -1}, 0, -1, 1, 0, 2},
        {"failure closes with its own slope: dropped",
         COARSE,
         {10, 138, 270, 10},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
    });
}

TEST(GeometryStraightRun, Tolerances) {
    // Coarse steps of 10 and 14 differ by 4 / 128 = 1/32 and still count as straight; 10 and 15 do
    // not. Fine pairs overlap: 140 - 100 = 40 against 154 - 110 = 44 is the same limit. The
    // fallback pairs samples two apart, 64 pixels, with half the tolerance: 120 - 100 = 20 against
    // 131 - 110 = 21 differs by 1/64, while 132 makes it 2/64.
    check_cases({
        {"main pass: difference exactly 1/32 is straight", COARSE, {10, 20, 34}, 0, -1, 1, 0, 2},
        {"main pass: difference above 1/32 is not",
         COARSE,
         {10, 20, 35},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
        {"fine main pass: difference exactly 1/32",
         FINE,
         {100, 110, 120, 130, 140, 154},
         0,
         -1,
         1,
         0,
         5},
        // The main pass fails; the fallback's shorter pairs still see [0, 4].
        {"fine main pass: difference above 1/32",
         FINE,
         {100, 110, 120, 130, 140, 155},
         0,
         -1,
         1,
         0,
         4},
        // Four samples are too few for the fine main pass.
        {"fallback: difference exactly 1/64 is straight",
         FINE,
         {100, 110, 120, 131},
         0,
         -1,
         1,
         0,
         3},
        {"fallback: difference above 1/64 is not",
         FINE,
         {100, 110, 120, 132},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
    });
}

TEST(GeometryStraightRun, FallbackPass) {
    // The fallback does not look for the longest run. A gentle run is returned as soon as it
    // closes; a steep one is only remembered, and a later steep one replaces it even when shorter.
    // A run still open at the last index goes before the remembered one. The main pass needs six
    // fine samples in a row to compare two pairs, so stretches of four or five reach the fallback.
    check_cases({
        {"steep stretch: dropped by the main pass, returned by the fallback",
         FINE,
         {10, 74, 138, 202, 266, 330, 394, 458, -1},
         0,
         -1,
         1,
         0,
         7},
        // Stretches of four and five samples: too short for the main pass.
        {"the first gentle stretch wins over a longer later one",
         FINE,
         {10, 20, 30, 40, -1, 50, 60, 70, 80, 90, -1},
         0,
         -1,
         1,
         0,
         3},
        {"a later steep stretch replaces an earlier, longer one",
         FINE,
         {10, 74, 138, 202, 266, -1, 10, 74, 138, 202, -1},
         0,
         -1,
         1,
         6,
         9},
        {"a closing slope of exactly 1 is gentle and returned at once",
         FINE,
         {10, 42, 74, 106, -1, 10, 74, 138, 202, -1},
         0,
         -1,
         1,
         0,
         3},
        {"a run open at the end beats a remembered steep one",
         FINE,
         {10, 74, 138, 202, 266, -1, 10, 20, 30, 40},
         0,
         -1,
         1,
         6,
         9},
        {"nothing straight: not found",
         FINE,
         {10, 200, 15, 300, 20, 400, 25},
         0,
         -1,
         0,
         UNTOUCHED,
         UNTOUCHED},
    });
}

}  // namespace
}  // namespace untilt
