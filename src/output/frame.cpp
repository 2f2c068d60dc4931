// The rotation frame: quadrant, Q15 sine and cosine, source positions, the
// destination window and the spans.
#include "output/frame.h"

#include <algorithm>
#include <cmath>

namespace untilt {

int32_t quadrant_degree(double angle) {
    // Truncated and reduced in double precision: for every angle whose degree
    // count fits an int32 this equals the integer truncation followed by the
    // remainder, and for larger ones it stays defined.
    double q = std::fmod(std::trunc(angle * DEGREES_PER_RADIAN), 360.0);
    if (q < 0) q += 360.0;
    return static_cast<int32_t>(q);
}

int32_t q15_sine(double angle) { return static_cast<int32_t>(Q15_ONE * std::sin(-angle)); }

int32_t q15_cosine(double angle) { return static_cast<int32_t>(Q15_ONE * std::cos(-angle)); }

int64_t carry_q15(int64_t n) { return (n + Q15_HALF) / Q15_ONE; }  // truncates toward zero

namespace {

// A corner of the source window as an offset from the source anchor.
struct corner {
    int64_t dx;
    int64_t dy;
};

int64_t carried_column(const rotation_frame& f, corner k) {
    return f.b.x + carry_q15(k.dx * f.C - k.dy * f.S);
}

int64_t carried_row(const rotation_frame& f, corner k) {
    return f.b.y + carry_q15(k.dx * f.S + k.dy * f.C);
}

// The bounds of the rotated box. Only the corner that the quadrant names is
// carried for each bound: within a quarter turn these are the corners that
// end up leftmost, rightmost, highest and lowest. (A negative angle just past
// a quarter turn, such as -0.5 degrees, truncates into the neighbouring
// quarter; its box is then off by less than sin(1 degree) times a side, which
// the margin covers for sides up to about 1800 pixels.)
void set_box(rotation_frame& f) {
    const corner lt{f.src_first_col - f.a.x, f.src_first_row - f.a.y};
    const corner rt{f.src_last_col - f.a.x, f.src_first_row - f.a.y};
    const corner ld{f.src_first_col - f.a.x, f.src_last_row - f.a.y};
    const corner rd{f.src_last_col - f.a.x, f.src_last_row - f.a.y};
    // Leftmost, rightmost, top and bottom corner per quarter turn.
    const corner table[4][4] = {
        {lt, rd, rt, ld},  //   0 to  89
        {rt, ld, rd, lt},  //  90 to 179
        {rd, lt, ld, rt},  // 180 to 269
        {ld, rt, lt, rd},  // 270 to 359
    };
    const corner* row = table[f.q / 90];
    f.x_min = carried_column(f, row[0]);
    f.x_max = carried_column(f, row[1]);
    f.y_min = carried_row(f, row[2]);
    f.y_max = carried_row(f, row[3]);
}

// First and last inside pixel of a line of destination pixels from `lo` to
// `hi`, whose pixel `lo` has the position `at_lo` and which moves by `step`
// per pixel. The far end is searched first, then the near end.
span find_span(const rotation_frame& f, int64_t lo, int64_t hi, source_point at_lo,
               source_point step) {
    int64_t last = hi;
    source_point p{at_lo.U + (hi - lo) * step.U, at_lo.V + (hi - lo) * step.V};
    while (last >= lo && !is_inside(f, p)) {
        --last;
        p.U -= step.U;
        p.V -= step.V;
    }
    int64_t first = lo;
    p = at_lo;
    while (first <= hi && !is_inside(f, p)) {
        ++first;
        p.U += step.U;
        p.V += step.V;
    }
    return {first, last};
}

int64_t floor_div(int64_t n, int64_t d) {  // d > 0
    const int64_t q = n / d;
    return q - (n % d != 0 && n < 0);
}

int64_t ceil_div(int64_t n, int64_t d) { return -floor_div(-n, d); }  // d > 0

// The k in 0..n-1 for which p0 + k * step lies in lo..hi: one run, since the
// value moves one way.
span solve_line(int64_t p0, int64_t step, int64_t lo, int64_t hi, int64_t n) {
    span k{0, n - 1};
    if (step == 0) return (p0 >= lo && p0 <= hi) ? k : span{0, -1};
    // An end already inside needs no division; most rows have one or both.
    const int64_t end = p0 + (n - 1) * step;
    if (step > 0) {
        if (p0 < lo) k.first = std::max(k.first, ceil_div(lo - p0, step));
        if (end > hi) k.last = std::min(k.last, floor_div(hi - p0, step));
    } else {
        if (p0 > hi) k.first = std::max(k.first, ceil_div(p0 - hi, -step));
        if (end < lo) k.last = std::min(k.last, floor_div(p0 - lo, -step));
    }
    return k;
}

}  // namespace

rotation_frame make_frame(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle) {
    rotation_frame f{};
    f.a = a;
    f.b = b;
    f.src_first_col = src.x;
    f.src_last_col = int64_t{src.x} + src.width - 1;
    f.src_first_row = src.y;
    f.src_last_row = int64_t{src.y} + src.height - 1;
    if (!std::isfinite(angle)) {
        f.x_lo = f.y_lo = 0;
        f.x_hi = f.y_hi = -1;
        return f;
    }
    f.q = quadrant_degree(angle);
    f.S = q15_sine(angle);
    f.C = q15_cosine(angle);
    set_box(f);
    f.x_lo = std::max(f.x_min - WINDOW_MARGIN, int64_t{dst.x});
    f.x_hi = std::min(f.x_max + WINDOW_MARGIN, int64_t{dst.x} + dst.width - 1);
    f.y_lo = std::max(f.y_min - WINDOW_MARGIN, int64_t{dst.y});
    f.y_hi = std::min(f.y_max + WINDOW_MARGIN, int64_t{dst.y} + dst.height - 1);
    return f;
}

source_point source_at(const rotation_frame& f, int64_t X, int64_t Y) {
    const int64_t dx = X - f.b.x;
    const int64_t dy = Y - f.b.y;
    return {int64_t{Q15_ONE} * f.a.x + Q15_HALF + dx * f.C + dy * f.S,
            int64_t{Q15_ONE} * f.a.y + Q15_HALF + dy * f.C - dx * f.S};
}

bool is_inside(const rotation_frame& f, source_point p) {
    const int64_t u = p.U >> Q15_SHIFT;
    const int64_t v = p.V >> Q15_SHIFT;
    return u >= f.src_first_col && u <= f.src_last_col && v >= f.src_first_row &&
           v <= f.src_last_row;
}

span row_span(const rotation_frame& f, int64_t Y) {
    return find_span(f, f.x_lo, f.x_hi, source_at(f, f.x_lo, Y), {f.C, -int64_t{f.S}});
}

span column_span(const rotation_frame& f, int64_t X) {
    return find_span(f, f.y_lo, f.y_hi, source_at(f, X, f.y_lo), {f.S, f.C});
}

span solved_row_span(const rotation_frame& f, int64_t Y) {
    const int64_t n = f.x_hi - f.x_lo + 1;
    if (n <= 0) return {f.x_lo, f.x_hi};  // what the search gives for an empty window
    // Inside: the Q15 position lies from the window's first pixel's left or
    // top edge to just before its last pixel's right or bottom edge.
    const source_point p = source_at(f, f.x_lo, Y);
    const span by_u = solve_line(p.U, f.C, f.src_first_col * Q15_ONE,
                                 f.src_last_col * Q15_ONE + Q15_FRACTION_MASK, n);
    const span by_v = solve_line(p.V, -int64_t{f.S}, f.src_first_row * Q15_ONE,
                                 f.src_last_row * Q15_ONE + Q15_FRACTION_MASK, n);
    const int64_t first = std::max(by_u.first, by_v.first);
    const int64_t last = std::min(by_u.last, by_v.last);
    if (first > last) return {f.x_hi + 1, f.x_lo - 1};
    return {f.x_lo + first, f.x_lo + last};
}

}  // namespace untilt
