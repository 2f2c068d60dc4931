// The page measured by its sheet's borders: the library's own call, and
// how well the sides it kept agree with one another.
#pragma once

#include <cstdint>

#include "estimate/driver.h"
#include "formats/page_view.h"

namespace untilt::page {

struct border_result {
    int32_t code = 1;  // the library's: 0 when it found an angle
    slant_info info = {SLANT_NONE, 0, 0, 0, 0};
    call_trace trace = {};
    int32_t sides_found = 0;  // lines detection fitted
    int32_t sides_kept = 0;   // lines that set the page region
    double angle_deg = 0;     // the library's angle; 0 when none
    double spread_deg = 0;    // the largest difference between kept sides' angles
};

// Measures `p` (no output) with the library's `mode` bits and `threshold`,
// on the caller's state.
void measure_border(untilt_state& st, const page_view& p, int32_t mode, int32_t threshold,
                    border_result& out);

}  // namespace untilt::page
