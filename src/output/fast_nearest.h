// Nearest-pixel rows as straight runs (frame.h): each run is one copy of
// source bytes, or of source bits shifted into place.
//
// Notes:
//  1. Written once and compiled once per instruction set: the files that
//     include this expand the fixed-size copies with their own registers.
//  2. A run is copied in whole chunks of `chunk` bytes when the chunks stay
//     inside the row's span in the destination and inside the source
//     window's row; the bytes written past the run belong to the runs after
//     it, which overwrite them. Elsewhere the run is copied exactly.
//  3. 1-bit rows are built in a 64-bit word, most significant bit first, and
//     stored a whole word at a time once all its bits are known; the span's
//     partial first and last bytes keep their outside bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <type_traits>

#include "output/frame.h"

// Lambdas are inlined into each set's function too, so that their copies
// take that set's registers.
#define UNTILT_INLINE_LAMBDA __attribute__((always_inline))

namespace untilt::fast {

inline const uint8_t* row_of(const image_view& v, int64_t r) {
    return v.pixels + static_cast<std::ptrdiff_t>(r * v.stride);
}

inline uint8_t* mutable_row_of(const image_view& v, int64_t r) {
    return v.pixels + static_cast<std::ptrdiff_t>(r * v.stride);
}

// Where to ask for the next line of a source row, from a short run read in
// it, when the source rows go `next_row` bytes apart: the reads of a source
// row move by about a run per destination row, leftward when the rows go
// down, so the line beside the run is read next; asked for now, it is there
// in time.
inline std::ptrdiff_t line_beside(std::ptrdiff_t next_row) { return next_row > 0 ? -64 : 64; }

// Longer than any span: the run length of a fraction that never carries.
inline constexpr int64_t NEVER = int64_t{1} << 60;

// The runs of a row from its first pixel p: the carries of its columns and
// rows with their fractions after the first runs, and the pixels to the
// next repeated column and to the next source row (NEVER when none comes).
struct first_runs {
    carry_runs columns, rows;
    int64_t to_repeat = NEVER, to_row = NEVER;

    [[gnu::always_inline]] first_runs(const rotation_frame& f, const source_pixel& p)
        : columns(Q15_ONE - f.C), rows(f.S < 0 ? -f.S : f.S) {
        if (columns.step) to_repeat = columns.first(Q15_FRACTION_MASK - p.fx);
        if (rows.step) to_row = rows.first(f.S < 0 ? p.fy : Q15_FRACTION_MASK - p.fy);
    }
};

// Copies `bytes` bytes in whole chunks, so up to CHUNK - 1 more.
template <int64_t CHUNK>
[[gnu::always_inline]] inline void copy_chunks(uint8_t* to, const uint8_t* from, int64_t bytes) {
    for (int64_t k = 0; k < bytes; k += CHUNK) __builtin_memcpy(to + k, from + k, CHUNK);
}

// Runs of at most `most` bytes, each copied as K chunks of 16 bytes, from
// byte x of the row while x is at most `limit` (which keeps the run in its
// stretch and the copy inside the span and the source row). This is the
// innermost loop of nearest-pixel rotation at a few degrees, so it keeps its
// scalars in registers and takes the runs two at a time, which halves the
// chain of dependent steps from one run length to the next.
template <int32_t BYTES, int K>
[[gnu::always_inline]] inline void short_runs(uint8_t* row, const uint8_t*& from, int64_t& x,
                                              int64_t& to_row, carry_runs& rows, int64_t shift,
                                              int64_t limit, std::ptrdiff_t next_row,
                                              std::ptrdiff_t ahead) {
    int64_t budget = limit - x;
    if (budget < 0) return;
    uint8_t* to = row + x;
    const uint8_t* at = from + x + shift;
    const int64_t step = rows.step, whole = rows.whole, rest = rows.rest, rest2 = rows.rest2;
    int64_t g = rows.g;
    int64_t n = to_row;
    auto copy = [&](int64_t length) UNTILT_INLINE_LAMBDA {
        __builtin_prefetch(at + ahead);
        __builtin_memcpy(to, at, 16 * K);
        const int64_t bytes = length * BYTES;
        to += bytes;
        at += bytes + next_row;
        budget -= bytes;
    };
    while (budget >= n * BYTES) {
        // The two runs after this one, as carry_runs::next_two.
        const int64_t t = g - rest;
        const int64_t longer = t >> 63;
        const int64_t between = t + (step & longer);
        const int64_t t2 = g - rest2;
        g = t2 + (step & (t2 >> 63));
        const int64_t second = whole - longer;
        copy(n);
        copy(second);
        n = whole - ((between - rest) >> 63);
    }
    rows.g = static_cast<int32_t>(g);
    if (budget >= 0) {
        copy(n);
        n = rows.next();
    }
    const int64_t moved = (to - row) - x;
    x += moved;
    from = at - x - shift;
    to_row = n;
}

// Runs of any length, copied in chunks of 16, while the run ends at `limit`
// or before (which keeps the chunks inside the span and the source row).
template <int32_t BYTES>
[[gnu::always_inline]] inline void long_runs(uint8_t* row, const uint8_t*& from, int64_t& x,
                                             int64_t& to_row, carry_runs& rows, int64_t shift,
                                             int64_t limit, std::ptrdiff_t next_row,
                                             std::ptrdiff_t ahead) {
    while (x + to_row * BYTES <= limit) {
        const uint8_t* at = from + x + shift;
        const int64_t bytes = to_row * BYTES;
        // The next destination row reads the piece of this source row beside
        // this one.
        const uint8_t* next = ahead < 0 ? at - bytes : at + bytes;
        for (int64_t k = 0; k < bytes; k += 64) __builtin_prefetch(next + k);
        __builtin_prefetch(next + bytes - 1);
        copy_chunks<16>(row + x, at, bytes);
        x += bytes;
        from += next_row;
        to_row = rows.next();
    }
}

// One gray (BYTES 1) or RGB (3) row's span: the runs of for_each_run, with
// the scalars in registers. Offsets are in bytes from the row's start; within
// a stretch without repeated columns the source byte of destination byte x
// is x + shift in the current source row. K: the chunks of 16 bytes that
// hold the longest run, 0 when that is more than 4 or unbounded.
template <int32_t BYTES, int K>
[[gnu::always_inline]] inline void nearest_byte_row(const image_view& src, uint8_t* row,
                                                    const rotation_frame& f, int64_t Y, span s) {
    const source_pixel p = split_point(source_at(f, s.first, Y));
    const bool down = f.S < 0;
    first_runs runs(f, p);
    carry_runs& columns = runs.columns;
    carry_runs& rows = runs.rows;
    int64_t to_repeat = runs.to_repeat, to_row = runs.to_row;
    const std::ptrdiff_t stride = src.stride;
    const std::ptrdiff_t next_row = down ? stride : -stride;
    const std::ptrdiff_t ahead = line_beside(next_row);
    const uint8_t* from = row_of(src, p.v);
    int64_t x = s.first * BYTES;
    int64_t shift = (p.u - s.first) * BYTES;
    const int64_t end = (s.last + 1) * BYTES;
    const int64_t source_end = (f.src_last_col + 1) * BYTES;
    constexpr int64_t WRITE = K ? 16 * K : 16;  // bytes a copy may take, at most
    const int64_t most = (rows.whole + 1) * BYTES;  // the longest run, when K
    while (x < end) {
        const int64_t stretch_end = x + std::min(to_repeat * BYTES, end - x);
        to_repeat -= (stretch_end - x) / BYTES;
        if constexpr (K > 0) {
            const int64_t limit = std::min({stretch_end - most, end - WRITE, source_end - shift - WRITE});
            short_runs<BYTES, K>(row, from, x, to_row, rows, shift, limit, next_row, ahead);
        } else {
            const int64_t limit = std::min({stretch_end, end - WRITE + 1, source_end - shift - WRITE + 1});
            long_runs<BYTES>(row, from, x, to_row, rows, shift, limit, next_row, ahead);
        }
        // The rest of the stretch, near its end or the span's.
        while (x < stretch_end) {
            const int64_t n = std::min(to_row * BYTES, stretch_end - x);
            if (x + n + 15 <= std::min(end, source_end - shift))
                copy_chunks<16>(row + x, from + x + shift, n);
            else
                std::memcpy(row + x, from + x + shift, static_cast<size_t>(n));
            x += n;
            to_row -= n / BYTES;
            if (to_row == 0) {
                from += next_row;
                to_row = rows.next();
            }
        }
        if (to_repeat == 0) {
            shift -= BYTES;  // the next pixel takes the same column again
            to_repeat = columns.next();
        }
    }
}

// Gray or RGB rows. Frames whose rows are runs only.
template <int32_t BYTES>
[[gnu::always_inline]] inline void nearest_byte_rows(const image_view& src, const image_view& dst,
                                                     const rotation_frame& f) {
    auto all_rows = [&](auto row_kernel) UNTILT_INLINE_LAMBDA {
        for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
            const span s = solved_row_span(f, Y);
            if (s.last >= s.first) row_kernel(mutable_row_of(dst, Y), Y, s);
        }
    };
    const carry_runs rows(f.S < 0 ? -f.S : f.S);
    const int64_t most = rows.step ? (rows.whole + 1) * BYTES : NEVER;
    const int64_t chunks = (most + 15) / 16;
    auto with = [&](auto k) UNTILT_INLINE_LAMBDA {
        all_rows([&](uint8_t* row, int64_t Y, span s) UNTILT_INLINE_LAMBDA {
            nearest_byte_row<BYTES, decltype(k)::value>(src, row, f, Y, s);
        });
    };
    switch (chunks) {
        case 1: with(std::integral_constant<int, 1>{}); break;
        case 2: with(std::integral_constant<int, 2>{}); break;
        case 3: with(std::integral_constant<int, 3>{}); break;
        case 4: with(std::integral_constant<int, 4>{}); break;
        default: with(std::integral_constant<int, 0>{}); break;
    }
}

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
        : row(r), at(s.first >> 3), fill(s.first & 7), word(uint64_t{r[s.first >> 3]} << 56),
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
        for (int64_t k = 0; k < whole; ++k) row[at + k] = static_cast<uint8_t>(word >> (56 - 8 * k));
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
    if (first + 7 <= last_byte) return load_big_endian(row + first) << bit;
    if (last_byte >= 7) {
        // The eight bytes that end with the last one, moved up to bit u.
        const int32_t skip = static_cast<int32_t>(first - (last_byte - 7));
        return load_big_endian(row + last_byte - 7) << (8 * skip) << bit;
    }
    uint64_t w = 0;
    for (int64_t k = first; k <= last_byte; ++k)
        w |= uint64_t{row[k]} << (56 - 8 * (k - first));
    return w << bit;
}

// The most bits a run piece takes at once: a 64-bit fetch shifted by up to 7
// holds 57, and pieces of at most 56 keep the word's fill below 64 + 56.
inline constexpr int64_t BIT_PIECE = 56;

// `count` pixels of a stretch (no repeated column among them), from source
// bit u of row `from` on, a piece of a run at a time, each piece at most
// BIT_PIECE bits; to_row and rows as carry_runs, and `from` moves a source
// row at each run's end.
[[gnu::always_inline]] inline void put_stretch(bit_row& gathered, const uint8_t*& from, int64_t u,
                                               int64_t count, int64_t& to_row, carry_runs& rows,
                                               std::ptrdiff_t next_row, int64_t last_byte) {
    while (count > 0) {
        int64_t n = std::min(to_row, count);
        to_row -= n;
        count -= n;
        for (; n > BIT_PIECE; n -= BIT_PIECE, u += BIT_PIECE)
            gathered.put(source_bits(from, u, last_byte), BIT_PIECE);
        gathered.put(source_bits(from, u, last_byte), n);
        u += n;
        if (to_row == 0) {
            from += next_row;
            to_row = rows.next();
        }
    }
}

// Groups of K short runs (K of at most 8, 0 when runs are too long to group):
// the ends of the runs of a group follow from the fraction at its start
// alone, without a chain from one run to the next.
template <int K>
struct run_groups {
    int32_t whole[K + 1];  // k * 32768 / step pixels in k runs, ...
    int32_t rest[K + 1];   // ... and one more when the fraction is below k * 32768 % step
};

template <>
struct run_groups<0> {};

template <int K>
inline run_groups<K> group_runs(int32_t step) {
    run_groups<K> r;
    if constexpr (K > 0) {
        for (int k = 0; k <= K; ++k) {
            r.whole[k] = k * Q15_ONE / step;
            r.rest[k] = k * Q15_ONE % step;
        }
    }
    return r;
}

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
        ends[1] = n;
        for (int k = 2; k <= K; ++k) ends[k] = n + groups.whole[k - 1] + (g < groups.rest[k - 1]);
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

// K short runs at a time (K of 2 to 8) from x while x is at most `limit`,
// with the word of nearest_bit_row, which starts at `out`: the runs are put
// in place in one 64-bit group (Groups<K, ONE>::bits), which is merged into
// the word once, so the word's chain of merges is K times shorter. The
// group's run ends follow from the fraction at its start.
template <int K, class Groups>
[[gnu::always_inline]] inline void bit_groups(uint8_t*& out, uint64_t& word, int64_t& fill,
                                              const uint8_t*& from, int64_t& x, int64_t& to_row,
                                              carry_runs& rows, int64_t shift, int64_t limit,
                                              std::ptrdiff_t next_row, const run_groups<K>& groups,
                                              const Groups& fetch) {
    constexpr uint64_t ALL = ~uint64_t{0};
    if (x > limit) return;
    // Source bit positions: u is x + shift.
    int64_t u = x + shift;
    const int64_t u_limit = limit + shift;
    uint8_t* o = out;
    uint64_t w = word;
    int64_t filled_before = fill;
    const uint8_t* source = from;
    int64_t g = rows.g, n = to_row;
    const int64_t step = rows.step;
    const int64_t next_whole = groups.whole[K] - groups.whole[K - 1];
    const int64_t last_whole = groups.whole[K - 1], last_rest = groups.rest[K - 1];
    do {
        const uint64_t group = fetch.bits(source, u, n, g);
        const int64_t length = n + last_whole + (g < last_rest);
        const uint64_t made = (w & ~(ALL >> filled_before)) | (group >> filled_before);
        store_big_endian(o, made);
        const int64_t filled = filled_before + length;  // below 128
        const int64_t full = filled >> 6;
        o += 8 * full;
        // The group's bits past the word, when full, without a branch.
        const uint64_t left = (group << 1) << (63 - filled_before);
        const uint64_t pick = uint64_t{0} - static_cast<uint64_t>(full);
        w = (left & pick) | (made & ~pick);
        filled_before = filled & 63;
        u += length;
        source += K * next_row;
        // The run after the group's last, and the fraction after it.
        n = next_whole + (g < groups.rest[K]) - (g < last_rest);
        const int64_t t = g - groups.rest[K];
        g = t + (step & (t >> 63));
    } while (u <= u_limit);
    out = o;
    word = w;
    fill = filled_before;
    from = source;
    x = u - shift;
    to_row = n;
    rows.g = static_cast<int32_t>(g);
}

// One 1-bit row's span, with the stretches and runs of nearest_byte_row in
// bits. The word being built holds destination bits from byte `at` on, the
// first `fill` of them known; it starts with the bits before the span.
template <int K, bool ONE, class Groups>
[[gnu::always_inline]] inline void nearest_bit_row(const image_view& src, uint8_t* row,
                                                   const rotation_frame& f, int64_t Y, span s,
                                                   const run_groups<K>& groups,
                                                   const Groups& fetch) {
    constexpr uint64_t ALL = ~uint64_t{0};
    const int64_t last_byte = f.src_last_col >> 3;
    const source_pixel p = split_point(source_at(f, s.first, Y));
    const bool down = f.S < 0;
    first_runs runs(f, p);
    carry_runs& columns = runs.columns;
    carry_runs& rows = runs.rows;
    int64_t to_repeat = runs.to_repeat, to_row = runs.to_row;
    const std::ptrdiff_t next_row = down ? src.stride : -std::ptrdiff_t{src.stride};
    const uint8_t* from = row_of(src, p.v);
    int64_t x = s.first;
    int64_t shift = p.u - s.first;
    const int64_t end = s.last + 1;

    bit_row gathered(row, s);
    int64_t& at = gathered.at;
    int64_t& fill = gathered.fill;
    uint64_t& word = gathered.word;
    const int64_t last_at = s.last >> 3;

    // Runs that fit one fetch, while x stays below these: the word's eight
    // bytes then lie before the span's last byte, so that storing them before
    // they are all known is safe, and the fetch's eight bytes lie in the
    // source window.
    const int64_t most = rows.step ? rows.whole + 1 : NEVER;
    const bool short_runs = most <= BIT_PIECE;
    const int64_t store_limit = 8 * (last_at - 8) + 7;
    const int64_t fetch_limit = 8 * (last_byte - 6) - 1;

    while (x < end) {
        const int64_t stretch_end = x + std::min(to_repeat, end - x);
        to_repeat -= stretch_end - x;
        if (short_runs) {
            // The innermost loop at a few degrees: the word is stored after
            // every run, and moves on when full, without a branch.
            const int64_t limit =
                std::min({stretch_end - most, store_limit, fetch_limit - shift});
            const int64_t step = rows.step, whole = rows.whole, rest = rows.rest;
            if constexpr (K >= 2) {
                const int64_t fetched = ONE ? 0 : (K - 1) * most;  // past x, at most
                const int64_t group_limit = std::min(
                    {stretch_end - K * most, store_limit, fetch_limit - shift - fetched});
                uint8_t* out = row + at;
                bit_groups<K>(out, word, fill, from, x, to_row, rows, shift, group_limit,
                              next_row, groups, fetch);
                at = out - row;
            }
            int64_t g = rows.g, n = to_row;
            const uint8_t* source = from + (shift >> 3);  // source byte of x >> 3 ...
            const int64_t bit = shift & 7;                // ... and bit
            while (x <= limit) {
                const int64_t b = (x & 7) + bit;
                const uint64_t bits = load_big_endian(source + (x >> 3) + (b >> 3)) << (b & 7);
                const uint64_t made = (word & ~(ALL >> fill)) | (bits >> fill);
                store_big_endian(row + at, made);
                const int64_t filled = fill + n;
                const int64_t full = filled >> 6;  // 0 or 1
                at += 8 * full;
                word = full ? (bits << 1) << (63 - fill) : made;
                fill = filled & 63;
                x += n;
                source += next_row;
                const int64_t t = g - rest;  // carry_runs::next
                const int64_t longer = t >> 63;
                g = t + (step & longer);
                n = whole - longer;
            }
            rows.g = static_cast<int32_t>(g);
            to_row = n;
            from = source - (shift >> 3);
        }
        // The rest of the stretch, and runs too long for one fetch.
        put_stretch(gathered, from, x + shift, stretch_end - x, to_row, rows, next_row, last_byte);
        x = stretch_end;
        if (to_repeat == 0) {
            --shift;  // the next pixel takes the same column again
            to_repeat = columns.next();
        }
    }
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
    auto with = [&](auto k, auto one) UNTILT_INLINE_LAMBDA {
        constexpr int K = decltype(k)::value;
        constexpr bool ONE = decltype(one)::value;
        const run_groups<K> groups = group_runs<K>(step);
        const Groups<K, ONE> fetch(groups, f.S < 0 ? src.stride : -std::ptrdiff_t{src.stride});
        Rows<K, ONE>{}(src, dst, f, [&](int64_t Y, span s) UNTILT_INLINE_LAMBDA {
            nearest_bit_row<K, ONE>(src, mutable_row_of(dst, Y), f, Y, s, groups, fetch);
        });
    };
    using one = std::true_type;
    using each = std::false_type;
    // As many runs as one fetch holds, at most 8; else two, fetched each.
    switch (most <= 7 ? 8 : BIT_PIECE / most) {
        case 0: break;
        case 1: break;
        case 2: return with(std::integral_constant<int, 2>{}, one{});
        case 3: return with(std::integral_constant<int, 3>{}, one{});
        case 4: return with(std::integral_constant<int, 4>{}, one{});
        case 5: return with(std::integral_constant<int, 5>{}, one{});
        case 6: return with(std::integral_constant<int, 6>{}, one{});
        case 7: return with(std::integral_constant<int, 7>{}, one{});
        default: return with(std::integral_constant<int, 8>{}, one{});
    }
    if (most <= 32) return with(std::integral_constant<int, 2>{}, each{});
    with(std::integral_constant<int, 0>{}, each{});
}

}  // namespace untilt::fast
