// What a caller's record says of a page: written from the one measurement,
// its plan and what the renderer left in the context, so that every caller
// (the C interface's users, the tool, the Python module) reads the same.
#pragma once

#include <cstdint>

#include "api/plan.h"
#include "untilt_page.h"

namespace untilt::page {

// The record for `m` and its plan `p`; `written` when the plan was carried
// out, leaving a page region of `width` x `height`. Fills no more than the
// caller's size.
void fill_result(const untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& p, bool written, int32_t width, int32_t height,
                 untilt_page_result* result);

// The record of the whole image turned by a given angle, nothing measured.
void fill_turn_result(const page_view& view, double angle_deg, double radians,
                      untilt_page_result* result);

}  // namespace untilt::page
