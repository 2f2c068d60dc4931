// The engine's own crop, for pages the border's output does not decide:
// only background is cut, and only beyond a sheet edge seen on that side,
// so that a page is never cut into and a page cut once is not cut again.
#pragma once

#include <cstdint>

#include "formats/page_view.h"

namespace untilt::page {

struct page_region {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The page the crop looks at: a library format page, or a sample format
// page's 8-bit copy, as it is before the turn by `radians` about its
// centre (0: none) that the region is of. The turn is followed pixel by
// pixel as the library's nearest rotation takes them, so the turned page
// need not be made; a pixel it leaves uncovered is no paper.
struct crop_input {
    page_view page;
    double radians = 0;
    // Paper passes the threshold as the library's paper test takes it (any
    // channel; below it for dark paper; a set bit on 1-bit pages).
    int32_t threshold = 0;
    bool dark_paper = false;
    // The threshold is the page's own automatic one: it is taken again of
    // what the turn and the crop leave, as a run over the output takes it.
    bool threshold_auto = false;
    // The turn's fill, as the threshold's histogram counts it: its
    // brightest channel (its darkest for dark paper).
    uint8_t fill_level = 0;
    // How far out of level the sheet's edges may lie once turned: the
    // angle measured, for a page cut out unturned.
    double tilt_rad = 0;
};

// The rule, per side: the lines (rows, or columns) from the frame inward
// (past a line or two of light along it) that hold almost no paper are
// background; where the first line after
// them that does hold paper is soon followed by a line mostly of paper (a
// sheet edge, as soon as its tilt lets it be), all but a few of them are
// cut. A side whose background is
// too thin to be worth cutting, or that runs across the whole page, or that
// ends at no sheet edge, keeps its lines. The sides are cut together and
// the rule taken again on what is left, under the threshold of what is
// left, until it cuts nothing more: its own output is left as it is.
page_region background_crop(const crop_input& in);

}  // namespace untilt::page
