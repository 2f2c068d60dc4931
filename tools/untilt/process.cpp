// One page through the page engine's public interface. The engine fills an
// output buffer of the input's size and writes the straightened page at its
// top-left corner; the tool cuts that corner out unless asked to keep the
// size.
#include "untilt/process.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "imageio/formats.h"
#include "untilt_page.h"

namespace untilt::cli {

namespace {

constexpr double PI = 3.14159265358979323846;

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

// The buffer the engine works on: the page itself, or its planar copy.
const io::page& engine_input(const io::page& in, bool planar, io::page& copy) {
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
    out.stride = static_cast<int32_t>(io::row_bytes(full.format, width));
    out.pixels.assign(static_cast<size_t>(out.stride) * height, 0);
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(out.pixels.data() + static_cast<size_t>(r) * out.stride,
                    full.pixels.data() + static_cast<size_t>(r) * full.stride, out.stride);
    return out;
}

// The engine's options for the page, set the engine's checked way.
std::string set_engine(untilt_page_ctx& engine, const page_settings& s) {
    const bool paper = s.mode & MODE_PAPER_FILL;
    const int fill = !paper          ? UNTILT_PAGE_FILL_BLACK
                     : s.opaque_fill ? UNTILT_PAGE_FILL_OPAQUE_PAPER
                                     : UNTILT_PAGE_FILL_PAPER;
    const auto flag = [](bool on) { return on ? 1.0 : 0.0; };
    const struct {
        int option;
        double value;
        const char* name;
    } options[] = {
        {UNTILT_PAGE_OPT_METHOD, static_cast<double>(s.method), "--method"},
        {UNTILT_PAGE_OPT_THRESHOLD, s.threshold ? *s.threshold : -1.0, "--threshold"},
        {UNTILT_PAGE_OPT_DARK_PAPER, flag(s.mode & MODE_DARK_PAPER), "--dark-paper"},
        {UNTILT_PAGE_OPT_INTERPOLATE, flag(s.mode & MODE_INTERPOLATE), "--interpolate"},
        {UNTILT_PAGE_OPT_FILL, static_cast<double>(fill), "--fill"},
        {UNTILT_PAGE_OPT_NO_END_RUNS, flag(s.mode & MODE_NO_END_RUNS), "--no-end-runs"},
        {UNTILT_PAGE_OPT_CROP_ONLY, flag(s.mode & MODE_CROP_ONLY), "--crop-only"},
        {UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, s.max_text_angle, "--max-text-angle"},
        {UNTILT_PAGE_OPT_MAX_ANGLE, s.max_angle ? *s.max_angle : -1.0, "--max-angle"},
        {UNTILT_PAGE_OPT_MIN_ANGLE, s.min_angle ? *s.min_angle : -1.0, "--min-angle"},
        {UNTILT_PAGE_OPT_TURN_IN_PLACE, flag(s.turn_in_place), "the page's place"},
        {UNTILT_PAGE_OPT_ORIENT, s.orient ? 1.0 : 0.0, "--orient"},
    };
    for (const auto& o : options)
        if (untilt_page_set_option(&engine, o.option, o.value) != UNTILT_PAGE_OK)
            return std::string(o.name) + ": " + untilt_page_last_error(&engine);
    return "";
}

// The page turned upright from lying turned clockwise by `deg`, pixel for
// pixel: a quarter turn swaps its sides and its resolution's.
std::string turned_upright(const io::page& p, int32_t deg, io::page& out) {
    const untilt_page_image image = {p.pixels.data(), p.format, p.width, p.height, p.stride, 0};
    untilt_page_image upright;
    size_t bytes = 0;
    if (untilt_page_upright_size(&image, deg, &upright, &bytes) != UNTILT_PAGE_OK)
        return "the page cannot be turned upright";
    out = p;
    out.pixels.assign(bytes, 0);
    if (untilt_page_upright(&image, deg, out.pixels.data(), bytes) != UNTILT_PAGE_OK)
        return "the page cannot be turned upright";
    out.width = upright.width;
    out.height = upright.height;
    out.stride = upright.stride;
    if (deg % 180 != 0) std::swap(out.dpi_x, out.dpi_y);
    return "";
}

// What came of a page the engine measured: its angle against the limits.
page_outcome outcome_of(const untilt_page_result& r) {
    if (r.source == UNTILT_PAGE_SOURCE_NONE) return page_outcome::no_angle;
    if (r.gate == UNTILT_PAGE_GATE_OVER_MAX) return page_outcome::over_max_angle;
    if (r.gate == UNTILT_PAGE_GATE_UNDER_MIN) return page_outcome::under_min_angle;
    return page_outcome::straightened;
}

// Whether the page is written as it came in: held back by --max-angle, or
// no angle found where there is no library output to take (its working
// region, for the border asked for alone on a library format page).
bool left_as_it_was(page_outcome outcome, const io::page& in, const page_settings& s) {
    if (outcome == page_outcome::over_max_angle) return true;
    if (outcome != page_outcome::no_angle) return false;
    const bool border_alone = (s.mode & MODE_CROP_ONLY) || s.method == UNTILT_PAGE_METHOD_BORDER;
    return !border_alone || !io::format_is_library(in.format);
}

std::string straighten_untimed(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                               page_result& out) {
    out = page_result{};
    if (!s.angle && (s.mode & MODE_DARK_PAPER) && in.format == FMT_BILEVEL)
        return "--dark-paper needs a gray or colour page";
    if (std::string e = set_engine(engine, s); !e.empty()) return e;
    io::page copy;
    const io::page& src = engine_input(in, s.planar, copy);
    const untilt_page_image image = {src.pixels.data(), src.format,
                                     src.width,         src.height,
                                     src.stride,        in.dpi_y > 0 ? in.dpi_y : in.dpi_x};
    io::page buffer;
    if (!s.measure || s.angle) buffer = blank_like(src, 0);
    int code;
    if (s.angle)
        code = untilt_page_turn(&engine, &image, *s.angle, buffer.pixels.data(),
                                buffer.pixels.size(), &out.engine);
    else if (s.measure)
        code = untilt_page_measure(&engine, &image, &out.engine);
    else
        code = untilt_page_straighten(&engine, &image, buffer.pixels.data(), buffer.pixels.size(),
                                      &out.engine);
    if (code != UNTILT_PAGE_OK) return untilt_page_last_error(&engine);
    if (!s.angle && out.engine.border_status < 0)
        return "the library cannot take a page of " + std::to_string(src.width) + " x " +
               std::to_string(src.height) + " pixels";
    out.outcome = s.angle ? page_outcome::turned : outcome_of(out.engine);
    if (s.measure) return "";
    if (left_as_it_was(out.outcome, in, s)) {
        out.image = in;
    } else {
        io::page dst = page_output(std::move(buffer));
        const int32_t width = out.engine.region_width, height = out.engine.region_height;
        if (!s.keep_size && !s.angle) {
            if (width <= 0 || height <= 0) return "the page region came out empty";
            dst = top_left(dst, width, height);
        }
        clear_padding_bits(dst);
        out.image = std::move(dst);
    }
    if (s.orient && !s.orient_by_rotate && out.engine.orientation_deg > 0) {
        io::page upright;
        if (std::string e = turned_upright(out.image, out.engine.orientation_deg, upright);
            !e.empty())
            return e;
        out.image = std::move(upright);
        out.upright_deg = out.engine.orientation_deg;
    }
    return "";
}

}  // namespace

double degrees(double radians) { return radians == SLANT_NONE ? SLANT_NONE : radians * 180 / PI; }

std::string straighten_page(untilt_page_ctx& engine, const io::page& in, const page_settings& s,
                            page_result& out) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = straighten_untimed(engine, in, s, out);
    out.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return error;
}

}  // namespace untilt::cli
