// Gray and RGB nearest rows for AVX2: gray rows of short runs four at a
// time, rows Y to Y + 3 side by side, row Y + i in 64-bit lane i, each lane
// its row's walk and the places it copies from and to; the rest as the
// portable rows (fast_nearest_bytes.h) compiled here. They must equal
// rotate_gray_plain and rotate_rgb_plain byte for byte.
#if defined(__x86_64__) || defined(__i386__)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output/fast_avx2.h"
#include "output/fast_nearest_bytes.h"
#include "output/rotate.h"

namespace untilt::fast::avx2 {

namespace {

// --- Gray nearest, four rows at a time. ---------------------------------------------
//
// Where runs are 16 pixels or fewer (from about 3.6 degrees), rows Y to Y + 3
// go side by side, row Y + i in 64-bit lane i, as the 1-bit rows do: each
// step copies each lane's run as one chunk of 16 bytes and moves the lanes'
// places and carries together. The one-row loop waits on source lines more
// than on its instructions; here the four rows read neighbouring source rows
// at the same columns, so a line one row brings in is read by the next rows
// soon after, and four rows' reads are in flight at once.

[[gnu::target("avx2")]] inline __m256i lanes_min(__m256i a, __m256i b) {
    return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}

// The four rows' spans from Y on. A lane's place: its walk (lane_walks),
// with the destination byte `to` and the source byte `from` in place of x
// and v. A step takes each lane's run, or its part before the repeat; the
// copies stay inside the spans and the source window. Each row's last runs
// go along its own walk.
[[gnu::target("avx2")]] void four_gray_lanes(const image_view& src, const image_view& dst,
                                             const rotation_frame& f, int64_t Y,
                                             const span (&s)[4]) {
    const row_walk first = walk_from(f, s[0].first, Y, src.stride);
    const std::ptrdiff_t next_row = first.v_step;
    const std::ptrdiff_t ahead = line_beside(next_row);
    lane_walks l;
    alignas(32) int64_t to[4], from[4], limit[4];
    for (int i = 0; i < 4; ++i) {
        const row_walk w = i == 0 ? first : walk_from(f, s[i].first, Y + i, src.stride);
        l.set(i, w);
        uint8_t* const row = mutable_row_of(dst, Y + i);
        to[i] = reinterpret_cast<int64_t>(row + w.x);
        from[i] = reinterpret_cast<int64_t>(src.pixels + w.v + w.u);
        limit[i] = reinterpret_cast<int64_t>(row + s[i].last + 1 - 16);
    }
    __m256i vto = load(to), vfrom = load(from), vu = load(l.u), vn = load(l.to_row), vg = load(l.g),
            vr = load(l.to_repeat), vgc = load(l.gc);
    const __m256i to_limit = load(limit);
    const __m256i u_limit = _mm256_set1_epi64x(f.src_last_col + 1 - 16);
    const __m256i rows_on = _mm256_set1_epi64x(next_row), zero = _mm256_setzero_si256();
    const lane_carries row_runs(first.rows), column_runs(first.columns);
    for (;;) {
        const __m256i outside =
            _mm256_or_si256(_mm256_cmpgt_epi64(vto, to_limit), _mm256_cmpgt_epi64(vu, u_limit));
        if (!_mm256_testz_si256(outside, outside)) break;
        alignas(32) int64_t out[4], in[4];
        take(out, vto);
        take(in, vfrom);
        for (int i = 0; i < 4; ++i) {
            __builtin_prefetch(reinterpret_cast<const uint8_t*>(in[i]) + ahead);
            std::memcpy(reinterpret_cast<uint8_t*>(out[i]), reinterpret_cast<const uint8_t*>(in[i]),
                        16);
        }
        // Mostly no lane meets its repeat within its run: the whole runs.
        if (_mm256_testc_si256(_mm256_cmpgt_epi64(vr, vn), _mm256_set1_epi64x(-1))) {
            vto = _mm256_add_epi64(vto, vn);
            vfrom = _mm256_add_epi64(vfrom, _mm256_add_epi64(vn, rows_on));
            vu = _mm256_add_epi64(vu, vn);
            vr = _mm256_sub_epi64(vr, vn);
            vn = row_runs.next(vg);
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
        const __m256i run = row_runs.next(g_on);
        vg = _mm256_blendv_epi8(vg, g_on, ended);
        vn = _mm256_blendv_epi8(vn, run, ended);
        vfrom = _mm256_add_epi64(vfrom, _mm256_and_si256(ended, rows_on));
        // At the repeat the next pixel takes the same column again.
        const __m256i repeated = _mm256_cmpeq_epi64(vr, zero);
        __m256i gc_on = vgc;
        const __m256i stretch = column_runs.next(gc_on);
        vgc = _mm256_blendv_epi8(vgc, gc_on, repeated);
        vr = _mm256_blendv_epi8(vr, stretch, repeated);
        vfrom = _mm256_add_epi64(vfrom, repeated);
        vu = _mm256_add_epi64(vu, repeated);
    }
    keep(to, vto);
    keep(from, vfrom);
    keep(l.u, vu);
    keep(l.to_row, vn);
    keep(l.g, vg);
    keep(l.to_repeat, vr);
    keep(l.gc, vgc);
    const uint8_t* const pixels = src.pixels;  // the copies below cannot touch it
    for (int i = 0; i < 4; ++i) {
        uint8_t* const row = mutable_row_of(dst, Y + i);
        l.x[i] = reinterpret_cast<uint8_t*>(to[i]) - row;
        l.v[i] = reinterpret_cast<const uint8_t*>(from[i]) - pixels - l.u[i];
        row_walk w = l.walk(i, first);
        walk_row(w, s[i].last + 1, no_runs{},
                 [&](int64_t x, int64_t n, int64_t u, int64_t v) UNTILT_INLINE_LAMBDA {
                     std::memcpy(row + x, pixels + v + u, static_cast<size_t>(n));
                 });
    }
}

}  // namespace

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
        [&](int64_t Y, span s)
            UNTILT_INLINE_LAMBDA { nearest_byte_row<1, 1>(src, mutable_row_of(dst, Y), f, Y, s); });
    return 0;
}

[[gnu::target("avx2")]] int32_t rgb(const image_view& src, const image_view& dst, anchor a,
                                    anchor b, double angle) {
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    if (!rows_are_runs(f)) return rotate_rgb_plain(src, dst, a, b, angle);
    nearest_byte_rows<3>(src, dst, f);
    return 0;
}

}  // namespace untilt::fast::avx2

#endif
