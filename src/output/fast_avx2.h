// The AVX2 set: its six rotations, one file a path, and the helpers its
// nearest-pixel lanes share.
//
//   fast_avx2_bits.cpp         1-bit nearest: groups of runs in 64-bit lanes,
//                              four rows at a time
//   fast_avx2_bytes.cpp        gray nearest four rows at a time; RGB nearest
//   fast_avx2_smooth.cpp       gray and RGB bilinear in 16-bit lanes
//   fast_avx2_smooth_bits.cpp  1-bit bilinear: words of runs, 16-bit lanes
//   fast_avx2_lanes.h          what the two bilinear paths share
//   fast_avx2_table.cpp        the set's table
//
// Notes:
//  1. Each function that uses AVX2 says so by its own target attribute; the
//     files are compiled for the processor the library is built for, so
//     that an inline function they share with the portable set (runs.h,
//     fast_nearest_*.h) keeps that one's code wherever the linker takes it
//     from. Lambdas do not take their function's target: those that use it
//     are inlined (UNTILT_INLINE_LAMBDA).
//  2. BMI2 comes with AVX2 on every processor that has both checked
//     (isa_available); its shifts by a register take one instruction.
//  3. Lanes of four rows hold 64-bit values: places, pointers and the
//     carries' fractions of rows Y to Y + 3, row Y + i in lane i.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output/fast_common.h"
#include "output/runs.h"

namespace untilt::fast::avx2 {

int32_t gray(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t rgb(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t bilevel(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t gray_smooth(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t rgb_smooth(const image_view& src, const image_view& dst, anchor a, anchor b, double angle);
int32_t bilevel_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                       double angle);

// The frame's rows four at a time: four(Y, spans) where the four rows from Y
// all have pixels, one_row(Y, span) for each row of the others that has, and
// for the last rows.
template <class Four, class OneRow>
[[gnu::always_inline]] inline void rows_in_fours(const rotation_frame& f, Four&& four,
                                                 OneRow&& one_row) {
    for (int64_t Y = f.y_lo; Y <= f.y_hi; Y += 4) {
        const int count = static_cast<int>(std::min<int64_t>(4, f.y_hi - Y + 1));
        span s[4];
        bool whole = count == 4;
        for (int i = 0; i < count; ++i) {
            s[i] = solved_row_span(f, Y + i);
            whole = whole && s[i].last >= s[i].first;
        }
        if (whole) {
            four(Y, s);
            continue;
        }
        for (int i = 0; i < count; ++i)
            if (s[i].last >= s[i].first) one_row(Y + i, s[i]);
    }
}

// The carries of a frame's rows or columns, in every lane.
struct lane_carries {
    __m256i step, whole, rest;

    [[gnu::target("avx2")]] explicit lane_carries(const carry_runs& c)
        : step(_mm256_set1_epi64x(c.step)),
          whole(_mm256_set1_epi64x(c.whole)),
          rest(_mm256_set1_epi64x(c.rest)) {}

    // carry_runs::next in each lane: the run's length, g moved on.
    [[gnu::target("avx2"), gnu::always_inline]] __m256i next(__m256i& g) const {
        const __m256i t = _mm256_sub_epi64(g, rest);
        const __m256i longer = _mm256_cmpgt_epi64(_mm256_setzero_si256(), t);  // -1 or 0
        g = _mm256_add_epi64(t, _mm256_and_si256(step, longer));
        return _mm256_sub_epi64(whole, longer);
    }
};

// Four lanes from memory, and back: the lanes' values are set up and taken
// out through aligned arrays of four.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const int64_t (&a)[4]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void keep(int64_t (&a)[4], __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), v);
}

// The lanes taken out one by one: loads of the four from a vector just
// stored would wait for the store.
[[gnu::target("avx2"), gnu::always_inline]] inline void take(int64_t (&a)[4], __m256i v) {
    const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
    a[0] = _mm_cvtsi128_si64(low);
    a[1] = _mm_extract_epi64(low, 1);
    a[2] = _mm_cvtsi128_si64(high);
    a[3] = _mm_extract_epi64(high, 1);
}

// The shuffle that turns each 64-bit lane's bytes around: a little-endian
// fetch of 1-bit pixels becomes most significant bit first.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i byte_reversal() {
    return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                            7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// Four rows' walks (runs.h) side by side, a field an array, row Y + i's in
// lane i: the lanes start from them, and where the lanes stop each row's
// walk goes on alone. Source rows are counted in bytes.
struct lane_walks {
    alignas(32) int64_t x[4], u[4], v[4], to_row[4], g[4], to_repeat[4], gc[4];

    void set(int i, const row_walk& w) {
        x[i] = w.x, u[i] = w.u, v[i] = w.v;
        to_row[i] = w.to_row, g[i] = w.rows.g;
        to_repeat[i] = w.to_repeat, gc[i] = w.columns.g;
    }

    // Lane i's walk, in the frame of `any`, another walk of the frame's.
    row_walk walk(int i, row_walk any) const {
        any.x = x[i], any.u = u[i], any.v = v[i];
        any.to_row = to_row[i], any.rows.g = g[i];
        any.to_repeat = to_repeat[i], any.columns.g = gc[i];
        return any;
    }
};

}  // namespace untilt::fast::avx2

#endif
