// The decision, branch by branch: one row per way it can go.
#include <gtest/gtest.h>

#include "decide/decide.h"

namespace untilt::page {
namespace {

// Runs decide over hand-made border and text figures and checks three things per row: which source
// it picks, the reason it gives and the angle it returns. No image is involved, so a failure here
// lies in the choice itself and not in a measurement. Border and text angles differ in the rows,
// which lets the returned angle show which side was taken. Rows without a result expect source
// none with angle 0.
TEST(Decide, EachBranch) {
    // The limits are passed in, so the rows do not depend on the engine's own. The figures below
    // lie well to either side of them: 20 and 1.5 around 4.0, 0.02 and 0.8 around 0.1.
    const text_limits limits = {4.0, 0.1};
    const text_figures clear = {true, 20, 0.02, -1.5};
    const text_figures unclear = {true, 1.5, 0.02, 0.3};
    // As clear as the text above, but spread too far. Automatic choice turns it down, while a
    // caller who asks for text still gets its 0.3 degrees; unclear text is refused even then.
    const text_figures curved = {true, 20, 0.8, 0.3};
    const text_figures unmeasured = {};
    struct row {
        const char* name;
        border_figures border;
        text_figures text;
        method how;
        source from;
        reason why;
        double angle;
    };
    // Clear text at -1.5 overrules four sides at 2.0 as a disagreement, but the same text against
    // two sides or one counts as text_only. Two sides win only where the text is unclear or
    // curved, and one side wins only when the border is asked for.
    const row rows[] = {
        {"four sides, no lines",
         {true, 4, 0.05, 2.0},
         unclear,
         method::automatic,
         source::border,
         reason::border_agrees,
         2.0},
        {"four sides and clear text that agrees",
         {true, 4, 0.05, -1.3},
         clear,
         method::automatic,
         source::border,
         reason::both_agree,
         -1.3},
        {"four sides at the fill corners' angle",
         {true, 4, 0.05, 2.0},
         clear,
         method::automatic,
         source::text,
         reason::text_disagrees,
         -1.5},
        {"three sides, text curved",
         {true, 3, 0.1, 2.0},
         curved,
         method::automatic,
         source::border,
         reason::border_agrees,
         2.0},
        {"three loose sides that agree with the text",
         {true, 3, 0.24, -1.7},
         clear,
         method::automatic,
         source::border,
         reason::both_agree,
         -1.7},
        {"sides that disagree",
         {true, 4, 0.6, 2.0},
         clear,
         method::automatic,
         source::text,
         reason::text_only,
         -1.5},
        {"two sides, clear text",
         {true, 2, 0.0, 2.0},
         clear,
         method::automatic,
         source::text,
         reason::text_only,
         -1.5},
        {"two sides, no lines",
         {true, 2, 0.05, 2.0},
         unclear,
         method::automatic,
         source::border,
         reason::border_agrees,
         2.0},
        {"two sides, text curved",
         {true, 2, 0.05, 2.0},
         curved,
         method::automatic,
         source::border,
         reason::border_agrees,
         2.0},
        {"one side (a shadow), clear text",
         {true, 1, 0.0, -0.6},
         clear,
         method::automatic,
         source::text,
         reason::text_only,
         -1.5},
        {"one side, no lines",
         {true, 1, 0.0, -0.6},
         unclear,
         method::automatic,
         source::none,
         reason::neither,
         0},
        {"no sheet, clear text",
         {},
         clear,
         method::automatic,
         source::text,
         reason::text_only,
         -1.5},
        {"no sheet, curved text", {}, curved, method::automatic, source::none, reason::neither, 0},
        {"no sheet, text not measured",
         {},
         unmeasured,
         method::automatic,
         source::none,
         reason::neither,
         0},
        {"border asked",
         {true, 1, 0.0, -0.6},
         clear,
         method::border,
         source::border,
         reason::border_asked,
         -0.6},
        {"border asked, none found", {}, clear, method::border, source::none, reason::neither, 0},
        {"text asked, curved",
         {true, 4, 0.05, 2.0},
         curved,
         method::text,
         source::text,
         reason::text_asked,
         0.3},
        {"text asked, no lines",
         {true, 4, 0.05, 2.0},
         unclear,
         method::text,
         source::none,
         reason::neither,
         0},
    };
    for (const row& r : rows) {
        const decision d = decide(r.border, r.text, r.how, limits);
        EXPECT_EQ(d.from, r.from) << r.name;
        EXPECT_EQ(d.why, r.why) << r.name;
        // Exact equality is meant: the chosen angle passes through untouched. A border at -1.3
        // that agrees with text at -1.5 gives -1.3, not a mean of -1.4.
        EXPECT_EQ(d.angle_deg, r.angle) << r.name;
    }
}

}  // namespace
}  // namespace untilt::page
