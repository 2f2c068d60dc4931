// The engine's steps: measure both ways, decide, write the page.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/engine.h"
#include "estimate/driver.h"
#include "output/rotate.h"
#include "samples/samples.h"
#include "threshold/threshold.h"
#include "turn/turn.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

// Within this of the sweep's end, a text angle is taken to be at the end:
// the refinement's own reach is a few hundredths of a degree.
constexpr double SWEEP_END_DEG = 0.05;

// A text angle this small is within the refinement's reach of level:
// turning by it would only resample the page, and a page straightened
// before would change on every run.
constexpr double TEXT_LEVEL_DEG = 0.05;

bool text_is_level(const measured& m) {
    return m.chosen.from == source::text && std::fabs(m.chosen.angle_deg) < TEXT_LEVEL_DEG;
}

// A library format page turned by its text's angle, or copied when that
// angle is level.
void turn_by_text(const measured& m, const page_view& v, uint8_t* out, bool smooth,
                  const uint8_t fill[3]) {
    if (text_is_level(m))
        std::memcpy(out, v.pixels, buffer_bytes(v));
    else
        turn_page(v, out, m.chosen.angle_deg * RADIANS_PER_DEGREE, smooth, fill);
}

// Cutting out unturned is the library's own work: nothing to decide.
untilt_page_method method_of(const untilt_page_ctx& ctx) {
    return ctx.crop_only ? UNTILT_PAGE_METHOD_BORDER : ctx.method;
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

// write_page for the sample formats: the geometry the library and the
// text turn give the 8-bit copy, applied at the page's own depth.
void write_samples(untilt_page_ctx& ctx, const page_view& view, const measured& m, uint8_t* out,
                   int32_t& width, int32_t& height) {
    const page_view eight = measuring_view(ctx.measuring, view);
    const pixel_shape s = shape_of_format(view.format);
    const size_t bytes = buffer_bytes(view);
    const int32_t mode = library_mode(ctx);
    width = view.width;
    height = view.height;
    const bool border =
        m.chosen.from == source::border || method_of(ctx) == UNTILT_PAGE_METHOD_BORDER;
    if (!border && m.chosen.from == source::none) {
        std::memcpy(out, view.pixels, bytes);
        return;
    }
    uint32_t fill[4];
    sample_fill(ctx, view, eight, m.threshold, fill);
    call_trace t;
    if (border) {
        ctx.library.s_mode = mode;
        const int32_t code = straighten(ctx.library, eight.pixels, nullptr, eight.stride,
                                        eight.width, eight.height, eight.format, m.threshold, &t);
        const slant_info& info = ctx.library.s_info;
        std::memset(out, 0, bytes);
        fill_samples(view.format, out, view.stride, view.width, view.height, fill);
        if (code != 0) {  // no angle: the page as it is
            std::memcpy(out, view.pixels, bytes);
            return;
        }
        if (mode & MODE_CROP_ONLY) {
            const region r = clamped(info.x, info.y, t.dest_width, t.dest_height, view);
            copy_to_corner(view, view.pixels, r, out);
            ctx.library.s_info = {info.slant, r.x, r.y, r.width,
                                  r.height};  // as the library's crop says
            width = r.width;
            height = r.height;
            return;
        }
        // The library turns its working region, which detection may have narrowed.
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
    // By the text: turned about the centre, the sheet cut out where the
    // library finds one on the turned 8-bit copy.
    const double radians = m.chosen.angle_deg * RADIANS_PER_DEGREE;
    const bool sheet = m.border.code == 0;
    ctx.turned_samples.resize(sheet ? bytes : 0);
    uint8_t* turned = sheet ? ctx.turned_samples.data() : out;
    if (text_is_level(m))
        std::memcpy(turned, view.pixels, bytes);
    else
        turn_samples(view, turned, radians, ctx.interpolate, fill);
    if (!sheet) return;
    uint8_t fill8[3] = {0, 0, 0};
    if (ctx.fill_paper) paper_tone(eight, m.threshold, ctx.dark_paper, fill8);
    ctx.turned.resize(buffer_bytes(eight));
    turn_by_text(m, eight, ctx.turned.data(), ctx.interpolate, fill8);
    ctx.library.s_mode = mode | MODE_CROP_ONLY;
    if (straighten(ctx.library, ctx.turned.data(), nullptr, eight.stride, eight.width, eight.height,
                   eight.format, m.threshold, &t) != 0) {
        std::memcpy(out, turned, bytes);
        return;
    }
    const slant_info& info = ctx.library.s_info;
    const region r = clamped(info.x, info.y, t.dest_width, t.dest_height, view);
    ctx.library.s_info = {info.slant, r.x, r.y, r.width, r.height};
    std::memset(out, 0, bytes);
    fill_samples(view.format, out, view.stride, view.width, view.height, fill);
    copy_to_corner(view, turned, r, out);
    width = r.width;
    height = r.height;
}

}  // namespace

page_view measuring_view(std::vector<uint8_t>& buffer, const page_view& view) {
    const int32_t format = measuring_format(view.format);
    const auto stride = static_cast<int32_t>(pixel_row_bytes(format, view.width));
    buffer.resize(static_cast<size_t>(stride) * static_cast<size_t>(view.height));
    convert_pixels(view, format, buffer.data(), stride);
    return {buffer.data(), format, view.width, view.height, stride, view.dpi};
}

int32_t library_mode(const untilt_page_ctx& ctx) {
    int32_t mode = 0;
    if (ctx.dark_paper) mode |= MODE_DARK_PAPER;
    if (ctx.interpolate) mode |= MODE_INTERPOLATE;
    if (ctx.fill_paper) mode |= MODE_PAPER_FILL;
    if (ctx.no_end_runs) mode |= MODE_NO_END_RUNS;
    if (ctx.crop_only) mode |= MODE_CROP_ONLY;
    return mode;
}

void measure_page(untilt_page_ctx& ctx, const page_view& view, measured& m) {
    if (is_sample_format(view.format)) {
        measure_page(ctx, measuring_view(ctx.measuring, view), m);
        return;
    }
    m = measured{};
    m.threshold_auto = ctx.threshold < 0 && view.format != FMT_BILEVEL;
    m.threshold = ctx.threshold >= 0 ? ctx.threshold : auto_threshold(view, ctx.dark_paper);
    const untilt_page_method how = method_of(ctx);
    measure_border(ctx.library, view, library_mode(ctx), m.threshold, m.border);
    // Asked for the border alone, the text is not measured: that is the
    // library as it always was, at its speed.
    if (how != UNTILT_PAGE_METHOD_BORDER) {
        content_options options;
        options.max_angle_deg = ctx.max_text_angle;
        options.dark_paper = ctx.dark_paper;
        measure_content(view, options, ctx.scratch, m.text);
    }
    const border_figures b = {m.border.code == 0, m.border.sides_kept, m.border.spread_deg,
                              m.border.angle_deg};
    // A best direction at the sweep's end is no peak: the lines may lie
    // beyond it, and turning by the end would leave the page still turned.
    const bool at_end = std::fabs(m.text.angle_deg) >= ctx.max_text_angle - SWEEP_END_DEG;
    const text_figures t = {m.text.found && !at_end, m.text.clarity, m.text.half_spread_deg,
                            m.text.angle_deg};
    m.chosen = decide(b, t, how, ctx.limits);
}

void write_page(untilt_page_ctx& ctx, const page_view& view, const measured& m, uint8_t* out,
                int32_t& width, int32_t& height) {
    if (is_sample_format(view.format)) {
        write_samples(ctx, view, m, out, width, height);
        return;
    }
    const size_t bytes = buffer_bytes(view);
    const int32_t mode = library_mode(ctx);
    width = view.width;
    height = view.height;
    if (m.chosen.from == source::border || method_of(ctx) == UNTILT_PAGE_METHOD_BORDER) {
        // The library's own output, byte for byte.
        ctx.library.s_mode = mode;
        straighten(ctx.library, view.pixels, out, view.stride, view.width, view.height, view.format,
                   m.threshold);
        width = std::min(ctx.library.s_info.width, view.width);
        height = std::min(ctx.library.s_info.height, view.height);
        return;
    }
    if (m.chosen.from == source::none) {
        std::memcpy(out, view.pixels, bytes);
        return;
    }
    uint8_t fill[3] = {0, 0, 0};
    if (ctx.fill_paper) paper_tone(view, m.threshold, ctx.dark_paper, fill);
    const bool sheet = m.border.code == 0;
    // Where the library found a sheet, it is cut out of the turned page.
    ctx.turned.resize(sheet ? bytes : 0);
    uint8_t* turned = sheet ? ctx.turned.data() : out;
    turn_by_text(m, view, turned, ctx.interpolate, fill);
    if (!sheet) return;
    ctx.library.s_mode = mode | MODE_CROP_ONLY;
    if (straighten(ctx.library, turned, out, view.stride, view.width, view.height, view.format,
                   m.threshold) == 0) {
        width = std::min(ctx.library.s_info.width, view.width);
        height = std::min(ctx.library.s_info.height, view.height);
    } else {
        std::memcpy(out, turned, bytes);
    }
}

}  // namespace untilt::page
