// One page through the library: the threshold, the call, the angle limits
// and the straightened page cut to its region.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "imageio/image_io.h"
#include "untilt_page.h"

namespace untilt::cli {

struct page_settings {
    int32_t mode = 0;  // the library's mode bits
    // The engine's decision, or one measurement alone.
    untilt_page_method method = UNTILT_PAGE_METHOD_AUTO;
    double max_text_angle = 45;  // degrees the text sweep covers
    bool planar = false;
    bool keep_size = false;
    bool turn_in_place = false;        // turned about the centre at its own size, nothing cut
    bool orient = false;               // the page turned upright by its orientation
    bool orient_by_rotate = false;     // by its PDF page's /Rotate, its pixels left as they lie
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

// The engine's record before any call: no angle, no region.
constexpr untilt_page_result no_page_result() {
    untilt_page_result r = {};
    r.size = sizeof r;
    r.page.slant = SLANT_NONE;
    r.orientation_deg = -1;
    return r;
}

struct page_result {
    page_outcome outcome = page_outcome::no_angle;
    // The engine's record: both measurements, the decision, the page as the
    // library reports it (for --angle the whole image) and the detail.
    untilt_page_result engine = no_page_result();
    io::page image;           // the page to write; empty when measuring
    int32_t upright_deg = 0;  // the quarter turns --orient turned it back by
    double milliseconds = 0;  // the time the page took, reading and writing aside
};

// An engine context for one thread, freed with it.
class engine_context {
public:
    engine_context() : ctx_(untilt_page_new()) {
        if (!ctx_) throw std::bad_alloc();
    }
    ~engine_context() { untilt_page_free(ctx_); }
    engine_context(const engine_context&) = delete;
    engine_context& operator=(const engine_context&) = delete;
    operator untilt_page_ctx&() { return *ctx_; }

private:
    untilt_page_ctx* ctx_;
};

// The angle in degrees, for people; SLANT_NONE stays apart from real angles.
double degrees(double radians);

// Straightens one page with `engine` (one context per thread), or turns it
// by --angle. Returns "" or a one-line reason.
std::string straighten_page(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                            page_result& out);

}  // namespace untilt::cli
