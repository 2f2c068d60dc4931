// The engine's C interface: checks first, then measure both ways, decide,
// and write the page turned by the angle decided on. No exception leaves it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "api/engine.h"
#include "api/plan.h"
#include "api/result.h"
#include "orient/upright.h"
#include "samples/samples.h"
#include "threshold/threshold.h"
#include "turn/turn.h"
#include "untilt_page.h"

using namespace untilt::page;

namespace {

// The result record's sizes, as callers built against each version pass
// them: 1.0's is the least a caller may give. A version that adds members
// writes its own size down below and moves the assertion to it. The
// figures are the 64-bit data model's, the one the library is built for.
constexpr size_t RESULT_1_0_SIZE = 112;
// Only the assertions below use this size. result_usable compares with the 1.0 size alone, so a
// caller built against the older record is still accepted.
constexpr size_t RESULT_1_2_SIZE = 472;
// `gate` is the first member past the 1.0 record. A member put in before it would shift offsets
// that older callers have compiled in.
static_assert(offsetof(untilt_page_result, gate) == RESULT_1_0_SIZE,
              "1.2's members must follow 1.0's record");
static_assert(sizeof(untilt_page_result) == RESULT_1_2_SIZE,
              "the result record changed: write its new size down beside 1.2's");

// Takes a null context, as the calls without one pass: the code still comes back and the text is
// dropped. Only the pointer is kept, so `what` must outlive the context; the callers here pass
// string literals. Nothing clears the text on success, so it stays until the next failure replaces
// it.
int fail(untilt_page_ctx* ctx, int code, const char* what) noexcept {
    if (ctx) ctx->error = what;
    return code;
}

// Every exported function runs its body through this, so that no exception
// crosses into a C caller: out of memory is UNTILT_PAGE_ERR_MEMORY, anything
// else UNTILT_PAGE_ERR_INTERNAL, said in the context when there is one. A
// function that returns no code returns null or nothing.
template <class Body>
auto guarded(untilt_page_ctx* ctx, Body&& body) noexcept -> decltype(body()) {
    using result = decltype(body());
    // Picks the failure value by the body's return type at compile time. An int body gives the
    // code and a text body gives the message itself, so its caller still gets a printable string.
    // That test must come before the last branch, which would turn the text into null. A void body
    // falls through all three.
    const auto failed = [ctx](int code, const char* what) -> result {
        fail(ctx, code, what);
        if constexpr (std::is_same_v<result, int>)
            return code;
        else if constexpr (std::is_same_v<result, const char*>)
            return what;
        else if constexpr (!std::is_void_v<result>)
            return nullptr;
    };
    try {
        // Returning the call itself also works for a body that returns void, so one wrapper serves
        // every kind of function.
        return body();
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the catch-all, or running out of memory would be
        // reported as an internal error.
        return failed(UNTILT_PAGE_ERR_MEMORY, "out of memory");
    } catch (...) {
        return failed(UNTILT_PAGE_ERR_INTERNAL, "internal error");
    }
}

// The checks every call that takes an image makes; the view on success.
int check_image(untilt_page_ctx* ctx, const untilt_page_image* image, page_view& view) {
    if (!image || !image->pixels) return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "no image");
    // A row of 0 bytes means an unknown format only when the width is positive. A width of 0 or
    // less is left to the size check after it, so it is reported as a size error whatever the
    // format is.
    const int64_t row = pixel_row_bytes(image->format, image->width);
    if (row == 0 && image->width > 0)
        return fail(ctx, UNTILT_PAGE_ERR_FORMAT, "unknown pixel format");
    if (image->width <= 0 || image->height <= 0)
        return fail(ctx, UNTILT_PAGE_ERR_SIZE, "the image has no pixels");
    // The row length is a positive count by now, so this also refuses a stride of 0 or a negative
    // one, and later code can divide by the stride or step by it.
    if (image->stride < row)
        return fail(ctx, UNTILT_PAGE_ERR_SIZE, "the stride is shorter than a row");
    // The library addresses a whole buffer with int32 offsets.
    const int64_t rows = int64_t{image->height} * (image->format == FMT_RGB_PLANAR ? 3 : 1);
    // The limit is on the stride, padding included, and a planar image has three sample rows for
    // each pixel row. A planar page of 2480 by 3508 pixels with stride 2480 counts 10524 rows and
    // 26,099,520 bytes.
    if (rows * image->stride > INT32_MAX)
        return fail(ctx, UNTILT_PAGE_ERR_SIZE, "the image is larger than 2 GiB");
    // The view borrows the caller's pixels and copies none, so the image must stay in place for
    // the whole call. A resolution that is NaN, infinite, zero or negative becomes 0 instead of
    // failing the call. The view is set only here, so after an error it must not be used.
    view = {image->pixels, image->format,
            image->width,  image->height,
            image->stride, std::isfinite(image->dpi) && image->dpi > 0 ? image->dpi : 0};
    return UNTILT_PAGE_OK;
}

// The caller sets `size` before the call; it is the only member read here. A size larger than this
// version's own record passes too, so only records below 112 bytes and a null pointer are refused.
bool result_usable(const untilt_page_result* result) {
    return result && result->size >= RESULT_1_0_SIZE;
}

// Expects the context, view, buffer and record to have been checked already. The order is fixed:
// the plan is made from the measurements, rendering follows the plan and sets the output's width
// and height, and the record takes those sizes. The `true` marks a page that was written, where
// measure passes false.
int straighten_into(untilt_page_ctx* ctx, const page_view& view, uint8_t* out,
                    untilt_page_result* result) {
    measured m;
    measure_page(*ctx, view, m);
    const page_plan plan = make_plan(*ctx, view, m);
    int32_t width = 0, height = 0;
    render_plan(*ctx, view, m, plan, out, width, height);
    fill_result(*ctx, view, m, plan, true, width, height, result);
    return UNTILT_PAGE_OK;
}

// The exported functions' bodies, which `guarded` runs.

int set_option(untilt_page_ctx* ctx, int option, double value) {
    // Without a context there is nowhere to keep a message, so this failure has only its code.
    if (!ctx) return UNTILT_PAGE_ERR_ARGUMENT;
    // The finite test is needed for infinity, which equals its own floor and would otherwise count
    // as a whole number. NaN fails either way.
    const bool whole = std::isfinite(value) && value == std::floor(value);
    const bool flag = whole && (value == 0 || value == 1);
    // In each case a `break` means the value was refused and leads to the range error at the end.
    // The member is assigned only after its check, so a refused value leaves the option as it was.
    switch (option) {
        case UNTILT_PAGE_OPT_METHOD:
            if (!whole || value < 0 || value > 2) break;
            ctx->method = static_cast<untilt_page_method>(static_cast<int32_t>(value));
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_THRESHOLD:
            // -1 is let through as the automatic threshold; 0 to 255 are the levels of an 8-bit
            // sample.
            if (!whole || value < -1 || value > 255) break;
            ctx->threshold = static_cast<int32_t>(value);
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_DARK_PAPER:
            if (!flag) break;
            ctx->dark_paper = value != 0;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_INTERPOLATE:
            if (!flag) break;
            ctx->interpolate = value != 0;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_FILL:
            if (!whole || value < 0 || value > 2) break;
            // One value sets two flags. Black gives fill_paper false and opaque_fill true, paper
            // gives true and false, and opaque paper gives true and true. Black thus also sets
            // opaque_fill, so a reader has to look at fill_paper first, as get_option does.
            ctx->fill_paper = value != double{UNTILT_PAGE_FILL_BLACK};
            ctx->opaque_fill = value != double{UNTILT_PAGE_FILL_PAPER};
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_NO_END_RUNS:
            if (!flag) break;
            ctx->no_end_runs = value != 0;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_MAX_TEXT_ANGLE:
            // Fractions are allowed here, unlike in the whole-number options: 12.5 is kept as it
            // is.
            if (!std::isfinite(value) || value < 1 || value > 45) break;
            ctx->max_text_angle = value;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_CROP_ONLY:
            if (!flag) break;
            ctx->crop_only = value != 0;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_TURN_IN_PLACE:
            if (!flag) break;
            ctx->turn_in_place = value != 0;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_MAX_ANGLE:
        case UNTILT_PAGE_OPT_MIN_ANGLE:
            // -1 switches the limit off and is tested apart from the range. So -1 and 0 to 90
            // pass, while -0.5 is refused. The two limits are not compared with each other.
            if (!std::isfinite(value) || (value != -1 && (value < 0 || value > 90))) break;
            (option == UNTILT_PAGE_OPT_MAX_ANGLE ? ctx->max_angle : ctx->min_angle) = value;
            return UNTILT_PAGE_OK;
        case UNTILT_PAGE_OPT_ORIENT:
            if (!flag) break;
            ctx->orient = value != 0;
            return UNTILT_PAGE_OK;
        // Returns at once, so that an unknown option is told apart from a known one with a bad
        // value.
        default: return fail(ctx, UNTILT_PAGE_ERR_OPTION, "unknown option");
    }
    return fail(ctx, UNTILT_PAGE_ERR_OPTION, "option value out of range");
}

// The context is const, so a failure here cannot be recorded in it and shows in the return code
// alone. Flags and whole numbers are widened to double, in the form set_option accepts back.
int get_option(const untilt_page_ctx* ctx, int option, double* value) {
    if (!ctx || !value) return UNTILT_PAGE_ERR_ARGUMENT;
    switch (option) {
        case UNTILT_PAGE_OPT_METHOD: *value = ctx->method; break;
        case UNTILT_PAGE_OPT_THRESHOLD: *value = ctx->threshold; break;
        case UNTILT_PAGE_OPT_DARK_PAPER: *value = ctx->dark_paper; break;
        case UNTILT_PAGE_OPT_INTERPOLATE: *value = ctx->interpolate; break;
        case UNTILT_PAGE_OPT_FILL:
            *value = !ctx->fill_paper   ? UNTILT_PAGE_FILL_BLACK
                     : ctx->opaque_fill ? UNTILT_PAGE_FILL_OPAQUE_PAPER
                                        : UNTILT_PAGE_FILL_PAPER;
            break;
        case UNTILT_PAGE_OPT_NO_END_RUNS: *value = ctx->no_end_runs; break;
        case UNTILT_PAGE_OPT_MAX_TEXT_ANGLE: *value = ctx->max_text_angle; break;
        case UNTILT_PAGE_OPT_CROP_ONLY: *value = ctx->crop_only; break;
        case UNTILT_PAGE_OPT_MAX_ANGLE: *value = ctx->max_angle; break;
        case UNTILT_PAGE_OPT_MIN_ANGLE: *value = ctx->min_angle; break;
        case UNTILT_PAGE_OPT_TURN_IN_PLACE: *value = ctx->turn_in_place; break;
        case UNTILT_PAGE_OPT_ORIENT: *value = ctx->orient; break;
        // `value` keeps what the caller had in it when the option is unknown.
        default: return UNTILT_PAGE_ERR_OPTION;
    }
    return UNTILT_PAGE_OK;
}

int measure(untilt_page_ctx* ctx, const untilt_page_image* image, untilt_page_result* result) {
    if (!ctx) return UNTILT_PAGE_ERR_ARGUMENT;
    // The record is checked before the image, so a call with both wrong reports the record.
    if (!result_usable(result))
        return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "no result record of a known size");
    page_view view;
    if (const int e = check_image(ctx, image, view); e != UNTILT_PAGE_OK) return e;
    measured m;
    measure_page(*ctx, view, m);
    // Measuring alone: the region the decision gives, as far as it is
    // known without writing the page; the engine's own crop is all known.
    const page_plan plan = make_plan(*ctx, view, m);
    // A page turned in its place keeps the whole image.
    const bool border = m.chosen.from == source::border && plan.geometry != plan_geometry::turn;
    // The border's size is held to the image's: a border width of 2500 on a page 2480 wide gives
    // 2480. With another source, or a page turned in its place, the sizes start from the whole
    // image. plan_region has to run on them before the record is filled.
    int32_t width = border ? std::min(m.border.info.width, view.width) : view.width;
    int32_t height = border ? std::min(m.border.info.height, view.height) : view.height;
    plan_region(*ctx, view, m, plan, width, height);
    fill_result(*ctx, view, m, plan, false, width, height, result);
    return UNTILT_PAGE_OK;
}

// Works without a context, so the null passed to check_image means a failure has only its code.
// `bytes` is written on success alone, with the same buffer_bytes figure that check_output asks
// for, so a buffer of this size passes that check.
int output_size(const untilt_page_image* image, size_t* bytes) {
    if (!bytes) return UNTILT_PAGE_ERR_ARGUMENT;
    page_view view;
    if (const int e = check_image(nullptr, image, view); e != UNTILT_PAGE_OK) return e;
    *bytes = buffer_bytes(view);
    return UNTILT_PAGE_OK;
}

// The checks of a call that writes the image's output into `out`, after
// the record's and the image's.
int check_output(untilt_page_ctx* ctx, const page_view& view, const uint8_t* out, size_t out_size) {
    if (!out) return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "no output buffer");
    // A larger buffer is accepted. The size asked for is that of the input image, even when the
    // page written comes out smaller.
    if (out_size < buffer_bytes(view))
        return fail(ctx, UNTILT_PAGE_ERR_BUFFER, "the output buffer is smaller than the image");
    return UNTILT_PAGE_OK;
}

// The checks of a call that writes an image's output: the context, the
// record, the image and the buffer, in that order.
int check_writing_call(untilt_page_ctx* ctx, const untilt_page_image* image, const uint8_t* out,
                       size_t out_size, const untilt_page_result* result, page_view& view) {
    // When several arguments are wrong, the first test to fail decides the code. The image has to
    // come before the buffer, since the size needed is worked out from the view it fills.
    if (!ctx) return UNTILT_PAGE_ERR_ARGUMENT;
    if (!result_usable(result))
        return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "no result record of a known size");
    if (const int e = check_image(ctx, image, view); e != UNTILT_PAGE_OK) return e;
    return check_output(ctx, view, out, out_size);
}

int straighten(untilt_page_ctx* ctx, const untilt_page_image* image, uint8_t* out, size_t out_size,
               untilt_page_result* result) {
    page_view view;
    if (const int e = check_writing_call(ctx, image, out, out_size, result, view);
        e != UNTILT_PAGE_OK)
        return e;
    return straighten_into(ctx, view, out, result);
}

int straighten_alloc(untilt_page_ctx* ctx, const untilt_page_image* image, uint8_t** out,
                     size_t* out_size, untilt_page_result* result) {
    if (!ctx) return UNTILT_PAGE_ERR_ARGUMENT;
    // A null context or a null pointer here returns before the outputs are cleared. After any
    // later failure the caller finds null and 0 in them, and may pass that null to
    // untilt_page_release.
    if (!out || !out_size) return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "nowhere to put the output");
    *out = nullptr;
    *out_size = 0;
    page_view view;
    // The image is checked here only to learn the buffer's size; straighten checks it again. The
    // result record is first looked at there, so a bad one is found after the allocation and the
    // buffer is freed on return.
    if (const int e = check_image(ctx, image, view); e != UNTILT_PAGE_OK) return e;
    const size_t bytes = buffer_bytes(view);
    // Held until the page is written, so that a failure on the way frees it.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
    // The nothrow form gives null instead of throwing, so this failure is handled here and does
    // not go through guarded.
    if (!buffer) return fail(ctx, UNTILT_PAGE_ERR_MEMORY, "out of memory");
    if (const int e = straighten(ctx, image, buffer.get(), bytes, result); e != UNTILT_PAGE_OK)
        return e;
    *out = buffer.release();
    *out_size = bytes;
    return UNTILT_PAGE_OK;
}

int turn(untilt_page_ctx* ctx, const untilt_page_image* image, double angle_deg, uint8_t* out,
         size_t out_size, untilt_page_result* result) {
    page_view view;
    if (const int e = check_writing_call(ctx, image, out, out_size, result, view);
        e != UNTILT_PAGE_OK)
        return e;
    // NaN and infinity are refused first. Both ends are allowed, so -360 and 360 pass and 360.5
    // does not.
    if (!std::isfinite(angle_deg) || std::fabs(angle_deg) > 360)
        return fail(ctx, UNTILT_PAGE_ERR_ARGUMENT, "the angle is not within -360..360 degrees");
    // Degrees to radians as the tool has always turned by a given angle.
    const double radians = angle_deg * 3.14159265358979323846 / 180;
    // Nothing is measured on this path: the given angle goes straight to the renderer. For 90
    // degrees `radians` is about 1.5708.
    render_turn(*ctx, view, radians, out);
    fill_turn_result(view, angle_deg, radians, result);
    return UNTILT_PAGE_OK;
}

int convert(const untilt_page_image* image, int32_t format, uint8_t* out, int32_t out_stride,
            size_t out_size) {
    page_view view;
    if (const int e = check_image(nullptr, image, view); e != UNTILT_PAGE_OK) return e;
    // The output may be a sample format, 8-bit gray or 24-bit RGB. Bilevel and planar are not
    // among them, and a planar input is refused just below.
    const bool into = is_sample_format(format) || format == FMT_GRAY8 || format == FMT_RGB24;
    if (view.format == FMT_RGB_PLANAR || !into) return UNTILT_PAGE_ERR_FORMAT;
    if (!out) return UNTILT_PAGE_ERR_ARGUMENT;
    // This has to follow the format test and precede the division below, which relies on a stride
    // above 0.
    if (out_stride < pixel_row_bytes(format, view.width)) return UNTILT_PAGE_ERR_SIZE;
    // Dividing avoids a product that could overflow. It asks for whole rows, the last one's
    // padding included: 100 rows at stride 2500 need 250,000 bytes, and 249,999 / 2500 gives 99,
    // which is refused.
    if (out_size / static_cast<size_t>(out_stride) < static_cast<size_t>(view.height))
        return UNTILT_PAGE_ERR_BUFFER;
    convert_pixels(view, format, out, out_stride);
    return UNTILT_PAGE_OK;
}

int upright_size(const untilt_page_image* image, int32_t deg, untilt_page_image* upright,
                 size_t* bytes) {
    if (!upright || !bytes) return UNTILT_PAGE_ERR_ARGUMENT;
    page_view view;
    if (const int e = check_image(nullptr, image, view); e != UNTILT_PAGE_OK) return e;
    upright_layout l;
    // An angle for which there is no upright layout is reported as a bad argument, and neither
    // output is touched.
    if (!upright_layout_of(view, deg, l)) return UNTILT_PAGE_ERR_ARGUMENT;
    *upright = {nullptr, image->format, l.width, l.height, l.stride, image->dpi};
    *bytes = l.bytes;
    return UNTILT_PAGE_OK;
}

int turn_to_upright(const untilt_page_image* image, int32_t deg, uint8_t* out, size_t out_size) {
    page_view view;
    if (const int e = check_image(nullptr, image, view); e != UNTILT_PAGE_OK) return e;
    upright_layout l;
    // Uses the same layout function as upright_size, so a buffer of the size reported there for
    // the same image and angle is large enough here.
    if (!upright_layout_of(view, deg, l) || !out) return UNTILT_PAGE_ERR_ARGUMENT;
    if (out_size < l.bytes) return UNTILT_PAGE_ERR_BUFFER;
    turn_upright(view, deg, out);
    return UNTILT_PAGE_OK;
}

int image_threshold(const untilt_page_image* image, int dark_paper, int32_t* threshold) {
    if (!threshold) return UNTILT_PAGE_ERR_ARGUMENT;
    page_view view;
    if (const int e = check_image(nullptr, image, view); e != UNTILT_PAGE_OK) return e;
    std::vector<uint8_t> copy;
    // The view is replaced by one over the 8-bit copy, so `copy` must live until the threshold has
    // been taken. Other formats are read in place and `copy` stays empty.
    if (is_sample_format(view.format)) view = measuring_view(copy, view);
    *threshold = auto_threshold(view, dark_paper != 0);
    return UNTILT_PAGE_OK;
}

// The texts are string literals: they stay valid for the whole run and the caller must not free
// them. An unknown code gets a text too, not null.
const char* error_text(int code) {
    switch (code) {
        case UNTILT_PAGE_OK: return "success";
        case UNTILT_PAGE_ERR_ARGUMENT: return "invalid argument";
        case UNTILT_PAGE_ERR_OPTION: return "invalid option";
        case UNTILT_PAGE_ERR_FORMAT: return "unknown pixel format";
        case UNTILT_PAGE_ERR_SIZE: return "unsupported image size";
        case UNTILT_PAGE_ERR_BUFFER: return "output buffer too small";
        case UNTILT_PAGE_ERR_MEMORY: return "out of memory";
        case UNTILT_PAGE_ERR_INTERNAL: return "internal error";
        default: return "unknown error";
    }
}

const char* reason_text(int reason) {
    switch (reason) {
        case UNTILT_PAGE_REASON_BORDER_AGREES: return "the border's kept sides agree";
        case UNTILT_PAGE_REASON_BOTH_AGREE: return "the border and the text agree";
        case UNTILT_PAGE_REASON_TEXT_ONLY:
            return "the text's lines are clear and agree; the border cannot check itself";
        case UNTILT_PAGE_REASON_TEXT_DISAGREES:
            return "the border's edges are not the text's: the text is taken";
        case UNTILT_PAGE_REASON_NEITHER: return "neither measurement holds";
        case UNTILT_PAGE_REASON_BORDER_ASKED: return "the border, as asked";
        case UNTILT_PAGE_REASON_TEXT_ASKED: return "the text, as asked";
        case UNTILT_PAGE_REASON_ANGLE_GIVEN: return "the angle, as given";
        case UNTILT_PAGE_REASON_BOTH_WEAK:
            return "the border and the text fall short alone but agree";
        case UNTILT_PAGE_REASON_HALVES_AGREE:
            return "the text's halves agree where the whole page's peak does not";
        case UNTILT_PAGE_REASON_WHOLE_DISAGREES:
            return "neither measurement holds: the text's whole page disagrees with its halves";
        default: return "unknown reason";
    }
}

const char* orientation_text(int reason) {
    switch (reason) {
        case UNTILT_PAGE_ORIENT_NOT_MEASURED: return "the text was not read";
        case UNTILT_PAGE_ORIENT_TOLD: return "the text's lines and letters tell it";
        case UNTILT_PAGE_ORIENT_NO_LINES: return "no lines stand out";
        case UNTILT_PAGE_ORIENT_BOTH_WAYS: return "lines stand out both across and down the page";
        case UNTILT_PAGE_ORIENT_FEW_LINES: return "too few lines to tell";
        case UNTILT_PAGE_ORIENT_NO_LEAN: return "the letters stand clearly neither way up";
        default: return "unknown reason";
    }
}

}  // namespace

extern "C" {

untilt_page_ctx* untilt_page_new(void) {
    // There is no context yet to hold a message, so running out of memory shows only as a null
    // return. Options start at the defaults in the struct's member initializers.
    return guarded(nullptr, [] { return new (std::nothrow) untilt_page_ctx; });
}

void untilt_page_free(untilt_page_ctx* ctx) {
    // Deleting null does nothing, so a null context is accepted.
    guarded(nullptr, [ctx] { delete ctx; });
}

int untilt_page_set_option(untilt_page_ctx* ctx, int option, double value) {
    // The lambda copies the arguments, and pointers are copied as pointers, so the body works on
    // the caller's own objects. Failures are written into the context without a lock, so two
    // threads must not use one context at the same time.
    return guarded(ctx, [=] { return set_option(ctx, option, value); });
}

int untilt_page_get_option(const untilt_page_ctx* ctx, int option, double* value) {
    // guarded gets null because it needs a context it can write to, and this one is const.
    return guarded(nullptr, [=] { return get_option(ctx, option, value); });
}

int untilt_page_measure(untilt_page_ctx* ctx, const untilt_page_image* image,
                        untilt_page_result* result) {
    return guarded(ctx, [=] { return measure(ctx, image, result); });
}

int untilt_page_output_size(const untilt_page_image* image, size_t* bytes) {
    return guarded(nullptr, [=] { return output_size(image, bytes); });
}

int untilt_page_straighten(untilt_page_ctx* ctx, const untilt_page_image* image, uint8_t* out,
                           size_t out_size, untilt_page_result* result) {
    return guarded(ctx, [=] { return straighten(ctx, image, out, out_size, result); });
}

int untilt_page_straighten_alloc(untilt_page_ctx* ctx, const untilt_page_image* image,
                                 uint8_t** out, size_t* out_size, untilt_page_result* result) {
    return guarded(ctx, [=] { return straighten_alloc(ctx, image, out, out_size, result); });
}

void untilt_page_release(uint8_t* buffer) {
    // Matches the array `new` in straighten_alloc, so only a buffer from there belongs here. Null
    // does nothing.
    guarded(nullptr, [buffer] { delete[] buffer; });
}

const char* untilt_page_strerror(int code) {
    return guarded(nullptr, [code] { return error_text(code); });
}

const char* untilt_page_reason_text(int reason) {
    return guarded(nullptr, [reason] { return reason_text(reason); });
}

const char* untilt_page_last_error(const untilt_page_ctx* ctx) {
    // A new context gives an empty string. A call that succeeds leaves an earlier failure's text
    // in place, so the return code, not this text, tells whether the last call failed.
    return guarded(nullptr, [ctx] { return ctx ? ctx->error : "no context"; });
}

int untilt_page_turn(untilt_page_ctx* ctx, const untilt_page_image* image, double angle_deg,
                     uint8_t* out, size_t out_size, untilt_page_result* result) {
    return guarded(ctx, [=] { return turn(ctx, image, angle_deg, out, out_size, result); });
}

int untilt_page_convert(const untilt_page_image* image, int32_t format, uint8_t* out,
                        int32_t out_stride, size_t out_size) {
    return guarded(nullptr, [=] { return convert(image, format, out, out_stride, out_size); });
}

int untilt_page_auto_threshold(const untilt_page_image* image, int dark_paper, int32_t* threshold) {
    // On these calls without a context, guarded still turns an exception, such as a failed
    // allocation of the 8-bit copy, into an error code.
    return guarded(nullptr, [=] { return image_threshold(image, dark_paper, threshold); });
}

int untilt_page_upright_size(const untilt_page_image* image, int32_t deg,
                             untilt_page_image* upright, size_t* bytes) {
    return guarded(nullptr, [=] { return upright_size(image, deg, upright, bytes); });
}

int untilt_page_upright(const untilt_page_image* image, int32_t deg, uint8_t* out,
                        size_t out_size) {
    return guarded(nullptr, [=] { return turn_to_upright(image, deg, out, out_size); });
}

const char* untilt_page_orientation_text(int reason) {
    return guarded(nullptr, [reason] { return orientation_text(reason); });
}

}  // extern "C"
