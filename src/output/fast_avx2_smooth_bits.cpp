// 1-bit bilinear rows for AVX2: words of whole runs where they fit, else
// runs of 16 pixels in lanes (fast_avx2_lanes.h), the rest one pixel at a
// time by the plain formula, the bits gathered into the row as the nearest
// rows gather them (fast_nearest_bits.h). A run's 16 pixels are the lanes'
// 16 bits, pixel 15 - j in bit j. They must equal
// rotate_bilevel_smooth_plain bit for bit.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output/fast_avx2.h"
#include "output/fast_avx2_lanes.h"
#include "output/fast_nearest_bits.h"
#include "output/rotate.h"

namespace untilt::fast::avx2 {

namespace {

// Bit j of `bits` (j below 16) as 16-bit lane j, all zero or all one.
[[gnu::target("avx2")]] inline __m256i bit_lanes(uint32_t bits) {
    const __m256i lane_bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
                                               4096, 8192, 16384, static_cast<int16_t>(0x8000));
    // All ones where the bit is set: the blend below needs only which.
    return _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_set1_epi16(static_cast<int16_t>(bits)), lane_bit), lane_bit);
}

struct pick_bits {
    uint32_t operator()(uint32_t x, uint32_t y, uint32_t m) const { return x ^ ((x ^ y) & m); }
};

// Lane j of `lanes` (all zero or all one) as bit j.
[[gnu::target("avx2")]] inline uint32_t lane_bits(__m256i lanes) {
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(lanes, lanes), 0x08);
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm256_castsi256_si128(bytes)));
}

// The 16 pixels from (U, V) whose four neighbours are the bits of n00..n11
// (bit 15 for the first pixel), weighed in lanes: their bits in the same
// order.
[[gnu::target("avx2")]] inline uint32_t weigh_bits(const smooth_constants<0>& k, int64_t U,
                                                   int64_t V, uint32_t n00, uint32_t n10,
                                                   uint32_t n01, uint32_t n11) {
    const lane_start start = {U >> Q15_SHIFT, V >> Q15_SHIFT,
                              static_cast<int32_t>(U & Q15_FRACTION_MASK),
                              static_cast<int32_t>(V & Q15_FRACTION_MASK)};
    // With REPEAT the column fractions are taken modulo 32768, which holds
    // whether or not a column repeats among the 16.
    const lane_places l = places_of<0, true, false>(k, 0, start, true);
    const lane_weights w = weights_of(k, l.fx, l.fy);
    const __m256i weight =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(bit_lanes(n00), w.w00),
                                          _mm256_and_si256(bit_lanes(n10), w.w10)),
                         _mm256_add_epi16(_mm256_and_si256(bit_lanes(n01), w.w01),
                                          _mm256_and_si256(bit_lanes(n11), w.w11)));
    const __m256i half = _mm256_set1_epi16(16449);
    return lane_bits(_mm256_cmpeq_epi16(_mm256_max_epu16(weight, half), weight));
}

// 1-bit rows: the cases of smooth_lanes, with each source row's samples
// kept as 16 bits (bit j for lane j, pixel 15 - j of the run) and picked
// between as smooth_lanes picks between lanes.
// Samples of 0 or 255 blend to 255 * (the weights of the set pixels) >> 15,
// which is 128 or more exactly when those weights add up to 16449 or more
// (255 * 16448 < 128 * 32768 <= 255 * 16449); all four add up to at most
// 32768, so 16 unsigned bits hold the sum. The four truncated weights lose
// less than one each, so they add up to 32765 or more: where the four
// neighbours of every pixel agree, as they do away from the edges of marks,
// the pixels are what their neighbours are, and no lane is needed.
template <bool REPEAT, bool TWICE>
[[gnu::target("avx2"), gnu::always_inline]] inline bool smooth_bit_lanes(
    const image_view& src, const rotation_frame& f, const smooth_constants<0>& k, uint8_t* out,
    int64_t U, int64_t V) {
    lane_start start;
    if (!lanes_take<0, 16, REPEAT, TWICE>(f, U, V, start)) return false;
    const bool down = f.S <= 0;
    const lane_rows rows = rows_from(src, down, start.v0);
    __builtin_prefetch(rows.a + 4 * std::ptrdiff_t{src.stride} + (start.u0 >> 3));
    // The lanes past the row changes and the repeated column. The first
    // change alone is quicker from the lanes' row positions.
    uint32_t changed, twice = 0, repeated = 0;
    if constexpr (TWICE) {
        changed = pixels_past_row_change(start.fy0, k.rows, down, 1);
        twice = pixels_past_row_change(start.fy0, k.rows, down, 2);
    } else {
        const __m256i row_at = _mm256_set1_epi16(static_cast<int16_t>(start.fy0));
        changed = lane_bits(_mm256_srai_epi16(_mm256_add_epi16(row_at, k.rise[0]), 15));
    }
    if constexpr (REPEAT) repeated = pixels_past_repeat(start.fx0, k.columns);

    // The bits of pixels u0 - 1 (REPEAT) or u0 on, from bit 31 down.
    const int64_t from = REPEAT ? start.u0 - 1 : start.u0;
    auto window = [&](const uint8_t* row) {
        uint32_t w;
        std::memcpy(&w, row + (from >> 3), 4);
        return __builtin_bswap32(w) << (from & 7);
    };
    constexpr int AT = REPEAT ? 15 : 16;  // lane j of pixel u0 + 15 - j is bit AT + j
    auto split = [&](const uint8_t* row) {
        const uint32_t w = window(row);
        return row_samples<uint32_t>{(w >> AT) & 0xFFFF, (w >> (AT - 1)) & 0xFFFF, w >> 16};
    };
    const row_samples<uint32_t> ra = split(rows.a);
    const around<uint32_t> samples = {ra, split(rows.b), split(rows.c), TWICE ? split(rows.d) : ra};
    const auto [p00, p10, p01, p11] = pick_neighbours<REPEAT, TWICE>(
        down, samples, past<uint32_t>{changed, twice, repeated}, pick_bits{});

    uint32_t bits = p00 & p10 & p01 & p11;
    if (bits != (p00 | p10 | p01 | p11)) bits = weigh_bits(k, U, V, p00, p10, p01, p11);
    const auto two = static_cast<uint16_t>(bits);
    std::memcpy(out, &two, 2);
    return true;
}

// 16 pixels in lanes by whichever case of smooth_bit_lanes holds (each gives
// the same bits where it holds); false when none does.
[[gnu::target("avx2"), gnu::always_inline]] inline bool sixteen_lanes(const image_view& src,
                                                                      const rotation_frame& f,
                                                                      const smooth_constants<0>& k,
                                                                      uint8_t* out, int64_t U,
                                                                      int64_t V) {
    return smooth_bit_lanes<false, false>(src, f, k, out, U, V) ||
           smooth_bit_lanes<false, true>(src, f, k, out, U, V) ||
           smooth_bit_lanes<true, false>(src, f, k, out, U, V) ||
           smooth_bit_lanes<true, true>(src, f, k, out, U, V);
}

// --- 1-bit bilinear: words of whole runs. ----------------------------------------
//
// Along a row, pixel i of a group of K whole runs (as word_groups takes them
// with ONE) has its upper neighbours in its run's source row, at its column
// and the next, and its lower ones in the row below. So the four neighbour
// words of the group are nearest-pixel groups of those rows and columns,
// chosen between by the same run ends, and one fetch of each of the K + 1
// rows serves all four. Where the four agree at every pixel they are the
// result (smooth_bit_lanes says why); a piece of 16 pixels where they do
// not is weighed in lanes. A group may pass the repeated column, as in
// four_lanes. Where runs are longer than a word (K = 0), the words are
// pieces of one run that end at the repeat, the run's end, or after 56
// pixels.

// A fetch with its bits at and past the set bits of `moved` taken from one
// place before.
inline uint64_t moved_on(uint64_t fetched, uint64_t moved) {
    return fetched ^ ((fetched ^ (fetched >> 1)) & moved);
}

// The words of a frame's rows: groups of K runs (K * most <= 56), and pieces.
template <int K>
struct smooth_words {
    static constexpr int64_t PIECE = BIT_PIECE;
    const rotation_frame& f;
    const image_view& src;
    const smooth_constants<0>& k;
    run_groups<K> groups;
    bool down;
    int64_t most;         // pixels a word takes at most
    int64_t fetch_limit;  // the last source pixel an eight-byte fetch may start at

    smooth_words(const rotation_frame& frame, const image_view& source,
                 const smooth_constants<0>& constants)
        : f(frame),
          src(source),
          k(constants),
          groups(frame.S < 0 ? -frame.S : frame.S),
          down(frame.S < 0),
          most(K ? K * (groups.whole[1] + 1) : PIECE),
          fetch_limit(8 * ((frame.src_last_col >> 3) - 7) + 7) {}

    // Whether a word of `length` pixels of `runs` runs from source pixel
    // (u, v) has all its neighbours inside the source window, and its
    // fetches too.
    bool fits(int64_t u, int64_t v, int64_t length, int runs) const {
        const int64_t lowest = down ? v + runs : v + 1;  // the last row fetched
        return u <= fetch_limit && u + length <= f.src_last_col && lowest <= f.src_last_row;
    }

    // The words from x while they fit and end at or before `last`: the
    // pixels done, 0 when not even one fits.
    [[gnu::target("avx2,bmi2")]] int64_t take(bit_row& out, int64_t x, source_point& p,
                                              int64_t last) const {
        return down ? take_from<true>(out, x, p, last) : take_from<false>(out, x, p, last);
    }

    // take, with the direction of the source rows fixed, so that the
    // fetches stay in registers.
    template <bool DOWN>
    [[gnu::target("avx2,bmi2"), gnu::always_inline]] int64_t take_from(bit_row& out, int64_t x,
                                                                       source_point& p,
                                                                       int64_t last) const {
        const source_pixel at = split_point(p);
        if (x + most > last + 1 || !fits(at.u, at.v, most, K ? K : 1)) return 0;
        // The walk along the row, its source rows by number, and the place
        // of its pixel x: copies the compiler keeps in registers (the row's
        // own would go through memory at every word).
        row_walk w = walk_from(f, x, p);
        source_point q = p;
        bit_row row = out;
        for (;;) {
            if constexpr (K > 0) {
                const int64_t length = groups.end(K, w.to_row, w.rows.g);
                if (w.x + length > last + 1 || !fits(w.u, w.v, length, K)) break;
                if (length <= w.to_repeat)
                    word<K, false, DOWN>(row, w, q, length);
                else
                    word<K, true, DOWN>(row, w, q, length);
            } else {
                const int64_t length = std::min({w.to_row, w.to_repeat, PIECE});
                if (w.x + length > last + 1 || !fits(w.u, w.v, length, 1)) break;
                word<0, false, DOWN>(row, w, q, length);
            }
        }
        out = row;
        p = q;
        return w.x - x;
    }

    // One word of `length` pixels from the walk's pixel x, at source
    // position p, RUNS whole runs or (0) a piece of one, and both moved
    // past it. With PASSES it passes the repeated
    // column: each fetch has its bits from the repeat on moved one place
    // later (at each pixel's column, from bit r + bit; at the next column,
    // from one bit further, as the pixel before the repeat takes the column
    // after its own).
    template <int RUNS, bool PASSES, bool DOWN>
    [[gnu::target("avx2,bmi2"), gnu::always_inline]] void word(bit_row& out, row_walk& w,
                                                               source_point& p,
                                                               int64_t length) const {
        constexpr uint64_t ALL = ~uint64_t{0};
        constexpr int ROWS = RUNS ? RUNS + 1 : 2;
        const std::ptrdiff_t stride = src.stride;
        // Row t of the fetches: down, v + t (run t's upper row, run t - 1's
        // lower); up, v + 1 - t (run t - 1's upper, run t's lower); for a
        // piece, v and v + 1.
        constexpr bool along = RUNS == 0 || DOWN;
        const uint8_t* at = row_of(src, along ? w.v : w.v + 1) + (w.u >> 3);
        const std::ptrdiff_t apart = along ? stride : -stride;
        const int64_t bit = w.u & 7;
        const uint64_t moved = PASSES ? ALL >> (w.to_repeat + bit) : 0;
        uint64_t here[ROWS], next[ROWS];  // at each pixel's column, and at the next
        for (int t = 0; t < ROWS; ++t) {
            const uint64_t fetched = load_big_endian(at + t * apart);
            here[t] = PASSES ? moved_on(fetched, moved) : fetched;
            next[t] = (PASSES ? moved_on(fetched, moved >> 1) : fetched) << 1;
        }
        constexpr int upper = along ? 0 : 1, lower = 1 - upper;
        uint64_t n00 = here[upper], n10 = next[upper], n01 = here[lower], n11 = next[lower];
        if constexpr (RUNS > 1) {
            for (int j = 1; j < RUNS; ++j) {
                const int64_t start = groups.end(j, w.to_row, w.rows.g);
                const uint64_t from = ALL >> (start + bit);
                const int up = j + upper, low = j + lower;
                n00 ^= (n00 ^ here[up]) & from;
                n10 ^= (n10 ^ next[up]) & from;
                n01 ^= (n01 ^ here[low]) & from;
                n11 ^= (n11 ^ next[low]) & from;
            }
        }
        n00 <<= bit, n10 <<= bit, n01 <<= bit, n11 <<= bit;
        uint64_t bits = n00;
        const uint64_t mixed = ((n00 ^ n10) | (n00 ^ n01) | (n00 ^ n11)) & ~(ALL >> length);
        if (mixed) {
            // Each 16 pixels from bit 63 - t down, whose bits are `word >> shift`.
            for (int64_t t = 0; t < length; t += 16) {
                const int shift = static_cast<int>(48 - t);
                auto sixteen = [&](uint64_t word) {
                    return static_cast<uint32_t>((shift >= 0 ? word >> shift : word << -shift) &
                                                 0xFFFF);
                };
                if (!sixteen(mixed)) continue;
                const uint64_t weighed = weigh_bits(k, p.U + t * f.C, p.V - t * f.S, sixteen(n00),
                                                    sixteen(n10), sixteen(n01), sixteen(n11));
                const uint64_t place =
                    shift >= 0 ? uint64_t{0xFFFF} << shift : uint64_t{0xFFFF} >> -shift;
                bits = (bits & ~place) | (shift >= 0 ? weighed << shift : weighed >> -shift);
            }
        }
        out.put(bits, length);
        // Past the word.
        p.U += length * f.C;
        p.V -= length * f.S;
        if constexpr (RUNS > 0)
            w.runs_on(groups);
        else
            w.rows_on(length);
        w.columns_on(length);
    }
};

// 1-bit smooth rows: words of whole runs (smooth_words) where they fit,
// else runs of 16 pixels in lanes, the rest one pixel at a time by the plain
// formula, the bits gathered into the row as in nearest_bit_row.
template <int K>
[[gnu::target("avx2")]] void smooth_bit_rows(const image_view& src, const image_view& dst,
                                             const rotation_frame& f, bool words_fit) {
    const smooth_constants<0> k(f);
    const smooth_words<K> words(f, src, k);
    const int32_t last_col = static_cast<int32_t>(f.src_last_col);
    const int32_t last_row = static_cast<int32_t>(f.src_last_row);
    for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
        const span s = solved_row_span(f, Y);
        if (s.last < s.first) continue;
        bit_row out(mutable_row_of(dst, Y), s);
        source_point p = source_at(f, s.first, Y);
        int64_t X = s.first;
        bool tail_tried = false;
        int64_t words_from = words_fit ? X : NEVER;  // where to try words next
        while (X <= s.last) {
            if (X >= words_from) {
                const int64_t done = words.take(out, X, p, s.last);
                X += done;
                // Words stop where they no longer fit; try again 16 pixels on.
                words_from = X + (done ? 0 : 16);
                if (done) continue;
            }
            const int64_t U = p.U, V = p.V;
            uint8_t got[2];
            uint16_t bits;
            if (X + 15 <= s.last && sixteen_lanes(src, f, k, got, U, V)) {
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
                if (sixteen_lanes(src, f, k, got, U - back * int64_t{f.C},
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

}  // namespace

[[gnu::target("avx2")]] int32_t bilevel_smooth(const image_view& src, const image_view& dst,
                                               anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_smooth_plain(src, dst, a, b, angle);
    // Words hold runs of up to 56 pixels, K whole ones or a piece of a
    // longer one, and meet at most one repeated column.
    const int32_t step = f.S < 0 ? -f.S : f.S;
    const int64_t most = step ? Q15_ONE / step + 1 : NEVER;
    const carry_runs columns(Q15_ONE - f.C);
    const bool fit = columns.step == 0 || columns.whole > BIT_PIECE;
    with_constant<0, 8>(most > BIT_PIECE ? 0 : BIT_PIECE / most, [&](auto k) UNTILT_INLINE_LAMBDA {
        smooth_bit_rows<decltype(k)::value>(src, dst, f, fit);
    });
    return 0;
}

}  // namespace untilt::fast::avx2

#endif
