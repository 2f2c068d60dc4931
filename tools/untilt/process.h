// One page through the library: the threshold, the call, the angle limits
// and the straightened page cut to its region.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/engine.h"
#include "estimate/driver.h"
#include "imageio/image_io.h"
#include "untilt_page.h"

namespace untilt::cli {

struct page_settings {
    int32_t mode = 0;  // the library's mode bits
    // The engine's decision, or one measurement alone.
    untilt_page_method method = UNTILT_PAGE_METHOD_AUTO;
    double max_text_angle = 15;  // degrees the text sweep covers
    bool planar = false;
    bool keep_size = false;
    bool opaque_fill = false;          // alpha outside the page: full rather than transparent
    bool measure = false;              // no image wanted
    std::optional<int32_t> threshold;  // none: auto_threshold
    std::optional<double> max_angle;   // degrees
    std::optional<double> min_angle;
    std::optional<double> angle;  // turn by this instead of measuring
};

enum class page_outcome {
    straightened,     // angle measured and applied (or, crop-only, the page cut out)
    no_angle,         // the library found none: copied through or its region unrotated
    over_max_angle,   // measured, but more than --max-angle: left as it was
    under_min_angle,  // measured, but less than --min-angle: cut out unrotated
    turned,           // --angle: turned as told, nothing measured
    unchanged,        // a PDF page whose image cannot be taken alone: kept as it is
};
inline constexpr int PAGE_OUTCOMES = 6;

struct page_result {
    page_outcome outcome = page_outcome::no_angle;
    slant_info info = {SLANT_NONE, 0, 0, 0,
                       0};  // the library's result; for --angle the whole image
    int32_t threshold = 0;  // as passed to the library
    // The page region's tilt in the source: the angle it was (or would have
    // been) turned by; 0 when it is an upright rectangle there (crop-only,
    // no angle).
    double region_angle = 0;
    call_trace trace = {};
    page::measured measured;  // both measurements and the decision; not for --angle
    io::page image;           // the page to write; empty when measuring
    double milliseconds = 0;  // the time the page took, reading and writing aside
};

// The angle in degrees, for people; SLANT_NONE stays apart from real angles.
double degrees(double radians);

// Straightens one page with `engine` (one context per thread). Returns ""
// or a one-line reason.
std::string straighten_page(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                            page_result& out);

// The whole page turned by `radians` about its centre, the corners filled
// with 0, or with the paper's tone (white, or black for dark paper) when
// `mode` has MODE_PAPER_FILL. Planar on request, as for straightening.
// Pages of the sample formats keep their alpha outside the turned page
// transparent under the paper fill, unless `opaque_fill`.
io::page turned_by_angle(const io::page& in, double radians, int32_t mode, bool planar,
                         bool opaque_fill = false);

}  // namespace untilt::cli
