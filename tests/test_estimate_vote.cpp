// The angle vote on hand-made lines: grouping to the opener, votes, the
// representative, the winner rules, and the final walk over what is left.
#include <cmath>

#include <gtest/gtest.h>

#include "estimate/stages.h"

namespace untilt {
namespace {

// A line whose angle on `side` is `degrees` (0 for no line).
struct side_line {
    double degrees;
    int32_t run_length;  // 0: the side has no line
};

// Slope that gives exactly `radians` on that side, when one exists near
// the naive value; the boundary cases need the exact double.
double slope_for(border_side side, double radians) {
    const double sign = (side == SIDE_LEFT || side == SIDE_RIGHT) ? -1.0 : 1.0;
    double slope = sign * std::tan(radians);
    for (int i = 0; i < 64 && line_angle(side, {0.0, slope}) != radians; ++i)
        slope =
            std::nextafter(slope, line_angle(side, {0.0, slope}) < radians ? sign * 2 : -sign * 2);
    return slope;
}

call_record with_lines(const side_line (&lines)[SIDE_COUNT], bool exact_radians = false) {
    call_record c{};
    for (int s = 0; s < SIDE_COUNT; ++s) {
        if (lines[s].run_length == 0) continue;
        const double radians = exact_radians ? lines[s].degrees : lines[s].degrees * ONE_DEGREE;
        c.lines[s] = {
            1, {0.0, slope_for(static_cast<border_side>(s), radians)}, lines[s].run_length};
    }
    return c;
}

TEST(EstimateVote, WinnerRules) {
    struct vote_case {
        const char* name;
        side_line lines[SIDE_COUNT];  // top, left, right, bottom
        int32_t winner;
    };
    const vote_case cases[] = {
        {"four agree: longest wins, earliest on ties",
         {{2.0, 10}, {2.3, 12}, {1.8, 12}, {2.5, 5}},
         2},
        {"three agree, one outlier", {{0.5, 9}, {0.2, 4}, {9.0, 30}, {0.7, 11}}, 4},
        {"two pairs that disagree: no winner", {{0.0, 9}, {3.0, 9}, {3.1, 9}, {0.2, 9}}, 0},
        {"one pair beats a longer single", {{0.0, 5}, {0.4, 5}, {4.0, 40}, {0, 0}}, 1},
        // Right is within a degree of both top and left, which are 1.5 apart:
        // it ends in the left group, making that the only pair.
        {"grouping is measured to the opener", {{0.0, 50}, {1.5, 5}, {0.8, 5}, {0, 0}}, 2},
        {"singles: the longest wins", {{0, 0}, {1.0, 10}, {4.0, 14}, {0, 0}}, 3},
        {"singles of equal length: the earlier side", {{0.0, 10}, {10.0, 10}, {0, 0}, {0, 0}}, 1},
        {"no line", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
    };
    for (const vote_case& vc : cases) {
        call_record c = with_lines(vc.lines);
        vote_angle(c);
        EXPECT_EQ(c.winner, vc.winner) << vc.name;
        if (vc.winner == 0) {
            EXPECT_EQ(c.consensus, SLANT_NONE) << vc.name;
            for (const angle_candidate& k : c.candidates) EXPECT_EQ(k.label, 0) << vc.name;
        } else {
            EXPECT_EQ(c.consensus, c.candidates[vc.winner - 1].angle) << vc.name;
        }
    }
}

TEST(EstimateVote, OpenerKeepsTheVotesAndMembersTakeTheRepresentative) {
    call_record c = with_lines({{0.0, 5}, {0.3, 9}, {0.6, 7}, {0, 0}});
    vote_angle(c);
    EXPECT_EQ(c.candidates[0].votes, 3);
    EXPECT_EQ(c.candidates[1].votes, 0);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(c.candidates[s].label, 2);
    EXPECT_EQ(c.winner, 2);
}

TEST(EstimateVote, ExactlyOneDegreeGroups) {
    call_record c = with_lines({{0.0, 5}, {ONE_DEGREE, 5}, {0, 0}, {0, 0}}, true);
    ASSERT_EQ(c.lines[SIDE_LEFT].found, 1);
    ASSERT_EQ(line_angle(SIDE_LEFT, c.lines[SIDE_LEFT].fit), ONE_DEGREE);
    vote_angle(c);
    EXPECT_EQ(c.candidates[0].votes, 2);
    EXPECT_EQ(c.winner, 1);
}

TEST(EstimateSettle, LongestLineSetsTheAngleAndDisagreeingLinesDrop) {
    struct settle_case {
        const char* name;
        side_line lines[SIDE_COUNT];
        int kept[SIDE_COUNT];
        int angle_from;  // side whose angle is final
    };
    const settle_case cases[] = {
        {"agreeing lines all stay",
         {{1.0, 5}, {2.0, 9}, {3.0, 7}, {0, 0}},
         {1, 1, 1, 0},
         SIDE_LEFT},
        {"a longer disagreeing line drops the lines before it",
         {{0.0, 5}, {1.0, 6}, {8.0, 9}, {7.0, 3}},
         {0, 0, 1, 1},
         SIDE_RIGHT},
        {"an equal or shorter disagreeing line drops itself",
         {{0.0, 9}, {8.0, 9}, {-8.0, 2}, {0.5, 4}},
         {1, 0, 0, 1},
         SIDE_TOP},
        {"lines before are dropped even when not found",
         {{0, 0}, {0.0, 4}, {0, 0}, {-6.0, 8}},
         {0, 0, 0, 1},
         SIDE_BOTTOM},
    };
    for (const settle_case& sc : cases) {
        call_record c = with_lines(sc.lines);
        settle_angle(c);
        for (int s = 0; s < SIDE_COUNT; ++s)
            EXPECT_EQ(c.lines[s].found, sc.kept[s]) << sc.name << ", side " << s;
        EXPECT_EQ(c.final_angle,
                  line_angle(static_cast<border_side>(sc.angle_from), c.lines[sc.angle_from].fit))
            << sc.name;
    }
}

TEST(EstimateSettle, ExactlyFiveDegreesAgrees) {
    call_record c = with_lines({{0.0, 9}, {FIVE_DEGREES, 3}, {0, 0}, {0, 0}}, true);
    ASSERT_EQ(line_angle(SIDE_LEFT, c.lines[SIDE_LEFT].fit), FIVE_DEGREES);
    settle_angle(c);
    EXPECT_EQ(c.lines[SIDE_LEFT].found, 1);
    EXPECT_EQ(c.final_angle, 0.0);
}

TEST(EstimateSettle, NoLineLeavesNoAngle) {
    call_record c{};
    settle_angle(c);
    EXPECT_EQ(c.final_angle, SLANT_NONE);
    EXPECT_FALSE(any_line(c));
}

}  // namespace
}  // namespace untilt
