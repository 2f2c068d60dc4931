// Gray and RGB nearest-pixel rows as straight runs (runs.h): each run of a
// row is one copy of source bytes. They must equal rotate_gray_plain and
// rotate_rgb_plain byte for byte, for frames whose rows are runs.
//
// Notes:
//  1. Written once and compiled once per instruction set: the files that
//     include this expand the fixed-size copies with their own registers.
//  2. A run is copied in whole chunks of 16 bytes when the chunks stay
//     inside the row's span in the destination and inside the source
//     window's row; the bytes written past the run belong to the runs after
//     it, which overwrite them. Elsewhere the run is copied exactly.
//  3. Short runs (K chunks of 16 bytes hold the longest) are each copied as
//     K chunks, two runs a step; long runs chunk by chunk, their source
//     lines asked for ahead; what is left of a stretch, a piece at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "output/fast_common.h"
#include "output/runs.h"

namespace untilt::fast {

// Copies `bytes` bytes in whole chunks, so up to CHUNK - 1 more.
template <int64_t CHUNK>
[[gnu::always_inline]] inline void copy_chunks(uint8_t* to, const uint8_t* from, int64_t bytes) {
    for (int64_t k = 0; k < bytes; k += CHUNK) __builtin_memcpy(to + k, from + k, CHUNK);
}

// One destination row and what its copies may reach: pixel x goes to byte
// BYTES * x of `row`, and the chunks stay before byte `end` of the row and
// `source_end` of the source row. The walks along it count their source
// rows in bytes. Copies, so that the copies into the row cannot touch them
// and they stay in registers.
struct byte_row {
    const uint8_t* pixels;  // the source's
    uint8_t* row;
    int64_t end, source_end;  // bytes
    std::ptrdiff_t ahead;     // line_beside
};

// Runs of at most `most` pixels, each copied as K chunks of 16 bytes, while
// the run's first byte in the row is at most `limit` (which keeps the run in
// its stretch and the copy inside the span and the source row). This is the
// innermost loop of nearest-pixel rotation at a few degrees, so it keeps its
// scalars in registers and takes the runs two at a time, which halves the
// chain of dependent steps from one run length to the next.
template <int32_t BYTES, int K>
[[gnu::always_inline]] inline void short_runs(const byte_row& r, row_walk& w, int64_t limit) {
    uint8_t* const start = r.row + w.x * BYTES;
    int64_t budget = limit - w.x * BYTES;
    if (budget < 0) return;
    uint8_t* to = start;
    const uint8_t* at = r.pixels + w.v + w.u * BYTES;
    const std::ptrdiff_t next_row = w.v_step, ahead = r.ahead;
    carry_runs rows = w.rows;
    int64_t n = w.to_row;
    auto copy = [&](int64_t length) UNTILT_INLINE_LAMBDA {
        __builtin_prefetch(at + ahead);
        __builtin_memcpy(to, at, 16 * K);
        const int64_t bytes = length * BYTES;
        to += bytes;
        at += bytes + next_row;
        budget -= bytes;
    };
    while (budget >= n * BYTES) {
        int64_t second, third;
        rows.next_two(second, third);
        copy(n);
        copy(second);
        n = third;
    }
    if (budget >= 0) {
        copy(n);
        n = rows.next();
    }
    // `at` stays the source byte of `to`, so it tells the source row.
    const int64_t moved = (to - start) / BYTES;
    w.rows = rows;
    w.to_row = n;
    w.v = (at - r.pixels) - (w.u + moved) * BYTES;
    w.columns_on(moved);
}

// Runs of any length, copied in chunks of 16, while the run ends at byte
// `limit` or before (which keeps the chunks inside the span and the source
// row).
template <int32_t BYTES>
[[gnu::always_inline]] inline void long_runs(const byte_row& r, row_walk& w, int64_t limit) {
    int64_t x = w.x * BYTES;
    const int64_t x0 = x;
    const uint8_t* from = r.pixels + w.v + (w.u - w.x) * BYTES;
    while (x + w.to_row * BYTES <= limit) {
        const uint8_t* at = from + x;
        const int64_t bytes = w.to_row * BYTES;
        // The next destination row reads the piece of this source row beside
        // this one.
        const uint8_t* next = r.ahead < 0 ? at - bytes : at + bytes;
        for (int64_t k = 0; k < bytes; k += 64) __builtin_prefetch(next + k);
        __builtin_prefetch(next + bytes - 1);
        copy_chunks<16>(r.row + x, at, bytes);
        x += bytes;
        from += w.v_step;
        w.v += w.v_step;
        w.to_row = w.rows.next();
    }
    w.columns_on((x - x0) / BYTES);
}

// One gray (BYTES 1) or RGB (3) row's span, along the one walk. K: the chunks
// of 16 bytes that hold the longest run, 0 when that is more than 4 or
// unbounded.
template <int32_t BYTES, int K>
[[gnu::always_inline]] inline void nearest_byte_row(const image_view& src, uint8_t* row,
                                                    const rotation_frame& f, int64_t Y, span s) {
    row_walk w = walk_from(f, s.first, Y, src.stride);
    const byte_row r{src.pixels, row, (s.last + 1) * BYTES, (f.src_last_col + 1) * BYTES,
                     line_beside(w.v_step)};
    constexpr int64_t WRITE = K ? 16 * K : 16;        // bytes a copy may take, at most
    const int64_t most = (w.rows.whole + 1) * BYTES;  // the longest run, when K
    auto runs = [&](row_walk& at, int64_t stretch_end) UNTILT_INLINE_LAMBDA {
        // The source byte of destination byte b is b + shift in the stretch.
        const int64_t shift = (at.u - at.x) * BYTES;
        const int64_t stretch = stretch_end * BYTES;
        if constexpr (K > 0) {
            short_runs<BYTES, K>(
                r, at, std::min({stretch - most, r.end - WRITE, r.source_end - shift - WRITE}));
        } else {
            long_runs<BYTES>(
                r, at, std::min({stretch, r.end - WRITE + 1, r.source_end - shift - WRITE + 1}));
        }
    };
    // The rest of a stretch, near its end or the span's.
    auto piece = [&](int64_t x, int64_t n, int64_t u, int64_t v) UNTILT_INLINE_LAMBDA {
        uint8_t* to = row + x * BYTES;
        const uint8_t* from = r.pixels + v + u * BYTES;
        const int64_t bytes = n * BYTES;
        if (x * BYTES + bytes + 15 <= r.end && u * BYTES + bytes + 15 <= r.source_end)
            copy_chunks<16>(to, from, bytes);
        else
            std::memcpy(to, from, static_cast<size_t>(bytes));
    };
    walk_row(w, s.last + 1, runs, piece);
}

// Gray or RGB rows. Frames whose rows are runs only.
template <int32_t BYTES>
[[gnu::always_inline]] inline void nearest_byte_rows(const image_view& src, const image_view& dst,
                                                     const rotation_frame& f) {
    const carry_runs rows(f.S < 0 ? -f.S : f.S);
    const int64_t most = rows.step ? (rows.whole + 1) * BYTES : NEVER;
    const int64_t chunks = (most + 15) / 16;
    // K = 0: runs too long for a few chunks.
    with_constant<0, 4>(chunks <= 4 ? chunks : 0, [&](auto k) UNTILT_INLINE_LAMBDA {
        constexpr int K = decltype(k)::value;
        for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
            const span s = solved_row_span(f, Y);
            if (s.last >= s.first) nearest_byte_row<BYTES, K>(src, mutable_row_of(dst, Y), f, Y, s);
        }
    });
}

}  // namespace untilt::fast
