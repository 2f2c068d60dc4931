// The left-border scan (with its narrowing of the view's rows) and the
// right-border scan.
#include <gtest/gtest.h>

#include "scan_test_util.h"

namespace untilt::scan_test {
namespace {

struct span {
    int32_t from, to;  // columns or rows, both included
};

// A 129-row image whose row 0 holds the given paper spans; scanned every
// 128th row, row 128 (background) is the only other row read.
image one_row_image(const variant& v, int32_t width, const std::vector<span>& paper) {
    image img(v, width, 129);
    for (const span& s : paper) img.fill(s.from, 0, s.to - s.from + 1, 1, true);
    return img;
}

bool same_view(const image_view& a, const image_view& b) {
    return a.pixels == b.pixels && a.stride == b.stride && a.rows == b.rows && a.x == b.x &&
           a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(ScanLeft, ViewsOf128RowsOrFewerAreRefused) {
    for (const variant& v : all_variants) {
        image img(v, 64, 129);
        img.fill(0, 0, 64, 129, true);
        untilt_state st = drawn_state();
        profile out;
        image_view view = img.view();
        view.height = 128;
        const image_view before = view;
        EXPECT_EQ(v.scans().scan_left(st, view, out.out(), 0, 0), -1) << v.name;
        EXPECT_TRUE(same_view(view, before)) << v.name;
        EXPECT_TRUE(out.untouched_from(0)) << v.name;
        EXPECT_EQ(st.s_paper_count, 0) << v.name;

        view.height = 129;
        const int32_t n = v.scans().scan_left(st, view, out.out(), 0, 0);
        EXPECT_EQ(out.taken(n), (points{{0, 0}, {128, 0}})) << v.name;
    }
}

// Bookkeeping over 1000 rows sampled every 32nd (0, 32, ..., 992). Paper
// rows hold a sheet from column 10 (depth 10), or from the start column 0
// (depth 0) where `at_start` says so.
struct bookkeeping_case {
    const char* what;
    std::vector<span> paper_rows;
    std::vector<span> at_start_rows;
    int32_t y, height;  // the view afterwards, in normal polarity
};

TEST(ScanLeft, RowBookkeeping) {
    const bookkeeping_case cases[] = {
        {"empty top and bottom runs", {{96, 831}}, {}, 64, 768},
        {"a gap before paper at the end changes nothing", {{96, 831}, {960, 999}}, {}, 64, 936},
        {"paper in every row", {{0, 999}}, {}, 0, 1000},
        {"only row 0 empty: top mark 0", {{32, 999}}, {}, 0, 1000},
        {"no paper: the last sampled row to the end", {}, {}, 992, 8},
        {"depth 0 in the last row counts as paper", {{96, 831}}, {{992, 999}}, 64, 936},
        {"depth 0 rows all the way", {}, {{0, 999}}, 0, 1000},
        {"empty run reaching the end after depth-0 rows", {}, {{0, 500}}, 0, 512},
        {"one paper row", {{480, 480}}, {}, 448, 64},
    };
    for (const variant& v : all_variants)
        for (const bookkeeping_case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ", " + c.what);
            image img(v, 64, 1000);
            for (const span& s : c.paper_rows) img.fill(10, s.from, 40, s.to - s.from + 1, true);
            for (const span& s : c.at_start_rows) img.fill(0, s.from, 40, s.to - s.from + 1, true);
            points expected;
            for (int32_t r = 0; r < 1000; r += 32) {
                int32_t depth = -1;
                for (const span& s : c.paper_rows)
                    if (s.from <= r && r <= s.to) depth = 10;
                for (const span& s : c.at_start_rows)
                    if (s.from <= r && r <= s.to) depth = 0;
                expected.emplace_back(r, depth);
            }
            untilt_state st = drawn_state();
            profile out;
            image_view view = img.view();
            const int32_t n = v.scans().scan_left(st, view, out.out(), 0, 1);
            EXPECT_EQ(n, 32);
            EXPECT_EQ(out.taken(n), expected);
            EXPECT_TRUE(out.untouched_from(n));
            // Dark paper leaves the view's rows alone.
            EXPECT_EQ(view.y, v.dark ? 0 : c.y);
            EXPECT_EQ(view.height, v.dark ? 1000 : c.height);
            EXPECT_EQ(view.x, 0);
            EXPECT_EQ(view.width, 64);
        }
}

// Rows are read from row 0 of the buffer whatever y holds; a leading empty
// run sets y to its last row, it does not shift it.
TEST(ScanLeft, RowsCountFromTheBuffer) {
    for (const variant& v : all_variants) {
        image img(v, 64, 300);
        img.fill(10, 0, 40, 40, true);
        img.fill(20, 40, 30, 260, true);
        untilt_state st = drawn_state();
        profile out;
        image_view view = img.view();
        view.y = 40;
        view.height = 260;
        int32_t n = v.scans().scan_left(st, view, out.out(), 0, 0);
        EXPECT_EQ(out.taken(n), (points{{0, 10}, {128, 20}, {256, 20}})) << v.name;
        EXPECT_EQ(view.y, 40) << v.name;
        EXPECT_EQ(view.height, 260) << v.name;

        img.fill(0, 0, 64, 100, false);  // rows 0, 32, 64 and 96 empty
        view.y = 40;
        view.height = 260;
        n = v.scans().scan_left(st, view, out.out(), 0, 1);
        ASSERT_EQ(n, 9) << v.name;
        EXPECT_EQ(out.slots[3].depth, -1) << v.name;
        EXPECT_EQ(out.slots[4].depth, 20) << v.name;
        EXPECT_EQ(view.y, v.dark ? 40 : 96) << v.name;
        EXPECT_EQ(view.height, v.dark ? 260 : 164) << v.name;
    }
}

// 1-bit start columns off a byte boundary: the driver never passes one.
constexpr int32_t not_claimed = -1000;

struct left_case {
    const char* what;
    std::vector<span> paper;  // in row 0 of a 64-pixel-wide image
    int32_t start;
    int32_t bytes_depth, bilevel_depth;
};

// The search limit is absolute, x + width - 3 for bytes; 1-bit windows of two
// bytes start left of x + width - 16. The same answers for two views that
// end at the same column.
TEST(ScanLeft, StartColumnAndSearchLimit) {
    const left_case cases[] = {
        {"sheet right of the start", {{40, 63}}, 32, 40, 40},
        {"sheet begins at the start", {{32, 63}}, 32, 0, 0},
        {"sheet covers the start", {{20, 63}}, 32, 0, 0},
        {"pair in the first byte", {{5, 6}}, 0, 5, 5},
        {"paper left of the start is not searched", {{5, 6}, {12, 13}}, 8, 12, 12},
        {"pair across two bytes", {{15, 16}}, 0, 15, 15},
        {"single pixels only", {{7, 7}, {9, 9}, {17, 17}}, 0, -1, -1},
        {"last 1-bit window's last pair", {{47, 48}}, 0, 47, 47},
        {"past the last 1-bit window", {{48, 49}}, 0, 48, -1},
        {"last byte pair", {{60, 61}}, 0, 60, -1},
        {"byte pair at the limit", {{61, 62}}, 0, -1, -1},
        {"start just inside the byte limit", {{0, 63}}, 60, 0, not_claimed},
        {"start at the byte limit", {{0, 63}}, 61, -1, not_claimed},
        {"start past the limit", {{0, 63}}, 62, -1, not_claimed},
        {"start far past the limit", {{0, 63}}, 200, -1, -1},
        {"start in the last 1-bit window", {{0, 63}}, 40, 0, 0},
        {"start past the last 1-bit window", {{0, 63}}, 48, 0, -1},
    };
    struct columns {
        int32_t x, width;
    };
    for (const variant& v : all_variants)
        for (const left_case& c : cases)
            for (const columns& cols : {columns{0, 64}, columns{8, 56}}) {
                const int32_t expected = v.bilevel() ? c.bilevel_depth : c.bytes_depth;
                if (expected == not_claimed) continue;
                image img = one_row_image(v, 64, c.paper);
                untilt_state st = drawn_state();
                profile out;
                image_view view = img.view();
                view.x = cols.x;
                view.width = cols.width;
                ASSERT_EQ(v.scans().scan_left(st, view, out.out(), c.start, 0), 2);
                EXPECT_EQ(out.slots[0].depth, expected)
                    << v.name << ", " << c.what << ", x " << cols.x;
            }
}

TEST(ScanRight, ViewsEndingAtRow128OrAboveAreRefused) {
    struct rows_case {
        int32_t y, height;
        int fine;
        std::vector<int32_t> rows;  // empty: refused
    };
    const rows_case cases[] = {
        {64, 64, 1, {}},       {0, 128, 1, {}},     {900, 100, 1, {900, 932, 964, 996}},
        {0, 129, 0, {0, 128}}, {100, 29, 0, {100}}, {120, 9, 1, {120}},
    };
    for (const variant& v : all_variants)
        for (const rows_case& c : cases) {
            image img(v, 24, 1000);
            untilt_state st = drawn_state();
            profile out;
            image_view view = img.view();
            view.y = c.y;
            view.height = c.height;
            const int32_t n = v.scans().scan_right(st, view, out.out(), 23, c.fine);
            if (c.rows.empty()) {
                EXPECT_EQ(n, -1) << v.name << " y " << c.y;
                EXPECT_TRUE(out.untouched_from(0)) << v.name << " y " << c.y;
                continue;
            }
            points expected;
            for (int32_t r : c.rows) expected.emplace_back(r, -1);
            EXPECT_EQ(out.taken(n), expected) << v.name << " y " << c.y;
            EXPECT_TRUE(out.untouched_from(n)) << v.name << " y " << c.y;
        }
}

struct right_case {
    const char* what;
    std::vector<span> paper;  // in row 0 of a 64-pixel-wide image
    int32_t start;
    int32_t bytes_depth, bilevel_depth;
};

// x and width play no part: the same answers for two unrelated views.
TEST(ScanRight, StartColumnAndLeftEnd) {
    const right_case cases[] = {
        {"sheet inside", {{10, 40}}, 63, 40, 40},
        {"sheet covers the last column", {{10, 63}}, 63, -1, -1},
        {"only pair (1, 0)", {{0, 1}}, 63, 1, -1},
        {"right edge left of 16", {{0, 15}}, 63, 15, -1},
        {"pair (16, 15)", {{15, 16}}, 63, 16, 16},
        {"start below 16", {{0, 10}}, 15, 10, -1},
        {"pair across two bytes", {{23, 24}}, 63, 24, 24},
        {"bits right of the start are ignored", {{17, 18}, {21, 23}}, 20, 18, 18},
        {"pair straddling the start is ignored", {{17, 18}, {20, 21}}, 20, 18, 18},
        {"pair at the start", {{19, 20}}, 20, -1, -1},
        {"start 0 examines nothing", {{0, 63}}, 0, -1, -1},
        {"start 1 meets the pair (1, 0)", {{0, 63}}, 1, -1, -1},
        {"start 2, pair (1, 0)", {{0, 1}}, 2, 1, -1},
        {"start 16 with a sheet", {{0, 63}}, 16, -1, -1},
        {"start 17, pair (16, 15)", {{15, 16}}, 17, 16, 16},
    };
    struct columns {
        int32_t x, width;
    };
    for (const variant& v : all_variants)
        for (const right_case& c : cases)
            for (const columns& cols : {columns{0, 64}, columns{30, 5}}) {
                image img = one_row_image(v, 64, c.paper);
                untilt_state st = drawn_state();
                profile out;
                image_view view = img.view();
                view.x = cols.x;
                view.width = cols.width;
                ASSERT_EQ(v.scans().scan_right(st, view, out.out(), c.start, 0), 2);
                EXPECT_EQ(out.taken(2),
                          (points{{0, v.bilevel() ? c.bilevel_depth : c.bytes_depth}, {128, -1}}))
                    << v.name << ", " << c.what << ", x " << cols.x;
            }
}

// The side searches pass over background many columns at a time: a sheet
// edge at any column, met by one channel of its pixels only, and with a
// lone paper pixel just before it, is still found where it is.
TEST(ScanSides, EdgeAtEveryColumn) {
    constexpr int32_t width = 100;
    for (const variant& v : all_variants)
        for (int ch = 0; ch < v.channels(); ++ch)
            for (int32_t edge = 1; edge <= 80; ++edge)
                for (const bool lone : {false, true}) {
                    SCOPED_TRACE(std::string(v.name) + ", channel " + std::to_string(ch) +
                                 ", edge " + std::to_string(edge) + (lone ? ", lone pixel" : ""));
                    // Paper in one channel: the others keep the background's tone.
                    auto paper_at = [&](image& img, int32_t col) {
                        if (v.bilevel()) return img.paint(col, 0, true);
                        img.set(col, 0, ch, v.dark ? dim_tone : bright_tone);
                    };
                    image left = one_row_image(v, width, {});
                    for (int32_t c = edge; c < width; ++c) paper_at(left, c);
                    if (lone && edge >= 3) paper_at(left, edge - 2);
                    untilt_state st = drawn_state();
                    profile out;
                    image_view view = left.view();
                    ASSERT_EQ(v.scans().scan_left(st, view, out.out(), 0, 0), 2);
                    EXPECT_EQ(out.slots[0].depth, edge) << "left";

                    // The mirror image for the right search, from the last column.
                    const int32_t right_edge = width - 1 - edge;
                    image right = one_row_image(v, width, {});
                    for (int32_t c = 0; c <= right_edge; ++c) paper_at(right, c);
                    if (lone && right_edge + 2 < width) paper_at(right, right_edge + 2);
                    st = drawn_state();
                    view = right.view();
                    ASSERT_EQ(v.scans().scan_right(st, view, out.out(), width - 1, 0), 2);
                    const bool reachable = right_edge >= (v.bilevel() ? 16 : 1);
                    EXPECT_EQ(out.slots[0].depth, reachable ? right_edge : -1) << "right";
                }
}

}  // namespace
}  // namespace untilt::scan_test
