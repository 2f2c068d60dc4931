// The engine's context: a caller's options and every piece of state a call
// needs, so that contexts share nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "content/content.h"
#include "decide/decide.h"
#include "orient/orient.h"
#include "state/types.h"

struct untilt_page_ctx {
    // Options, as the public header numbers them.
    untilt_page_method method = UNTILT_PAGE_METHOD_AUTO;
    int32_t threshold = -1;  // -1: automatic
    bool dark_paper = false;
    bool interpolate = false;
    bool fill_paper = true;
    bool opaque_fill = false;  // alpha outside the page: full, or 0 (transparent)
    bool no_end_runs = false;
    double max_text_angle = 45;
    bool crop_only = false;  // the library's crop-only mode: the border alone decides
    double max_angle = -1;   // degrees; -1: no limit
    double min_angle = -1;
    bool turn_in_place = false;  // the whole image turned about its centre, nothing cut
    bool orient = false;  // the orientation is wanted under every method

    untilt::page::text_limits limits = {untilt::page::clear_lines_min_clarity,
                                        untilt::page::one_angle_max_half_spread_deg};
    untilt::untilt_state library;  // the border measurement's state, this context's own
    untilt::page::content_scratch scratch;
    untilt::page::orient_scratch orient_scratch;
    std::vector<uint8_t> measuring;  // a sample format page's 8-bit copy
    std::vector<uint8_t> crosswise;  // a page lying a quarter turn, turned back to measure
    const char* error = "";          // what the last failed call found wrong
};
