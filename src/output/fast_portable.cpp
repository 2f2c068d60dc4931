// The portable set: nearest-pixel rows as straight runs, in plain C++ that
// any processor runs; the bilinear ones are the plain rotations.
#include "output/fast_nearest_bits.h"
#include "output/fast_nearest_bytes.h"
#include "output/fast_sets.h"
#include "output/rotate.h"

namespace untilt::fast {

namespace {

int32_t gray(const image_view& src, const image_view& dst, anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_gray_plain(src, dst, a, b, angle);
    nearest_byte_rows<1>(src, dst, f);
    return 0;
}

int32_t rgb(const image_view& src, const image_view& dst, anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_rgb_plain(src, dst, a, b, angle);
    nearest_byte_rows<3>(src, dst, f);
    return 0;
}

int32_t bilevel(const image_view& src, const image_view& dst, anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_plain(src, dst, a, b, angle);
    nearest_bit_rows(src, dst, f);
    return 0;
}

// Constant-initialised: no guard, no C++ runtime.
const rotations PORTABLE = {gray,    rotate_gray_smooth_plain,   rgb, rotate_rgb_smooth_plain,
                            bilevel, rotate_bilevel_smooth_plain};

}  // namespace

const rotations& portable_rotations() { return PORTABLE; }

}  // namespace untilt::fast
