// The fixed-point frame that every rotation shares: the angle in Q15, the
// source position of a destination pixel, the destination window that bounds
// the work, and the span of each destination row (or column) whose pixels map
// inside the source window.
//
// Notes:
//  1. Q15: 32768 stands for 1.0. S and C are 32768 sin(-angle) and
//     32768 cos(-angle), truncated toward zero.
//  2. U and V carry half a pixel, so (U >> 15, V >> 15) is the source pixel
//     nearest to the exact source point, halves rounding up; the low 15 bits
//     are the bilinear fractions.
//  3. Positions and box sums are formed in 64 bits, so sides of 16384 pixels
//     and more (and destination anchors far outside the image) stay exact;
//     wherever 32-bit sums would not overflow the results are the same.
//  4. Along a line of destination pixels U and V move by constants, so the
//     inside pixels of a row, or of a column, form one unbroken run. That is
//     why a span found by searching inward from both ends holds exactly the
//     inside pixels of the line.
#pragma once

#include <cstdint>

#include "state/types.h"

namespace untilt {

inline constexpr int32_t Q15_SHIFT = 15;
inline constexpr int32_t Q15_ONE = 1 << Q15_SHIFT;  // 1.0
inline constexpr int32_t Q15_HALF = Q15_ONE / 2;    // 0.5, the half pixel
inline constexpr int32_t Q15_FRACTION_MASK = Q15_ONE - 1;

// Pixels added around the rotated box on each side of the destination window.
inline constexpr int64_t WINDOW_MARGIN = 32;

// Degrees per radian: the double nearest to 180 / pi.
inline constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// The angle in whole degrees (truncated toward zero), reduced to 0..359.
// Every angle strictly between -1 and 0 degrees gives 0; -1.5 degrees 359.
int32_t quadrant_degree(double angle);

// 32768 sin(-angle) and 32768 cos(-angle), truncated toward zero.
int32_t q15_sine(double angle);
int32_t q15_cosine(double angle);

// Carries a Q15 offset to whole pixels: (n + 16384) / 32768 with the
// quotient truncated toward zero, so an n + 16384 of -3616 gives 0, not -1.
int64_t carry_q15(int64_t n);

// A source position in Q15, half pixel included.
struct source_point {
    int64_t U;
    int64_t V;
};

// The source pixel of a position and the fractions toward its right-hand and
// lower neighbours.
struct source_pixel {
    int64_t u;   // floor(U / 32768)
    int64_t v;   // floor(V / 32768)
    int32_t fx;  // U mod 32768, 0..32767
    int32_t fy;  // V mod 32768
};

inline source_pixel split_point(source_point p) {
    return {p.U >> Q15_SHIFT, p.V >> Q15_SHIFT, static_cast<int32_t>(p.U & Q15_FRACTION_MASK),
            static_cast<int32_t>(p.V & Q15_FRACTION_MASK)};
}

// A run of destination pixels along a row or a column; empty when last < first.
struct span {
    int64_t first;
    int64_t last;
};

// Everything a rotation needs besides the pixels.
struct rotation_frame {
    int32_t q;  // quadrant degree, 0..359
    int32_t S;  // Q15 sine of -angle
    int32_t C;  // Q15 cosine of -angle
    anchor a;   // source anchor
    anchor b;   // destination anchor, onto which `a` is carried
    // The source window, inclusive.
    int64_t src_first_col, src_last_col, src_first_row, src_last_row;
    // The source window's corners carried into the destination: the bounds
    // of the rotated box.
    int64_t x_min, x_max, y_min, y_max;
    // The destination window, inclusive; empty when x_lo > x_hi or y_lo > y_hi.
    int64_t x_lo, x_hi, y_lo, y_hi;
};

// Sets up the frame of one rotation of the source view's region into the
// destination view's region. A non-finite angle gives an empty window.
rotation_frame make_frame(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle);

// The source position of destination pixel (X, Y).
source_point source_at(const rotation_frame& f, int64_t X, int64_t Y);

// Whether a source position falls on a pixel of the source window.
bool is_inside(const rotation_frame& f, source_point p);

// The inside pixels of destination row Y (columns) or column X (rows) within
// the destination window, found by searching inward from both ends.
span row_span(const rotation_frame& f, int64_t Y);
span column_span(const rotation_frame& f, int64_t X);

// row_span solved from the position formula instead of searched: the same
// span for every row, including the empty one ({x_hi + 1, x_lo - 1}, or
// {x_lo, x_hi} for an empty window), in a few divisions.
span solved_row_span(const rotation_frame& f, int64_t Y);

// Calls emit(X, Y, source_point) for every inside pixel of the window, row by
// row from the top, each row from left to right.
template <class Emit>
void walk_rows(const rotation_frame& f, Emit&& emit) {
    for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
        const span s = row_span(f, Y);
        source_point p = source_at(f, s.first, Y);
        for (int64_t X = s.first; X <= s.last; ++X) {
            emit(X, Y, p);
            p.U += f.C;  // one column to the right
            p.V -= f.S;
        }
    }
}

// The same pixels with the same positions as walk_rows, visited column by
// column from the left, each column from top to bottom.
template <class Emit>
void walk_columns(const rotation_frame& f, Emit&& emit) {
    for (int64_t X = f.x_lo; X <= f.x_hi; ++X) {
        const span s = column_span(f, X);
        source_point p = source_at(f, X, s.first);
        for (int64_t Y = s.first; Y <= s.last; ++Y) {
            emit(X, Y, p);
            p.U += f.S;  // one row down
            p.V += f.C;
        }
    }
}

}  // namespace untilt
