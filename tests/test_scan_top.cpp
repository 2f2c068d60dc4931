// The top-border scan and the last-column probe.
#include <gtest/gtest.h>

#include "scan_test_util.h"

namespace untilt::scan_test {
namespace {

// Which columns are sampled: from column 0 whatever x holds, while the
// column (bytes: and its right-hand neighbour) lies inside the view.
TEST(ScanTop, SampledColumns) {
    struct columns_case {
        int32_t image_width, x, width;
        int fine;
        int32_t bilevel_count, byte_count;
    };
    const columns_case cases[] = {
        {2048, 0, 2048, 1, 64, 64},  // 0, 32, ..., 2016
        {2049, 0, 2049, 0, 17, 16},  // bilevel reaches 2048; bytes stop at 1920
        {33, 0, 33, 1, 2, 1},        // column 32 would pair with 33
        {2, 0, 2, 1, 1, 1},         {1, 0, 1, 1, 1, 0},
        {100, 40, 57, 1, 4, 3},  // bound 97 (bilevel) or 96 (bytes)
        {100, 40, 0, 1, 2, 2},   // empty view: bound 40 or 39
        {100, 0, 0, 0, 0, 0},
    };
    for (const variant& v : all_variants)
        for (const columns_case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ", width " + std::to_string(c.width) + " at " +
                         std::to_string(c.x));
            image img(v, c.image_width, 2);
            image_view view = img.view();
            view.x = c.x;
            view.width = c.width;
            untilt_state st = drawn_state();
            profile out;
            const int32_t n = scan_top(v.format, v.mode(), st, view, out.out(), c.fine);
            const int32_t step = c.fine ? 32 : 128;
            points expected;
            for (int32_t k = 0; k < (v.bilevel() ? c.bilevel_count : c.byte_count); ++k)
                expected.emplace_back(k * step, -1);
            ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
            EXPECT_EQ(out.taken(n), expected);
            EXPECT_TRUE(out.untouched_from(n));
            if (c.width > 0) {
                const edge_point probe = probe_last_column(v.format, v.mode(), st, view);
                EXPECT_EQ(probe.pos, c.x + c.width - 1);
                EXPECT_EQ(probe.depth, -1);
            }
        }
}

// Depth is the first row of the sheet; the view's y plays no part.
TEST(ScanTop, DepthPerColumn) {
    for (const variant& v : all_variants)
        for (int32_t y : {0, 7}) {
            image img(v, 66, 10);
            img.fill(0, 0, 2, 10, true);  // touches the top edge
            img.fill(32, 4, 2, 6, true);
            img.fill(64, 7, 2, 3, true);  // also the last column
            image_view view = img.view();
            view.y = y;
            untilt_state st = drawn_state();
            profile out;
            const int32_t n = scan_top(v.format, v.mode(), st, view, out.out(), 1);
            EXPECT_EQ(out.taken(n), (points{{0, 0}, {32, 4}, {64, 7}})) << v.name << " y " << y;
            const edge_point probe = probe_last_column(v.format, v.mode(), st, view);
            EXPECT_EQ((std::pair{probe.pos, probe.depth}), (std::pair{65, 7})) << v.name;
        }
}

// Byte formats pair a pixel with its right-hand neighbour; 1-bit images
// with the pixel below, and the probe does the same at the last column.
TEST(ScanTop, PairOrientation) {
    struct orientation_case {
        std::vector<std::string> rows;
        int32_t top_bytes, top_bilevel, probe_bytes, probe_bilevel;
    };
    const orientation_case cases[] = {
        {{"#.", "..", "##", "..", ".#", "#.", "##", ".#"}, 2, 5, 2, 6},
        // Row height - 1 is never a pair row for the byte formats ...
        {{"..", "..", "..", "..", "..", "##"}, -1, -1, -1, -1},
        // ... while 1-bit images pair it with the row above.
        {{"..", "..", "..", "..", "#.", "#."}, -1, 4, -1, -1},
        {{"..", "..", "..", "..", "##", ".."}, 4, -1, 4, -1},
        {{".#", ".#"}, -1, -1, -1, 0},
        // A 1-bit pair right after a lone set bit.
        {{"#.", "..", "##", "#."}, 2, 2, 2, -1},
        {{"##"}, -1, -1, -1, -1},  // one row: nothing to pair
    };
    for (const variant& v : all_variants)
        for (const orientation_case& c : cases) {
            image img(v, c.rows);
            const image_view view = img.view();
            untilt_state st = drawn_state();
            profile out;
            ASSERT_EQ(scan_top(v.format, v.mode(), st, view, out.out(), 1), 1);
            const edge_point probe = probe_last_column(v.format, v.mode(), st, view);
            const std::string what = std::string(v.name) + ", sheet " + c.rows[0] + "/" +
                                     std::to_string(c.rows.size()) + " rows";
            EXPECT_EQ(out.slots[0].depth, v.bilevel() ? c.top_bilevel : c.top_bytes) << what;
            EXPECT_EQ(probe.pos, 1) << what;
            EXPECT_EQ(probe.depth, v.bilevel() ? c.probe_bilevel : c.probe_bytes) << what;
        }
}

// The probe's column is the view's last one, x + width - 1; the byte
// formats pair it with the column to its left.
TEST(ScanProbe, LastColumnOfTheView) {
    for (const variant& v : all_variants)
        for (int32_t x : {0, 10}) {
            image img(v, 40, 10);
            img.fill(19, 1, 2, 8, true);  // columns 19 and 20 from row 1
            img.fill(18, 5, 1, 4, true);  // column 18 from row 5
            image_view view = img.view();
            view.x = x;
            view.width = 20 - x;
            untilt_state st = drawn_state();
            const edge_point probe = probe_last_column(v.format, v.mode(), st, view);
            EXPECT_EQ(probe.pos, 19) << v.name;
            EXPECT_EQ(probe.depth, v.bilevel() ? 1 : 5) << v.name;
        }
}

// In a 1-bit image 21 pixels wide the probe reads bit 3 of byte 2; the
// neighbouring bits (and the unused bits past column 20) do not matter.
TEST(ScanProbe, BilevelTwentyOnePixelsWide) {
    image img(bilevel_v, 21, 6);
    uint8_t* px = img.data();
    const int32_t stride = img.stride();
    px[1 * stride + 2] = 0x17;  // column 19, and 21..23 past the width
    px[2 * stride + 2] = 0x17;
    px[3 * stride + 2] = 0x08;  // column 20
    px[4 * stride + 2] = 0x08;
    px[5 * stride + 2] = 0x00;
    untilt_state st = drawn_state();
    const edge_point probe = probe_last_column(bilevel_v.format, bilevel_v.mode(), st, img.view());
    EXPECT_EQ(probe.pos, 20);
    EXPECT_EQ(probe.depth, 3);
}

// A byte-format image one pixel wide has no pair for the probe.
TEST(ScanProbe, OnePixelWide) {
    for (const variant& v : all_variants) {
        image img(v, 1, 4);
        img.fill(0, 0, 1, 4, true);
        untilt_state st = drawn_state();
        const edge_point probe = probe_last_column(v.format, v.mode(), st, img.view());
        EXPECT_EQ(probe.pos, 0) << v.name;
        EXPECT_EQ(probe.depth, v.bilevel() ? 0 : -1) << v.name;
        EXPECT_EQ(st.s_paper_count, 0) << v.name;
    }
}

}  // namespace
}  // namespace untilt::scan_test
