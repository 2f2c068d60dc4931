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
        {"three sides, text curved",
         {true, 3, 0.1, 2.0},
         curved,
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
    const text_figures level = {true, 20, 0.02, 0.0};
    const text_figures unclear = {true, 1.5, 0.02, 0.0};
    auto sides = [](int32_t kept, double spread, double angle) {
        return border_figures{true, kept, spread, angle};
    };
    auto text = [](double clarity, double spread, double angle) {
        return text_figures{true, clarity, spread, angle};
    };
    const std::vector<row> rows = {
        // Border and text agree within 0.3 degree, either way round.
        {"0.29 apart", sides(4, 0.05, 0.29), level, UNTILT_PAGE_METHOD_AUTO, source::border,
         reason::both_agree, 0.29},
        {"0.3 apart", sides(4, 0.05, 0.3), level, UNTILT_PAGE_METHOD_AUTO, source::border,
         reason::both_agree, 0.3},
        {"0.31 apart", sides(4, 0.05, 0.31), level, UNTILT_PAGE_METHOD_AUTO, source::text,
         reason::text_disagrees, 0.0},
        {"-0.29 apart", sides(4, 0.05, -0.29), level, UNTILT_PAGE_METHOD_AUTO, source::border,
         reason::both_agree, -0.29},
        {"-0.31 apart", sides(4, 0.05, -0.31), level, UNTILT_PAGE_METHOD_AUTO, source::text,
         reason::text_disagrees, 0.0},
        {"0.29 apart, text turned", sides(4, 0.05, -2.29), text(20, 0.02, -2.0),
         UNTILT_PAGE_METHOD_AUTO, source::border, reason::both_agree, -2.29},
        {"0.31 apart, text turned", sides(4, 0.05, -1.69), text(20, 0.02, -2.0),
         UNTILT_PAGE_METHOD_AUTO, source::text, reason::text_disagrees, -2.0},
        // Kept sides agree within 0.25 degree.
        {"sides 0.24 apart", sides(4, 0.24, 1.0), unclear, UNTILT_PAGE_METHOD_AUTO, source::border,
         reason::border_agrees, 1.0},
        {"sides 0.25 apart", sides(4, 0.25, 1.0), unclear, UNTILT_PAGE_METHOD_AUTO, source::border,
         reason::border_agrees, 1.0},
        {"sides 0.26 apart", sides(4, 0.26, 1.0), unclear, UNTILT_PAGE_METHOD_AUTO, source::none,
         reason::neither, 0},
        {"sides 0.26 apart, clear text", sides(4, 0.26, 1.0), level, UNTILT_PAGE_METHOD_AUTO,
         source::text, reason::text_only, 0.0},
        {"three sides 0.25 apart, clear text", sides(3, 0.25, 0.1), level, UNTILT_PAGE_METHOD_AUTO,
         source::border, reason::both_agree, 0.1},
        {"three sides 0.26 apart, clear text", sides(3, 0.26, 0.1), level, UNTILT_PAGE_METHOD_AUTO,
         source::text, reason::text_only, 0.0},
        // Text is clear from a clarity of 6.
        {"clarity 6",
         {},
         text(6.0, 0.02, 0.5),
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         0.5},
        {"clarity 5.99",
         {},
         text(5.99, 0.02, 0.5),
         UNTILT_PAGE_METHOD_AUTO,
         source::none,
         reason::neither,
         0},
        {"clarity 6, text asked", four, text(6.0, 0.02, 0.5), UNTILT_PAGE_METHOD_TEXT, source::text,
         reason::text_asked, 0.5},
        {"clarity 5.99, text asked", four, text(5.99, 0.02, 0.5), UNTILT_PAGE_METHOD_TEXT,
         source::none, reason::neither, 0},
        // And has one angle while its halves lie within 0.6 degree.
        {"halves 0.6 apart",
         {},
         text(20, 0.6, 0.5),
         UNTILT_PAGE_METHOD_AUTO,
         source::text,
         reason::text_only,
         0.5},
        {"halves 0.61 apart",
         {},
         text(20, 0.61, 0.5),
         UNTILT_PAGE_METHOD_AUTO,
         source::none,
         reason::neither,
         0},
        // Two sides stand only while the text does not hold: each of the
        // text's limits, from both sides.
        {"two sides, clarity 6", sides(2, 0.05, 1.0), text(6.0, 0.02, 0.5), UNTILT_PAGE_METHOD_AUTO,
         source::text, reason::text_only, 0.5},
        {"two sides, clarity 5.99", sides(2, 0.05, 1.0), text(5.99, 0.02, 0.5),
         UNTILT_PAGE_METHOD_AUTO, source::border, reason::border_agrees, 1.0},
        {"two sides, halves 0.6 apart", sides(2, 0.05, 1.0), text(20, 0.6, 0.5),
         UNTILT_PAGE_METHOD_AUTO, source::text, reason::text_only, 0.5},
        {"two sides, halves 0.61 apart", sides(2, 0.05, 1.0), text(20, 0.61, 0.5),
         UNTILT_PAGE_METHOD_AUTO, source::border, reason::border_agrees, 1.0},
        {"two sides 0.26 apart, no lines", sides(2, 0.26, 1.0), unclear, UNTILT_PAGE_METHOD_AUTO,
         source::none, reason::neither, 0},
    };
    expect_decisions(rows, limits);
}

}  // namespace
}  // namespace untilt::page
