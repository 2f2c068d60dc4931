// The fast rotations against the plain ones, byte for byte, for every
// instruction set this processor runs; and the exact shortcuts of the frame
// that the fast rotations are built on, against the frame's own definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output/fast.h"
#include "output/frame.h"
#include "output/rotate.h"

namespace untilt {
namespace {

constexpr double PI = 3.14159265358979323846;

double degrees(double d) { return d * PI / 180.0; }

struct random_source {
    std::mt19937 rng;

    int32_t pick(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
    }
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(rng()) / static_cast<double>(rng.max()));
    }
    bool one_in(int n) { return pick(1, n) == 1; }

    // Mostly the small turns that scans have, of either sign, where the fast
    // paths run; then quarter turns, the 45-degree limit of the runs, and
    // anything at all.
    double angle() {
        static const double special[] = {0.0,          PI / 2,         PI,
                                         3 * PI / 2,   -PI / 2,        degrees(45),
                                         degrees(-45), degrees(44.99), degrees(45.01),
                                         degrees(315), 1e-5,           -1e-5,
                                         degrees(0.5), degrees(-0.5),  degrees(359.5),
                                         7.0};
        switch (pick(0, 9)) {
            case 0: return special[pick(0, 15)];
            case 1: return uniform(-0.02, 0.02);
            case 2:
            case 3: return uniform(-2 * PI, 2 * PI);
            default: return degrees(uniform(-10, 10));
        }
    }
};

image_view region(int32_t x, int32_t y, int32_t width, int32_t height) {
    return {nullptr, 0, 0, x, y, width, height};
}

// --- The frame's shortcuts. --------------------------------------------------

TEST(FastFrame, SolvedSpansAreTheSearchedSpans) {
    random_source r{std::mt19937(21)};
    for (int trial = 0; trial < 3000; ++trial) {
        // Small frames, some of them at columns whose Q15 positions need
        // more than 32 bits.
        const int32_t far_src = r.one_in(5) ? r.pick(70000, 2000000) : 0;
        const int32_t far_dst = r.one_in(5) ? r.pick(70000, 2000000) : 0;
        const image_view src =
            region(far_src + r.pick(0, 9), r.pick(0, 9), r.pick(1, 40), r.pick(1, 40));
        const image_view dst =
            region(far_dst + r.pick(0, 12), r.pick(0, 12), r.pick(-2, 70), r.pick(-2, 70));
        const anchor a{far_src + r.pick(-5, 50), r.pick(-5, 50)};
        const anchor b{far_dst + r.pick(-40, 80), r.pick(-40, 80)};
        const rotation_frame f = make_frame(src, dst, a, b, r.angle());
        for (int64_t Y = f.y_lo - 1; Y <= f.y_hi + 1; ++Y) {
            const span want = row_span(f, Y), got = solved_row_span(f, Y);
            ASSERT_EQ(got.first, want.first) << "trial " << trial << " row " << Y;
            ASSERT_EQ(got.last, want.last) << "trial " << trial << " row " << Y;
        }
    }
}

// Run lengths from stepping a Q15 fraction one pixel at a time.
std::vector<int64_t> stepped_runs(int32_t step, int32_t g0, int count) {
    std::vector<int64_t> runs;
    int64_t g = g0, length = 1;
    while (static_cast<int>(runs.size()) < count) {
        g += step;
        if (g >= 32768) {
            runs.push_back(length);
            g -= 32768;
            length = 1;
        } else {
            ++length;
        }
    }
    return runs;
}

TEST(FastFrame, CarryRunsAreTheSteppedRuns) {
    random_source r{std::mt19937(22)};
    for (int trial = 0; trial < 2000; ++trial) {
        int32_t step = r.pick(1, 32768);
        if (trial < 40)
            step = std::vector<int32_t>{1, 2, 3, 16384, 16385, 32767, 32768, 10923}[trial % 8];
        const int32_t g0 = r.pick(0, 32767);
        const int count = 40;
        const std::vector<int64_t> want = stepped_runs(step, g0, count);
        carry_runs one(step), two(step);
        std::vector<int64_t> singly{one.first(g0)}, paired{two.first(g0)};
        while (static_cast<int>(singly.size()) < count) singly.push_back(one.next());
        while (static_cast<int>(paired.size()) < count) {
            int64_t a, b;
            two.next_two(a, b);
            paired.push_back(a);
            paired.push_back(b);
        }
        paired.resize(count);
        ASSERT_EQ(singly, want) << "step " << step << " g0 " << g0;
        ASSERT_EQ(paired, want) << "step " << step << " g0 " << g0;
    }
}

TEST(FastFrame, ReciprocalsDivideExactly) {
    random_source r{std::mt19937(24)};
    std::vector<int64_t> steps = {1, 2, 3, 7, 125, 2185, 2856, 16383, 16384, 23170, 32767};
    for (int k = 0; k < 40; ++k) steps.push_back(r.pick(1, 32767));
    for (const int64_t d : steps) {
        const step_reciprocal by(d);
        for (int64_t n = 0; n < (int64_t{1} << 17); ++n)
            ASSERT_EQ(by.divide(n), n / d) << n << " / " << d;
    }
}

// The pixels of a 16-pixel run past its row changes and its repeated
// column, against each pixel's own position, for every first fraction.
TEST(FastFrame, PixelsPastChangesAreThePositions) {
    for (const int32_t step : {0, 1, 2, 100, 2048, 2185, 2856, 5000, 16384, 23170}) {
        const step_reciprocal rows(step);
        for (int32_t fy0 = 0; fy0 < 32768; ++fy0) {
            for (const bool down : {true, false}) {
                for (const int change : {1, 2}) {
                    uint32_t want = 0;
                    for (int t = 0; t < 16; ++t) {
                        const int64_t at = down ? fy0 + int64_t{t} * step : fy0 - int64_t{t} * step;
                        if (down ? at >= 32768 * change : at < 32768 * (1 - change))
                            want |= 1u << (15 - t);
                    }
                    ASSERT_EQ(pixels_past_row_change(fy0, rows, down, change), want)
                        << "step " << step << " fy0 " << fy0 << (down ? " down" : " up")
                        << " change " << change;
                }
            }
        }
    }
    for (const int32_t step : {0, 1, 2, 125, 500, 2185, 9598}) {
        const step_reciprocal columns(step);
        for (int32_t fx0 = 0; fx0 < 32768; ++fx0) {
            uint32_t want = 0;
            for (int t = 0; t < 16; ++t)
                if (fx0 - int64_t{t} * step < 0) want |= 1u << (15 - t);
            ASSERT_EQ(pixels_past_repeat(fx0, columns), want) << "step " << step << " fx0 " << fx0;
        }
    }
}

// The runs of each row tile its span, and every pixel of a run takes the
// source pixel that the position formula gives it.
TEST(FastFrame, RunsTakeTheFormulaPixels) {
    random_source r{std::mt19937(23)};
    int frames = 0;
    for (int trial = 0; frames < 300; ++trial) {
        const image_view src = region(r.pick(0, 5), r.pick(0, 5), r.pick(1, 400), r.pick(1, 60));
        const image_view dst = region(r.pick(0, 10), r.pick(0, 10), r.pick(1, 450), r.pick(1, 80));
        const anchor a{r.pick(-5, 400), r.pick(-5, 60)};
        const anchor b{r.pick(-30, 450), r.pick(-30, 80)};
        const rotation_frame f = make_frame(src, dst, a, b, r.angle());
        if (!rows_are_runs(f)) continue;
        ++frames;
        for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
            const span s = row_span(f, Y);
            if (s.last < s.first) continue;
            int64_t next = s.first;
            for_each_run(f, Y, s, [&](int64_t X, int64_t n, int64_t u, int64_t v) {
                ASSERT_EQ(X, next) << "trial " << trial << " row " << Y;
                ASSERT_GT(n, 0);
                for (int64_t k = 0; k < n; ++k) {
                    const source_pixel p = split_point(source_at(f, X + k, Y));
                    ASSERT_EQ(p.u, u + k) << "trial " << trial << " pixel " << X + k << "," << Y;
                    ASSERT_EQ(p.v, v) << "trial " << trial << " pixel " << X + k << "," << Y;
                }
                next = X + n;
            });
            ASSERT_EQ(next, s.last + 1) << "trial " << trial << " row " << Y;
        }
    }
}

// --- Fast against plain. -----------------------------------------------------

enum class layout { gray, rgb, bilevel };

struct routine {
    const char* name;
    layout kind;
    fast::rotation fast::rotations::*fast_one;
    fast::rotation plain;
};

const routine ROUTINES[] = {
    {"gray", layout::gray, &fast::rotations::gray, rotate_gray_plain},
    {"gray_smooth", layout::gray, &fast::rotations::gray_smooth, rotate_gray_smooth_plain},
    {"rgb", layout::rgb, &fast::rotations::rgb, rotate_rgb_plain},
    {"rgb_smooth", layout::rgb, &fast::rotations::rgb_smooth, rotate_rgb_smooth_plain},
    {"bilevel", layout::bilevel, &fast::rotations::bilevel, rotate_bilevel_plain},
    {"bilevel_smooth", layout::bilevel, &fast::rotations::bilevel_smooth,
     rotate_bilevel_smooth_plain},
};

struct instruction_set {
    const char* name;
    fast::isa level;
};

const instruction_set SETS[] = {{"portable", fast::isa::portable}, {"avx2", fast::isa::avx2}};

int32_t row_bytes(layout kind, int32_t width) {
    switch (kind) {
        case layout::gray: return width;
        case layout::rgb: return 3 * width;
        case layout::bilevel: return (width + 7) / 8;
    }
    return 0;
}

// A buffer of exactly stride * rows bytes, so that a read or write past its
// end is caught by the sanitizers, and a region of it.
struct image {
    std::vector<uint8_t> bytes;
    int32_t stride = 0, rows = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;

    image_view view() { return {bytes.data(), stride, rows, x, y, width, height}; }
};

struct scene {
    image src, dst;
    anchor a{}, b{};
    double angle = 0;

    std::string describe() const {
        char text[256];
        std::snprintf(
            text, sizeof text,
            "src %d,%d %dx%d in %dx%d dst %d,%d %dx%d in %dx%d A %d,%d B %d,%d angle %.17g", src.x,
            src.y, src.width, src.height, src.stride, src.rows, dst.x, dst.y, dst.width, dst.height,
            dst.stride, dst.rows, a.x, a.y, b.x, b.y, angle);
        return text;
    }
};

// Random bytes everywhere, windows anywhere in their buffers (sometimes
// flush with the buffer's end, with no padding), anchors near the windows.
scene make_scene(random_source& r, layout kind, int32_t max_side) {
    scene s;
    auto make = [&](image& im, int32_t columns, int32_t rows, int32_t pad) {
        im.stride = row_bytes(kind, columns) + pad;
        im.rows = rows;
        im.bytes.resize(static_cast<size_t>(im.stride) * rows);
        for (auto& byte : im.bytes) byte = static_cast<uint8_t>(r.rng());
    };
    const int32_t sw = r.pick(1, max_side), sh = r.pick(1, max_side / 2 + 1);
    const int32_t sx = r.pick(0, 17), sy = r.pick(0, 3);
    const bool flush = r.one_in(3);
    make(s.src, sx + sw + (flush ? 0 : r.pick(0, 9)), sy + sh + (flush ? 0 : r.pick(0, 2)),
         flush ? 0 : r.pick(0, 20));
    s.src.x = sx, s.src.y = sy, s.src.width = sw, s.src.height = sh;

    const int32_t dw = r.pick(1, max_side + 40), dh = r.pick(1, max_side / 2 + 20);
    make(s.dst, dw, dh, r.one_in(2) ? 0 : r.pick(0, 20));
    s.dst.x = r.pick(0, std::min(dw - 1, 20)), s.dst.y = r.pick(0, std::min(dh - 1, 5));
    s.dst.width = r.pick(1, dw - s.dst.x), s.dst.height = r.pick(1, dh - s.dst.y);
    if (r.one_in(3)) s.dst.width = dw - s.dst.x, s.dst.height = dh - s.dst.y;

    s.a = {sx + r.pick(-3, sw + 3), sy + r.pick(-3, sh + 3)};
    s.b = {r.pick(-20, dw + 20), r.pick(-20, dh + 20)};
    s.angle = r.angle();
    return s;
}

void expect_fast_matches_plain(const char* set, const routine& ro, fast::rotation fast_one,
                               scene& s, const std::string& what) {
    image plain_dst = s.dst;
    const std::vector<uint8_t> source_before = s.src.bytes;
    EXPECT_EQ(ro.plain(s.src.view(), plain_dst.view(), s.a, s.b, s.angle), 0);
    EXPECT_EQ(fast_one(s.src.view(), s.dst.view(), s.a, s.b, s.angle), 0);
    ASSERT_TRUE(s.src.bytes == source_before) << set << " " << ro.name << " wrote its source";
    if (s.dst.bytes == plain_dst.bytes) return;
    size_t k = 0;
    while (s.dst.bytes[k] == plain_dst.bytes[k]) ++k;
    FAIL() << set << " " << ro.name << " " << what << ": first difference at row "
           << k / s.dst.stride << " byte " << k % s.dst.stride << ", fast " << int{s.dst.bytes[k]}
           << " plain " << int{plain_dst.bytes[k]};
}

// Small scenes test the edges of every window and span; wide ones give rows
// long enough for repeated columns, long runs and chunked copies.
TEST(FastRotate, MatchesPlainOnRandomScenes) {
    for (const instruction_set& set : SETS) {
        if (!fast::isa_available(set.level)) continue;
        const fast::rotations& fast_set = fast::rotations_for(set.level);
        for (const routine& ro : ROUTINES) {
            random_source r{std::mt19937(31)};
            for (int trial = 0; trial < 400; ++trial) {
                const int32_t side = trial < 200 ? 24 : trial < 390 ? 160 : 700;
                scene s = make_scene(r, ro.kind, side);
                expect_fast_matches_plain(set.name, ro, fast_set.*ro.fast_one, s,
                                          "trial " + std::to_string(trial) + " " + s.describe());
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Every set's `ro` against the plain one at each of `turns` degrees, of
// either sign, on `trials` scenes a turn (the first `small` up to 300 pixels
// wide, the rest up to 900), each source redrawn by `draw`.
template <class Draw>
void expect_turns_match_plain(const routine& ro, const std::vector<double>& turns, int trials,
                              int small, uint32_t seed, Draw&& draw) {
    for (const instruction_set& set : SETS) {
        if (!fast::isa_available(set.level)) continue;
        const fast::rotations& fast_set = fast::rotations_for(set.level);
        random_source r{std::mt19937(seed)};
        for (const double turn : turns) {
            for (int trial = 0; trial < trials; ++trial) {
                scene s = make_scene(r, ro.kind, trial < small ? 300 : 900);
                s.angle = degrees(trial % 2 ? -turn : turn);
                draw(r, s.src.bytes);
                expect_fast_matches_plain(set.name, ro, fast_set.*ro.fast_one, s,
                                          "turn " + std::to_string(turn) + " " + s.describe());
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// 1-bit rows at the turns where short runs are taken together: one at a time
// in several rows at once (from about 1 degree), and from two (about 2
// degrees) to eight at a time, of either sign and on wide rows, so that
// groups meet the ends of stretches, spans and source rows, and repeated
// columns.
TEST(FastRotate, BilevelRunGroupsMatchPlain) {
    ASSERT_EQ(ROUTINES[4].fast_one, &fast::rotations::bilevel);
    expect_turns_match_plain(
        ROUTINES[4],
        {1.1, 1.5, 1.9, 2.0, 2.05, 2.2, 2.6, 3.0, 3.7, 4.4, 5.0, 6.1, 7.3, 8.5, 10.0, 10.5}, 12, 8,
        33, [](random_source&, std::vector<uint8_t>&) {});
}

// Gray rows at the turns where runs are 16 pixels or fewer (from about 3.6
// degrees), which go four rows at a time, of either sign and on wide rows,
// so that runs meet repeated columns and the rows' ends.
TEST(FastRotate, GrayShortRunsMatchPlain) {
    ASSERT_EQ(ROUTINES[0].fast_one, &fast::rotations::gray);
    expect_turns_match_plain(ROUTINES[0], {3.5, 3.7, 5.0, 7.3, 10.0, 30.0, 44.9}, 8, 4, 36,
                             [](random_source&, std::vector<uint8_t>&) {});
}

// Gray and RGB bilinear rows at the turns where 16 pixels meet two row
// changes, of either sign and on wide rows: over many runs the first
// pixel's row fraction meets, exactly, the bound past which a lane is past
// the second change, where a bound off by one takes the wrong rows.
TEST(FastRotate, SmoothTwoRowChangesMatchPlain) {
    for (const routine& ro : {ROUTINES[1], ROUTINES[3]})
        expect_turns_match_plain(ro, {3.7, 4.4, 5.0, 6.1, 7.3}, 6, 0, 37,
                                 [](random_source&, std::vector<uint8_t>&) {});
}

// 1-bit bilinear rows over marks: long runs of set and clear bits, so that
// most groups of 16 pixels see four agreeing neighbours everywhere and the
// rest meet an edge, at turns with none, one or two row changes and a
// repeated column among 16 pixels.
TEST(FastRotate, BilevelSmoothOverMarksMatchesPlain) {
    ASSERT_EQ(ROUTINES[5].fast_one, &fast::rotations::bilevel_smooth);
    auto marks = [](random_source& r, std::vector<uint8_t>& bytes) {
        for (size_t k = 0; k < bytes.size();) {
            const uint8_t run = r.one_in(2) ? 0xFF : 0x00;
            for (int n = r.pick(1, 12); n > 0 && k < bytes.size(); --n) bytes[k++] = run;
            if (k < bytes.size() && r.one_in(3)) bytes[k++] = static_cast<uint8_t>(r.rng());
        }
    };
    expect_turns_match_plain(ROUTINES[5], {0.3, 1.0, 2.0, 3.7, 5.0, 7.3, 12.0}, 8, 5, 34, marks);
}

// 1-bit bilinear rows of random bits at the turns where words of short runs
// pass a repeated column often: a neighbour there counts for little, so a
// wrong one shows only where a sum lies near the threshold, and many rows
// are needed to meet such sums.
TEST(FastRotate, BilevelSmoothPastRepeatsMatchesPlain) {
    ASSERT_EQ(ROUTINES[5].fast_one, &fast::rotations::bilevel_smooth);
    expect_turns_match_plain(ROUTINES[5], {6.5, 8.0, 9.5, 10.5}, 10, 0, 35,
                             [](random_source&, std::vector<uint8_t>&) {});
}

// The driver's rotate_* are the best set's.
TEST(FastRotate, PublicRoutinesAreTheBestSet) {
    const fast::rotations& best = fast::rotations_for(fast::best_isa());
    const fast::rotation public_ones[] = {rotate_gray,    rotate_gray_smooth,
                                          rotate_rgb,     rotate_rgb_smooth,
                                          rotate_bilevel, rotate_bilevel_smooth};
    for (size_t k = 0; k < std::size(ROUTINES); ++k) {
        random_source r{std::mt19937(32)};
        scene s = make_scene(r, ROUTINES[k].kind, 200);
        s.angle = degrees(3);
        scene t = s;
        public_ones[k](s.src.view(), s.dst.view(), s.a, s.b, s.angle);
        (best.*ROUTINES[k].fast_one)(t.src.view(), t.dst.view(), t.a, t.b, t.angle);
        EXPECT_TRUE(s.dst.bytes == t.dst.bytes) << ROUTINES[k].name;
    }
    EXPECT_TRUE(fast::isa_available(fast::isa::portable));
}

}  // namespace
}  // namespace untilt
