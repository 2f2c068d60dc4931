// The rotations compiled for AVX2: bilinear rows 16 pixels at a time in
// 16-bit lanes, for every layout; nearest-pixel rows as in the portable set,
// compiled here too, with 1-bit groups of short runs built in four 64-bit
// lanes; the rest as in the SSE4.1 set.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "output/fast_nearest.h"
#include "output/fast_sets.h"
#include "output/frame.h"
#include "output/rotate.h"

namespace untilt::fast {

namespace {

[[gnu::target("avx2")]] int32_t gray(const image_view& src, const image_view& dst, anchor a,
                                     anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_gray_plain(src, dst, a, b, angle);
    nearest_byte_rows<1>(src, dst, f);
    return 0;
}

// A group of three or four short runs fetched at its first bit (word_groups
// with ONE) in four 64-bit lanes, run k in lane k: each lane's fetch is
// turned most significant bit first and shifted to the group's first bit,
// keeps the bits from its run's start to its end, and the lanes are or-ed.
// The run ends are those of word_groups: run k ends at
// n + whole[k] + (g < rest[k]) (whole[0] = rest[0] = 0) and starts where
// run k - 1 ends, or at 0. Lanes past K start and end at 64 or more, where
// the variable shifts give 0, so they keep no bit.
//
// The members are not always_inline: the portable loop that calls them may
// not take AVX2 code itself, but once it is inlined into an AVX2 function
// they are inlined there too.
template <int K, bool ONE>
struct lane_groups : word_groups<K, ONE> {
    using word_groups<K, ONE>::word_groups;
};

// Groups of two are faster in one word.
template <int K>
    requires(K >= 3 && K <= 4)
struct lane_groups<K, true> {
    __m256i start_n, start_whole, start_rest, end_whole, end_rest, reversed;
    std::ptrdiff_t next_row;
    std::ptrdiff_t ahead;  // as in word_groups

    [[gnu::target("avx2")]] lane_groups(const run_groups<K>& r, std::ptrdiff_t next_row) {
        // Built once a frame: vector loads of values just stored one by one
        // wait for the stores.
        alignas(32) int64_t table[5][4];
        for (int k = 0; k < 4; ++k) {
            const bool used = k < K;
            table[0][k] = used && k > 0 ? -1 : 0;
            table[1][k] = !used ? 64 : k > 0 ? r.whole[k - 1] : 0;
            table[2][k] = used && k > 0 ? r.rest[k - 1] : 0;
            table[3][k] = !used ? 64 : r.whole[k];
            table[4][k] = used ? r.rest[k] : 0;
        }
        __m256i* const fields[] = {&start_n, &start_whole, &start_rest, &end_whole, &end_rest};
        for (int k = 0; k < 5; ++k)
            *fields[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(table[k]));
        this->next_row = next_row;
        ahead = next_row > 0 ? -64 : 64;
        reversed = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                    7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    }

    [[gnu::target("avx2")]] uint64_t bits(const uint8_t* source, int64_t u, int64_t n,
                                          int64_t g) const {
        const __m256i all = _mm256_set1_epi64x(-1);
        const __m256i nn = _mm256_set1_epi64x(n), gg = _mm256_set1_epi64x(g);
        // (g < rest) is -1 where true, so subtracting it adds one.
        const __m256i starts =
            _mm256_sub_epi64(_mm256_add_epi64(_mm256_and_si256(nn, start_n), start_whole),
                             _mm256_cmpgt_epi64(start_rest, gg));
        const __m256i ends =
            _mm256_sub_epi64(_mm256_add_epi64(nn, end_whole), _mm256_cmpgt_epi64(end_rest, gg));
        const __m256i keep =
            _mm256_andnot_si256(_mm256_srlv_epi64(all, ends), _mm256_srlv_epi64(all, starts));
        const uint8_t* at = source + (u >> 3);
        __builtin_prefetch(at + ahead);
        // Four loads beat a gather here; lanes past K load the first row again.
        auto fetch = [&](int k) {
            int64_t q;
            std::memcpy(&q, at + (k < K ? k : 0) * next_row, 8);
            return q;
        };
        const __m256i fetched = _mm256_setr_epi64x(fetch(0), fetch(1), fetch(2), fetch(3));
        const __m256i turned =
            _mm256_sll_epi64(_mm256_shuffle_epi8(fetched, reversed), _mm_cvtsi64_si128(u & 7));
        const __m256i kept = _mm256_and_si256(turned, keep);
        __m128i half =
            _mm_or_si128(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1));
        half = _mm_or_si128(half, _mm_unpackhi_epi64(half, half));
        return static_cast<uint64_t>(_mm_cvtsi128_si64(half));
    }
};

// BMI2 comes with AVX2 on every processor that has both checked below; its
// shifts by a register take one instruction.
[[gnu::target("avx2,bmi2")]] int32_t bilevel(const image_view& src, const image_view& dst,
                                             anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_plain(src, dst, a, b, angle);
    nearest_bit_rows<lane_groups>(src, dst, f);
    return 0;
}

[[gnu::target("avx2")]] int32_t rgb(const image_view& src, const image_view& dst, anchor a,
                                    anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_rgb_plain(src, dst, a, b, angle);
    nearest_byte_rows<3>(src, dst, f);
    return 0;
}

// --- Bilinear gray. -------------------------------------------------------------
//
// WIDTH (16 or 8) destination pixels at once, when their source pixels are
// consecutive columns (no repeated column among them), their source rows
// change at most once among them, and all four neighbours of each lie inside
// the source window (so every one is an inner pixel of the four cases).
// Elsewhere one pixel at a time, by the plain formula.
//
// Everything is in 16-bit lanes. The row position relative to the first
// pixel's row, fy0 - lane * S, then stays within one row change of 0..32767:
// its sign bit tells the lanes past the change, its low 15 bits are fy. The
// truncated Q15 weights: (a * b) >> 15 is the high half of a * 2b, and
// 2b = 2 * (32768 - fy) wraps to 0 exactly when fy = 0, where the weight is
// a itself. The sums go through madd in 32-bit lanes; w00 can be 32768, one
// past the signed range, so it goes in as w00 - 1 and P00 is added once more.

// The lane patterns of a frame. Lane j of sub-vector m holds sample j of the
// 16 bytes from byte 16 m of the run of pixels: pixel (16 m + j) / BYTES.
// 1-bit rows (BYTES 0) have one sub-vector whose lanes hold pixels 15..0, so
// that the sign bits of the results read as destination bits in order.
template <int BYTES>
struct smooth_constants {
    static constexpr int VECTORS = BYTES ? BYTES : 1;
    __m256i pixel[VECTORS];  // the pixel of each lane, from 0
    __m256i drop[VECTORS];   // pixel * (32768 - C): how much fx falls by each lane
    __m256i rise[VECTORS];   // pixel * -S, modulo 65536: how much the row position moves
    __m256i rise_pixels;     // the same for pixels 0..15, one a lane

    [[gnu::target("avx2")]] explicit smooth_constants(const rotation_frame& f) {
        alignas(32) int16_t lanes[3][16], drops[3][16], rises[3][16], by_pixel[16];
        for (int m = 0; m < VECTORS; ++m) {
            for (int j = 0; j < 16; ++j) {
                const int32_t t = BYTES ? (16 * m + j) / BYTES : 15 - j;
                lanes[m][j] = static_cast<int16_t>(t);
                drops[m][j] = static_cast<int16_t>(t * (Q15_ONE - f.C));
                rises[m][j] = static_cast<int16_t>(static_cast<uint16_t>(-t * f.S));
            }
            pixel[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[m]));
            drop[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(drops[m]));
            rise[m] = _mm256_load_si256(reinterpret_cast<const __m256i*>(rises[m]));
        }
        for (int t = 0; t < 16; ++t)
            by_pixel[t] = static_cast<int16_t>(static_cast<uint16_t>(-t * f.S));
        rise_pixels = _mm256_load_si256(reinterpret_cast<const __m256i*>(by_pixel));
    }
};

[[gnu::target("avx2")]] inline __m256i load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Bit j of `bits` (j below 16) as 16-bit lane j, all zero or all one.
[[gnu::target("avx2")]] inline __m256i bit_lanes(uint32_t bits) {
    const __m256i lane_bit =
        _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                          16384, static_cast<int16_t>(0x8000));
    // All ones where the bit is set: the blend below needs only which.
    return _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_set1_epi16(static_cast<int16_t>(bits)), lane_bit), lane_bit);
}

// The samples of sub-vector m of the run from pixel `col` of a source row:
// bytes, or for 1-bit rows the bits of pixels col..col+15 as all-zero or
// all-one lanes 15..0.
template <int BYTES>
[[gnu::target("avx2")]] inline __m256i samples(const uint8_t* row, int64_t col, int m) {
    if constexpr (BYTES > 0) {
        return load16(row + col * BYTES + 16 * m);
    } else {
        uint32_t w;
        std::memcpy(&w, row + (col >> 3), 4);
        return bit_lanes((__builtin_bswap32(w) << (col & 7)) >> 16);
    }
}

// The samples from `col` and from `col + 1`; for 1-bit rows both come from
// one fetch, which holds bits col..col+16 whatever col & 7 is.
template <int BYTES>
[[gnu::target("avx2")]] inline void sample_pair(const uint8_t* row, int64_t col, int m,
                                                __m256i& at, __m256i& next) {
    if constexpr (BYTES > 0) {
        at = samples<BYTES>(row, col, m);
        next = samples<BYTES>(row, col + 1, m);
    } else {
        uint32_t w;
        std::memcpy(&w, row + (col >> 3), 4);
        const uint32_t window = __builtin_bswap32(w) << (col & 7);
        at = bit_lanes(window >> 16);
        next = bit_lanes((window << 1) >> 16);
    }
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

// The pixels of a run, WIDTH of them (16, or 8 for gray), the first with
// position (U, V), written from `out` on, when the conditions above hold;
// returns false, writing nothing, when not.
// REPEAT: a column repeats once among them instead; the lanes after it take
// the pixel one to the left, whose fx has wrapped, as the sign bit tells.
// TWICE: the source row changes twice among them; the pixels past the second
// change, whose row position has wrapped back to a clear sign bit, are the
// ones after the band of set sign bits.
template <int BYTES, int WIDTH, bool REPEAT, bool TWICE>
[[gnu::target("avx2")]] inline bool smooth_lanes(const image_view& src, const rotation_frame& f,
                                                 const smooth_constants<BYTES>& k, uint8_t* out,
                                                 int64_t U, int64_t V) {
    constexpr int32_t LAST = WIDTH - 1;
    const int64_t u0 = U >> Q15_SHIFT, v0 = V >> Q15_SHIFT;
    const int32_t fx0 = static_cast<int32_t>(U & Q15_FRACTION_MASK);
    const int32_t fy0 = static_cast<int32_t>(V & Q15_FRACTION_MASK);
    const int32_t last_fx = fx0 - LAST * (Q15_ONE - f.C);  // before wrapping
    if (REPEAT ? (last_fx >= 0 || last_fx < -Q15_ONE || u0 - 1 < f.src_first_col) : last_fx < 0)
        return false;
    // The loads read pixels u0..u0+16 (1-bit: the bytes of u0 - 1..u0 + 32).
    if (u0 + (BYTES ? 16 : 32) > f.src_last_col) return false;
    const int32_t last_rel = fy0 - LAST * f.S;   // row position of the last pixel
    const bool down = f.S <= 0;
    constexpr int32_t CHANGES = TWICE ? 2 : 1;
    if (down ? (last_rel >= (CHANGES + 1) * Q15_ONE || last_rel < CHANGES * Q15_ONE - Q15_ONE ||
                v0 + CHANGES + 1 > f.src_last_row)
             : (last_rel < -CHANGES * Q15_ONE || last_rel >= Q15_ONE - (CHANGES - 1) * Q15_ONE ||
                v0 - CHANGES < f.src_first_row || v0 + 1 > f.src_last_row))
        return false;

    const __m256i fraction = _mm256_set1_epi16(Q15_FRACTION_MASK);
    const __m256i row_at = _mm256_set1_epi16(static_cast<int16_t>(fy0));
    // The first pixel past the band of the first change, for TWICE.
    __m256i past_band = _mm256_setzero_si256();
    if constexpr (TWICE) {
        const __m256i changed = _mm256_srai_epi16(_mm256_add_epi16(row_at, k.rise_pixels), 15);
        const uint32_t band = static_cast<uint32_t>(_mm256_movemask_epi8(changed));
        const int after = band ? (32 - __builtin_clz(band)) / 2 : 0;
        past_band = _mm256_set1_epi16(static_cast<int16_t>(after - 1));
    }

    // Rows v0 and the next ones in the direction of the change, with the row
    // below each.
    const std::ptrdiff_t stride = src.stride;
    const uint8_t* r0 = row_of(src, v0);
    const uint8_t* r1 = down ? r0 + stride : r0 - stride;
    const uint8_t* r2 = down ? r0 + 2 * stride : r0 + stride;  // below r1, or below r0
    const uint8_t* r3 = down ? r0 + 3 * stride : r0 - 2 * stride;
    for (int m = 0; m < smooth_constants<BYTES>::VECTORS; ++m) {
        const int64_t at = 16 * m;
        // Destination rows further down read these columns of the rows
        // below; the hardware does not see that coming.
        const uint8_t* ahead = r0 + 4 * stride + (BYTES ? u0 * BYTES + at : u0 >> 3);
        __builtin_prefetch(ahead);
        if (BYTES == 1) __builtin_prefetch(ahead + 16);

        const __m256i rel = _mm256_add_epi16(row_at, k.rise[m]);
        __m256i changed = _mm256_srai_epi16(rel, 15);  // lanes past the row change
        __m256i twice = _mm256_setzero_si256();
        if constexpr (TWICE) {
            twice = _mm256_cmpgt_epi16(k.pixel[m], past_band);
            changed = _mm256_or_si256(changed, twice);
        }
        const __m256i fy = _mm256_and_si256(rel, fraction);
        __m256i fx = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(fx0)), k.drop[m]);
        const __m256i repeated = _mm256_srai_epi16(fx, 15);
        if constexpr (REPEAT) fx = _mm256_and_si256(fx, fraction);

        __m256i a0, a1, b0, b1, c0, c1;
        sample_pair<BYTES>(r0, u0, m, a0, a1);
        sample_pair<BYTES>(r1, u0, m, b0, b1);
        sample_pair<BYTES>(r2, u0, m, c0, c1);
        __m256i d0 = a0, d1 = a1;  // one more row when there are two changes
        if constexpr (TWICE) sample_pair<BYTES>(r3, u0, m, d0, d1);
        if constexpr (REPEAT) {
            // Past the repeat, each row's pixel is the one to the left.
            a1 = _mm256_blendv_epi8(a1, a0, repeated);
            b1 = _mm256_blendv_epi8(b1, b0, repeated);
            c1 = _mm256_blendv_epi8(c1, c0, repeated);
            a0 = _mm256_blendv_epi8(a0, samples<BYTES>(r0, u0 - 1, m), repeated);
            b0 = _mm256_blendv_epi8(b0, samples<BYTES>(r1, u0 - 1, m), repeated);
            c0 = _mm256_blendv_epi8(c0, samples<BYTES>(r2, u0 - 1, m), repeated);
            if constexpr (TWICE) {
                d1 = _mm256_blendv_epi8(d1, d0, repeated);
                d0 = _mm256_blendv_epi8(d0, samples<BYTES>(r3, u0 - 1, m), repeated);
            }
        }
        if constexpr (TWICE) {
            if (down) {
                // Rows v0..v0+3 in a..d: past the second change the upper
                // row is c and the lower d, where the blends below take b, c.
                b0 = _mm256_blendv_epi8(b0, c0, twice);
                b1 = _mm256_blendv_epi8(b1, c1, twice);
                c0 = _mm256_blendv_epi8(c0, d0, twice);
                c1 = _mm256_blendv_epi8(c1, d1, twice);
            } else {
                // a = v0, b = v0 - 1, c = v0 + 1, d = v0 - 2: past the second
                // change the upper row is d and the lower b, where the blends
                // below take b and a.
                a0 = _mm256_blendv_epi8(a0, b0, twice);
                a1 = _mm256_blendv_epi8(a1, b1, twice);
                b0 = _mm256_blendv_epi8(b0, d0, twice);
                b1 = _mm256_blendv_epi8(b1, d1, twice);
            }
        }
        __m256i p00, p10, p01, p11;
        if (down) {  // upper rows r0 then r1, lower rows r1 then r2
            p00 = _mm256_blendv_epi8(a0, b0, changed);
            p10 = _mm256_blendv_epi8(a1, b1, changed);
            p01 = _mm256_blendv_epi8(b0, c0, changed);
            p11 = _mm256_blendv_epi8(b1, c1, changed);
        } else {  // upper rows r0 then r1 (above), lower rows r2 then r0
            p00 = _mm256_blendv_epi8(a0, b0, changed);
            p10 = _mm256_blendv_epi8(a1, b1, changed);
            p01 = _mm256_blendv_epi8(c0, a0, changed);
            p11 = _mm256_blendv_epi8(c1, a1, changed);
        }

        const __m256i ax = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(0x8000)), fx);
        const __m256i fy2 = _mm256_add_epi16(fy, fy);
        const __m256i by2 = _mm256_sub_epi16(_mm256_setzero_si256(), fy2);
        const __m256i flat = _mm256_cmpeq_epi16(fy, _mm256_setzero_si256());
        const __m256i w00 =
            _mm256_add_epi16(_mm256_mulhi_epu16(ax, by2), _mm256_and_si256(ax, flat));
        const __m256i w10 =
            _mm256_add_epi16(_mm256_mulhi_epu16(fx, by2), _mm256_and_si256(fx, flat));
        const __m256i w01 = _mm256_mulhi_epu16(ax, fy2);
        const __m256i w11 = _mm256_mulhi_epu16(fx, fy2);

        if constexpr (BYTES == 0) {
            // Samples of 0 or 255 blend to 255 * (the weights of the set
            // pixels) >> 15, which is 128 or more exactly when those weights
            // add up to 16449 or more (255 * 16448 < 128 * 32768 <=
            // 255 * 16449). All four add up to at most 32768: 16 unsigned bits.
            const __m256i weight = _mm256_add_epi16(
                _mm256_add_epi16(_mm256_and_si256(p00, w00), _mm256_and_si256(p10, w10)),
                _mm256_add_epi16(_mm256_and_si256(p01, w01), _mm256_and_si256(p11, w11)));
            const __m256i half = _mm256_set1_epi16(16449);
            const __m256i set = _mm256_cmpeq_epi16(_mm256_max_epu16(weight, half), weight);
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(set, set), 0x08);
            // Lanes 15..0 are pixels 0..15, most significant first.
            const auto bits = static_cast<uint16_t>(
                _mm_movemask_epi8(_mm256_castsi256_si128(bytes)));
            std::memcpy(out, &bits, 2);
        } else {
            const __m256i w00m = _mm256_sub_epi16(w00, _mm256_set1_epi16(1));
            const __m256i lo = blend_half<false>(p00, p10, p01, p11, w00m, w10, w01, w11);
            const __m256i hi = blend_half<true>(p00, p10, p01, p11, w00m, w10, w01, w11);
            const __m256i words = _mm256_packus_epi32(lo, hi);  // lanes back in order
            const __m256i bytes =
                _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
            if constexpr (WIDTH == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                                 _mm256_castsi256_si128(bytes));
            else
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at),
                                 _mm256_castsi256_si128(bytes));
        }
    }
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

// Gray (BYTES 1) or RGB (3) smooth rows: runs of 16 pixels (or 8) in lanes,
// the rest one pixel at a time by the plain formula.
template <int BYTES>
[[gnu::target("avx2")]] inline void smooth_rows(const image_view& src, const image_view& dst,
                                                const rotation_frame& f) {
    const smooth_constants<BYTES> k(f);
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
            if (X + 15 <= s.last && sixteen_lanes<BYTES>(src, f, k, out, U, V)) {
                X += 16;
                p.U += 16 * int64_t{f.C};
                p.V -= 16 * int64_t{f.S};
                continue;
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

// 1-bit smooth rows: runs of 16 pixels in lanes, the rest one pixel at a
// time by the plain formula, the bits gathered into the row as in
// nearest_bit_row.
[[gnu::target("avx2")]] inline void smooth_bit_rows(const image_view& src, const image_view& dst,
                                                    const rotation_frame& f) {
    const smooth_constants<0> k(f);
    const int32_t last_col = static_cast<int32_t>(f.src_last_col);
    const int32_t last_row = static_cast<int32_t>(f.src_last_row);
    for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
        const span s = solved_row_span(f, Y);
        if (s.last < s.first) continue;
        bit_row out(mutable_row_of(dst, Y), s);
        source_point p = source_at(f, s.first, Y);
        int64_t X = s.first;
        bool tail_tried = false;
        while (X <= s.last) {
            const int64_t U = p.U, V = p.V;
            uint8_t got[2];
            uint16_t bits;
            if (X + 15 <= s.last && sixteen_lanes<0>(src, f, k, got, U, V)) {
                std::memcpy(&bits, got, 2);
                out.put(uint64_t{bits} << 48, 16);
                X += 16;
                p.U += 16 * int64_t{f.C};
                p.V -= 16 * int64_t{f.S};
                continue;
            }
            // The span's last pixels: the 16 that end with it, once, of which
            // those from X on are put.
            if (!tail_tried && X + 15 > s.last && s.last - 15 >= s.first) {
                tail_tried = true;
                const int64_t back = X + 15 - s.last;
                if (sixteen_lanes<0>(src, f, k, got, U - back * int64_t{f.C},
                                     V + back * int64_t{f.S})) {
                    std::memcpy(&bits, got, 2);
                    out.put(uint64_t{bits} << (48 + back), 16 - back);
                    break;
                }
            }
            const int32_t value = bilevel_sample(src.pixels, src.stride, U, V, last_col, last_row);
            out.put(value >= 128 ? uint64_t{1} << 63 : 0, 1);
            ++X;
            p.U += f.C;
            p.V -= f.S;
        }
        out.finish();
    }
}

[[gnu::target("avx2")]] int32_t bilevel_smooth(const image_view& src, const image_view& dst,
                                               anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_smooth_plain(src, dst, a, b, angle);
    smooth_bit_rows(src, dst, f);
    return 0;
}

[[gnu::target("avx2")]] int32_t gray_smooth(const image_view& src, const image_view& dst,
                                            anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_gray_smooth_plain(src, dst, a, b, angle);
    smooth_rows<1>(src, dst, f);
    return 0;
}

[[gnu::target("avx2")]] int32_t rgb_smooth(const image_view& src, const image_view& dst,
                                           anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_rgb_smooth_plain(src, dst, a, b, angle);
    smooth_rows<3>(src, dst, f);
    return 0;
}

}  // namespace

// Constant-initialised: no guard, no C++ runtime.
const rotations AVX2 = {gray, gray_smooth, rgb, rgb_smooth, bilevel, bilevel_smooth};

const rotations& avx2_rotations() { return AVX2; }

}  // namespace untilt::fast

#endif
