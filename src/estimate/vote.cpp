// The angle vote: lines that agree within one degree vote as a group; the
// longest line that is left settles the angle.
#include <cmath>

#include "estimate/stages.h"

namespace untilt {

namespace {

constexpr int32_t side_number(int side) { return side + 1; }

}  // namespace

double line_angle(border_side side, line_fit fit) {
    // The two-argument arc tangent: callers compare the angle's bits.
    const double a = std::atan2(fit.slope, 1.0);
    return (side == SIDE_LEFT || side == SIDE_RIGHT) ? -a : a;
}

void vote_angle(call_record& c) {
    angle_candidate* cand = c.candidates;
    for (int s = 0; s < SIDE_COUNT; ++s) {
        const border_line& line = c.lines[s];
        cand[s] = line.found ? angle_candidate{side_number(s), line.run_length, 0,
                                               line_angle(static_cast<border_side>(s), line.fit)}
                             : angle_candidate{0, 0, 0, 0.0};
    }

    // Grouping: each candidate not yet taken opens a group, and every later
    // candidate within one degree of the opener joins it, even one taken by
    // an earlier group. Differences are measured to the opener only.
    for (int j = 0; j < SIDE_COUNT - 1; ++j) {
        if (cand[j].label != side_number(j)) continue;
        for (int k = j + 1; k < SIDE_COUNT; ++k)
            if (cand[k].label != 0 && std::fabs(cand[k].angle - cand[j].angle) <= ONE_DEGREE)
                cand[k].label = side_number(j);
    }

    for (int j = 0; j < SIDE_COUNT; ++j) {
        cand[j].votes = 0;
        if (cand[j].label != side_number(j)) continue;
        for (int k = 0; k < SIDE_COUNT; ++k)
            if (cand[k].label == side_number(j)) ++cand[j].votes;
    }

    // The group's longest line represents it; on equal lengths the earlier
    // side stays. The votes stay on the opener.
    for (int j = 0; j < SIDE_COUNT; ++j) {
        if (cand[j].votes == 0) continue;
        const int32_t group = side_number(j);
        int representative = j;
        for (int k = j + 1; k < SIDE_COUNT; ++k)
            if (cand[k].label == group && cand[k].weight > cand[representative].weight)
                representative = k;
        if (representative == j) continue;
        for (int k = j; k < SIDE_COUNT; ++k)
            if (cand[k].label == group) cand[k].label = side_number(representative);
    }

    // Three or more votes win; a single pair wins, two disagreeing pairs
    // give no winner; otherwise the longest single line.
    int32_t winner = 0;
    int pairs = 0;
    int32_t pair_label = 0;
    for (int j = 0; j < SIDE_COUNT; ++j) {
        if (cand[j].votes >= 3) winner = cand[j].label;
        if (cand[j].votes == 2) {
            ++pairs;
            pair_label = cand[j].label;
        }
    }
    if (winner == 0 && pairs == 1) winner = pair_label;
    if (winner == 0 && pairs == 0) {
        int best = -1;
        for (int j = 0; j < SIDE_COUNT; ++j)
            if (cand[j].votes == 1 && cand[j].weight > 0 &&
                (best < 0 || cand[j].weight > cand[best].weight))
                best = j;
        if (best >= 0) winner = cand[best].label;
    }
    for (int j = 0; j < SIDE_COUNT; ++j)
        if (cand[j].label != winner) cand[j].label = 0;

    c.winner = winner;
    c.consensus = winner != 0 ? cand[winner - 1].angle : SLANT_NONE;
}

void settle_angle(call_record& c) {
    c.final_angle = SLANT_NONE;
    int32_t best_run = 0;
    for (int s = 0; s < SIDE_COUNT; ++s) {
        border_line& line = c.lines[s];
        if (!line.found) continue;
        const double a = line_angle(static_cast<border_side>(s), line.fit);
        const bool disagrees = std::fabs(c.final_angle - a) > FIVE_DEGREES;
        if (s == SIDE_TOP || line.run_length > best_run) {
            // A longer line that disagrees with the angle so far overrules
            // every line before it.
            if (best_run != 0 && disagrees)
                for (int earlier = 0; earlier < s; ++earlier) c.lines[earlier].found = 0;
            c.final_angle = a;
            best_run = line.run_length;
        } else if (disagrees) {
            line.found = 0;
        }
    }
}

bool any_line(const call_record& c) {
    for (const border_line& line : c.lines)
        if (line.found) return true;
    return false;
}

}  // namespace untilt
