// The engine's steps over a context: measure both ways and decide. The plan
// and the renderer (api/plan.h) carry the decision out.
#pragma once

#include <cstdint>
#include <vector>

#include "api/context.h"
#include "border/border.h"
#include "content/content.h"
#include "decide/decide.h"
#include "orient/orient.h"

namespace untilt::page {

// Both measurements and the decision.
struct measured {
    int32_t threshold = 0;
    bool threshold_auto = false;
    border_result border;
    content_result text;
    decision chosen;
    orient_result orientation;
};

// The 8-bit copy a sample format page is measured on, made in `buffer`.
page_view measuring_view(std::vector<uint8_t>& buffer, const page_view& view);

// The library's mode bits for the context's options.
int32_t library_mode(const untilt_page_ctx& ctx);

void measure_page(untilt_page_ctx& ctx, const page_view& view, measured& m);

}  // namespace untilt::page
