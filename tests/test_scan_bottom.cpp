// The bottom-border scan.
#include <gtest/gtest.h>

#include "scan_test_util.h"

namespace untilt::scan_test {
namespace {

// Columns from the view's first one (1-bit: rounded down to a byte, the
// buffer's column 0 for a negative x), while the column (bytes: and its
// right-hand neighbour) lies inside the view.
TEST(ScanBottom, SampledColumns) {
    struct columns_case {
        int32_t image_width, x, width;
        int fine;
        int32_t bytes_first, bytes_count, bilevel_first, bilevel_count;
    };
    const columns_case cases[] = {
        {113, 13, 100, 1, 13, 4, 8, 4},  // 13, 45, 77, 109 and 8, 40, 72, 104
        {113, 13, 1, 1, 0, 0, 8, 1},     // one pixel wide
        {113, 0, 1, 1, 0, 0, 0, 1},      {65, -5, 70, 1, 0, 2, 0, 3},  // bound 64 (bytes) or 65
        {64, 0, 64, 0, 0, 1, 0, 1},      {64, 0, 0, 1, 0, 0, 0, 0},
        {300, 20, 280, 0, 20, 3, 16, 3},  // 20, 148, 276 and 16, 144, 272
    };
    for (const variant& v : all_variants)
        for (const columns_case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ", x " + std::to_string(c.x) + " width " +
                         std::to_string(c.width));
            image img(v, c.image_width, 4);
            image_view view = img.view();
            view.x = c.x;
            view.width = c.width;
            untilt_state st = drawn_state();
            profile out;
            const int32_t n = v.scans().scan_bottom(st, view, out.out(), c.fine, nullptr);
            const int32_t step = c.fine ? 32 : 128;
            const int32_t first = v.bilevel() ? c.bilevel_first : c.bytes_first;
            points expected;
            for (int32_t k = 0; k < (v.bilevel() ? c.bilevel_count : c.bytes_count); ++k)
                expected.emplace_back(first + k * step, -1);
            ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
            EXPECT_EQ(out.taken(n), expected);
            EXPECT_TRUE(out.untouched_from(n));
        }
}

// The depth is the lowest row of the sheet met from the view's last row
// upward; row 0 is never a pair row for the byte formats, and is the upper
// pixel of the last 1-bit pair.
TEST(ScanBottom, DepthRows) {
    struct depth_case {
        const char* what;
        std::vector<std::string> rows;
        int32_t y, height;  // of the view
        int32_t bytes_depth, bilevel_depth;
    };
    const std::vector<std::string> sheet(20, "##");
    const depth_case cases[] = {
        {"sheet reaches the last row", sheet, 0, 20, 19, 19},
        {"height cut by the left scan", sheet, 0, 12, 11, 11},
        {"view starting lower", sheet, 5, 10, 14, 14},
        {"one-row view: row 0 only", sheet, 0, 1, -1, -1},
        {"pair orientation", {"#.", "#.", "..", "##", "#.", "..", "#.", "#."}, 0, 8, 3, 7},
        {"byte pair only in row 0", {"##", "..", ".."}, 0, 3, -1, -1},
        {"1-bit pair (1, 0)", {"#.", "#.", ".."}, 0, 3, -1, 1},
        {"paper below the view is not read", {"..", "##", "..", "##"}, 0, 3, 1, -1},
    };
    for (const variant& v : all_variants)
        for (const depth_case& c : cases) {
            image img(v, c.rows);
            image_view view = img.view();
            view.y = c.y;
            view.height = c.height;
            untilt_state st = drawn_state();
            profile out;
            ASSERT_EQ(v.scans().scan_bottom(st, view, out.out(), 1, nullptr), 1);
            EXPECT_EQ(out.slots[0].pos, 0);
            EXPECT_EQ(out.slots[0].depth, v.bilevel() ? c.bilevel_depth : c.bytes_depth)
                << v.name << ", " << c.what;
        }
}

// A sheet whose lower edge varies from column to column.
TEST(ScanBottom, DepthPerColumn) {
    for (const variant& v : all_variants) {
        image img(v, 100, 40);
        img.fill(0, 0, 2, 40, true);   // down to the last row
        img.fill(32, 0, 2, 25, true);  // ends in row 24
        img.fill(64, 10, 2, 1, true);  // one row: a pair for the byte formats only
        img.fill(96, 3, 1, 2, true);   // one column: a pair for 1-bit only
        untilt_state st = drawn_state();
        profile out;
        const int32_t n = v.scans().scan_bottom(st, img.view(), out.out(), 1, nullptr);
        const points expected = v.bilevel() ? points{{0, 39}, {32, 24}, {64, -1}, {96, 4}}
                                            : points{{0, 39}, {32, 24}, {64, 10}, {96, -1}};
        EXPECT_EQ(out.taken(n), expected) << v.name;
    }
}

// A column the top scan found empty still has the rows it did not search:
// the last row for the byte formats, and for both any row below a shorter
// top search. Each sheet lies just past the top's reach.
TEST(ScanBottom, RowsTheTopLeftUnsearched) {
    struct reach_case {
        const char* what;
        std::vector<std::string> rows;
        int32_t top_height;  // rows of the top scan's view
        int32_t bytes_depth, bilevel_depth;
    };
    const reach_case cases[] = {
        {"byte pair in the last row", {"..", "..", "..", "##"}, 4, 3, -1},
        {"1-bit pair past a shorter top", {"..", "..", "#.", "#.", ".."}, 3, -1, 3},
        {"byte pair past a shorter top", {"..", "..", "##", "..", ".."}, 3, 2, -1},
    };
    for (const variant& v : all_variants)
        for (const reach_case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ", " + c.what);
            image img(v, c.rows);
            untilt_state st = drawn_state();
            image_view top_view = img.view();
            top_view.height = c.top_height;
            profile top;
            ASSERT_EQ(scan_top(v.format, v.mode(), st, top_view, top.out(), 1), 1);
            ASSERT_EQ(top.slots[0].depth, -1);
            empty_columns known;
            record_empty_columns(known, top_view, top.out(), 1, 1);
            profile out;
            ASSERT_EQ(v.scans().scan_bottom(st, img.view(), out.out(), 1, &known), 1);
            EXPECT_EQ(out.slots[0].depth, v.bilevel() ? c.bilevel_depth : c.bytes_depth);
        }
}

}  // namespace
}  // namespace untilt::scan_test
