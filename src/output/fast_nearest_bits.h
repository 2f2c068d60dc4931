// 1-bit nearest-pixel rows as straight runs (runs.h): each run of a row is
// source bits shifted into place. They must equal rotate_bilevel_plain bit
// for bit, for frames whose rows are runs.
//
// Notes:
//  1. Written once and compiled once per instruction set, as the byte rows
//     (fast_nearest_bytes.h); a set may bring its own fetch of a group of
//     runs and its own way through the rows (fast_avx2_bits.cpp).
//  2. A row is built in a 64-bit word, most significant bit first, and
//     stored a whole word at a time once all its bits are known; the span's
//     partial first and last bytes keep their outside bits.
//  3. Short runs (at most 56 pixels) go K at a time in one 64-bit group,
//     or one at a time, each from one fetch; what is left of a stretch, and
//     longer runs, a piece at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "output/fast_common.h"
#include "output/runs.h"

namespace untilt::fast {

inline uint64_t load_big_endian(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}

inline void store_big_endian(uint8_t* p, uint64_t w) {
    w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

// Destination bits of one 1-bit row's span, gathered most significant first
// into a word that holds the row's bits from byte `at` on, the first `fill`
// of them known; it starts with the bits before the span, and the span's
// last byte keeps its bits after the span.
struct bit_row {
    uint8_t* row;
    int64_t at;
    int64_t fill;
    uint64_t word;
    uint8_t last_original;

    [[gnu::always_inline]] bit_row(uint8_t* r, span s)
        : row(r),
          at(s.first >> 3),
          fill(s.first & 7),
          word(uint64_t{r[s.first >> 3]} << 56),
          last_original(r[s.last >> 3]) {}

    // The next n bits, from the top of `bits`; a full word is stored.
    [[gnu::always_inline]] void put(uint64_t bits, int64_t n) {
        word = (word & ~(~uint64_t{0} >> fill)) | (bits >> fill);
        fill += n;
        if (fill >= 64) {
            store_big_endian(row + at, word);
            at += 8;
            fill -= 64;
            word = bits << (n - fill);
        }
    }

    // The last known bits: whole bytes, then the span's last byte.
    [[gnu::always_inline]] void finish() {
        const int64_t whole = fill >> 3;
        for (int64_t k = 0; k < whole; ++k)
            row[at + k] = static_cast<uint8_t>(word >> (56 - 8 * k));
        if (fill & 7) {
            const auto keep = static_cast<uint8_t>(0xFFu >> (fill & 7));
            const auto made = static_cast<uint8_t>(word >> (56 - 8 * whole));
            row[at + whole] = static_cast<uint8_t>((made & ~keep) | (last_original & keep));
        }
    }
};

// 64 bits of a 1-bit source row from bit u on, most significant first; at
// least the bits up to the end of byte `last_byte` are valid (57 or more
// when that is far enough), and no byte beyond `last_byte` is read.
inline uint64_t source_bits(const uint8_t* row, int64_t u, int64_t last_byte) {
    const int64_t first = u >> 3;
    const int32_t bit = static_cast<int32_t>(u & 7);
    // All but the last few fetches of a row; told so, the compiler keeps
    // the rest out of their way.
    if (__builtin_expect(first + 7 <= last_byte, 1)) return load_big_endian(row + first) << bit;
    if (last_byte >= 7) {
        // The eight bytes that end with the last one, moved up to bit u.
        const int32_t skip = static_cast<int32_t>(first - (last_byte - 7));
        return load_big_endian(row + last_byte - 7) << (8 * skip) << bit;
    }
    uint64_t w = 0;
    for (int64_t k = first; k <= last_byte; ++k) w |= uint64_t{row[k]} << (56 - 8 * (k - first));
    return w << bit;
}

// The most bits a run piece takes at once: a 64-bit fetch shifted by up to 7
// holds 57, and pieces of at most 56 keep the word's fill below 64 + 56.
inline constexpr int64_t BIT_PIECE = 56;

// n pixels of one run from source bit u of source row `from` on, a fetch of
// at most BIT_PIECE bits at a time.
[[gnu::always_inline]] inline void put_piece(bit_row& out, const uint8_t* from, int64_t u,
                                             int64_t n, int64_t last_byte) {
    for (; n > BIT_PIECE; n -= BIT_PIECE, u += BIT_PIECE)
        out.put(source_bits(from, u, last_byte), BIT_PIECE);
    out.put(source_bits(from, u, last_byte), n);
}

// The source of a 1-bit frame's rows: its pixels, the bytes from one source
// row to the next down the image and along the runs, and the last byte of
// the window's rows, past which nothing is read. The walks along them count
// their source rows in bytes. Copies, so that the stores of the rows cannot
// touch them and they stay in registers.
struct bit_source {
    const uint8_t* pixels;
    int64_t stride;
    std::ptrdiff_t next_row;
    int64_t last_byte;
};

// The bits of a group of K short runs, from one 64-bit fetch per run.
// `source` + (u >> 3) is the byte of bit u in the group's first row, n the
// first run's length and g the fraction after it (carry_runs). With ONE
// (groups of at most 56 bits) every run is fetched at the group's first bit,
// from its own row; otherwise each run at its own start. The bits past the
// group are left as they come.
template <int K, bool ONE>
struct word_groups {
    const run_groups<K>& groups;
    std::ptrdiff_t next_row;
    std::ptrdiff_t ahead;  // line_beside

    [[gnu::always_inline]] word_groups(const run_groups<K>& r, std::ptrdiff_t rows)
        : groups(r), next_row(rows), ahead(line_beside(rows)) {}

    [[gnu::always_inline]] uint64_t bits(const uint8_t* source, int64_t u, int64_t n,
                                         int64_t g) const {
        constexpr uint64_t ALL = ~uint64_t{0};
        int64_t ends[K + 1];  // of the runs before each, from u
        for (int k = 1; k <= K; ++k) ends[k] = groups.end(k, n, g);
        uint64_t group;
        if constexpr (ONE) {
            const int64_t bit = u & 7;
            const uint8_t* at = source + (u >> 3);
            __builtin_prefetch(at + ahead);
            group = load_big_endian(at);
            for (int k = 1; k < K; ++k) {
                const uint64_t more = load_big_endian(at + k * next_row);
                group ^= (group ^ more) & (ALL >> (ends[k] + bit));  // below 64
            }
            group <<= bit;
        } else {
            group = load_big_endian(source + (u >> 3)) << (u & 7);
            for (int k = 1; k < K; ++k) {
                const int64_t uk = u + ends[k];
                __builtin_prefetch(source + k * next_row + (uk >> 3) + ahead);
                const uint64_t more = load_big_endian(source + k * next_row + (uk >> 3))
                                      << (uk & 7);
                group = (group & ~(ALL >> ends[k])) | (more >> ends[k]);
            }
        }
        return group;
    }
};

// K short runs at a time (K of 2 to 8) while x is at most `limit`: the runs
// are put in place in one 64-bit group (Groups<K, ONE>::bits), which is
// merged into the row's word once, so the word's chain of merges is K times
// shorter. The word is stored after every group and moves on when full,
// without a branch.
template <int K, class Groups>
[[gnu::always_inline]] inline void bit_groups(bit_row& out, row_walk& w, const bit_source& b,
                                              int64_t limit, const run_groups<K>& groups,
                                              const Groups& fetch) {
    constexpr uint64_t ALL = ~uint64_t{0};
    if (w.x > limit) return;
    // Scalars the stores below cannot touch, so that they stay in registers.
    int64_t u = w.u;
    const int64_t u_limit = limit + (w.u - w.x);
    uint8_t* o = out.row + out.at;
    uint64_t word = out.word;
    int64_t filled_before = out.fill;
    const uint8_t* source = b.pixels + w.v;
    int64_t g = w.rows.g, n = w.to_row;
    do {
        const uint64_t group = fetch.bits(source, u, n, g);
        const int64_t length = groups.end(K, n, g);
        const uint64_t made = (word & ~(ALL >> filled_before)) | (group >> filled_before);
        store_big_endian(o, made);
        const int64_t filled = filled_before + length;  // below 128
        const int64_t full = filled >> 6;
        o += 8 * full;
        // The group's bits past the word, when full, without a branch.
        const uint64_t left = (group << 1) << (63 - filled_before);
        const uint64_t pick = uint64_t{0} - static_cast<uint64_t>(full);
        word = (left & pick) | (made & ~pick);
        filled_before = filled & 63;
        u += length;
        source += K * b.next_row;
        groups.after(n, g);
    } while (u <= u_limit);
    out.at = o - out.row;
    out.word = word;
    out.fill = filled_before;
    w.to_row = n;
    w.rows.g = g;
    w.v = source - b.pixels;
    w.columns_on(u - w.u);
}

// Runs one at a time while x is at most `limit`, each from one fetch: the
// innermost loop at a few degrees. The word is stored after every run, and
// moves on when full, without a branch.
[[gnu::always_inline]] inline void bit_runs(bit_row& out, row_walk& w, const bit_source& b,
                                            int64_t limit) {
    constexpr uint64_t ALL = ~uint64_t{0};
    if (w.x > limit) return;
    const int64_t shift = w.u - w.x;
    const uint8_t* const start = b.pixels + w.v + (shift >> 3);
    const uint8_t* source = start;  // source byte of x >> 3 ...
    const int64_t bit = shift & 7;  // ... and bit
    carry_runs rows = w.rows;
    int64_t x = w.x, n = w.to_row;
    uint8_t* const row = out.row;
    int64_t at = out.at, fill = out.fill;
    uint64_t word = out.word;
    while (x <= limit) {
        const int64_t at_bit = (x & 7) + bit;
        const uint64_t bits = load_big_endian(source + (x >> 3) + (at_bit >> 3)) << (at_bit & 7);
        const uint64_t made = (word & ~(ALL >> fill)) | (bits >> fill);
        store_big_endian(row + at, made);
        const int64_t filled = fill + n;
        const int64_t full = filled >> 6;  // 0 or 1
        at += 8 * full;
        word = full ? (bits << 1) << (63 - fill) : made;
        fill = filled & 63;
        x += n;
        source += b.next_row;
        n = rows.next();
    }
    out.at = at;
    out.fill = fill;
    out.word = word;
    w.rows = rows;
    w.to_row = n;
    w.v += source - start;
    w.columns_on(x - w.x);
}

// One 1-bit row's span, along the one walk, its short runs by bit_groups and
// bit_runs while their fetches and stores stay inside their limits.
template <int K, bool ONE, class Groups>
[[gnu::always_inline]] inline void nearest_bit_row(const bit_source& b, uint8_t* row,
                                                   const rotation_frame& f, int64_t Y, span s,
                                                   const run_groups<K>& groups,
                                                   const Groups& fetch) {
    row_walk w = walk_from(f, s.first, Y, b.stride);
    bit_row gathered(row, s);
    // Runs that fit one fetch, while x stays below these: the word's eight
    // bytes then lie before the span's last byte, so that storing them before
    // they are all known is safe, and the fetch's eight bytes lie in the
    // source window.
    const int64_t most = w.rows.step ? w.rows.whole + 1 : NEVER;
    const bool short_ones = most <= BIT_PIECE;
    const int64_t store_limit = 8 * ((s.last >> 3) - 8) + 7;
    const int64_t fetch_limit = 8 * (b.last_byte - 6) - 1;
    auto runs = [&](row_walk& at, int64_t stretch_end) UNTILT_INLINE_LAMBDA {
        if (!short_ones) return;
        const int64_t shift = at.u - at.x;
        if constexpr (K >= 2) {
            const int64_t fetched = ONE ? 0 : (K - 1) * most;  // past x, at most
            bit_groups<K>(
                gathered, at, b,
                std::min({stretch_end - K * most, store_limit, fetch_limit - shift - fetched}),
                groups, fetch);
        }
        bit_runs(gathered, at, b, std::min({stretch_end - most, store_limit, fetch_limit - shift}));
    };
    // The rest of the stretch, and runs too long for one fetch.
    walk_row(w, s.last + 1, runs,
             [&](int64_t, int64_t n, int64_t u, int64_t v)
                 UNTILT_INLINE_LAMBDA { put_piece(gathered, b.pixels + v, u, n, b.last_byte); });
    gathered.finish();
}

// Every row's span given to one_row(Y, span), row by row.
template <int K, bool ONE>
struct each_row {
    template <class OneRow>
    [[gnu::always_inline]] void operator()(const image_view&, const image_view&,
                                           const rotation_frame& f, OneRow&& one_row) const {
        for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
            const span s = solved_row_span(f, Y);
            if (s.last >= s.first) one_row(Y, s);
        }
    }
};

// 1-bit rows. Frames whose rows are runs only. Groups: how a group of short
// runs is fetched (word_groups, or a set's own with the same results). Rows:
// how the rows are taken (each_row, or a set's own that leaves to
// one_row(Y, s) the rows it does not write itself); both are told the groups
// of the one-row loop, K runs fetched as ONE says.
template <template <int, bool> class Groups = word_groups,
          template <int, bool> class Rows = each_row>
[[gnu::always_inline]] inline void nearest_bit_rows(const image_view& src, const image_view& dst,
                                                    const rotation_frame& f) {
    const int32_t step = f.S < 0 ? -f.S : f.S;
    const int64_t most = step ? Q15_ONE / step + 1 : NEVER;
    const std::ptrdiff_t stride = src.stride;
    const bit_source b{src.pixels, stride, f.S < 0 ? stride : -stride, f.src_last_col >> 3};
    auto with = [&](auto k, auto one) UNTILT_INLINE_LAMBDA {
        constexpr int K = decltype(k)::value;
        constexpr bool ONE = decltype(one)::value;
        const run_groups<K> groups(step);
        const Groups<K, ONE> fetch(groups, b.next_row);
        Rows<K, ONE>{}(src, dst, f, [&](int64_t Y, span s) UNTILT_INLINE_LAMBDA {
            nearest_bit_row<K, ONE>(b, mutable_row_of(dst, Y), f, Y, s, groups, fetch);
        });
    };
    // As many runs as one fetch holds, at most 8; else two, fetched each.
    const int64_t per_fetch = most <= 7 ? 8 : BIT_PIECE / most;
    if (per_fetch >= 2)
        return with_constant<2, 8>(per_fetch,
                                   [&](auto k) UNTILT_INLINE_LAMBDA { with(k, std::true_type{}); });
    if (most <= 32) return with(std::integral_constant<int, 2>{}, std::false_type{});
    with(std::integral_constant<int, 0>{}, std::false_type{});
}

}  // namespace untilt::fast
