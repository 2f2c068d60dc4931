// What counts as paper, one small traits type per pixel format and
// polarity. The scans are written once over these types; the traits say
// only what differs between formats: the pixel test, which two pixels form a
// pair at the top, probe and bottom, how the paper tone is sampled, and the
// row searches of the left and right scans (byte-at-a-time for 1-bit rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "state/types.h"

namespace untilt {

// Gray samples above this count towards the paper tone.
inline constexpr int32_t PAPER_TONE_FLOOR = 200;

inline const uint8_t* row_start(const image_view& v, int32_t row) {
    return v.pixels + static_cast<ptrdiff_t>(row) * v.stride;
}

// Sixteen bytes at once, for the side scans' skipping of background (the
// compiler's vector types: SSE2 on x86-64, NEON on ARM, plain code elsewhere).
using byte_lanes = uint8_t __attribute__((vector_size(16)));

inline byte_lanes load_lanes(const uint8_t* p) {
    byte_lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool any_lane(byte_lanes v) {
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Sheet lighter than the background: the tone is sampled.
struct light_paper {
    static constexpr bool samples = true;
    static constexpr bool narrows_rows = true;
    static bool passes(int32_t byte, int32_t threshold) { return byte > threshold; }
    static byte_lanes passes(byte_lanes bytes, uint8_t threshold) {
        return __builtin_convertvector(bytes > threshold, byte_lanes);
    }
};

// Sheet darker than the background: no tone sampling, and the left scan
// leaves the view's rows alone.
struct dark_paper {
    static constexpr bool samples = false;
    static constexpr bool narrows_rows = false;
    static bool passes(int32_t byte, int32_t threshold) { return byte < threshold; }
    static byte_lanes passes(byte_lanes bytes, uint8_t threshold) {
        return __builtin_convertvector(bytes < threshold, byte_lanes);
    }
};

// Byte layouts: where sample 0 of a pixel lies and how far apart its
// channels are.
struct gray_layout {
    static constexpr int channels = 1;
    static constexpr bool interleaved = false;
    static const uint8_t* at(const image_view& v, int32_t col, int32_t row) {
        return row_start(v, row) + col;
    }
    static ptrdiff_t channel_step(const image_view&) { return 1; }
    static void fetch_ahead(const uint8_t* p, ptrdiff_t) { __builtin_prefetch(p); }
    // Only bright samples are trusted as the paper's tone.
    static void sample(untilt_state& st, const uint8_t* p, ptrdiff_t) {
        if (p[0] > PAPER_TONE_FLOOR) {
            st.s_paper_sum += p[0];
            st.s_paper_count += 1;
        }
    }
};

struct rgb_layout {
    static constexpr int channels = 3;
    static constexpr bool interleaved = true;
    static const uint8_t* at(const image_view& v, int32_t col, int32_t row) {
        return row_start(v, row) + 3 * static_cast<ptrdiff_t>(col);
    }
    static ptrdiff_t channel_step(const image_view&) { return 1; }
    static void fetch_ahead(const uint8_t* p, ptrdiff_t) { __builtin_prefetch(p); }
    static void sample(untilt_state& st, const uint8_t* p, ptrdiff_t step) {
        st.s_paper_sum += p[0] + p[step] + p[2 * step];
        st.s_paper_count += 3;
    }
};

// Image row r is three plane rows of `stride` bytes each.
struct planar_layout {
    static constexpr int channels = 3;
    static constexpr bool interleaved = false;
    static const uint8_t* at(const image_view& v, int32_t col, int32_t row) {
        return v.pixels + 3 * static_cast<ptrdiff_t>(row) * v.stride + col;
    }
    static ptrdiff_t channel_step(const image_view& v) { return v.stride; }
    static void fetch_ahead(const uint8_t* p, ptrdiff_t step) {
        for (int k = 0; k < channels; ++k) __builtin_prefetch(p + k * step);
    }
    static void sample(untilt_state& st, const uint8_t* p, ptrdiff_t step) {
        rgb_layout::sample(st, p, step);
    }
};

// Gray and colour formats: a pixel is paper when any channel passes the
// threshold (strictly); pairs at the top, probe and bottom lie across the
// scanned column, within one row.
template <class Layout, class Polarity>
struct byte_paper {
    static constexpr bool pair_along_column = false;
    static constexpr bool narrows_rows = Polarity::narrows_rows;
    // Lowest column the right search may report; its pair reaches column 0.
    static constexpr int32_t right_search_floor = 1;

    static bool any_channel_passes(const uint8_t* p, ptrdiff_t step, int32_t threshold) {
        for (int k = 0; k < Layout::channels; ++k)
            if (Polarity::passes(p[k * step], threshold)) return true;
        return false;
    }

    static bool paper(const untilt_state& st, const image_view& v, int32_t col, int32_t row) {
        return any_channel_passes(Layout::at(v, col, row), Layout::channel_step(v), st.s_threshold);
    }

    static void sample(untilt_state& st, const image_view& v, int32_t col, int32_t row) {
        if constexpr (Polarity::samples)
            Layout::sample(st, Layout::at(v, col, row), Layout::channel_step(v));
    }

    // The column searches address a pixel as a place in its row (its first
    // byte's offset) from the row's start; fetch_at is a hint that the pixel
    // is tested soon.
    static int32_t column_place(int32_t col) { return Layout::interleaved ? 3 * col : col; }
    static const uint8_t* row_pointer(const image_view& v, int32_t row) {
        return Layout::at(v, 0, row);
    }
    static void fetch_at(const image_view& v, const uint8_t* row, int32_t place) {
        Layout::fetch_ahead(row + place, Layout::channel_step(v));
    }
    // Whether the pixel at `place` and the one to its right are paper.
    static bool pair_at(int32_t threshold, const image_view& v, const uint8_t* row, int32_t place,
                        int32_t) {
        const uint8_t* p = row + place;
        const ptrdiff_t step = Layout::channel_step(v);
        return any_channel_passes(p, step, threshold) &&
               any_channel_passes(p + (Layout::interleaved ? 3 : 1), step, threshold);
    }

    // Whether any of the pixels col..col + 15 of a row may be paper: false
    // only when none is. Thresholds outside the byte range say "may".
    static bool block_may_hold_paper(const untilt_state& st, const image_view& v, int32_t col,
                                     int32_t row) {
        const int32_t t = st.s_threshold;
        if (t < 0 || t > 255) return true;
        const uint8_t* p = Layout::at(v, col, row);
        const ptrdiff_t step = Layout::channel_step(v);
        const auto threshold = static_cast<uint8_t>(t);
        byte_lanes found = {};
        // RGB: the 48 bytes of 16 pixels; gray and planar: 16 bytes a plane.
        for (int k = 0; k < Layout::channels; ++k)
            found |=
                Polarity::passes(load_lanes(p + (Layout::interleaved ? 16 : step) * k), threshold);
        return any_lane(found);
    }

    // First column i >= start, left of x + width - 3, where (i, i + 1) is paper.
    //  1. A pair needs its first pixel to be paper, so 16 columns where no
    //     pixel is paper are passed over whole; the search then goes on
    //     pixel by pixel from the first block that may hold paper.
    static int32_t find_left(const untilt_state& st, const image_view& v, int32_t row,
                             int32_t start) {
        const int32_t end = v.x + v.width - 3;
        int32_t i = start;
        while (i + 16 <= end && !block_may_hold_paper(st, v, i, row)) i += 16;
        for (; i < end; ++i)
            if (paper(st, v, i, row) && paper(st, v, i + 1, row)) return i;
        return -1;
    }

    // First column i <= start, from the right, where (i, i - 1) is paper.
    static int32_t find_right(const untilt_state& st, const image_view& v, int32_t row,
                              int32_t start) {
        int32_t i = start;
        // As in find_left, pairs (j, j - 1) for the 16 columns j up to i.
        while (i - 15 >= right_search_floor && !block_may_hold_paper(st, v, i - 15, row)) i -= 16;
        for (; i >= right_search_floor; --i)
            if (paper(st, v, i, row) && paper(st, v, i - 1, row)) return i;
        return -1;
    }
};

// 1-bit rows: a set bit is paper, whatever the threshold; nothing is
// sampled. Pairs at the top, probe and bottom lie along the column, so each
// test reads one byte.
struct bilevel_paper {
    static constexpr bool pair_along_column = true;
    static constexpr bool narrows_rows = true;
    static constexpr int32_t right_search_floor = 16;

    static bool paper(const untilt_state&, const image_view& v, int32_t col, int32_t row) {
        return (row_start(v, row)[col >> 3] >> (7 - (col & 7))) & 1;
    }

    static void sample(untilt_state&, const image_view&, int32_t, int32_t) {}

    // The column searches' places are the columns themselves.
    static int32_t column_place(int32_t col) { return col; }
    static const uint8_t* row_pointer(const image_view& v, int32_t row) {
        return row_start(v, row);
    }
    static void fetch_at(const image_view&, const uint8_t* row, int32_t col) {
        __builtin_prefetch(row + (col >> 3));
    }
    // Whether the pixel at `col` and the one below it (dir 1) or above it
    // (dir -1) are paper.
    static bool pair_at(int32_t, const image_view& v, const uint8_t* row, int32_t col,
                        int32_t dir) {
        const int shift = 7 - (col & 7);
        const uint8_t* p = row + (col >> 3);
        return ((p[0] >> shift) & 1) && ((p[static_cast<ptrdiff_t>(dir) * v.stride] >> shift) & 1);
    }

    // The left search reads 16-bit windows: the byte at column w and the one
    // after it, skipping bytes with no set bit. Windows start while w is
    // left of x + width - 16, so the second byte always lies in the row.
    // A start column off a byte boundary tests only the columns from it on.
    static int32_t find_left(const untilt_state&, const image_view& v, int32_t row, int32_t start) {
        const uint8_t* bytes = row_start(v, row);
        const int32_t end = v.x + v.width - 16;
        for (int32_t w = start & ~7, k0 = start & 7; w < end; w += 8, k0 = 0) {
            const uint8_t* p = bytes + (w >> 3);
            if (p[0] == 0) continue;
            const uint32_t window = (uint32_t{p[0]} << 8) | p[1];
            for (int k = k0; k < 8; ++k)
                if (((window >> (14 - k)) & 3) == 3) return w + k;
        }
        return -1;
    }

    // The right search reads the byte at column w with the byte before it,
    // leftward while w is at column 16 or beyond, so the last pair tested is
    // (16, 15). Bits right of the start column are masked off.
    static int32_t find_right(const untilt_state&, const image_view& v, int32_t row,
                              int32_t start) {
        if (start < right_search_floor) return -1;
        const uint8_t* bytes = row_start(v, row);
        const int32_t first = start & ~7;
        for (int32_t w = first; w >= right_search_floor; w -= 8) {
            uint32_t current = bytes[w >> 3];
            if (w == first) current &= (0xFFu << (7 - (start & 7))) & 0xFFu;
            if (current == 0) continue;
            const uint32_t window = (uint32_t{bytes[(w >> 3) - 1]} << 8) | current;
            // Column w + 7 - k is bit k of the window, its left neighbour bit k + 1.
            for (int k = 0; k < 8; ++k)
                if (((window >> k) & 3) == 3) return w + 7 - k;
        }
        return -1;
    }
};

using gray_paper = byte_paper<gray_layout, light_paper>;
using rgb_paper = byte_paper<rgb_layout, light_paper>;
using planar_paper = byte_paper<planar_layout, light_paper>;
using gray_dark_paper = byte_paper<gray_layout, dark_paper>;
using rgb_dark_paper = byte_paper<rgb_layout, dark_paper>;

}  // namespace untilt
