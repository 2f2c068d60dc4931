// A page's plan: what the engine decided and the geometry that carries the
// decision out, made once from the one measurement. Kept apart from the
// steps so that every caller (the C interface, the tool with its angle
// gates) goes from a decision to pixels the same way.
#pragma once

#include <cstdint>

#include "api/engine.h"

namespace untilt::page {

// How the pixels are made.
enum class plan_geometry {
    as_is,    // the page as it was
    library,  // the library's own output, no angle found: its working region
    border,   // the border's turn, or its cut in crop-only mode, from the one detection
    cut,      // cut out unrotated, by the engine's own crop
    text,     // turned about the centre, then cut by the engine's own crop
    turn,     // turned about the centre at its own size, nothing cut: the page keeps its place
};

struct page_plan {
    // The decision and the figures behind it.
    decision chosen;
    int32_t threshold = 0;
    bool by_border = false;  // the border's measurement stands (chosen, or asked for alone)
    bool found = false;      // that measurement found an angle
    double angle_rad = 0;    // its angle
    bool over_max = false;   // held back by the gates
    bool under_min = false;

    // The geometry to write.
    plan_geometry geometry = plan_geometry::as_is;
    int32_t mode = 0;       // the library's mode bits for the turn or the cut
    double turn_rad = 0;    // the text's turn
    bool cut_only = false;  // cut out, never turned
};

// The plan for `view` as `m` measured it, held to the context's angle
// limits: more than the largest leaves the page as it was, less than the
// least cuts it out unturned where the border holds.
page_plan make_plan(const untilt_page_ctx& ctx, const page_view& view, const measured& m);

// Carries `plan` out into `out` (the view's layout, every byte written), for
// every pixel format. `m` must be the measurement the plan was made from, on
// this context. Returns the page region's size, at the output's corner; the
// library's state holds the region's corner in the page.
void render_plan(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& plan, uint8_t* out, int32_t& width, int32_t& height);

// The page region of a plan that turns the page by its text or cuts it out
// unturned, found without writing it: what the engine's own crop
// (api/crop.h) leaves, which render_plan writes. Its corner and size are
// left in the library's state, as render_plan leaves them, the angle
// measured with them. False, and nothing changed, for the other
// geometries, whose region is the library's.
bool plan_region(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& plan, int32_t& width, int32_t& height);

// The whole page turned by a given angle about its centre into `out`,
// nothing measured: the uncovered corners at the paper's ideal tone under
// the paper fill (white, or black for dark paper), else black.
void render_turn(const untilt_page_ctx& ctx, const page_view& view, double radians, uint8_t* out);

}  // namespace untilt::page
