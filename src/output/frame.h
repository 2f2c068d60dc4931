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

// --- Runs: the break points of a row. ----------------------------------------
//
// Along a destination row U grows by C and V moves by -S per pixel. When C is
// positive and |S| at most C (angles within 45 degrees of upright), the
// source column advances by one per pixel except where the fraction of U
// falls below 0, where it repeats, about every 32768 / (32768 - C) pixels;
// and the source row changes by one where the fraction of V leaves 0..32767,
// about every 32768 / |S| pixels. Between those break points a row is a
// straight run: pixels X..X+n-1 take source pixels u..u+n-1 of row v.

// Whether the runs below describe the frame's rows.
inline bool rows_are_runs(const rotation_frame& f) {
    return f.C > 0 && (f.S < 0 ? -f.S : f.S) <= f.C;
}

// A Q15 fraction g that grows by `step` (1..32768) per pixel and carries when
// it passes 32767: the lengths of the runs of pixels from one carry to the
// next. Exact; a division for the first run only.
struct carry_runs {
    int32_t step = 0;
    int32_t whole = 0;  // 32768 / step
    int32_t rest = 0;   // 32768 % step
    int32_t rest2 = 0;  // 2 * 32768 % step
    int32_t g = 0;      // fraction at the first pixel of the next run; below step

    explicit carry_runs(int32_t growth)
        : step(growth),
          whole(growth ? Q15_ONE / growth : 0),
          rest(growth ? Q15_ONE % growth : 0),
          rest2(growth ? 2 * Q15_ONE % growth : 0) {}

    // Pixels from one whose fraction is g0 (0..32767) to the last before the
    // carry, that one included.
    int64_t first(int32_t g0) {
        const int32_t n = (Q15_ONE - g0 + step - 1) / step;
        g = g0 + n * step - Q15_ONE;
        return n;
    }
    // The run after: with g below step, 32768 / step pixels, or one more
    // when g is below rest. Without a branch, which would be taken at random.
    int64_t next() {
        const int32_t t = g - rest;
        const int32_t longer = t >> 31;  // -1 or 0
        g = t + (step & longer);
        return whole - longer;
    }
    // The next two runs. g moves by 2 * 32768 modulo step per two runs, so
    // the steps that depend on the one before are half as many.
    void next_two(int64_t& first, int64_t& second) {
        const int32_t t = g - rest;
        const int32_t longer = t >> 31;
        const int32_t between = t + (step & longer);
        const int32_t t2 = g - rest2;
        g = t2 + (step & (t2 >> 31));
        first = whole - longer;
        second = whole - ((between - rest) >> 31);
    }
};

// Division by a step below 2^15 without a division: per = ceil(2^32 / step)
// exceeds 2^32 / step by less than 1 / step, so for n below 2^17,
// n * per / 2^32 exceeds n / step by less than n / 2^32 < 1 / step, too
// little to reach the next whole number.
struct step_reciprocal {
    int64_t step = 0;
    uint64_t per = 0;  // 0 for a step of 0

    step_reciprocal() = default;
    explicit step_reciprocal(int64_t d)
        : step(d), per(d > 0 ? ((uint64_t{1} << 32) + static_cast<uint64_t>(d) - 1) /
                                   static_cast<uint64_t>(d)
                             : 0) {}
    // n / step rounded down, for n of 0 to 2^17 - 1.
    int64_t divide(int64_t n) const {
        return static_cast<int64_t>((static_cast<uint64_t>(n) * per) >> 32);
    }
};

// Of 16 pixels t = 0..15 in a row, whose row position is fy0 + t * step
// (down) or fy0 - t * step (up), with fy0 of 0..32767: the pixels past the
// `change`-th row change (1 or 2), those whose position is 32768 * change
// or more (down) or below 32768 * (1 - change) (up), as bits 15 - t. The
// 16-pixel runs of the bilinear lanes hold them in that order.
inline uint32_t pixels_past_row_change(int32_t fy0, const step_reciprocal& rows, bool down,
                                       int change) {
    if (rows.step == 0) return 0;
    // The first pixel past the change.
    const int64_t first = down ? rows.divide(change * Q15_ONE - fy0 + rows.step - 1)
                               : rows.divide(fy0 + (change - 1) * Q15_ONE) + 1;
    return first >= 16 ? 0 : 0xFFFFu >> first;
}

// Of 16 pixels t = 0..15 whose column fraction is fx0 - t * step, with fx0
// of 0..32767: those past the repeated column, where the fraction is below
// 0, as bits 15 - t.
inline uint32_t pixels_past_repeat(int32_t fx0, const step_reciprocal& columns) {
    if (columns.step == 0) return 0;
    const int64_t first = columns.divide(fx0) + 1;
    return first >= 16 ? 0 : 0xFFFFu >> first;
}

// Calls put(X, n, u, v) for the runs of destination row Y's span `s`, from
// left to right: pixels X..X+n-1 take source pixels u..u+n-1 of source row v.
// Only for frames whose rows are runs.
template <class Put>
[[gnu::always_inline]] inline void for_each_run(const rotation_frame& f, int64_t Y, span s, Put&& put) {
    constexpr int64_t never = INT64_MAX;
    const source_pixel p = split_point(source_at(f, s.first, Y));
    // The fraction of U falls by 32768 - C per pixel, so its complement grows
    // by that much and carries where the column repeats.
    carry_runs columns(Q15_ONE - f.C);
    // V's fraction grows by -S (downward rows) or, complemented, by S.
    const bool down = f.S < 0;
    carry_runs rows(down ? -f.S : f.S);
    int64_t to_repeat = columns.step ? columns.first(Q15_FRACTION_MASK - p.fx) : never;
    int64_t to_row = rows.step ? rows.first(down ? p.fy : Q15_FRACTION_MASK - p.fy) : never;
    const int64_t row_step = down ? 1 : -1;
    int64_t X = s.first, u = p.u, v = p.v;
    int64_t left = s.last - s.first + 1;
    while (left > 0) {
        // Up to the next repeated column, u - X stays the same.
        int64_t piece = to_repeat < left ? to_repeat : left;
        left -= piece;
        to_repeat -= piece;
        while (to_row <= piece) {
            put(X, to_row, u, v);
            X += to_row;
            u += to_row;
            piece -= to_row;
            v += row_step;
            to_row = rows.next();
        }
        if (piece > 0) {
            put(X, piece, u, v);
            X += piece;
            u += piece;
            to_row -= piece;
        }
        if (to_repeat == 0) {
            --u;  // the next pixel takes the same column again
            to_repeat = columns.next();
        }
    }
}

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
