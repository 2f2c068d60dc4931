// The engine's steps over a context, for in-tree callers that want more
// than the C interface gives (the tool's report shows the border's lines).
#pragma once

#include <cstdint>
#include <vector>

#include "api/context.h"
#include "border/border.h"
#include "content/content.h"
#include "decide/decide.h"

namespace untilt::page {

// Both measurements and the decision.
struct measured {
    int32_t threshold = 0;
    bool threshold_auto = false;
    border_result border;
    content_result text;
    decision chosen;
};

// The 8-bit copy a sample format page is measured on, made in `buffer`.
page_view measuring_view(std::vector<uint8_t>& buffer, const page_view& view);

// The library's mode bits for the context's options.
int32_t library_mode(const untilt_page_ctx& ctx);

void measure_page(untilt_page_ctx& ctx, const page_view& view, measured& m);

// The page straightened as `m` decided, into `out` (the view's layout): the
// library's own output for the border, the page turned about its centre for
// the text (its sheet cut out where the library found one), the page as it
// was for neither. Returns the page region's size, at the output's corner.
void write_page(untilt_page_ctx& ctx, const page_view& view, const measured& m, uint8_t* out,
                int32_t& width, int32_t& height);

}  // namespace untilt::page
