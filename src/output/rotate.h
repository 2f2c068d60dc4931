// The rotations: the source view's region turned back by `angle` about the
// source anchor `a`, which lands on the destination anchor `b`, written into
// the destination view's region.
//
// Notes:
//  1. Only destination pixels whose source pixel lies in the source window
//     are written, and only source samples inside the window are read. Every
//     other destination byte (and, for 1-bit images, every other bit) keeps
//     what the caller put there.
//  2. Nearest-pixel routines take the source pixel (U >> 15, V >> 15) of the
//     frame; smooth routines blend it with its right-hand and lower
//     neighbours by truncated Q15 weights. In the window's last column only
//     the lower neighbour is blended, in its last row only the right-hand
//     one, and its last corner pixel is copied.
//  3. Pixel addresses: gray `pixels + Y * stride + X`; RGB three bytes at
//     `pixels + Y * stride + 3 * X`; 1-bit bit 7 - X % 8 of byte
//     `pixels + Y * stride + X / 8`.
//  4. A planar colour image is rotated by calling the gray routines once per
//     plane, with views whose stride spans the three plane rows.
//  5. All return 0.
#pragma once

#include <cstdint>

#include "state/types.h"

namespace untilt {

// The fast versions, used by the driver: the same bytes as the plain ones
// below for every input, by straight runs for angles near upright and SIMD
// where the processor has it (fast_rotate.cpp).
int32_t rotate_gray(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t rotate_gray_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                           double angle);
int32_t rotate_rgb(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t rotate_rgb_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle);
int32_t rotate_bilevel(const image_view& src, const image_view& dst, anchor a, anchor b,
                       double angle);
int32_t rotate_bilevel_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                              double angle);

// The rotation the library takes for an image of `format` (FMT_*): the
// fast routine of its layout, nearest or bilinear as `smooth` says, and a
// planar image plane by plane, each plane as an 8-bit image whose rows lie
// three plane rows apart (the views' stride is a plane row's). Returns 0.
int32_t rotate_format(int32_t format, bool smooth, const image_view& src, const image_view& dst,
                      anchor a, anchor b, double angle);

// The plain versions: one pixel at a time over the frame's walks. They define
// the output; the fast ones are checked against them.
int32_t rotate_gray_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle);
int32_t rotate_gray_smooth_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                                 double angle);
int32_t rotate_rgb_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                         double angle);
int32_t rotate_rgb_smooth_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                                double angle);
int32_t rotate_bilevel_plain(const image_view& src, const image_view& dst, anchor a, anchor b,
                             double angle);
int32_t rotate_bilevel_smooth_plain(const image_view& src, const image_view& dst, anchor a,
                                    anchor b, double angle);

// The plain rotation of interleaved samples of `sample_bytes` (1, or 2 in
// the machine's byte order) and 1 to 4 channels, nearest or bilinear as the
// others: for pages in formats the library does not take (alpha, CMYK,
// 16-bit), turned by the geometry the library chose for their 8-bit copy.
// Returns -1 for a shape it does not take.
int32_t rotate_samples(const image_view& src, const image_view& dst, anchor a, anchor b,
                       double angle, int32_t channels, int32_t sample_bytes, bool smooth);

// The bilinear value, 0..255, of an 8-bit source at the Q15 position (U, V),
// as rotate_gray_smooth_plain computes it; for the fast paths' edges.
int32_t gray_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V, int32_t last_col,
                    int32_t last_row);

// The same for sample k (0..2) of an RGB source, as rotate_rgb_smooth_plain.
int32_t rgb_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V, int32_t last_col,
                   int32_t last_row, int k);

// The bilinear value, 0..255, of a 1-bit source at the Q15 position (U, V),
// a set bit counting 255. (U >> 15, V >> 15) must lie in the source window,
// whose last column and row are given; nothing beyond them is read.
int32_t bilevel_sample(const uint8_t* pixels, int32_t stride, int64_t U, int64_t V,
                       int32_t last_col, int32_t last_row);

// The order in which rotate_gray_plain visits the destination window. Both
// orders write the same bytes; the column order reads along source rows when
// the angle is near a quarter or three-quarter turn.
enum class walk_order { rows, columns };

// The order rotate_gray_plain takes for quadrant degree q: columns for
// 70..110 and 250..290, rows otherwise.
walk_order gray_walk_order(int32_t q);

// rotate_gray_plain with the visiting order forced.
int32_t rotate_gray_walk(const image_view& src, const image_view& dst, anchor a, anchor b,
                         double angle, walk_order order);

}  // namespace untilt
