// The rotations compiled for AVX2: bilinear rows 16 pixels at a time in
// 16-bit lanes, for every layout, and 1-bit bilinear rows a word of runs at
// a time; nearest-pixel rows as in the portable set, compiled here too, with
// 1-bit groups of short runs built in four 64-bit lanes, and 1-bit and gray
// rows of short runs taken four rows at a time; the rest as in the SSE4.1
// set.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output/fast_nearest.h"
#include "output/fast_sets.h"
#include "output/frame.h"
#include "output/rotate.h"

namespace untilt::fast {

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
    requires(K >= 3 && K <= 4)
struct lane_groups<K, true> {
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

// carry_runs::next in each lane: the run's length, g moved on.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i next_runs(__m256i& g, __m256i step,
                                                                      __m256i whole,
                                                                      __m256i rest) {
    const __m256i t = _mm256_sub_epi64(g, rest);
    const __m256i longer = _mm256_cmpgt_epi64(_mm256_setzero_si256(), t);  // -1 or 0
    g = _mm256_add_epi64(t, _mm256_and_si256(step, longer));
    return _mm256_sub_epi64(whole, longer);
}

// Eight bytes in each lane, from at[i] + offset, most significant bit first.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i fetch_lanes(const int64_t (&at)[4],
                                                                        std::ptrdiff_t offset,
                                                                        __m256i reversed) {
    int64_t q[4];
    for (int i = 0; i < 4; ++i)
        std::memcpy(&q[i], reinterpret_cast<const uint8_t*>(at[i]) + offset, 8);
    return _mm256_shuffle_epi8(_mm256_setr_epi64x(q[0], q[1], q[2], q[3]), reversed);
}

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

// The fetch with its bits at and past the set bits of `moved` taken from one
// place before.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i past_repeat(__m256i fetched,
                                                                        __m256i moved) {
    const __m256i before = _mm256_srli_epi64(fetched, 1);
    return _mm256_xor_si256(fetched,
                            _mm256_and_si256(_mm256_xor_si256(fetched, before), moved));
}

// The carries of a frame's rows and columns, in every lane.
struct lane_carries {
    __m256i step, whole, rest;

    [[gnu::target("avx2")]] explicit lane_carries(const carry_runs& c)
        : step(_mm256_set1_epi64x(c.step)),
          whole(_mm256_set1_epi64x(c.whole)),
          rest(_mm256_set1_epi64x(c.rest)) {}
};

// The four rows' spans from Y on: groups of K runs while all lanes stay
// inside their limits, then each row's rest. The lanes start at the spans'
// first pixels: bit x of the row takes source bit u of source row `row`, the
// run there has n pixels from x on and the row fraction g after it, the next
// repeated column is r pixels on with the column fraction gc, and the row's
// word (its first `fill` bits known) goes to byte `out`.
template <int K>
[[gnu::target("avx2,bmi2")]] void four_lanes(const image_view& src, const image_view& dst,
                                             const rotation_frame& f, int64_t Y,
                                             const span (&s)[4]) {
    const bool down = f.S < 0;
    const carry_runs rows(down ? -f.S : f.S), columns(Q15_ONE - f.C);
    const std::ptrdiff_t next_row = down ? src.stride : -std::ptrdiff_t{src.stride};
    const int64_t most = rows.whole + 1;
    const int64_t last_byte = f.src_last_col >> 3;
    alignas(32) int64_t u[4], row[4], n[4], g[4], r[4], gc[4], out[4], fill[4], word[4], limit[4];
    alignas(32) int64_t first[4];
    for (int i = 0; i < 4; ++i) {
        const source_pixel p = split_point(source_at(f, s[i].first, Y + i));
        const first_runs runs(f, p);
        first[i] = s[i].first;
        u[i] = p.u;
        row[i] = reinterpret_cast<int64_t>(row_of(src, p.v));
        n[i] = runs.to_row;
        g[i] = runs.rows.g;
        r[i] = runs.to_repeat;
        gc[i] = runs.columns.g;
        uint8_t* const d = mutable_row_of(dst, Y + i);
        out[i] = reinterpret_cast<int64_t>(d + (first[i] >> 3));
        fill[i] = first[i] & 7;
        word[i] = static_cast<int64_t>(uint64_t{d[first[i] >> 3]} << 56);
        limit[i] = std::min(s[i].last + 1 - K * most, 8 * ((s[i].last >> 3) - 8) + 7);
    }
    __m256i vx = load(first), vu = load(u), vrow = load(row), vn = load(n), vg = load(g),
            vr = load(r), vgc = load(gc), vout = load(out), vfill = load(fill),
            vword = load(word);
    const __m256i x_limit = load(limit);
    // The last source bit an eight-byte fetch may start in.
    const __m256i u_limit = _mm256_set1_epi64x(8 * (last_byte - 7) + 7);
    const __m256i all = _mm256_set1_epi64x(-1), one = _mm256_set1_epi64x(1);
    const __m256i seven = _mm256_set1_epi64x(7), eight = _mm256_set1_epi64x(8);
    const __m256i sixty_three = _mm256_set1_epi64x(63);
    const __m256i rows_on = _mm256_set1_epi64x(K * next_row);
    const __m256i reversed =
        _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                         7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const lane_carries column_runs(columns);
    // The groups' run ends: k runs take whole[k] pixels, or one more when the
    // fraction is below rest[k].
    const run_groups<K> groups = group_runs<K>(rows.step);
    __m256i whole[K + 1], rest[K + 1];
    for (int k = 0; k <= K; ++k) {
        whole[k] = _mm256_set1_epi64x(groups.whole[k]);
        rest[k] = _mm256_set1_epi64x(groups.rest[k]);
    }
    const __m256i whole_after = _mm256_set1_epi64x(groups.whole[K] - groups.whole[K - 1]);
    const __m256i row_step = _mm256_set1_epi64x(rows.step);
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
        const __m256i stretch =
            next_runs(moved_on, column_runs.step, column_runs.whole, column_runs.rest);
        vgc = _mm256_blendv_epi8(vgc, moved_on, passed);
        vr = _mm256_add_epi64(vr, _mm256_and_si256(stretch, passed));
        vu = _mm256_add_epi64(_mm256_add_epi64(vu, length), passed);
    }
    alignas(32) int64_t x[4];
    keep(x, vx);
    keep(u, vu);
    keep(row, vrow);
    keep(n, vn);
    keep(g, vg);
    keep(r, vr);
    keep(gc, vgc);
    keep(out, vout);
    keep(fill, vfill);
    keep(word, vword);
    for (int i = 0; i < 4; ++i) {
        // The word's known bits, in whole bytes, and the rest of the span
        // run by run, each run a piece up to the next repeat.
        uint8_t* const to = reinterpret_cast<uint8_t*>(out[i]);
        for (int64_t k = 0; k < (fill[i] + 7) >> 3; ++k)
            to[k] = static_cast<uint8_t>(static_cast<uint64_t>(word[i]) >> (56 - 8 * k));
        carry_runs lane_rows = rows, lane_columns = columns;
        lane_rows.g = static_cast<int32_t>(g[i]);
        lane_columns.g = static_cast<int32_t>(gc[i]);
        const uint8_t* from = reinterpret_cast<const uint8_t*>(row[i]);
        int64_t at = x[i], bit = u[i], to_row = n[i], to_repeat = r[i];
        bit_row gathered(mutable_row_of(dst, Y + i), span{at, s[i].last});
        while (at <= s[i].last) {
            const int64_t stretch = std::min(to_repeat, s[i].last + 1 - at);
            put_stretch(gathered, from, bit, stretch, to_row, lane_rows, next_row, last_byte);
            at += stretch;
            bit += stretch;
            to_repeat -= stretch;
            if (to_repeat == 0) {
                --bit;  // the next pixel takes the same column again
                to_repeat = lane_columns.next();
            }
        }
        gathered.finish();
    }
}

// Rows four at a time in lanes where a frame allows (runs of at most 56
// pixels, repeats at least 57 apart); the rows of a four with an empty span,
// and the last rows, by the one-row loop.
template <int K, bool ONE>
struct four_rows {
    template <class OneRow>
    [[gnu::target("avx2,bmi2")]] void operator()(
        const image_view& src, const image_view& dst, const rotation_frame& f,
        OneRow&& one_row) const {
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

// --- Gray nearest, four rows at a time. ---------------------------------------------
//
// Where runs are 16 pixels or fewer (from about 3.6 degrees), rows Y to Y + 3
// go side by side, row Y + i in 64-bit lane i, as the 1-bit rows above: each
// step copies each lane's run as one chunk of 16 bytes and moves the lanes'
// places and carries together. The one-row loop waits on source lines more
// than on its instructions; here the four rows read neighbouring source rows
// at the same columns, so a line one row brings in is read by the next rows
// soon after, and four rows' reads are in flight at once.

[[gnu::target("avx2")]] inline __m256i lanes_min(__m256i a, __m256i b) {
    return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}

// The four rows' spans from Y on. A lane's place: destination byte `to`,
// its source byte `from` (pixel u of its source row), the pixels to its
// run's end (n, with the row fraction g) and to the repeated column (r, with
// the column fraction gc). A step takes each lane's run, or its part before
// the repeat; the copies stay inside the spans and the source window. Each
// row's last runs go one at a time.
[[gnu::target("avx2")]] void four_gray_lanes(const image_view& src, const image_view& dst,
                                             const rotation_frame& f, int64_t Y,
                                             const span (&s)[4]) {
    const bool down = f.S < 0;
    const carry_runs rows(down ? -f.S : f.S), columns(Q15_ONE - f.C);
    const std::ptrdiff_t next_row = down ? src.stride : -std::ptrdiff_t{src.stride};
    const std::ptrdiff_t ahead = line_beside(next_row);
    alignas(32) int64_t to[4], from[4], u[4], n[4], g[4], r[4], gc[4], limit[4];
    for (int i = 0; i < 4; ++i) {
        const source_pixel p = split_point(source_at(f, s[i].first, Y + i));
        const first_runs runs(f, p);
        uint8_t* const row = mutable_row_of(dst, Y + i);
        to[i] = reinterpret_cast<int64_t>(row + s[i].first);
        from[i] = reinterpret_cast<int64_t>(row_of(src, p.v) + p.u);
        u[i] = p.u;
        n[i] = runs.to_row;
        g[i] = runs.rows.g;
        r[i] = runs.to_repeat;
        gc[i] = runs.columns.g;
        limit[i] = reinterpret_cast<int64_t>(row + s[i].last + 1 - 16);
    }
    __m256i vto = load(to), vfrom = load(from), vu = load(u), vn = load(n), vg = load(g),
            vr = load(r), vgc = load(gc);
    const __m256i to_limit = load(limit);
    const __m256i u_limit = _mm256_set1_epi64x(f.src_last_col + 1 - 16);
    const __m256i rows_on = _mm256_set1_epi64x(next_row), zero = _mm256_setzero_si256();
    const lane_carries row_runs(rows), column_runs(columns);
    for (;;) {
        const __m256i outside =
            _mm256_or_si256(_mm256_cmpgt_epi64(vto, to_limit), _mm256_cmpgt_epi64(vu, u_limit));
        if (!_mm256_testz_si256(outside, outside)) break;
        alignas(32) int64_t out[4], in[4];
        take(out, vto);
        take(in, vfrom);
        for (int i = 0; i < 4; ++i) {
            __builtin_prefetch(reinterpret_cast<const uint8_t*>(in[i]) + ahead);
            std::memcpy(reinterpret_cast<uint8_t*>(out[i]),
                        reinterpret_cast<const uint8_t*>(in[i]), 16);
        }
        // Mostly no lane meets its repeat within its run: the whole runs.
        if (_mm256_testc_si256(_mm256_cmpgt_epi64(vr, vn), _mm256_set1_epi64x(-1))) {
            vto = _mm256_add_epi64(vto, vn);
            vfrom = _mm256_add_epi64(vfrom, _mm256_add_epi64(vn, rows_on));
            vu = _mm256_add_epi64(vu, vn);
            vr = _mm256_sub_epi64(vr, vn);
            vn = next_runs(vg, row_runs.step, row_runs.whole, row_runs.rest);
            continue;
        }
        const __m256i length = lanes_min(vn, vr);
        vto = _mm256_add_epi64(vto, length);
        vfrom = _mm256_add_epi64(vfrom, length);
        vu = _mm256_add_epi64(vu, length);
        vn = _mm256_sub_epi64(vn, length);
        vr = _mm256_sub_epi64(vr, length);
        // Where a run ended, the next source row and the next run.
        const __m256i ended = _mm256_cmpeq_epi64(vn, zero);
        __m256i g_on = vg;
        const __m256i run = next_runs(g_on, row_runs.step, row_runs.whole, row_runs.rest);
        vg = _mm256_blendv_epi8(vg, g_on, ended);
        vn = _mm256_blendv_epi8(vn, run, ended);
        vfrom = _mm256_add_epi64(vfrom, _mm256_and_si256(ended, rows_on));
        // At the repeat the next pixel takes the same column again.
        const __m256i repeated = _mm256_cmpeq_epi64(vr, zero);
        __m256i gc_on = vgc;
        const __m256i stretch =
            next_runs(gc_on, column_runs.step, column_runs.whole, column_runs.rest);
        vgc = _mm256_blendv_epi8(vgc, gc_on, repeated);
        vr = _mm256_blendv_epi8(vr, stretch, repeated);
        vfrom = _mm256_add_epi64(vfrom, repeated);
        vu = _mm256_add_epi64(vu, repeated);
    }
    keep(to, vto);
    keep(from, vfrom);
    keep(n, vn);
    keep(g, vg);
    keep(r, vr);
    keep(gc, vgc);
    for (int i = 0; i < 4; ++i) {
        carry_runs lane_rows = rows, lane_columns = columns;
        lane_rows.g = static_cast<int32_t>(g[i]);
        lane_columns.g = static_cast<int32_t>(gc[i]);
        uint8_t* out = reinterpret_cast<uint8_t*>(to[i]);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(from[i]);
        uint8_t* const end = mutable_row_of(dst, Y + i) + s[i].last + 1;
        int64_t to_row = n[i], to_repeat = r[i];
        while (out < end) {
            const int64_t piece = std::min({to_row, to_repeat, static_cast<int64_t>(end - out)});
            std::memcpy(out, in, static_cast<size_t>(piece));
            out += piece;
            in += piece;
            to_row -= piece;
            to_repeat -= piece;
            if (to_row == 0) {
                in += next_row;
                to_row = lane_rows.next();
            }
            if (to_repeat == 0) {
                --in;
                to_repeat = lane_columns.next();
            }
        }
    }
}

// Gray rows: four at a time where runs fit one chunk; the rows of a four
// with an empty span, the last rows and other frames by the one-row loop.
[[gnu::target("avx2")]] int32_t gray(const image_view& src, const image_view& dst, anchor a,
                                     anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_gray_plain(src, dst, a, b, angle);
    const int32_t step = f.S < 0 ? -f.S : f.S;
    if (step == 0 || Q15_ONE / step + 1 > 16) {
        nearest_byte_rows<1>(src, dst, f);
        return 0;
    }
    rows_in_fours(
        f, [&](int64_t Y, const span(&s)[4]) { four_gray_lanes(src, dst, f, Y, s); },
        [&](int64_t Y, span s) UNTILT_INLINE_LAMBDA {
            nearest_byte_row<1, 1>(src, mutable_row_of(dst, Y), f, Y, s);
        });
    return 0;
}

// BMI2 comes with AVX2 on every processor that has both checked below; its
// shifts by a register take one instruction.
[[gnu::target("avx2,bmi2")]] int32_t bilevel(const image_view& src, const image_view& dst,
                                             anchor a, anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_bilevel_plain(src, dst, a, b, angle);
    nearest_bit_rows<lane_groups, four_rows>(src, dst, f);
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
    __m256i drop[VECTORS];   // pixel * (32768 - C): how much fx falls by each lane
    __m256i rise[VECTORS];   // pixel * -S, modulo 65536: how much the row position moves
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

// The bytes of sub-vector m of the run from pixel `col` of a source row.
template <int BYTES>
[[gnu::target("avx2")]] inline __m256i samples(const uint8_t* row, int64_t col, int m) {
    return load16(row + col * BYTES + 16 * m);
}

// The samples from `col` and from `col + 1`.
template <int BYTES>
[[gnu::target("avx2")]] inline void sample_pair(const uint8_t* row, int64_t col, int m,
                                                __m256i& at, __m256i& next) {
    at = samples<BYTES>(row, col, m);
    next = samples<BYTES>(row, col + 1, m);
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

// __m256i without its may_alias attribute, which a template argument drops
// (with a warning): values in registers, never read through pointers.
using lane_vector = long long __attribute__((vector_size(32)));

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

// The neighbours from rows a..d of lane_rows (d only with TWICE), as
// smooth_lanes describes, by pick(x, y, m): y where m is set, else x. The
// lanes pick between vectors; the 1-bit rows between bits of words.
template <bool REPEAT, bool TWICE, class T, class Pick>
[[gnu::target("avx2"), gnu::always_inline]] inline neighbours<T> pick_neighbours(
    bool down, row_samples<T> a, row_samples<T> b, row_samples<T> c, row_samples<T> d,
    T changed, T twice, T repeated, Pick pick) {
    if constexpr (REPEAT) {
        // Past the repeat, each row's pixel is the one to the left.
        a = {pick(a.at, a.left, repeated), pick(a.next, a.at, repeated), a.left};
        b = {pick(b.at, b.left, repeated), pick(b.next, b.at, repeated), b.left};
        c = {pick(c.at, c.left, repeated), pick(c.next, c.at, repeated), c.left};
        if constexpr (TWICE)
            d = {pick(d.at, d.left, repeated), pick(d.next, d.at, repeated), d.left};
    }
    if constexpr (TWICE) {
        if (down) {
            // Rows v0..v0+3 in a..d: past the second change the upper row is
            // c and the lower d, where the picks below take b, c.
            b = {pick(b.at, c.at, twice), pick(b.next, c.next, twice), b.left};
            c = {pick(c.at, d.at, twice), pick(c.next, d.next, twice), c.left};
        } else {
            // a = v0, b = v0 - 1, c = v0 + 1, d = v0 - 2: past the second
            // change the upper row is d and the lower b, where the picks
            // below take b and a.
            a = {pick(a.at, b.at, twice), pick(a.next, b.next, twice), a.left};
            b = {pick(b.at, d.at, twice), pick(b.next, d.next, twice), b.left};
        }
    }
    // Upper rows a then b; lower rows b then c (down), or c then a (up).
    return {pick(a.at, b.at, changed), pick(a.next, b.next, changed),
            down ? pick(b.at, c.at, changed) : pick(c.at, a.at, changed),
            down ? pick(b.next, c.next, changed) : pick(c.next, a.next, changed)};
}

struct pick_lanes {
    [[gnu::target("avx2")]] lane_vector operator()(lane_vector x, lane_vector y,
                                                   lane_vector m) const {
        return _mm256_blendv_epi8(x, y, m);
    }
};

struct pick_bits {
    uint32_t operator()(uint32_t x, uint32_t y, uint32_t m) const { return x ^ ((x ^ y) & m); }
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
        const auto [p00, p10, p01, p11] = pick_neighbours<REPEAT, TWICE>(
            down, ra, lane_samples<BYTES, REPEAT>(b, m), lane_samples<BYTES, REPEAT>(c, m),
            TWICE ? lane_samples<BYTES, REPEAT>(d, m) : ra, lane_vector(l.changed),
            lane_vector(l.twice), lane_vector(l.repeated), pick_lanes{});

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
    const __m256i weight = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_and_si256(bit_lanes(n00), w.w00),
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
[[gnu::target("avx2"), gnu::always_inline]] inline bool smooth_bit_lanes(const image_view& src,
                                                     const rotation_frame& f,
                                                     const smooth_constants<0>& k, uint8_t* out,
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
    const auto [p00, p10, p01, p11] = pick_neighbours<REPEAT, TWICE>(
        down, ra, split(rows.b), split(rows.c), TWICE ? split(rows.d) : ra, changed, twice,
        repeated, pick_bits{});

    uint32_t bits = p00 & p10 & p01 & p11;
    if (bits != (p00 | p10 | p01 | p11)) bits = weigh_bits(k, U, V, p00, p10, p01, p11);
    const auto two = static_cast<uint16_t>(bits);
    std::memcpy(out, &two, 2);
    return true;
}

// 16 pixels in lanes by whichever case of smooth_lanes holds (each gives
// the same bytes where it holds); false when none does.
template <int BYTES>
[[gnu::target("avx2"), gnu::always_inline]] inline bool sixteen_lanes(
    const image_view& src, const rotation_frame& f, const smooth_constants<BYTES>& k, uint8_t* out,
    int64_t U, int64_t V) {
    if constexpr (BYTES == 0) {
        return smooth_bit_lanes<false, false>(src, f, k, out, U, V) ||
               smooth_bit_lanes<false, true>(src, f, k, out, U, V) ||
               smooth_bit_lanes<true, false>(src, f, k, out, U, V) ||
               smooth_bit_lanes<true, true>(src, f, k, out, U, V);
    } else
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
[[gnu::target("avx2"), gnu::noinline]] int64_t inner_runs(const image_view& source,
                                                           const rotation_frame& f,
                                                           const lane_window& w,
                                                           const smooth_constants<BYTES>& k,
                                                           uint8_t* out, source_point p,
                                                           int64_t X, int64_t last) {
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
    const auto inner = down ? (twice ? inner_runs<BYTES, true, true>
                                     : inner_runs<BYTES, true, false>)
                            : (twice ? inner_runs<BYTES, false, true>
                                     : inner_runs<BYTES, false, false>);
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

// Where a row's words stand: destination pixel x at source position p,
// source pixel (u, v); the run there has n pixels from x on and the row
// fraction after it in rows.g (carry_runs); the repeated column is r pixels
// on, the column fraction after it in columns.g.
struct word_place {
    int64_t x;
    source_point p;
    int64_t u, v, n, r;
    carry_runs rows, columns;
};

// The words of a frame's rows: groups of K runs (K * most <= 56), and pieces.
template <int K>
struct smooth_words {
    static constexpr int64_t PIECE = BIT_PIECE;
    const rotation_frame& f;
    const image_view& src;
    const smooth_constants<0>& k;
    run_groups<K> groups;
    carry_runs rows, columns;
    bool down;
    int64_t most;         // pixels a word takes at most
    int64_t fetch_limit;  // the last source pixel an eight-byte fetch may start at

    smooth_words(const rotation_frame& frame, const image_view& source,
                 const smooth_constants<0>& constants)
        : f(frame),
          src(source),
          k(constants),
          groups(group_runs<K>(frame.S < 0 ? -frame.S : frame.S)),
          rows(frame.S < 0 ? -frame.S : frame.S),
          columns(Q15_ONE - frame.C),
          down(frame.S < 0),
          most(K ? K * (rows.whole + 1) : PIECE),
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
        const first_runs runs(f, at);
        word_place w{x, p, at.u, at.v, runs.to_row, runs.to_repeat, runs.rows, runs.columns};
        // A copy the compiler keeps in registers: the row's own would go
        // through memory at every word.
        bit_row row = out;
        for (;;) {
            if constexpr (K > 0) {
                const int64_t length =
                    w.n + groups.whole[K - 1] + (w.rows.g < groups.rest[K - 1]);
                if (w.x + length > last + 1 || !fits(w.u, w.v, length, K)) break;
                if (length <= w.r)
                    word<K, false, DOWN>(row, w, length);
                else
                    word<K, true, DOWN>(row, w, length);
            } else {
                const int64_t length = std::min({w.n, w.r, PIECE});
                if (w.x + length > last + 1 || !fits(w.u, w.v, length, 1)) break;
                word<0, false, DOWN>(row, w, length);
            }
        }
        out = row;
        p = w.p;
        return w.x - x;
    }

    // One word of `length` pixels, RUNS whole runs or (0) a piece of one,
    // and the place moved past it. With PASSES it passes the repeated
    // column: each fetch has its bits from the repeat on moved one place
    // later (at each pixel's column, from bit r + bit; at the next column,
    // from one bit further, as the pixel before the repeat takes the column
    // after its own).
    template <int RUNS, bool PASSES, bool DOWN>
    [[gnu::target("avx2,bmi2"), gnu::always_inline]] void word(bit_row& out, word_place& w,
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
        const uint64_t moved = PASSES ? ALL >> (w.r + bit) : 0;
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
                const int64_t start =
                    w.n + groups.whole[j - 1] + (w.rows.g < groups.rest[j - 1]);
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
                const uint64_t weighed = weigh_bits(k, w.p.U + t * f.C, w.p.V - t * f.S,
                                                    sixteen(n00), sixteen(n10), sixteen(n01),
                                                    sixteen(n11));
                const uint64_t place = shift >= 0 ? uint64_t{0xFFFF} << shift
                                                  : uint64_t{0xFFFF} >> -shift;
                bits = (bits & ~place) | (shift >= 0 ? weighed << shift : weighed >> -shift);
            }
        }
        out.put(bits, length);
        // Past the word.
        w.x += length;
        w.p.U += length * f.C;
        w.p.V -= length * f.S;
        if constexpr (RUNS > 0) {
            const int32_t g = w.rows.g;
            w.n = groups.whole[RUNS] - groups.whole[RUNS - 1] + (g < groups.rest[RUNS]) -
                  (g < groups.rest[RUNS - 1]);
            const int32_t t = g - groups.rest[RUNS];
            w.rows.g = t + (rows.step & (t >> 31));
            w.v += DOWN ? RUNS : -RUNS;
        } else {
            w.n -= length;
            if (w.n == 0) {
                w.v += DOWN ? 1 : -1;
                w.n = w.rows.next();
            }
        }
        w.u += length;
        w.r -= length;
        if (w.r <= 0) {
            --w.u;  // from the repeat on the pixels take the column before
            w.r += w.columns.next();
        }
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
    // Words hold runs of up to 56 pixels, K whole ones or a piece of a
    // longer one, and meet at most one repeated column.
    const int32_t step = f.S < 0 ? -f.S : f.S;
    const int64_t most = step ? Q15_ONE / step + 1 : NEVER;
    const carry_runs columns(Q15_ONE - f.C);
    const bool fit = columns.step == 0 || columns.whole > BIT_PIECE;
    switch (most > BIT_PIECE ? 0 : std::min<int64_t>(8, BIT_PIECE / most)) {
        case 0: smooth_bit_rows<0>(src, dst, f, fit); break;
        case 1: smooth_bit_rows<1>(src, dst, f, fit); break;
        case 2: smooth_bit_rows<2>(src, dst, f, fit); break;
        case 3: smooth_bit_rows<3>(src, dst, f, fit); break;
        case 4: smooth_bit_rows<4>(src, dst, f, fit); break;
        case 5: smooth_bit_rows<5>(src, dst, f, fit); break;
        case 6: smooth_bit_rows<6>(src, dst, f, fit); break;
        case 7: smooth_bit_rows<7>(src, dst, f, fit); break;
        default: smooth_bit_rows<8>(src, dst, f, fit); break;
    }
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
