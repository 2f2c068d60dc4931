// A plan carried out: the only way from a decision to pixels, for every
// pixel format. Apart from the plan so that the geometry is chosen in one
// place and written in one other.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/crop.h"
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

// The library's crop: its region clamped to the image, as it clamps it.
page_region clamped(int32_t x, int32_t y, int32_t width, int32_t height, const page_view& v) {
    if (x < 0) width += x, x = 0;
    if (y < 0) height += y, y = 0;
    if (x + width > v.width) width = v.width - x;
    if (y + height > v.height) height = v.height - y;
    return {x, y, width, height};
}

// The rectangle `r` of a sample format page to `out`'s corner.
void copy_to_corner(const page_view& from, const uint8_t* pixels, page_region r, uint8_t* out) {
    if (r.width <= 0 || r.height <= 0) return;
    const int64_t pixel = pixel_row_bytes(from.format, 1);
    for (int32_t row = 0; row < r.height; ++row)
        std::memcpy(out + static_cast<size_t>(row) * from.stride,
                    pixels + static_cast<size_t>(r.y + row) * from.stride + r.x * pixel,
                    static_cast<size_t>(r.width * pixel));
}

bool is_whole(const page_region& r, const page_view& v) {
    return r.x == 0 && r.y == 0 && r.width == v.width && r.height == v.height;
}

// Bits from..to - 1 of a 1-bit row set (white) or cleared.
void set_bits(uint8_t* row, int32_t from, int32_t to, bool white) {
    int32_t c = from;
    for (; c < to && (c & 7) != 0; ++c)
        row[c >> 3] = static_cast<uint8_t>(white ? row[c >> 3] | (0x80u >> (c & 7))
                                                 : row[c >> 3] & ~(0x80u >> (c & 7)));
    const int32_t whole = (to - c) >> 3;
    if (whole > 0) std::memset(row + (c >> 3), white ? 0xFF : 0x00, static_cast<size_t>(whole));
    for (c += 8 * whole; c < to; ++c)
        row[c >> 3] = static_cast<uint8_t>(white ? row[c >> 3] | (0x80u >> (c & 7))
                                                 : row[c >> 3] & ~(0x80u >> (c & 7)));
}

// Bits x.. of `from` to the start of `to`, `width` of them and up to a
// byte more; `to` may be `from` or lie before it, each byte being read
// before it is written.
void shift_bits(uint8_t* to, const uint8_t* from, int32_t x, int32_t width, int32_t stride) {
    const int32_t skip = x >> 3, shift = x & 7;
    for (int32_t i = 0; i < (width + 7) >> 3; ++i) {
        const uint32_t high = from[skip + i];
        const uint32_t low = shift != 0 && skip + i + 1 < stride ? from[skip + i + 1] : 0;
        to[i] = static_cast<uint8_t>((high << shift) | (low >> (8 - shift)));
    }
}

// Region `r` of the page in `out` (the view's layout) moved to its corner,
// row by row from the top, so that nothing is read after it is written.
void move_to_corner(const page_view& v, uint8_t* out, const page_region& r) {
    const int planes = v.format == FMT_RGB_PLANAR ? 3 : 1;
    const int64_t pixel = pixel_bytes(v.format);
    for (int32_t row = 0; row < r.height; ++row)
        for (int k = 0; k < planes; ++k) {
            uint8_t* to = out + (static_cast<size_t>(row) * planes + k) * v.stride;
            const uint8_t* from = out + (static_cast<size_t>(r.y + row) * planes + k) * v.stride;
            if (v.format == FMT_BILEVEL)
                shift_bits(to, from, r.x, r.width, v.stride);
            else
                std::memmove(to, from + r.x * pixel, static_cast<size_t>(r.width * pixel));
        }
}

// A library format page's pixels from column `from` of rows first..last - 1
// set to `fill`.
void fill_columns(const page_view& v, uint8_t* out, int32_t from, int32_t first, int32_t last,
                  const uint8_t fill[3]) {
    for (int32_t row = first; row < last; ++row) {
        uint8_t* line = out + static_cast<size_t>(row) * v.stride;
        const auto count = static_cast<size_t>(v.width - from);
        switch (v.format) {
            case FMT_BILEVEL: set_bits(line, from, v.width, fill[0] >= 128); break;
            case FMT_RGB24:
                for (int32_t c = from; c < v.width; ++c) std::memcpy(line + 3 * c, fill, 3);
                break;
            case FMT_RGB_PLANAR:
                for (int k = 0; k < 3; ++k)
                    std::memset(out + (3 * static_cast<size_t>(row) + k) * v.stride + from, fill[k],
                                count);
                break;
            default: std::memset(line + from, fill[0], count);
        }
    }
}

// The page in `out` cut to `r`: the region at the corner, the rest `fill`.
void cut_to_corner(const page_view& v, uint8_t* out, const page_region& r, const uint8_t fill[3]) {
    if (is_whole(r, v)) return;
    move_to_corner(v, out, r);
    fill_columns(v, out, r.width, 0, r.height, fill);
    fill_columns(v, out, 0, r.height, v.height, fill);
}

// cut_to_corner for the sample formats.
void cut_samples_to_corner(const page_view& v, uint8_t* out, const page_region& r,
                           const uint32_t fill[4]) {
    if (is_whole(r, v)) return;
    move_to_corner(v, out, r);
    const int64_t pixel = pixel_bytes(v.format);
    fill_samples(v.format, out + r.width * pixel, v.stride, v.width - r.width, r.height, fill);
    fill_samples(v.format, out + static_cast<size_t>(r.height) * v.stride, v.stride, v.width,
                 v.height - r.height, fill);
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

// Whether the plan turns the page (by its text, or in its place), unless
// the angle is level.
bool turned(const page_plan& p) {
    return (p.geometry == plan_geometry::text || p.geometry == plan_geometry::turn) &&
           !text_is_level(p);
}

// What a library format page's uncovered part takes: the paper's tone or
// black.
void library_fill(const untilt_page_ctx& ctx, const page_view& view, int32_t threshold,
                  uint8_t fill[3]) {
    fill[0] = fill[1] = fill[2] = 0;
    if (ctx.fill_paper) paper_tone(view, threshold, ctx.dark_paper, fill);
}

// A fill's sample as the threshold counts it: its brightest channel, its
// darkest for dark paper.
uint8_t fill_level(const untilt_page_ctx& ctx, const uint8_t fill[3]) {
    return ctx.dark_paper ? std::min({fill[0], fill[1], fill[2]})
                          : std::max({fill[0], fill[1], fill[2]});
}

// fill_level of a sample format page's fill, as its 8-bit copy takes it.
uint8_t sample_fill_level(const untilt_page_ctx& ctx, const page_view& view,
                          const uint32_t fill[4]) {
    uint8_t pixel[8];
    fill_samples(view.format, pixel, sizeof pixel, 1, 1, fill);
    const page_view one = {pixel, view.format, 1, 1, sizeof pixel, 0};
    const int32_t format = measuring_format(view.format);
    uint8_t eight[3] = {0, 0, 0};
    convert_pixels(one, format, eight, sizeof eight);
    if (format == FMT_GRAY8) eight[1] = eight[2] = eight[0];
    return fill_level(ctx, eight);
}

// The engine's own crop of the page the plan turns or cuts out, left in
// the library's state with the angle measured.
page_region engine_crop(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                        const page_plan& p, uint8_t fill_level) {
    crop_input c;
    c.page = is_sample_format(view.format) ? measured_copy(ctx, view) : view;
    c.radians = turned(p) ? p.turn_rad : 0;
    c.threshold = p.threshold;
    c.dark_paper = ctx.dark_paper;
    c.threshold_auto = m.threshold_auto;
    c.fill_level = fill_level;
    if (p.geometry == plan_geometry::cut) c.tilt_rad = p.angle_rad;
    const page_region r = background_crop(c);
    ctx.library.s_info = {p.angle_rad, r.x, r.y, r.width, r.height};
    return r;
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
            straighten(ctx.library, view.pixels, out, view.stride, view.width, view.height,
                       view.format, p.threshold);
            break;
        case plan_geometry::turn: {
            uint8_t fill[3];
            library_fill(ctx, view, p.threshold, fill);
            if (turned(p))
                turn_page(view, out, p.turn_rad, ctx.interpolate, fill);
            else
                std::memcpy(out, view.pixels, bytes);
            return;
        }
        case plan_geometry::cut:
        case plan_geometry::text: {
            // Turned (or not), then cut by the engine's own crop; the fill
            // is of no use to a page neither turned nor cut.
            uint8_t fill[3] = {0, 0, 0};
            if (turned(p)) library_fill(ctx, view, p.threshold, fill);
            const page_region kept = engine_crop(ctx, view, m, p, fill_level(ctx, fill));
            if (!turned(p) && !is_whole(kept, view)) library_fill(ctx, view, p.threshold, fill);
            if (turned(p))
                turn_page(view, out, p.turn_rad, ctx.interpolate, fill);
            else
                std::memcpy(out, view.pixels, bytes);
            cut_to_corner(view, out, kept, fill);
            width = kept.width;
            height = kept.height;
            return;
        }
    }
    width = std::min(ctx.library.s_info.width, view.width);
    height = std::min(ctx.library.s_info.height, view.height);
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
    if (p.geometry == plan_geometry::turn) {
        if (turned(p))
            turn_samples(view, out, p.turn_rad, ctx.interpolate, fill);
        else
            std::memcpy(out, view.pixels, bytes);
        return;
    }
    if (p.geometry == plan_geometry::cut || p.geometry == plan_geometry::text) {
        // As the library format page: the crop is of the 8-bit copy.
        const page_region kept = engine_crop(ctx, view, m, p, sample_fill_level(ctx, view, fill));
        if (turned(p))
            turn_samples(view, out, p.turn_rad, ctx.interpolate, fill);
        else
            std::memcpy(out, view.pixels, bytes);
        cut_samples_to_corner(view, out, kept, fill);
        width = kept.width;
        height = kept.height;
        return;
    }
    std::memset(out, 0, bytes);
    fill_samples(view.format, out, view.stride, view.width, view.height, fill);
    const slant_info& info = ctx.library.s_info;
    if (p.mode & MODE_CROP_ONLY) {
        const call_trace& t = m.border.trace;
        const page_region r = clamped(info.x, info.y, t.dest_width, t.dest_height, view);
        // As the library's crop says.
        ctx.library.s_info = {info.slant, r.x, r.y, r.width, r.height};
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
}

}  // namespace

bool plan_region(untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& plan, int32_t& width, int32_t& height) {
    if (plan.geometry != plan_geometry::text && plan.geometry != plan_geometry::cut) return false;
    // The fill counts only where the turn uncovers some of the page.
    uint8_t level = 0;
    if (turned(plan) && m.threshold_auto) {
        if (is_sample_format(view.format)) {
            uint32_t fill[4];
            sample_fill(ctx, view, measured_copy(ctx, view), plan.threshold, fill);
            level = sample_fill_level(ctx, view, fill);
        } else {
            uint8_t fill[3];
            library_fill(ctx, view, plan.threshold, fill);
            level = fill_level(ctx, fill);
        }
    }
    const page_region r = engine_crop(ctx, view, m, plan, level);
    width = r.width;
    height = r.height;
    return true;
}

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
