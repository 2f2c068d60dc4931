// What the AVX2 bilinear paths share: the lanes' constants of a frame, the
// test of whether a run of 16 (or 8) pixels goes in lanes, each lane's
// place and weights, and the choice of each pixel's four neighbours. The
// gray and RGB lanes (fast_avx2_smooth.cpp) blend samples in 16-bit lanes;
// the 1-bit ones (fast_avx2_smooth_bits.cpp) pick between bits of words and
// add the weights of the set neighbours.
//
// The lanes take WIDTH (16 or 8) destination pixels at once, when their
// source pixels are consecutive columns (or with REPEAT, one column
// repeats among them), their source rows change at most once among them
// (or twice, with TWICE), and all four neighbours of each lie inside the
// source window (so every one is an inner pixel of the four cases of the
// plain blend). Elsewhere one pixel at a time, by the plain formula.
//
// Everything is in 16-bit lanes. The row position relative to the first
// pixel's row, fy0 - lane * S, then stays within one row change of 0..32767:
// its sign bit tells the lanes past the change, its low 15 bits are fy. The
// truncated Q15 weights: (a * b) >> 15 is the high half of a * 2b, and
// 2b = 2 * (32768 - fy) wraps to 0 exactly when fy = 0, where the weight is
// a itself. The sums go through madd in 32-bit lanes; w00 can be 32768, one
// past the signed range, so it goes in as w00 - 1 and P00 is added once more.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "output/fast_avx2.h"
#include "output/runs.h"

namespace untilt::fast::avx2 {

// The lane patterns of a frame. Lane j of sub-vector m holds sample j of the
// 16 bytes from byte 16 m of the run of pixels: pixel (16 m + j) / BYTES.
// 1-bit rows (BYTES 0) have one sub-vector whose lanes hold pixels 15..0, so
// that the sign bits of the results read as destination bits in order.
template <int BYTES>
struct smooth_constants {
    static constexpr int VECTORS = BYTES ? BYTES : 1;
    __m256i drop[VECTORS];  // pixel * (32768 - C): how much fx falls by each lane
    __m256i rise[VECTORS];  // pixel * -S, modulo 65536: how much the row position moves
    // Where each lane passes the second row change (TWICE): down, from
    // row_at > second[m]; up, from row_at - second[m] < 0 (row_at = fy0).
    __m256i second[VECTORS];
    // Constants the lanes would otherwise build again at every run, where
    // registers run short.
    __m256i fraction = _mm256_set1_epi16(Q15_FRACTION_MASK);
    __m256i one_whole = _mm256_set1_epi16(static_cast<int16_t>(0x8000));  // 32768
    __m256i minus_one = _mm256_set1_epi16(-1);
    step_reciprocal rows, columns;  // |S| and 32768 - C

    [[gnu::target("avx2")]] explicit smooth_constants(const rotation_frame& f) {
        alignas(32) int16_t drops[3][16], rises[3][16], seconds[3][16];
        const int32_t step = f.S < 0 ? -f.S : f.S;
        for (int m = 0; m < VECTORS; ++m) {
            for (int j = 0; j < 16; ++j) {
                const int32_t t = BYTES ? (16 * m + j) / BYTES : 15 - j;
                drops[m][j] = static_cast<int16_t>(t * (Q15_ONE - f.C));
                rises[m][j] = static_cast<int16_t>(static_cast<uint16_t>(-t * f.S));
                // Lane t is past the second change when fy0 + t |S| >= 65536
                // (down) or fy0 - t |S| < -32768 (up); the bounds on fy0,
                // clamped to its range, fit 16 signed bits.
                seconds[m][j] = static_cast<int16_t>(
                    f.S <= 0 ? std::clamp(2 * Q15_ONE - t * step, 0, Q15_ONE) - 1
                             : std::clamp(t * step - Q15_ONE, 0, Q15_ONE));
            }
            drop[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(drops[m]));
            rise[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(rises[m]));
            second[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(seconds[m]));
        }
        rows = step_reciprocal(f.S < 0 ? -f.S : f.S);
        columns = step_reciprocal(Q15_ONE - f.C);
    }
};

// Where a run of WIDTH pixels in lanes starts: its first pixel's source
// pixel and fractions.
struct lane_start {
    int64_t u0, v0;
    int32_t fx0, fy0;
};

// Whether the run of WIDTH pixels from position (U, V) is one that lanes
// take (the conditions above), with REPEAT and TWICE as in smooth_lanes.
template <int BYTES, int WIDTH, bool REPEAT, bool TWICE>
[[gnu::target("avx2"), gnu::always_inline]] inline bool lanes_take(const rotation_frame& f,
                                                                   int64_t U, int64_t V,
                                                                   lane_start& at) {
    constexpr int32_t LAST = WIDTH - 1;
    const int64_t u0 = U >> Q15_SHIFT, v0 = V >> Q15_SHIFT;
    const int32_t fx0 = static_cast<int32_t>(U & Q15_FRACTION_MASK);
    const int32_t fy0 = static_cast<int32_t>(V & Q15_FRACTION_MASK);
    const int32_t last_fx = fx0 - LAST * (Q15_ONE - f.C);  // before wrapping
    if (REPEAT ? (last_fx >= 0 || last_fx < -Q15_ONE || u0 - 1 < f.src_first_col) : last_fx < 0)
        return false;
    // The loads read pixels u0..u0+16 (1-bit: the bytes of u0 - 1..u0 + 32).
    if (u0 + (BYTES ? 16 : 32) > f.src_last_col) return false;
    const int32_t last_rel = fy0 - LAST * f.S;  // row position of the last pixel
    const bool down = f.S <= 0;
    constexpr int32_t CHANGES = TWICE ? 2 : 1;
    if (down ? (last_rel >= (CHANGES + 1) * Q15_ONE || last_rel < CHANGES * Q15_ONE - Q15_ONE ||
                v0 + CHANGES + 1 > f.src_last_row)
             : (last_rel < -CHANGES * Q15_ONE || last_rel >= Q15_ONE - (CHANGES - 1) * Q15_ONE ||
                v0 - CHANGES < f.src_first_row || v0 + 1 > f.src_last_row))
        return false;
    at = {u0, v0, fx0, fy0};
    return true;
}

// Source rows v0 and the next ones in the direction of the row change, with
// the row below each: a = v0, b = the next, c = below b (down) or below v0
// (up), d = the one after b (TWICE).
struct lane_rows {
    const uint8_t *a, *b, *c, *d;
};

[[gnu::target("avx2"), gnu::always_inline]] inline lane_rows rows_from(const image_view& src,
                                                                       bool down, int64_t v0) {
    const std::ptrdiff_t stride = src.stride;
    const uint8_t* r0 = row_of(src, v0);
    return {r0, down ? r0 + stride : r0 - stride, down ? r0 + 2 * stride : r0 + stride,
            down ? r0 + 3 * stride : r0 - 2 * stride};
}

// Lane j's place among the run's pixels, in all-ones lanes: past the row
// change (or past the first, with TWICE), past the second change (TWICE),
// past the repeated column (REPEAT); and its fractions fy and fx.
struct lane_places {
    __m256i changed, twice, repeated, fy, fx;
};

template <int BYTES, bool REPEAT, bool TWICE>
[[gnu::target("avx2"), gnu::always_inline]] inline lane_places places_of(
    const smooth_constants<BYTES>& k, int m, const lane_start& at, bool down) {
    const __m256i fraction = k.fraction;
    const __m256i row_at = _mm256_set1_epi16(static_cast<int16_t>(at.fy0));
    lane_places l;
    const __m256i rel = _mm256_add_epi16(row_at, k.rise[m]);
    l.changed = _mm256_srai_epi16(rel, 15);
    l.twice = _mm256_setzero_si256();
    if constexpr (TWICE) {
        l.twice = down ? _mm256_cmpgt_epi16(row_at, k.second[m])
                       : _mm256_srai_epi16(_mm256_sub_epi16(row_at, k.second[m]), 15);
        l.changed = _mm256_or_si256(l.changed, l.twice);
    }
    l.fy = _mm256_and_si256(rel, fraction);
    l.fx = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(at.fx0)), k.drop[m]);
    l.repeated = _mm256_srai_epi16(l.fx, 15);
    if constexpr (REPEAT) l.fx = _mm256_and_si256(l.fx, fraction);
    return l;
}

// The truncated Q15 weights of the four neighbours.
struct lane_weights {
    __m256i w00, w10, w01, w11;
};

template <int BYTES>
[[gnu::target("avx2"), gnu::always_inline]] inline lane_weights weights_of(
    const smooth_constants<BYTES>& k, __m256i fx, __m256i fy) {
    const __m256i ax = _mm256_sub_epi16(k.one_whole, fx);
    const __m256i fy2 = _mm256_add_epi16(fy, fy);
    const __m256i by2 = _mm256_sub_epi16(_mm256_setzero_si256(), fy2);
    const __m256i flat = _mm256_cmpeq_epi16(fy, _mm256_setzero_si256());
    return {_mm256_add_epi16(_mm256_mulhi_epu16(ax, by2), _mm256_and_si256(ax, flat)),
            _mm256_add_epi16(_mm256_mulhi_epu16(fx, by2), _mm256_and_si256(fx, flat)),
            _mm256_mulhi_epu16(ax, fy2), _mm256_mulhi_epu16(fx, fy2)};
}

// One source row's samples for the pixels of a run: at their columns, at
// the next columns and, with REPEAT, at the columns before.
template <class T>
struct row_samples {
    T at, next, left;
};

// The four neighbours of each pixel of a run.
template <class T>
struct neighbours {
    T p00, p10, p01, p11;
};

// The rows of lane_rows around a run (d only with TWICE), each's samples.
template <class T>
struct around {
    row_samples<T> a, b, c, d;
};

// Which pixels of a run are past the row change (or past the first, with
// TWICE), past the second change (TWICE) and past the repeated column
// (REPEAT): lanes all one, or bits, where they are.
template <class T>
struct past {
    T changed, twice, repeated;
};

// Row r's samples where m is set, else row s's, by pick(x, y, m): y where m
// is set, else x. The lanes pick between vectors; the 1-bit rows between
// bits of words.
template <class T, class Pick>
[[gnu::target("avx2"), gnu::always_inline]] inline row_samples<T> either(const row_samples<T>& r,
                                                                         const row_samples<T>& s,
                                                                         T m, Pick pick) {
    return {pick(r.at, s.at, m), pick(r.next, s.next, m), r.left};
}

// A row's samples with those past the repeat taken one pixel to the left.
template <class T, class Pick>
[[gnu::target("avx2"), gnu::always_inline]] inline row_samples<T> repeated(const row_samples<T>& r,
                                                                           T past_repeat,
                                                                           Pick pick) {
    return {pick(r.at, r.left, past_repeat), pick(r.next, r.at, past_repeat), r.left};
}

// The neighbours from the rows around a run, as smooth_lanes describes.
template <bool REPEAT, bool TWICE, class T, class Pick>
[[gnu::target("avx2"), gnu::always_inline]] inline neighbours<T> pick_neighbours(bool down,
                                                                                 around<T> rows,
                                                                                 const past<T>& m,
                                                                                 Pick pick) {
    auto& [a, b, c, d] = rows;
    if constexpr (REPEAT) {
        a = repeated(a, m.repeated, pick);
        b = repeated(b, m.repeated, pick);
        c = repeated(c, m.repeated, pick);
        if constexpr (TWICE) d = repeated(d, m.repeated, pick);
    }
    if constexpr (TWICE) {
        if (down) {
            // Rows v0..v0+3 in a..d: past the second change the upper row is
            // c and the lower d, where the picks below take b, c.
            b = either(b, c, m.twice, pick);
            c = either(c, d, m.twice, pick);
        } else {
            // a = v0, b = v0 - 1, c = v0 + 1, d = v0 - 2: past the second
            // change the upper row is d and the lower b, where the picks
            // below take b and a.
            a = either(a, b, m.twice, pick);
            b = either(b, d, m.twice, pick);
        }
    }
    // Upper rows a then b; lower rows b then c (down), or c then a (up).
    const row_samples<T> upper = either(a, b, m.changed, pick);
    const row_samples<T> lower =
        down ? either(b, c, m.changed, pick) : either(c, a, m.changed, pick);
    return {upper.at, upper.next, lower.at, lower.next};
}

}  // namespace untilt::fast::avx2

#endif
