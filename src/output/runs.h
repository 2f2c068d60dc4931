// The runs of a destination row, which the fast rotations are built on: for
// angles within 45 degrees of upright, where a row's source row changes and
// where a source column repeats, and the one walk along a row between them.
//
// Notes:
//  1. Along a destination row U grows by C and V moves by -S per pixel.
//     When C is positive and |S| at most C, the source column advances by
//     one per pixel except where the fraction of U falls below 0, where it
//     repeats, about every 32768 / (32768 - C) pixels; and the source row
//     changes by one where the fraction of V leaves 0..32767, about every
//     32768 / |S| pixels.
//  2. A run is the pixels of a row that take one source row; a stretch, the
//     pixels between two repeated columns. Within both, pixels X..X+n-1
//     take source pixels u..u+n-1 of source row v.
//  3. Every loop that goes along a row keeps its place in a row_walk and
//     moves it with the walk's own steps: pieces of runs (walk_row), whole
//     runs (carry_runs) and groups of K runs (run_groups) within a stretch
//     or across at most one repeated column. The lanes of the AVX2 set take
//     the same steps four rows at a time, in vectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "output/frame.h"

namespace untilt {

// Whether the runs below describe the frame's rows.
inline bool rows_are_runs(const rotation_frame& f) {
    return f.C > 0 && (f.S < 0 ? -f.S : f.S) <= f.C;
}

// Longer than any span: the run length of a fraction that never carries.
inline constexpr int64_t NEVER = int64_t{1} << 60;

// A Q15 fraction g that grows by `step` (1..32768) per pixel and carries when
// it passes 32767: the lengths of the runs of pixels from one carry to the
// next. Exact; a division for the first run only. The fields are 64 bits
// wide so that the loops add them to places without widening them.
struct carry_runs {
    int64_t step = 0;
    int64_t whole = 0;  // 32768 / step
    int64_t rest = 0;   // 32768 % step
    int64_t rest2 = 0;  // 2 * 32768 % step
    int64_t g = 0;      // fraction at the first pixel of the next run; below step

    explicit carry_runs(int32_t growth)
        : step(growth),
          whole(growth ? Q15_ONE / growth : 0),
          rest(growth ? Q15_ONE % growth : 0),
          rest2(growth ? 2 * Q15_ONE % growth : 0) {}

    // Pixels from one whose fraction is g0 (0..32767) to the last before the
    // carry, that one included. The division in 32 bits, which is quicker.
    int64_t first(int32_t g0) {
        const auto s = static_cast<int32_t>(step);
        const int32_t n = (Q15_ONE - g0 + s - 1) / s;
        g = g0 + int64_t{n} * step - Q15_ONE;
        return n;
    }
    // The run after: with g below step, 32768 / step pixels, or one more
    // when g is below rest. Without a branch, which would be taken at random.
    [[gnu::always_inline]] int64_t next() {
        const int64_t t = g - rest;
        const int64_t longer = t >> 63;  // -1 or 0
        g = t + (step & longer);
        return whole - longer;
    }
    // The next two runs. g moves by 2 * 32768 modulo step per two runs, so
    // the steps that depend on the one before are half as many.
    [[gnu::always_inline]] void next_two(int64_t& first, int64_t& second) {
        const int64_t t = g - rest;
        const int64_t longer = t >> 63;
        const int64_t between = t + (step & longer);
        const int64_t t2 = g - rest2;
        g = t2 + (step & (t2 >> 63));
        first = whole - longer;
        second = whole - ((between - rest) >> 63);
    }
};

// Groups of K whole runs of a carry_runs (K of at most 8; none for 0): the
// ends of a group's runs follow from its first run's length n and the
// fraction g after it alone, without a chain from one run to the next.
template <int K>
struct run_groups {
    int64_t step = 0;
    int32_t whole[K + 1] = {};  // k * 32768 / step pixels in k runs, ...
    int32_t rest[K + 1] = {};   // ... and one more when the fraction is below k * 32768 % step

    explicit run_groups(int32_t growth) : step(growth) {
        if (growth == 0) return;
        for (int k = 0; k <= K; ++k) {
            whole[k] = k * Q15_ONE / growth;
            rest[k] = k * Q15_ONE % growth;
        }
    }

    // The pixels of the group's first k runs (k of 1 to K).
    [[gnu::always_inline]] int64_t end(int k, int64_t n, int64_t g) const {
        return n + whole[k - 1] + (g < rest[k - 1]);
    }
    // From the group's first run to the first run after the group: its
    // length, and the fraction after it.
    [[gnu::always_inline]] void after(int64_t& n, int64_t& g) const {
        n = whole[K] - whole[K - 1] + (g < rest[K]) - (g < rest[K - 1]);
        const int64_t t = g - rest[K];
        g = t + (step & (t >> 63));
    }
};

// Where a walk along a destination row stands: pixel x takes source pixel u
// of source row v; its run has to_row pixels from x on, its stretch
// to_repeat (NEVER where the rows or columns never change), and the runs
// and stretches after them come from `rows` and `columns`. The walk only
// ever moves v by v_step, so v may count rows or, for the loops that
// address the source, bytes (walk_from).
struct row_walk {
    int64_t x, u, v;
    int64_t to_row, to_repeat;
    int64_t v_step;  // one row (1 or a stride) where the source rows go down, minus one up
    carry_runs rows, columns;

    // The runs n pixels on, n up to to_row: at a run's end, the next
    // source row.
    [[gnu::always_inline]] void rows_on(int64_t n) {
        to_row -= n;
        if (to_row == 0) {
            v += v_step;
            to_row = rows.next();
        }
    }
    // The runs K whole runs on, from a run's start.
    template <int K>
    [[gnu::always_inline]] void runs_on(const run_groups<K>& groups) {
        groups.after(to_row, rows.g);
        v += K * v_step;
    }
    // The place n pixels on across at most one repeated column, the runs
    // moved on already: from the repeat on the pixels take the column before.
    [[gnu::always_inline]] void columns_on(int64_t n) {
        x += n;
        u += n;
        to_repeat -= n;
        if (to_repeat <= 0) {
            --u;
            to_repeat += columns.next();
        }
    }
};

// The walk from destination pixel X at source position p, in a frame whose
// rows are runs, with a source row `row_size` long: v counts rows for 1,
// and is a row's offset in bytes for the source's stride. The fraction of U
// falls by 32768 - C per pixel, so its complement grows by that much and
// carries where the column repeats; V's fraction grows by -S (downward
// rows) or, complemented, by S.
[[gnu::always_inline]] inline row_walk walk_from(const rotation_frame& f, int64_t X, source_point p,
                                                 int64_t row_size = 1) {
    const source_pixel at = split_point(p);
    const bool down = f.S < 0;
    const carry_runs rows(down ? -f.S : f.S), columns(Q15_ONE - f.C);
    row_walk w{X, at.u, at.v * row_size, NEVER, NEVER, down ? row_size : -row_size, rows, columns};
    if (w.columns.step) w.to_repeat = w.columns.first(Q15_FRACTION_MASK - at.fx);
    if (w.rows.step) w.to_row = w.rows.first(down ? at.fy : Q15_FRACTION_MASK - at.fy);
    return w;
}

// The walk from destination pixel (X, Y).
[[gnu::always_inline]] inline row_walk walk_from(const rotation_frame& f, int64_t X, int64_t Y,
                                                 int64_t row_size = 1) {
    return walk_from(f, X, source_at(f, X, Y), row_size);
}

// For a walk that takes pieces only.
struct no_runs {
    void operator()(row_walk&, int64_t) const {}
};

// The one walk along a row, from w up to pixel `end` (exclusive), a stretch
// at a time: runs(w, stretch_end) first takes as many whole runs of the
// stretch as it can by a quicker loop of its own (moving w past them, and
// never past stretch_end), then the rest goes a piece at a time, each piece
// in one run: put(x, n, u, v) for pixels x..x+n-1, which take source pixels
// u..u+n-1 of source row v. The place moves on once after the pieces.
template <class Runs, class Put>
[[gnu::always_inline]] inline void walk_row(row_walk& w, int64_t end, Runs&& runs, Put&& put) {
    while (w.x < end) {
        const int64_t stretch_end = w.x + std::min(w.to_repeat, end - w.x);
        runs(w, stretch_end);
        int64_t x = w.x;
        const int64_t shift = w.u - w.x;  // u - x, all through the stretch
        while (x < stretch_end) {
            const int64_t n = std::min(w.to_row, stretch_end - x);
            put(x, n, x + shift, w.v);
            x += n;
            w.rows_on(n);
        }
        w.columns_on(x - w.x);
    }
}

// Calls put(X, n, u, v) for the runs of destination row Y's span `s`, from
// left to right, split where a column repeats: pixels X..X+n-1 take source
// pixels u..u+n-1 of source row v. Only for frames whose rows are runs.
template <class Put>
inline void for_each_run(const rotation_frame& f, int64_t Y, span s, Put&& put) {
    row_walk w = walk_from(f, s.first, Y);
    walk_row(w, s.last + 1, no_runs{}, put);
}

// Division by a step below 2^15 without a division: per = ceil(2^32 / step)
// exceeds 2^32 / step by less than 1 / step, so for n below 2^17,
// n * per / 2^32 exceeds n / step by less than n / 2^32 < 1 / step, too
// little to reach the next whole number.
struct step_reciprocal {
    int64_t step = 0;
    uint64_t per = 0;  // 0 for a step of 0

    step_reciprocal() = default;
    explicit step_reciprocal(int64_t d)
        : step(d),
          per(d > 0
                  ? ((uint64_t{1} << 32) + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d)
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

// fn(std::integral_constant<int, n>{}) for n of FIRST to LAST-1, and with
// LAST for any other n: a count known at run time as a template argument,
// so that each count of runs or chunks gets a loop of its own.
template <int FIRST, int LAST, class Fn>
[[gnu::always_inline]] inline void with_constant(int64_t n, Fn&& fn) {
    if constexpr (FIRST < LAST) {
        if (n != FIRST) return with_constant<FIRST + 1, LAST>(n, fn);
    }
    fn(std::integral_constant<int, FIRST>{});
}

}  // namespace untilt
