// One page through the library. The library fills an output buffer of the
// input's size and writes the straightened page at its top-left corner; the
// tool cuts that corner out unless asked to keep the size.
#include "untilt/process.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "api/plan.h"
#include "samples/samples.h"
#include "turn/turn.h"
#include "untilt/threshold.h"
#include "untilt_page.h"

namespace untilt::cli {

namespace {

constexpr double PI = 3.14159265358979323846;

int32_t page_row_bytes(int32_t format, int32_t width) {
    return static_cast<int32_t>(page::pixel_row_bytes(format, width));
}

// A page's header with zeroed pixels of the same size.
io::page blank_like(const io::page& p, uint8_t fill) {
    io::page out = p;
    out.pixels.assign(p.pixels.size(), fill);
    return out;
}

// RGB24 to the library's planar layout: image row r becomes plane rows
// 3r, 3r + 1 and 3r + 2, one per channel. The format code is the library's.
io::page to_planar(const io::page& p) {
    io::page out = p;
    out.format = FMT_RGB_PLANAR;
    out.stride = p.width;
    out.pixels.assign(3 * static_cast<size_t>(p.width) * p.height, 0);
    for (int32_t r = 0; r < p.height; ++r) {
        const uint8_t* from = p.pixels.data() + static_cast<size_t>(r) * p.stride;
        uint8_t* to = out.pixels.data() + 3 * static_cast<size_t>(r) * out.stride;
        for (int32_t c = 0; c < p.width; ++c)
            for (int k = 0; k < 3; ++k)
                to[k * static_cast<size_t>(out.stride) + c] = from[3 * c + k];
    }
    return out;
}

io::page from_planar(const io::page& p) {
    io::page out = p;
    out.format = FMT_RGB24;
    out.stride = 3 * p.width;
    out.pixels.assign(static_cast<size_t>(out.stride) * p.height, 0);
    for (int32_t r = 0; r < p.height; ++r) {
        const uint8_t* from = p.pixels.data() + 3 * static_cast<size_t>(r) * p.stride;
        uint8_t* to = out.pixels.data() + static_cast<size_t>(r) * out.stride;
        for (int32_t c = 0; c < p.width; ++c)
            for (int k = 0; k < 3; ++k) to[3 * c + k] = from[k * static_cast<size_t>(p.stride) + c];
    }
    return out;
}

// The buffer the library works on: the page itself, or its planar copy.
const io::page& library_input(const io::page& in, bool planar, io::page& copy) {
    if (!planar || in.format != FMT_RGB24) return in;
    copy = to_planar(in);
    return copy;
}

io::page page_output(io::page&& buffer) {
    return buffer.format == FMT_RGB_PLANAR ? from_planar(buffer) : std::move(buffer);
}

// Bits past the width are not pixels; the fill may have set them.
void clear_padding_bits(io::page& p) {
    if (p.format != FMT_BILEVEL || p.width % 8 == 0) return;
    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - p.width % 8));
    for (int32_t r = 0; r < p.height; ++r)
        p.pixels[static_cast<size_t>(r) * p.stride + p.width / 8] &= keep;
}

// The top-left width x height of `full`, as a page of its own.
io::page top_left(const io::page& full, int32_t width, int32_t height) {
    io::page out = full;
    out.width = width;
    out.height = height;
    out.stride = page_row_bytes(full.format, width);
    out.pixels.assign(static_cast<size_t>(out.stride) * height, 0);
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(out.pixels.data() + static_cast<size_t>(r) * out.stride,
                    full.pixels.data() + static_cast<size_t>(r) * full.stride, out.stride);
    return out;
}

}  // namespace

double degrees(double radians) { return radians == SLANT_NONE ? SLANT_NONE : radians * 180 / PI; }

io::page turned_by_angle(const io::page& in, double radians, int32_t mode, bool planar,
                         bool opaque_fill) {
    // The library's own fill is 0; paper fill here is the paper's ideal tone,
    // as nothing was measured to take it from.
    const bool paper = mode & MODE_PAPER_FILL, light = !(mode & MODE_DARK_PAPER);
    if (!io::format_is_library(in.format)) {
        const page::pixel_shape shape = page::shape_of_format(in.format);
        const uint32_t full = page::full_sample(shape);
        uint32_t fill[4] = {0, 0, 0, 0};
        for (int32_t k = 0; k < shape.channels; ++k) fill[k] = paper && light ? full : 0;
        if (shape.cmyk) fill[0] = fill[1] = fill[2] = 0, fill[3] = paper && light ? 0 : full;
        if (shape.alpha) fill[shape.channels - 1] = paper && !opaque_fill ? 0 : full;
        io::page out = blank_like(in, 0);
        const page::page_view view = {in.pixels.data(), in.format, in.width,
                                      in.height,        in.stride, 0};
        page::turn_samples(view, out.pixels.data(), radians, mode & MODE_INTERPOLATE, fill);
        return out;
    }
    const uint8_t tone = paper && light ? 255 : 0;
    const uint8_t fill[3] = {tone, tone, tone};
    io::page copy;
    const io::page& src = library_input(in, planar, copy);
    io::page out = blank_like(src, 0);
    const page::page_view view = {src.pixels.data(), src.format, src.width,
                                  src.height,        src.stride, 0};
    page::turn_page(view, out.pixels.data(), radians, mode & MODE_INTERPOLATE, fill);
    out = page_output(std::move(out));
    clear_padding_bits(out);
    return out;
}

namespace {

// The engine's options for the page, set the engine's checked way; the
// parser has held every value to the ranges the engine takes.
void set_engine(untilt_page_ctx& engine, const page_settings& s) {
    const bool crop_only = s.mode & MODE_CROP_ONLY;
    const bool paper = s.mode & MODE_PAPER_FILL;
    const int fill = !paper          ? UNTILT_PAGE_FILL_BLACK
                     : s.opaque_fill ? UNTILT_PAGE_FILL_OPAQUE_PAPER
                                     : UNTILT_PAGE_FILL_PAPER;
    const std::pair<int, double> options[] = {
        // Cutting out unrotated is the library's own work: nothing to decide.
        {UNTILT_PAGE_OPT_METHOD, crop_only ? UNTILT_PAGE_METHOD_BORDER : s.method},
        {UNTILT_PAGE_OPT_THRESHOLD, s.threshold ? *s.threshold : -1},
        {UNTILT_PAGE_OPT_DARK_PAPER, (s.mode & MODE_DARK_PAPER) != 0},
        {UNTILT_PAGE_OPT_INTERPOLATE, (s.mode & MODE_INTERPOLATE) != 0},
        {UNTILT_PAGE_OPT_FILL, fill},
        {UNTILT_PAGE_OPT_NO_END_RUNS, (s.mode & MODE_NO_END_RUNS) != 0},
        {UNTILT_PAGE_OPT_CROP_ONLY, crop_only},
        {UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, s.max_text_angle},
    };
    for (const auto& [option, value] : options) untilt_page_set_option(&engine, option, value);
}

// What came of a planned page: its angle against the gates.
page_outcome outcome_of(const page::page_plan& plan) {
    if (!plan.found) return page_outcome::no_angle;
    if (plan.over_max) return page_outcome::over_max_angle;
    if (plan.under_min) return page_outcome::under_min_angle;
    return page_outcome::straightened;
}

// The plan carried out into a buffer like `src`; the page region's size
// in `width` and `height`.
io::page rendered(untilt_page_ctx& engine, const io::page& src, const page::page_view& view,
                  const page::page_plan& plan, const page_result& r, int32_t& width,
                  int32_t& height) {
    io::page dst = blank_like(src, 0);
    page::render_plan(engine, view, r.measured, plan, dst.pixels.data(), width, height);
    return dst;
}

// The library's output buffer (planar back to interleaved) as the page to
// write: its top-left width x height, or all of it with --keep-size.
std::string keep_page(io::page&& buffer, int32_t width, int32_t height, const page_settings& s,
                      page_result& out) {
    io::page dst = page_output(std::move(buffer));
    if (!s.keep_size) {
        if (width <= 0 || height <= 0) return "the page region came out empty";
        dst = top_left(dst, width, height);
    }
    clear_padding_bits(dst);
    out.image = std::move(dst);
    return "";
}

// The library's page as it always was: the border's angle, its region and
// its output, with the tool's angle limits.
std::string by_border(untilt_page_ctx& engine, const io::page& in, const io::page& src,
                      const page::page_view& view, const page::page_plan& plan,
                      const page_settings& s, page_result& out) {
    out.info = out.measured.border.info;
    out.outcome = outcome_of(plan);
    if (plan.found && !(s.mode & MODE_CROP_ONLY)) out.region_angle = out.info.slant;
    if (s.measure) return "";
    if (out.outcome == page_outcome::over_max_angle) {
        out.image = in;
        return "";
    }
    // Too slight to be worth turning: the page is cut out as it stands, and
    // the angle reported is still the one measured.
    if (out.outcome == page_outcome::under_min_angle) out.region_angle = 0;
    int32_t width = 0, height = 0;
    io::page dst = rendered(engine, src, view, plan, out, width, height);
    const double measured = out.info.slant;
    out.info = engine.library.s_info;
    if (out.outcome == page_outcome::under_min_angle) out.info.slant = measured;
    // The page region starts at the output's corner; it may reach past the image.
    return keep_page(std::move(dst), width, height, s, out);
}

// The page turned by its text's angle about its centre, or, under
// --min-angle, only cut to its sheet.
std::string by_text(untilt_page_ctx& engine, const io::page& in, const io::page& src,
                    const page::page_view& view, const page::page_plan& plan,
                    const page_settings& s, page_result& out) {
    const double radians = plan.angle_rad;
    out.outcome = outcome_of(plan);
    out.info = {radians, 0, 0, in.width, in.height};
    out.trace.source_anchor = out.trace.dest_anchor = {in.width / 2, in.height / 2};
    out.region_angle = radians;
    if (s.measure) return "";
    if (out.outcome == page_outcome::over_max_angle) {
        out.image = in;
        return "";
    }
    int32_t width = 0, height = 0;
    io::page dst = rendered(engine, src, view, plan, out, width, height);
    if (out.outcome == page_outcome::under_min_angle) {
        out.region_angle = 0;
        if (plan.geometry == page::plan_geometry::cut)
            out.info = {radians, engine.library.s_info.x, engine.library.s_info.y, width, height};
    } else {
        out.info.width = width;
        out.info.height = height;
    }
    return keep_page(std::move(dst), width, height, s, out);
}

// Both measurements and the decision into `out`, and the plan they make;
// "" or why the page cannot be measured.
std::string measure_into(untilt_page_ctx& engine, const page::page_view& view,
                         const page_settings& s, page_result& out, page::page_plan& plan) {
    set_engine(engine, s);
    page::measure_page(engine, view, out.measured);
    if (out.measured.border.code < 0)
        return "the library cannot take a page of " + std::to_string(view.width) + " x " +
               std::to_string(view.height) + " pixels";
    out.threshold = out.measured.threshold;
    out.trace = out.measured.border.trace;
    plan = page::make_plan(engine, view, out.measured, {s.max_angle, s.min_angle, s.keep_size});
    return "";
}

// A page the library cannot take as it is (alpha, CMYK, 16-bit): the
// engine measures its 8-bit copy and turns it by that copy's geometry, with
// the tool's angle limits.
std::string by_samples(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                       page_result& out) {
    const page::page_view view = {in.pixels.data(), in.format, in.width,
                                  in.height,        in.stride, in.dpi_y > 0 ? in.dpi_y : in.dpi_x};
    page::page_plan plan;
    if (std::string e = measure_into(engine, view, s, out, plan); !e.empty()) return e;
    const page::measured& m = out.measured;
    const bool border = plan.by_border;
    const double radians = plan.angle_rad;
    if (border) {
        out.info = m.border.info;
    } else if (m.chosen.from == page::source::text) {
        out.info = {radians, 0, 0, in.width, in.height};
        out.trace.source_anchor = out.trace.dest_anchor = {in.width / 2, in.height / 2};
    } else {
        out.info = {SLANT_NONE, 0, 0, in.width, in.height};
    }
    out.outcome = outcome_of(plan);
    const bool turns = out.outcome == page_outcome::straightened && !(s.mode & MODE_CROP_ONLY);
    out.region_angle = turns || out.outcome == page_outcome::over_max_angle ? out.info.slant : 0;
    if (s.measure) return "";
    if (out.outcome == page_outcome::over_max_angle || out.outcome == page_outcome::no_angle) {
        out.image = in;
        return "";
    }
    int32_t width = 0, height = 0;
    io::page dst = rendered(engine, in, view, plan, out, width, height);
    const bool cut_only = out.outcome == page_outcome::under_min_angle;
    if (!border) out.info = {radians, 0, 0, width, height};
    if (border || cut_only) {
        out.info.x = engine.library.s_info.x;
        out.info.y = engine.library.s_info.y;
    }
    out.info.width = width;
    out.info.height = height;
    return keep_page(std::move(dst), width, height, s, out);
}

std::string straighten_untimed(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                               page_result& out) {
    out = page_result{};
    if (s.angle) {
        const double radians = *s.angle * PI / 180;
        out.outcome = page_outcome::turned;
        out.info = {radians, 0, 0, in.width, in.height};
        out.region_angle = radians;
        out.trace.source_anchor = out.trace.dest_anchor = {in.width / 2, in.height / 2};
        if (!s.measure) out.image = turned_by_angle(in, radians, s.mode, s.planar, s.opaque_fill);
        return "";
    }
    if (!io::format_is_library(in.format)) return by_samples(engine, in, s, out);
    const bool dark = s.mode & MODE_DARK_PAPER;
    if (dark && in.format == FMT_BILEVEL) return "--dark-paper needs a gray or colour page";

    io::page copy;
    const io::page& src = library_input(in, s.planar, copy);
    const page::page_view view = {src.pixels.data(), src.format,
                                  src.width,         src.height,
                                  src.stride,        in.dpi_y > 0 ? in.dpi_y : in.dpi_x};
    page::page_plan plan;
    if (std::string e = measure_into(engine, view, s, out, plan); !e.empty()) return e;
    if (out.measured.chosen.from == page::source::text)
        return by_text(engine, in, src, view, plan, s, out);
    if (plan.by_border) return by_border(engine, in, src, view, plan, s, out);
    // Neither measurement holds: the page is left as it is.
    out.outcome = page_outcome::no_angle;
    out.info = {SLANT_NONE, 0, 0, in.width, in.height};
    if (!s.measure) out.image = in;
    return "";
}

}  // namespace

std::string straighten_page(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                            page_result& out) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = straighten_untimed(engine, in, s, out);
    out.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return error;
}

}  // namespace untilt::cli
