// A plan carried out: the only way from a decision to pixels, for every
// pixel format. Apart from the plan so that the geometry is chosen in one
// place and written in one other.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/plan.h"
#include "estimate/stages.h"
#include "output/rotate.h"
#include "samples/samples.h"
#include "threshold/threshold.h"
#include "turn/turn.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

// A text angle this small is within the refinement's reach of level:
// turning by it would only resample the page, and a page straightened
// before would change on every run.
constexpr double TEXT_LEVEL_DEG = 0.05;

bool text_is_level(const page_plan& p) { return std::fabs(p.chosen.angle_deg) < TEXT_LEVEL_DEG; }

// A library format page turned by the plan's text angle, or copied when
// that angle is level.
void turn_by_text(const page_plan& p, const page_view& v, uint8_t* out, bool smooth,
                  const uint8_t fill[3]) {
    if (text_is_level(p))
        std::memcpy(out, v.pixels, buffer_bytes(v));
    else
        turn_page(v, out, p.turn_rad, smooth, fill);
}

// The library's crop: its region clamped to the image, as it clamps it.
struct region {
    int32_t x, y, width, height;
};

region clamped(int32_t x, int32_t y, int32_t width, int32_t height, const page_view& v) {
    if (x < 0) width += x, x = 0;
    if (y < 0) height += y, y = 0;
    if (x + width > v.width) width = v.width - x;
    if (y + height > v.height) height = v.height - y;
    return {x, y, width, height};
}

// The rectangle `r` of a sample format page to `out`'s corner.
void copy_to_corner(const page_view& from, const uint8_t* pixels, region r, uint8_t* out) {
    if (r.width <= 0 || r.height <= 0) return;
    const int64_t pixel = pixel_row_bytes(from.format, 1);
    for (int32_t row = 0; row < r.height; ++row)
        std::memcpy(out + static_cast<size_t>(row) * from.stride,
                    pixels + static_cast<size_t>(r.y + row) * from.stride + r.x * pixel,
                    static_cast<size_t>(r.width * pixel));
}

// What a sample format page's uncovered part takes: the paper's tone or
// black (full K for CMYK), and alpha 0 unless the fill is to be opaque.
void sample_fill(const untilt_page_ctx& ctx, const page_view& view, const page_view& eight,
                 int32_t threshold, uint32_t fill[4]) {
    const pixel_shape s = shape_of_format(view.format);
    fill[0] = fill[1] = fill[2] = fill[3] = 0;
    if (ctx.fill_paper)
        paper_tone_samples(view, eight, threshold, ctx.dark_paper, fill);
    else if (s.cmyk)
        fill[3] = full_sample(s);
    if (s.alpha) fill[s.channels - 1] = ctx.opaque_fill || !ctx.fill_paper ? full_sample(s) : 0;
}

// The 8-bit copy measure_page left in the context: converted once.
page_view measured_copy(const untilt_page_ctx& ctx, const page_view& view) {
    const int32_t format = measuring_format(view.format);
    const auto stride = static_cast<int32_t>(pixel_row_bytes(format, view.width));
    return {ctx.measuring.data(), format, view.width, view.height, stride, view.dpi};
}

// The border's output from the one detection: the library's turn, or its
// cut in crop-only mode, over its background, as its own call writes them.
void border_output(untilt_page_ctx& ctx, const page_view& view, const call_trace& t, uint8_t* out) {
    call_record c = {};
    c.source = view.pixels;
    c.destination = out;
    c.stride = view.stride;
    c.width = view.width;
    c.height = view.height;
    c.format = view.format;
    c.row_bytes = view.format == FMT_RGB_PLANAR ? 3 * view.stride : view.stride;
    c.work = t.work;
    c.work.pixels = const_cast<uint8_t*>(view.pixels);
    c.dest = {out, t.work.stride, t.work.rows, 0, 0, t.dest_width, t.dest_height};
    c.source_anchor = t.source_anchor;
    c.dest_anchor = t.dest_anchor;
    c.final_angle = t.final_angle;
    if (ctx.library.s_mode & MODE_CROP_ONLY)
        crop_page(ctx.library, c);
    else
        rotate_page(ctx.library, c);
}

// The library format page by the plan's geometry.
void render_library(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                    const page_plan& p, uint8_t* out, int32_t& width, int32_t& height) {
    const size_t bytes = buffer_bytes(view);
    ctx.library.s_mode = p.mode;
    switch (p.geometry) {
        case plan_geometry::as_is: std::memcpy(out, view.pixels, bytes); return;
        case plan_geometry::border: border_output(ctx, view, m.border.trace, out); break;
        case plan_geometry::library:
        case plan_geometry::cut:
            straighten(ctx.library, view.pixels, out, view.stride, view.width, view.height,
                       view.format, p.threshold);
            break;
        case plan_geometry::turn: {
            uint8_t fill[3] = {0, 0, 0};
            if (ctx.fill_paper) paper_tone(view, p.threshold, ctx.dark_paper, fill);
            turn_by_text(p, view, out, ctx.interpolate, fill);
            return;
        }
        case plan_geometry::text: {
            uint8_t fill[3] = {0, 0, 0};
            if (ctx.fill_paper) paper_tone(view, p.threshold, ctx.dark_paper, fill);
            const bool sheet = m.border.code == 0;
            // Where the library found a sheet, it is cut out of the turned page.
            ctx.turned.resize(sheet ? bytes : 0);
            uint8_t* turned = sheet ? ctx.turned.data() : out;
            turn_by_text(p, view, turned, ctx.interpolate, fill);
            if (!sheet) return;
            ctx.library.s_mode = p.mode | MODE_CROP_ONLY;
            if (straighten(ctx.library, turned, out, view.stride, view.width, view.height,
                           view.format, p.threshold) != 0) {
                std::memcpy(out, turned, bytes);
                return;
            }
            break;
        }
    }
    width = std::min(ctx.library.s_info.width, view.width);
    height = std::min(ctx.library.s_info.height, view.height);
}

// The region the library's crop-only call gives `eight` (or the turned
// copy in its place), clamped; false when it finds none.
bool sample_cut(untilt_page_ctx& ctx, const page_view& eight, const uint8_t* pixels,
                const page_plan& p, const page_view& view, region& r) {
    call_trace t;
    ctx.library.s_mode = p.mode | MODE_CROP_ONLY;
    if (straighten(ctx.library, pixels, nullptr, eight.stride, eight.width, eight.height,
                   eight.format, p.threshold, &t) != 0)
        return false;
    const slant_info& info = ctx.library.s_info;
    r = clamped(info.x, info.y, t.dest_width, t.dest_height, view);
    ctx.library.s_info = {info.slant, r.x, r.y, r.width, r.height};  // as the library's crop says
    return true;
}

// The sample format page: the geometry the library and the text turn give
// its 8-bit copy, applied at the page's own depth.
void render_samples(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                    const page_plan& p, uint8_t* out, int32_t& width, int32_t& height) {
    const size_t bytes = buffer_bytes(view);
    if (p.geometry == plan_geometry::as_is || p.geometry == plan_geometry::library) {
        std::memcpy(out, view.pixels, bytes);
        return;
    }
    const page_view eight = measured_copy(ctx, view);
    const pixel_shape s = shape_of_format(view.format);
    uint32_t fill[4];
    sample_fill(ctx, view, eight, p.threshold, fill);
    region r = {};
    if (p.geometry == plan_geometry::border || p.geometry == plan_geometry::cut) {
        std::memset(out, 0, bytes);
        fill_samples(view.format, out, view.stride, view.width, view.height, fill);
        const slant_info& info = ctx.library.s_info;
        if (p.geometry == plan_geometry::cut || (p.mode & MODE_CROP_ONLY)) {
            if (p.geometry == plan_geometry::cut) {
                if (!sample_cut(ctx, eight, eight.pixels, p, view, r)) {
                    std::memcpy(out, view.pixels, bytes);
                    return;
                }
            } else {
                const call_trace& t = m.border.trace;
                r = clamped(info.x, info.y, t.dest_width, t.dest_height, view);
                ctx.library.s_info = {info.slant, r.x, r.y, r.width, r.height};
            }
            copy_to_corner(view, view.pixels, r, out);
            width = r.width;
            height = r.height;
            return;
        }
        // The library turns its working region, which detection may have narrowed.
        const call_trace& t = m.border.trace;
        image_view from = t.work;
        from.pixels = const_cast<uint8_t*>(view.pixels);
        from.stride = view.stride;
        const image_view to = {out, view.stride, view.height, 0, 0, t.dest_width, t.dest_height};
        rotate_samples(from, to, t.source_anchor, t.dest_anchor, t.final_angle, s.channels,
                       s.sample_bytes, ctx.interpolate);
        width = std::min(info.width, view.width);
        height = std::min(info.height, view.height);
        return;
    }
    if (p.geometry == plan_geometry::turn) {
        if (text_is_level(p))
            std::memcpy(out, view.pixels, bytes);
        else
            turn_samples(view, out, p.turn_rad, ctx.interpolate, fill);
        return;
    }
    // By the text: turned about the centre, the sheet cut out where the
    // library finds one on the turned 8-bit copy.
    const bool sheet = m.border.code == 0;
    ctx.turned_samples.resize(sheet ? bytes : 0);
    uint8_t* turned = sheet ? ctx.turned_samples.data() : out;
    if (text_is_level(p))
        std::memcpy(turned, view.pixels, bytes);
    else
        turn_samples(view, turned, p.turn_rad, ctx.interpolate, fill);
    if (!sheet) return;
    uint8_t fill8[3] = {0, 0, 0};
    if (ctx.fill_paper) paper_tone(eight, p.threshold, ctx.dark_paper, fill8);
    ctx.turned.resize(buffer_bytes(eight));
    turn_by_text(p, eight, ctx.turned.data(), ctx.interpolate, fill8);
    if (!sample_cut(ctx, eight, ctx.turned.data(), p, view, r)) {
        std::memcpy(out, turned, bytes);
        return;
    }
    std::memset(out, 0, bytes);
    fill_samples(view.format, out, view.stride, view.width, view.height, fill);
    copy_to_corner(view, turned, r, out);
    width = r.width;
    height = r.height;
}

}  // namespace

void render_plan(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& plan, uint8_t* out, int32_t& width, int32_t& height) {
    width = view.width;
    height = view.height;
    if (is_sample_format(view.format))
        render_samples(ctx, view, m, plan, out, width, height);
    else
        render_library(ctx, view, m, plan, out, width, height);
}

void render_turn(const untilt_page_ctx& ctx, const page_view& view, double radians, uint8_t* out) {
    const bool paper = ctx.fill_paper && !ctx.dark_paper;
    std::memset(out, 0, buffer_bytes(view));
    if (is_sample_format(view.format)) {
        const pixel_shape s = shape_of_format(view.format);
        const uint32_t full = full_sample(s);
        uint32_t fill[4] = {0, 0, 0, 0};
        for (int32_t k = 0; k < s.channels; ++k) fill[k] = paper ? full : 0;
        if (s.cmyk) fill[0] = fill[1] = fill[2] = 0, fill[3] = paper ? 0 : full;
        if (s.alpha) fill[s.channels - 1] = ctx.fill_paper && !ctx.opaque_fill ? 0 : full;
        turn_samples(view, out, radians, ctx.interpolate, fill);
        return;
    }
    const uint8_t tone = paper ? 255 : 0;
    const uint8_t fill[3] = {tone, tone, tone};
    turn_page(view, out, radians, ctx.interpolate, fill);
}

}  // namespace untilt::page
