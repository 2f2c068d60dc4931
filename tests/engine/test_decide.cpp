// The decision, branch by branch: one row per way it can go.
#include <gtest/gtest.h>

#include <vector>

#include "decide/decide.h"

namespace untilt::page {
namespace {

// A way the decision can go: the figures, the method asked, and what it
// decides.
struct row {
    const char* name;
    border_figures border;
    text_figures text;
    untilt_page_method how;
    source from;
    reason why;
    double angle;
};

void expect_decisions(const std::vector<row>& rows, const text_limits& limits) {
    for (const row& r : rows) {
        const decision d = decide(r.border, r.text, r.how, limits);
        EXPECT_EQ(d.from, r.from) << r.name;
        EXPECT_EQ(d.why, r.why) << r.name;
        EXPECT_EQ(d.angle_deg, r.angle) << r.name;
    }
}

TEST(Decide, EachBranch) {
    const text_limits limits = {4.0, 0.1};
    const text_figures clear = {true, 20, 0.02, -1.5};
    const text_figures unclear = {true, 1.5, 0.02, 0.3};
    const text_figures curved = {true, 20, 0.8, 0.3};
    const text_figures bent = {true, 20, 1.2, 0.3};
    const text_figures unmeasured = {};
    const std::vector<row> rows = {
        {"four sides, no lines",
         {true, 4, 0.05, 2.0},
         unclear,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::border_agrees,
         2.0},
        {"four sides and clear text that agrees",
         {true, 4, 0.05, -1.3},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::both_agree,
         -1.3},
        {"four sides at the fill corners' angle",
         {true, 4, 0.05, 2.0},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_disagrees,
         -1.5},
        // Curved lines hold no one angle, but they are what is read.
        {"three sides, text curved",
         {true, 3, 0.1, 2.0},
         curved,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_disagrees,
         0.3},
        {"three sides, text bent past reading",
         {true, 3, 0.1, 2.0},
         bent,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::border_agrees,
         2.0},
        {"three loose sides that agree with the text",
         {true, 3, 0.24, -1.7},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::both_agree,
         -1.7},
        {"sides that disagree",
         {true, 4, 0.6, 2.0},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         -1.5},
        {"two sides, clear text",
         {true, 2, 0.0, 2.0},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         -1.5},
        {"two sides, no lines",
         {true, 2, 0.05, 2.0},
         unclear,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::border_agrees,
         2.0},
        {"two sides, text curved",
         {true, 2, 0.05, 2.0},
         curved,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_disagrees,
         0.3},
        {"two sides, text bent past reading",
         {true, 2, 0.05, 2.0},
         bent,
         UNTILT_PAGE_METHOD_AUTO,
         source::border,
         reason::border_agrees,
         2.0},
        {"one side (a shadow), clear text",
         {true, 1, 0.0, -0.6},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         -1.5},
        {"one side, no lines",
         {true, 1, 0.0, -0.6},
         unclear,
         UNTILT_PAGE_METHOD_AUTO,
         source::none,
         reason::neither,
         0},
        {"no sheet, clear text",
         {},
         clear,
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         -1.5},
        {"no sheet, curved text",
         {},
         curved,
         UNTILT_PAGE_METHOD_AUTO,
         source::none,
         reason::neither,
         0},
        {"no sheet, text not measured",
         {},
         unmeasured,
         UNTILT_PAGE_METHOD_AUTO,
         source::none,
         reason::neither,
         0},
    };
    expect_decisions(rows, limits);
}

// Asked for one measurement, the decision takes it alone: the border wherever
// one was found, the text wherever its lines stand out, curved or not.
TEST(Decide, OneMethodAsked) {
    const text_limits limits = {4.0, 0.1};
    const text_figures clear = {true, 20, 0.02, -1.5};
    const text_figures unclear = {true, 1.5, 0.02, 0.3};
    const text_figures curved = {true, 20, 0.8, 0.3};
    const std::vector<row> rows = {
        {"border asked",
         {true, 1, 0.0, -0.6},
         clear,
         UNTILT_PAGE_METHOD_BORDER,
         source::border,
         reason::border_asked,
         -0.6},
        {"border asked, none found",
         {},
         clear,
         UNTILT_PAGE_METHOD_BORDER,
         source::none,
         reason::neither,
         0},
        {"text asked, curved",
         {true, 4, 0.05, 2.0},
         curved,
         UNTILT_PAGE_METHOD_TEXT,
         source::text,
         reason::text_asked,
         0.3},
        {"text asked, no lines",
         {true, 4, 0.05, 2.0},
         unclear,
         UNTILT_PAGE_METHOD_TEXT,
         source::none,
         reason::neither,
         0},
    };
    expect_decisions(rows, limits);
}

// Each window and threshold the rule uses, just inside and just outside (and
// exactly at, where the figure is compared as given). The figures are
// written out rather than taken from the header, so that a window that
// moves shows here. The limits are the engine's own (clear lines from a
// clarity of 6, one text angle up to a halves' spread of 0.6 degree).
TEST(Decide, WindowEdges) {
    const text_limits limits = {6.0, 0.6};
    const border_figures four = {true, 4, 0.05, 0.0};
    const border_figures none = {};
    auto sides = [](int32_t kept, double spread, double angle) {
        return border_figures{true, kept, spread, angle};
    };
    // Text whose four halves lie from `low` to `high`.
    auto text = [](double clarity, double spread, double angle, double low, double high) {
        return text_figures{true, clarity, spread, angle, true, low, high, (low + high) / 2, 4};
    };
    // And whose halves are those of its whole angle.
    auto whole = [&](double clarity, double spread, double angle) {
        return text(clarity, spread, angle, angle - spread / 2, angle + spread / 2);
    };
    const text_figures level = whole(20, 0.02, 0.0);
    const text_figures unclear = whole(1.5, 0.02, 0.0);
    const auto a = UNTILT_PAGE_METHOD_AUTO;
    const std::vector<row> rows = {
        // Border and text agree within 0.3 degree, either way round.
        {"0.29 apart", sides(4, 0.05, 0.29), level, a, source::border, reason::both_agree, 0.29},
        {"0.3 apart", sides(4, 0.05, 0.3), level, a, source::border, reason::both_agree, 0.3},
        {"0.31 apart", sides(4, 0.05, 0.31), level, a, source::text, reason::text_disagrees, 0.0},
        {"-0.31 apart", sides(4, 0.05, -0.31), level, a, source::text, reason::text_disagrees, 0.0},
        {"0.29 apart, text turned", sides(4, 0.05, -2.29), whole(20, 0.02, -2.0), a, source::border,
         reason::both_agree, -2.29},
        {"0.31 apart, text turned", sides(4, 0.05, -1.69), whole(20, 0.02, -2.0), a, source::text,
         reason::text_disagrees, -2.0},
        // Kept sides agree within 0.55 degree.
        {"sides 0.55 apart", sides(4, 0.55, 1.0), unclear, a, source::border, reason::border_agrees,
         1.0},
        {"sides 0.56 apart", sides(4, 0.56, 1.0), unclear, a, source::none, reason::neither, 0},
        {"sides 0.56 apart, clear text", sides(4, 0.56, 1.0), level, a, source::text,
         reason::text_only, 0.0},
        {"three sides 0.55 apart, clear text", sides(3, 0.55, 0.1), level, a, source::border,
         reason::both_agree, 0.1},
        // Text is clear from a clarity of 6.
        {"clarity 6", none, whole(6.0, 0.02, 0.5), a, source::text, reason::text_only, 0.5},
        {"clarity 6, text asked", four, whole(6.0, 0.02, 0.5), UNTILT_PAGE_METHOD_TEXT,
         source::text, reason::text_asked, 0.5},
        {"clarity 5.99, text asked", four, whole(5.99, 0.02, 0.5), UNTILT_PAGE_METHOD_TEXT,
         source::none, reason::neither, 0},
        // And has one angle while its halves lie within 0.6 degree.
        {"halves 0.6 apart", none, whole(20, 0.6, 0.5), a, source::text, reason::text_only, 0.5},
        {"halves 0.61 apart", none, whole(20, 0.61, 0.5), a, source::none, reason::neither, 0},
        // Faint text, from a clarity of 4, holds with all four halves within 0.3.
        {"faint, halves 0.3 apart", none, whole(4.0, 0.3, 0.5), a, source::text, reason::text_only,
         0.5},
        {"faint, halves 0.31 apart", none, whole(4.0, 0.31, 0.5), a, source::none, reason::neither,
         0},
        {"clarity 3.99", none, whole(3.99, 0.02, 0.5), a, source::none, reason::neither, 0},
        {"faint, three halves", none, text_figures{true, 5, 0.02, 0.5, true, 0.49, 0.51, 0.5, 3}, a,
         source::none, reason::neither, 0},
        // The whole lies among its halves, within 0.2 degree of their range.
        {"whole 0.2 past its halves", none, text(20, 0.1, 0.5, 0.2, 0.3), a, source::text,
         reason::text_only, 0.5},
        {"whole 0.21 past, clear: the halves", none, text(20, 0.1, 0.51, 0.2, 0.3), a, source::text,
         reason::halves_agree, 0.25},
        {"whole 0.21 past, faint", none, text(5, 0.1, 0.51, 0.2, 0.3), a, source::none,
         reason::whole_disagrees, 0},
        {"whole past halves that disagree", none, text(20, 0.7, 1.5, 0.2, 0.9), a, source::none,
         reason::whole_disagrees, 0},
        // Two sides stand only while the text does not hold.
        {"two sides, clarity 6", sides(2, 0.05, 1.0), whole(6.0, 0.02, 0.5), a, source::text,
         reason::text_only, 0.5},
        {"two sides, unclear", sides(2, 0.05, 1.0), unclear, a, source::border,
         reason::border_agrees, 1.0},
        // Text is read over a border it disagrees with up to a spread of 1 degree.
        {"read, halves 1.0 apart", sides(4, 0.05, 1.0), whole(6.0, 1.0, 0.2), a, source::text,
         reason::text_disagrees, 0.2},
        {"halves 1.01 apart", sides(4, 0.05, 1.0), whole(6.0, 1.01, 0.2), a, source::border,
         reason::border_agrees, 1.0},
        {"clarity 5.99, halves 0.7 apart", sides(4, 0.05, 1.0), whole(5.99, 0.7, 0.2), a,
         source::border, reason::border_agrees, 1.0},
        // Two weak witnesses agree within 0.15 degree.
        {"weak, 0.15 apart", sides(2, 1.2, 1.0), whole(3.0, 1.0, 1.15), a, source::border,
         reason::both_weak, 1.0},
        {"weak, 0.16 apart", sides(2, 1.2, 1.0), whole(3.0, 1.0, 1.16), a, source::none,
         reason::neither, 0},
        {"weak, sides 1.21 apart", sides(2, 1.21, 1.0), whole(3.0, 1.0, 1.1), a, source::none,
         reason::neither, 0},
        {"weak, one side", sides(1, 0.0, 1.0), whole(3.0, 1.0, 1.1), a, source::none,
         reason::neither, 0},
        {"weak, clarity 2.99", sides(2, 1.2, 1.0), whole(2.99, 1.0, 1.1), a, source::none,
         reason::neither, 0},
    };
    expect_decisions(rows, limits);
}

}  // namespace
}  // namespace untilt::page
