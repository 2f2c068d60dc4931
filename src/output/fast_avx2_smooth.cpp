// Gray and RGB bilinear rows for AVX2: runs of 16 pixels (or 8) in 16-bit
// lanes (fast_avx2_lanes.h), the rest one pixel at a time by the plain
// formula. Lane j of sub-vector m holds sample j of the 16 bytes from byte
// 16 m of a run: gray one sub-vector, RGB three. They must equal
// rotate_gray_smooth_plain and rotate_rgb_smooth_plain byte for byte.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "output/fast_avx2.h"
#include "output/fast_avx2_lanes.h"
#include "output/rotate.h"

namespace untilt::fast::avx2 {

namespace {

[[gnu::target("avx2")]] inline __m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (P00 w00 + P10 w10 + P01 w01 + P11 w11) >> 15 for the low (HIGH false) or
// high four 16-bit lanes of each 128-bit half, in 32-bit lanes.
template <bool HIGH>
[[gnu::target("avx2")]] inline __m256i blend_half(__m256i p00, __m256i p10, __m256i p01,
                                                  __m256i p11, __m256i w00m, __m256i w10,
                                                  __m256i w01, __m256i w11) {
    __m256i top, bottom, wt, wb, extra;
    if constexpr (HIGH) {
        top = _mm256_unpackhi_epi16(p00, p10);
        bottom = _mm256_unpackhi_epi16(p01, p11);
        wt = _mm256_unpackhi_epi16(w00m, w10);
        wb = _mm256_unpackhi_epi16(w01, w11);
        extra = _mm256_unpackhi_epi16(p00, _mm256_setzero_si256());
    } else {
        top = _mm256_unpacklo_epi16(p00, p10);
        bottom = _mm256_unpacklo_epi16(p01, p11);
        wt = _mm256_unpacklo_epi16(w00m, w10);
        wb = _mm256_unpacklo_epi16(w01, w11);
        extra = _mm256_unpacklo_epi16(p00, _mm256_setzero_si256());
    }
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(top, wt), _mm256_madd_epi16(bottom, wb)), extra);
    return _mm256_srli_epi32(sum, Q15_SHIFT);
}

// __m256i without its may_alias attribute, which a template argument drops
// (with a warning): values in registers, never read through pointers.
using lane_vector = long long __attribute__((vector_size(32)));

struct pick_lanes {
    [[gnu::target("avx2")]] lane_vector operator()(lane_vector x, lane_vector y,
                                                   lane_vector m) const {
        return _mm256_blendv_epi8(x, y, m);
    }
};

// A row's samples of sub-vector m of a run whose first pixel is at `p`.
template <int BYTES, bool REPEAT>
[[gnu::target("avx2"), gnu::always_inline]] inline row_samples<lane_vector> lane_samples(
    const uint8_t* p, int m) {
    const __m256i at = load16(p + 16 * m);
    return {at, load16(p + 16 * m + BYTES), REPEAT ? load16(p + 16 * m - BYTES) : at};
}

// The pixels of a run, WIDTH of them (16, or 8 for gray), the first with
// position (U, V), written from `out` on, when the conditions above hold;
// returns false, writing nothing, when not.
// REPEAT: a column repeats once among them instead; the lanes after it take
// the pixel one to the left, whose fx has wrapped, as the sign bit tells.
// TWICE: the source row changes once or twice among them; the pixels past
// the second change, whose row position has wrapped back to a clear sign
// bit, are told by their first pixel's fy0 (smooth_constants::second).
// smooth_lanes_from writes the run once lanes_take has found that it holds.
template <int BYTES, int WIDTH, bool REPEAT, bool TWICE>
[[gnu::target("avx2"), gnu::always_inline]] inline void smooth_lanes_from(
    const image_view& src, bool down, const smooth_constants<BYTES>& k, uint8_t* out,
    const lane_start& start) {
    // Rows as in lane_rows, each at column u0: one pointer and the stride,
    // which the loads take as addresses of their own.
    const std::ptrdiff_t stride = src.stride;
    const uint8_t* a = row_of(src, start.v0) + start.u0 * BYTES;
    const uint8_t* b = down ? a + stride : a - stride;
    const uint8_t* c = down ? a + 2 * stride : a + stride;
    const uint8_t* d = down ? a + 3 * stride : a - 2 * stride;
    for (int m = 0; m < smooth_constants<BYTES>::VECTORS; ++m) {
        const int64_t at = 16 * m;
        // Destination rows further down read these columns of the rows
        // below; the hardware does not see that coming.
        const uint8_t* ahead = a + 4 * stride + at;
        __builtin_prefetch(ahead);
        if (BYTES == 1) __builtin_prefetch(ahead + 16);

        const lane_places l = places_of<BYTES, REPEAT, TWICE>(k, m, start, down);
        const row_samples<lane_vector> ra = lane_samples<BYTES, REPEAT>(a, m);
        const around<lane_vector> rows = {ra, lane_samples<BYTES, REPEAT>(b, m),
                                          lane_samples<BYTES, REPEAT>(c, m),
                                          TWICE ? lane_samples<BYTES, REPEAT>(d, m) : ra};
        const past<lane_vector> masks = {lane_vector(l.changed), lane_vector(l.twice),
                                         lane_vector(l.repeated)};
        const auto [p00, p10, p01, p11] =
            pick_neighbours<REPEAT, TWICE>(down, rows, masks, pick_lanes{});

        const lane_weights w = weights_of(k, l.fx, l.fy);
        const __m256i w00m = _mm256_add_epi16(w.w00, k.minus_one);
        const __m256i lo = blend_half<false>(p00, p10, p01, p11, w00m, w.w10, w.w01, w.w11);
        const __m256i hi = blend_half<true>(p00, p10, p01, p11, w00m, w.w10, w.w01, w.w11);
        const __m256i words = _mm256_packus_epi32(lo, hi);  // lanes back in order
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        if constexpr (WIDTH == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm256_castsi256_si128(bytes));
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), _mm256_castsi256_si128(bytes));
    }
}

template <int BYTES, int WIDTH, bool REPEAT, bool TWICE>
[[gnu::target("avx2")]] inline bool smooth_lanes(const image_view& src, const rotation_frame& f,
                                                 const smooth_constants<BYTES>& k, uint8_t* out,
                                                 int64_t U, int64_t V) {
    lane_start start;
    if (!lanes_take<BYTES, WIDTH, REPEAT, TWICE>(f, U, V, start)) return false;
    smooth_lanes_from<BYTES, WIDTH, REPEAT, TWICE>(src, f.S <= 0, k, out, start);
    return true;
}

// 16 pixels in lanes by whichever case of smooth_lanes holds (each gives
// the same bytes where it holds); false when none does.
template <int BYTES>
[[gnu::target("avx2"), gnu::always_inline]] inline bool sixteen_lanes(
    const image_view& src, const rotation_frame& f, const smooth_constants<BYTES>& k, uint8_t* out,
    int64_t U, int64_t V) {
    return smooth_lanes<BYTES, 16, false, false>(src, f, k, out, U, V) ||
           smooth_lanes<BYTES, 16, false, true>(src, f, k, out, U, V) ||
           smooth_lanes<BYTES, 16, true, false>(src, f, k, out, U, V) ||
           smooth_lanes<BYTES, 16, true, true>(src, f, k, out, U, V);
}

// The first source pixels (u0, v0) from which every case of smooth_lanes
// with 16 gray or RGB pixels reads inside the source window: the column
// from one past the window's first (the column before, with REPEAT) to 16
// before its last, the row from two past its first row to three before its
// last (two row changes either way, and the row below).
struct lane_window {
    int64_t u_lo, u_hi, v_lo, v_hi;

    explicit lane_window(const rotation_frame& f)
        : u_lo(f.src_first_col + 1),
          u_hi(f.src_last_col - 16),
          v_lo(f.src_first_row + 2),
          v_hi(f.src_last_row - 3) {}

    // Of the pixels from source position p on, a step (C, -S) apart with
    // C > 0: how many from the first have their source pixel inside. Along
    // a row the column only rises and the row only moves one way, so those
    // are the first ones up to where the first bound is passed.
    int64_t pixels_inside(source_point p, int64_t C, int64_t S) const {
        const int64_t u0 = p.U >> Q15_SHIFT, v0 = p.V >> Q15_SHIFT;
        if (u0 < u_lo || u0 > u_hi || v0 < v_lo || v0 > v_hi) return 0;
        int64_t last = (u_hi * Q15_ONE + Q15_FRACTION_MASK - p.U) / C;
        if (S < 0) last = std::min(last, (v_hi * Q15_ONE + Q15_FRACTION_MASK - p.V) / -S);
        if (S > 0) last = std::min(last, (p.V - v_lo * Q15_ONE) / S);
        return last + 1;
    }
};

// 16 gray or RGB pixels from (U, V) whose first source pixel lies inside a
// lane_window: the case of smooth_lanes that holds, told from the first
// pixel's fractions alone, as lanes_take tells it. False when none does.
template <int BYTES, bool DOWN, bool TWICE>
[[gnu::target("avx2"), gnu::always_inline]] inline bool inner_sixteen(
    const image_view& src, int32_t fx_fall, int32_t fy_moves, const smooth_constants<BYTES>& k,
    uint8_t* out, int64_t U, int64_t V) {
    const lane_start at = {U >> Q15_SHIFT, V >> Q15_SHIFT,
                           static_cast<int32_t>(U & Q15_FRACTION_MASK),
                           static_cast<int32_t>(V & Q15_FRACTION_MASK)};
    // The row changes among the 16 are moved >> 15 in either direction.
    const int32_t moved = (DOWN ? at.fy0 : Q15_ONE - 1 - at.fy0) + fy_moves;
    const int32_t last_fx = at.fx0 - fx_fall;  // below 0 past a repeat
    if (last_fx < -Q15_ONE || moved >= (TWICE ? 3 : 2) * Q15_ONE) return false;
    if (!TWICE || moved < 2 * Q15_ONE) {
        if (last_fx >= 0)
            smooth_lanes_from<BYTES, 16, false, false>(src, DOWN, k, out, at);
        else
            smooth_lanes_from<BYTES, 16, true, false>(src, DOWN, k, out, at);
    } else if (last_fx >= 0) {
        smooth_lanes_from<BYTES, 16, false, true>(src, DOWN, k, out, at);
    } else {
        smooth_lanes_from<BYTES, 16, true, true>(src, DOWN, k, out, at);
    }
    return true;
}

// Runs of 16 pixels from X (at source position p, written from `out` on)
// whose first pixels lie inside `w` and which end at or before `last`, by
// inner_sixteen while it takes them; the pixels done. A function of its
// own, so that its few values stay in registers.
template <int BYTES, bool DOWN, bool TWICE>
[[gnu::target("avx2"), gnu::noinline]] int64_t inner_runs(
    const image_view& source, const rotation_frame& f, const lane_window& w,
    const smooth_constants<BYTES>& k, uint8_t* out, source_point p, int64_t X, int64_t last) {
    // A copy the stores cannot touch, so its fields stay in registers.
    const image_view src = source;
    const int64_t C = f.C, S = f.S;
    const int64_t inside = w.pixels_inside(p, C, S);
    if (inside == 0) return 0;
    const int64_t runs = std::min((inside - 1) / 16 + 1, (last - X + 1) / 16);
    const int32_t fx_fall = 15 * (Q15_ONE - f.C);
    const int32_t fy_moves = 15 * static_cast<int32_t>(S < 0 ? -S : S);
    int64_t done = 0;
    for (; done < runs; ++done) {
        uint8_t* at = out + 16 * BYTES * done;
        if (!inner_sixteen<BYTES, DOWN, TWICE>(src, fx_fall, fy_moves, k, at, p.U, p.V)) break;
        p.U += 16 * C;
        p.V -= 16 * S;
    }
    return 16 * done;
}

// Gray (BYTES 1) or RGB (3) smooth rows: runs of 16 pixels (or 8) in lanes,
// the rest one pixel at a time by the plain formula. Runs well inside the
// source window skip the window tests.
template <int BYTES>
[[gnu::target("avx2")]] inline void smooth_rows(const image_view& src, const image_view& dst,
                                                const rotation_frame& f) {
    const smooth_constants<BYTES> k(f);
    const lane_window w(f);
    const bool down = f.S <= 0;
    // Whether 16 pixels can meet two row changes.
    const bool twice = 15 * (f.S < 0 ? -f.S : f.S) > Q15_ONE;
    const auto inner =
        down ? (twice ? inner_runs<BYTES, true, true> : inner_runs<BYTES, true, false>)
             : (twice ? inner_runs<BYTES, false, true> : inner_runs<BYTES, false, false>);
    const int32_t last_col = static_cast<int32_t>(f.src_last_col);
    const int32_t last_row = static_cast<int32_t>(f.src_last_row);
    for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
        const span s = solved_row_span(f, Y);
        if (s.last < s.first) continue;
        uint8_t* row = mutable_row_of(dst, Y);
        source_point p = source_at(f, s.first, Y);
        int64_t X = s.first;
        bool tail_tried = false;
        while (X <= s.last) {
            uint8_t* out = row + X * BYTES;
            const int64_t U = p.U, V = p.V;
            if (X + 15 <= s.last) {
                const int64_t done = inner(src, f, w, k, out, p, X, s.last);
                if (done > 0) {
                    X += done;
                    p.U += done * int64_t{f.C};
                    p.V -= done * int64_t{f.S};
                    continue;
                }
                if (sixteen_lanes<BYTES>(src, f, k, out, U, V)) {
                    X += 16;
                    p.U += 16 * int64_t{f.C};
                    p.V -= 16 * int64_t{f.S};
                    continue;
                }
            }
            // The span's last pixels: the 16 that end with it, once. Those
            // before X get the same bytes again.
            if (!tail_tried && X + 15 > s.last && s.last - 15 >= s.first) {
                tail_tried = true;
                const int64_t back = X + 15 - s.last;
                if (sixteen_lanes<BYTES>(src, f, k, out - back * BYTES, U - back * int64_t{f.C},
                                         V + back * int64_t{f.S}))
                    break;
            }
            if constexpr (BYTES == 1) {
                if (X + 7 <= s.last && (smooth_lanes<1, 8, false, false>(src, f, k, out, U, V) ||
                                        smooth_lanes<1, 8, true, false>(src, f, k, out, U, V))) {
                    X += 8;
                    p.U += 8 * int64_t{f.C};
                    p.V -= 8 * int64_t{f.S};
                    continue;
                }
            }
            for (int c = 0; c < BYTES; ++c)
                out[c] = static_cast<uint8_t>(
                    BYTES == 1 ? gray_sample(src.pixels, src.stride, U, V, last_col, last_row)
                               : rgb_sample(src.pixels, src.stride, U, V, last_col, last_row, c));
            ++X;
            p.U += f.C;
            p.V -= f.S;
        }
    }
}

}  // namespace

[[gnu::target("avx2")]] int32_t gray_smooth(const image_view& src, const image_view& dst, anchor a,
                                            anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_gray_smooth_plain(src, dst, a, b, angle);
    smooth_rows<1>(src, dst, f);
    return 0;
}

[[gnu::target("avx2")]] int32_t rgb_smooth(const image_view& src, const image_view& dst, anchor a,
                                           anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_rgb_smooth_plain(src, dst, a, b, angle);
    smooth_rows<3>(src, dst, f);
    return 0;
}

}  // namespace untilt::fast::avx2

#endif
