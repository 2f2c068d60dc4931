// 1-bit nearest rows for AVX2, two uses of four 64-bit lanes on top of the
// portable rows (fast_nearest_bits.h), which are compiled here too:
//   - lane_groups: a group of three or four short runs of one row, run k in
//     lane k, each lane its run's fetch;
//   - four_lanes: rows Y to Y + 3 of short runs side by side, row Y + i in
//     lane i, each lane its row's walk, fetch and word.
// They must equal rotate_bilevel_plain bit for bit.
#if defined(__x86_64__) || defined(__i386__)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output/fast_avx2.h"
#include "output/fast_nearest_bits.h"
#include "output/rotate.h"

namespace untilt::fast::avx2 {

namespace {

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
requires(K >= 3 && K <= 4) struct lane_groups<K, true> {
    __m256i start_n, start_whole, start_rest, end_whole, end_rest, reversed;
    std::ptrdiff_t next_row;
    std::ptrdiff_t ahead;  // line_beside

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
        ahead = line_beside(next_row);
        reversed = byte_reversal();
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

// --- 1-bit nearest, four rows at a time. ----------------------------------------
//
// Rows Y to Y + 3 side by side, row Y + i in 64-bit lane i. Each lane takes
// groups of K whole runs with K * most <= 56 (most: the longest run), as
// bit_groups does with word_groups<K, true>: every run of a group fetched at
// the group's first source bit from its own row, the runs' ends choosing
// between the fetches, the group merged into the row's word. Each carry,
// choice and merge then serves four rows where the one-row loop's serves
// one.
//
// Unlike the one-row loop's, a lane's group may pass the next repeated
// column: its fetches then have their bits from the repeat on moved one
// place later, so those pixels take the column before again. Repeats are at
// least 57 pixels apart wherever this runs, so a group meets at most one.
//
// The lanes go on while all four are inside their limits: the group ends in
// the span, the word's eight-byte store lies before the span's last byte,
// and the fetch in the source window. The rest of each row, a few runs,
// goes a run at a time from where its lane stopped.

// Eight bytes in each lane, from at[i] + offset, most significant bit first.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i fetch_lanes(const int64_t (&at)[4],
                                                                       std::ptrdiff_t offset,
                                                                       __m256i reversed) {
    int64_t q[4];
    for (int i = 0; i < 4; ++i)
        std::memcpy(&q[i], reinterpret_cast<const uint8_t*>(at[i]) + offset, 8);
    return _mm256_shuffle_epi8(_mm256_setr_epi64x(q[0], q[1], q[2], q[3]), reversed);
}

// The fetch with its bits at and past the set bits of `moved` taken from one
// place before.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i past_repeat(__m256i fetched,
                                                                       __m256i moved) {
    const __m256i before = _mm256_srli_epi64(fetched, 1);
    return _mm256_xor_si256(fetched, _mm256_and_si256(_mm256_xor_si256(fetched, before), moved));
}

// The four rows' spans from Y on: groups of K runs while all lanes stay
// inside their limits, then each row's rest along its own walk. The lanes
// start from the walks at the spans' first pixels, the source rows as
// pointers, and the rows' words (their first `fill` bits known) go to
// bytes `out`.
template <int K>
[[gnu::target("avx2,bmi2")]] void four_lanes(const image_view& src, const image_view& dst,
                                             const rotation_frame& f, int64_t Y,
                                             const span (&s)[4]) {
    const row_walk first = walk_from(f, s[0].first, Y, src.stride);
    const std::ptrdiff_t next_row = first.v_step;
    const int64_t most = first.rows.whole + 1;
    const int64_t last_byte = f.src_last_col >> 3;
    lane_walks l;
    alignas(32) int64_t out[4], fill[4], word[4], limit[4];
    for (int i = 0; i < 4; ++i) {
        l.set(i, i == 0 ? first : walk_from(f, s[i].first, Y + i, src.stride));
        uint8_t* const d = mutable_row_of(dst, Y + i);
        out[i] = reinterpret_cast<int64_t>(d + (s[i].first >> 3));
        fill[i] = s[i].first & 7;
        word[i] = static_cast<int64_t>(uint64_t{d[s[i].first >> 3]} << 56);
        limit[i] = std::min(s[i].last + 1 - K * most, 8 * ((s[i].last >> 3) - 8) + 7);
    }
    const __m256i pixels = _mm256_set1_epi64x(reinterpret_cast<int64_t>(src.pixels));
    __m256i vx = load(l.x), vu = load(l.u), vrow = _mm256_add_epi64(load(l.v), pixels),
            vn = load(l.to_row), vg = load(l.g), vr = load(l.to_repeat), vgc = load(l.gc),
            vout = load(out), vfill = load(fill), vword = load(word);
    const __m256i x_limit = load(limit);
    // The last source bit an eight-byte fetch may start in.
    const __m256i u_limit = _mm256_set1_epi64x(8 * (last_byte - 7) + 7);
    const __m256i all = _mm256_set1_epi64x(-1), one = _mm256_set1_epi64x(1);
    const __m256i seven = _mm256_set1_epi64x(7), eight = _mm256_set1_epi64x(8);
    const __m256i sixty_three = _mm256_set1_epi64x(63);
    const __m256i rows_on = _mm256_set1_epi64x(K * next_row);
    const __m256i reversed = byte_reversal();
    const lane_carries column_runs(first.columns);
    // The groups' run ends: k runs take whole[k] pixels, or one more when the
    // fraction is below rest[k].
    const run_groups<K> groups(static_cast<int32_t>(first.rows.step));
    __m256i whole[K + 1], rest[K + 1];
    for (int k = 0; k <= K; ++k) {
        whole[k] = _mm256_set1_epi64x(groups.whole[k]);
        rest[k] = _mm256_set1_epi64x(groups.rest[k]);
    }
    const __m256i whole_after = _mm256_set1_epi64x(groups.whole[K] - groups.whole[K - 1]);
    const __m256i row_step = _mm256_set1_epi64x(groups.step);
    for (;;) {
        const __m256i outside =
            _mm256_or_si256(_mm256_cmpgt_epi64(vx, x_limit), _mm256_cmpgt_epi64(vu, u_limit));
        if (!_mm256_testz_si256(outside, outside)) break;
        const __m256i bit = _mm256_and_si256(vu, seven);
        alignas(32) int64_t at[4];
        take(at, _mm256_add_epi64(vrow, _mm256_srli_epi64(vu, 3)));
        const __m256i moved = _mm256_srlv_epi64(all, _mm256_add_epi64(vr, bit));
        // Run k's fetch takes over from where run k starts, n + whole[k - 1]
        // + (g < rest[k - 1]) as in word_groups; (g < rest) is -1 where true.
        __m256i group = past_repeat(fetch_lanes(at, 0, reversed), moved);
        for (int k = 1; k < K; ++k) {
            const __m256i fetched = past_repeat(fetch_lanes(at, k * next_row, reversed), moved);
            const __m256i start = _mm256_sub_epi64(_mm256_add_epi64(vn, whole[k - 1]),
                                                   _mm256_cmpgt_epi64(rest[k - 1], vg));
            const __m256i from_start = _mm256_srlv_epi64(all, _mm256_add_epi64(start, bit));
            group = _mm256_xor_si256(
                group, _mm256_and_si256(_mm256_xor_si256(group, fetched), from_start));
        }
        // The group's end, and the run after it and its fraction, as bit_groups.
        const __m256i below_last = _mm256_cmpgt_epi64(rest[K - 1], vg);
        const __m256i length = _mm256_sub_epi64(_mm256_add_epi64(vn, whole[K - 1]), below_last);
        vn = _mm256_add_epi64(_mm256_sub_epi64(whole_after, _mm256_cmpgt_epi64(rest[K], vg)),
                              below_last);
        const __m256i t = _mm256_sub_epi64(vg, rest[K]);
        vg = _mm256_add_epi64(
            t, _mm256_and_si256(row_step, _mm256_cmpgt_epi64(_mm256_setzero_si256(), t)));
        const __m256i bits = _mm256_sllv_epi64(group, bit);
        // Into the word as bit_groups merges it, the word stored whole.
        const __m256i made =
            _mm256_or_si256(_mm256_andnot_si256(_mm256_srlv_epi64(all, vfill), vword),
                            _mm256_srlv_epi64(bits, vfill));
        alignas(32) int64_t stored[4], to[4];
        take(stored, _mm256_shuffle_epi8(made, reversed));
        take(to, vout);
        for (int i = 0; i < 4; ++i) std::memcpy(reinterpret_cast<uint8_t*>(to[i]), &stored[i], 8);
        const __m256i filled = _mm256_add_epi64(vfill, length);
        const __m256i full = _mm256_cmpgt_epi64(filled, sixty_three);
        vout = _mm256_add_epi64(vout, _mm256_and_si256(full, eight));
        const __m256i left =
            _mm256_sllv_epi64(_mm256_slli_epi64(bits, 1), _mm256_sub_epi64(sixty_three, vfill));
        vword = _mm256_blendv_epi8(made, left, full);
        vfill = _mm256_and_si256(filled, sixty_three);
        vx = _mm256_add_epi64(vx, length);
        vrow = _mm256_add_epi64(vrow, rows_on);
        // Past the repeat the next pixel takes the column of the one before.
        vr = _mm256_sub_epi64(vr, length);
        const __m256i passed = _mm256_cmpgt_epi64(one, vr);  // -1 where r <= 0
        __m256i moved_on = vgc;
        const __m256i stretch = column_runs.next(moved_on);
        vgc = _mm256_blendv_epi8(vgc, moved_on, passed);
        vr = _mm256_add_epi64(vr, _mm256_and_si256(stretch, passed));
        vu = _mm256_add_epi64(_mm256_add_epi64(vu, length), passed);
    }
    keep(l.x, vx);
    keep(l.u, vu);
    keep(l.v, _mm256_sub_epi64(vrow, pixels));
    keep(l.to_row, vn);
    keep(l.g, vg);
    keep(l.to_repeat, vr);
    keep(l.gc, vgc);
    keep(out, vout);
    keep(fill, vfill);
    keep(word, vword);
    const uint8_t* const pixels_of_source = src.pixels;  // the stores below cannot touch it
    for (int i = 0; i < 4; ++i) {
        // The word's known bits, in whole bytes, and the rest of the span
        // along the row's walk.
        uint8_t* const to = reinterpret_cast<uint8_t*>(out[i]);
        for (int64_t k = 0; k < (fill[i] + 7) >> 3; ++k)
            to[k] = static_cast<uint8_t>(static_cast<uint64_t>(word[i]) >> (56 - 8 * k));
        row_walk w = l.walk(i, first);
        bit_row gathered(mutable_row_of(dst, Y + i), span{w.x, s[i].last});
        walk_row(w, s[i].last + 1, no_runs{},
                 [&](int64_t, int64_t n, int64_t u, int64_t v) UNTILT_INLINE_LAMBDA {
                     put_piece(gathered, pixels_of_source + v, u, n, last_byte);
                 });
        gathered.finish();
    }
}

// Rows four at a time in lanes where a frame allows (runs of at most 56
// pixels, repeats at least 57 apart); the rows of a four with an empty span,
// and the last rows, by the one-row loop.
template <int K, bool ONE>
struct four_rows {
    template <class OneRow>
    [[gnu::target("avx2,bmi2")]] void operator()(const image_view& src, const image_view& dst,
                                                 const rotation_frame& f, OneRow&& one_row) const {
        const int32_t step = f.S < 0 ? -f.S : f.S;
        const carry_runs columns(Q15_ONE - f.C);
        const int64_t most = step ? Q15_ONE / step + 1 : NEVER;
        const bool rare_repeats = columns.step == 0 || columns.whole > BIT_PIECE;
        // The one-row loop's groups when it fetches once, else single runs.
        constexpr int LANE_K = ONE ? K : 1;
        if (!rare_repeats || most > BIT_PIECE / LANE_K)
            return each_row<K, ONE>{}(src, dst, f, one_row);
        rows_in_fours(
            f, [&](int64_t Y, const span(&s)[4]) { four_lanes<LANE_K>(src, dst, f, Y, s); },
            one_row);
    }
};

}  // namespace

[[gnu::target("avx2,bmi2")]] int32_t bilevel(const image_view& src, const image_view& dst, anchor a,
                                             anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_plain(src, dst, a, b, angle);
    nearest_bit_rows<lane_groups, four_rows>(src, dst, f);
    return 0;
}

}  // namespace untilt::fast::avx2

#endif
