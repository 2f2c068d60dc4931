// What counts as paper in each format and polarity, and which pixel each
// scan adds to the paper-tone totals.
#include <gtest/gtest.h>

#include "scan_test_util.h"

namespace untilt::scan_test {
namespace {

TEST(ScanPaper, VariantsForFormatAndMode) {
    const int32_t accepted[] = {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR};
    const int32_t unknown[] = {0, 2, 16, 32, 123, 125, -1};
    // Every bit but the polarity leaves the choice alone.
    const int32_t light_modes[] = {
        0, MODE_INTERPOLATE | MODE_PAPER_FILL | MODE_NO_END_RUNS | MODE_CROP_ONLY, 0xEF, 0x100};
    for (int32_t mode : light_modes) {
        for (int32_t f : accepted) EXPECT_NE(choose_scans(f, mode), nullptr) << f << " " << mode;
        for (int32_t f : unknown) EXPECT_EQ(choose_scans(f, mode), nullptr) << f << " " << mode;
        const int32_t dark = mode | MODE_DARK_PAPER;
        EXPECT_NE(choose_scans(FMT_GRAY8, dark), nullptr);
        EXPECT_NE(choose_scans(FMT_RGB24, dark), nullptr);
        EXPECT_EQ(choose_scans(FMT_BILEVEL, dark), nullptr);
        EXPECT_EQ(choose_scans(FMT_RGB_PLANAR, dark), nullptr);
        for (int32_t f : unknown) EXPECT_EQ(choose_scans(f, dark), nullptr);
    }
    // The two polarities are different scans.
    EXPECT_NE(choose_scans(FMT_GRAY8, 0), choose_scans(FMT_GRAY8, MODE_DARK_PAPER));
    for (const variant& v : all_variants) {
        const border_scans& s = v.scans();
        EXPECT_TRUE(s.scan_top_and_probe && s.scan_left && s.scan_right && s.scan_bottom) << v.name;
    }
}

// The top scan of a 2 x 2 image whose row 0 holds the given pixel twice
// reports depth 0 exactly when that pixel is paper.
bool top_pair_is_paper(const variant& v, int32_t threshold, const uint8_t (&channels)[3]) {
    image img(v, 2, 2);
    for (int32_t c = 0; c < 2; ++c)
        for (int ch = 0; ch < v.channels(); ++ch) img.set(c, 0, ch, channels[ch]);
    untilt_state st;
    st.s_threshold = threshold;
    profile out;
    const image_view view = img.view();
    EXPECT_EQ(scan_top(v.format, v.mode(), st, view, out.out(), 1), 1);
    return out.slots[0].depth == 0;
}

// Strict in both polarities; thresholds at or past the byte range leave
// nothing as paper on their side.
TEST(ScanPaper, ThresholdIsStrict) {
    const int32_t thresholds[] = {-5, 0, 1, 100, 128, 254, 255, 256};
    const variant gray_like[] = {gray_v, gray_dark_v, rgb_v, rgb_dark_v, planar_v};
    for (const variant& v : gray_like)
        for (int32_t t : thresholds)
            for (int32_t b = 0; b < 256; ++b) {
                const uint8_t px[3] = {static_cast<uint8_t>(b), static_cast<uint8_t>(b),
                                       static_cast<uint8_t>(b)};
                const bool paper = v.dark ? b < t : b > t;
                EXPECT_EQ(top_pair_is_paper(v, t, px), paper)
                    << v.name << " threshold " << t << " byte " << b;
            }
}

// Any one channel decides, in both polarities.
TEST(ScanPaper, ColourTakesAnyChannel) {
    struct colour_case {
        uint8_t channels[3];
        bool light_paper, dark_paper;
    };
    const colour_case cases[] = {
        {{200, 50, 50}, true, true},  // one above, two below: paper both ways
        {{50, 200, 50}, true, true},     {{50, 50, 200}, true, true},
        {{100, 100, 100}, false, false},  // all equal to the threshold
        {{100, 101, 100}, true, false},  {{100, 100, 99}, false, true},
        {{255, 255, 255}, true, false},  {{0, 0, 0}, false, true},
    };
    const variant colours[] = {rgb_v, planar_v, rgb_dark_v};
    for (const variant& v : colours)
        for (const colour_case& c : cases)
            EXPECT_EQ(top_pair_is_paper(v, 100, c.channels), v.dark ? c.dark_paper : c.light_paper)
                << v.name << " " << int{c.channels[0]} << "," << int{c.channels[1]} << ","
                << int{c.channels[2]};
}

TEST(ScanPaper, SetBitIsPaperWhateverTheThreshold) {
    for (int32_t t : {-1, 0, 128, 255, 1000}) {
        image img(bilevel_v, {"#.", "#.", "..", "#."});
        untilt_state st;
        st.s_threshold = t;
        profile out;
        const image_view view = img.view();
        ASSERT_EQ(scan_top(bilevel_v.format, bilevel_v.mode(), st, view, out.out(), 1), 1);
        EXPECT_EQ(out.slots[0].depth, 0) << "threshold " << t;
        img.fill(0, 0, 2, 4, false);
        scan_top(bilevel_v.format, bilevel_v.mode(), st, view, out.out(), 1);
        EXPECT_EQ(out.slots[0].depth, -1) << "threshold " << t;
    }
}

// Every paper pixel of the drawn images below gets a value of its own, so
// that the totals tell which pixel was sampled.
void give_paper_distinct_values(const variant& v, image& img) {
    uint8_t next = 201;
    for (int32_t r = 0; r < img.height(); ++r)
        for (int32_t c = 0; c < img.width(); ++c) {
            if (img.at(c, r) != bright_tone) continue;
            img.set(c, r, 0, next);
            if (v.colour()) {
                img.set(c, r, 1, static_cast<uint8_t>(next - 150));
                img.set(c, r, 2, static_cast<uint8_t>(next - 190));
            }
            next = static_cast<uint8_t>(next == 255 ? 201 : next + 1);
        }
}

enum class scan_kind { top, probe, left, right, bottom };

struct sampling_case {
    const char* what;
    scan_kind scan;
    std::vector<std::string> rows;
    int32_t start;     // left and right only
    int32_t col, row;  // the pixel expected to be sampled
};

// One sampled line each (the left and right images are 129 rows high and
// scanned every 128th row; only row 0 holds paper).
std::vector<std::string> side_rows(const std::string& row0) {
    std::vector<std::string> rows(129, std::string(row0.size(), '.'));
    rows[0] = row0;
    return rows;
}

TEST(ScanPaper, SampledPixelPerScan) {
    const sampling_case cases[] = {
        {"top: below the pair's first pixel",
         scan_kind::top,
         {"....", "....", "####", "####"},
         0,
         0,
         3},
        {"top: pair in row 0", scan_kind::top, {"##", "##", "##"}, 0, 0, 1},
        {"probe: below the pair's left pixel",
         scan_kind::probe,
         {"....", "..##", "####", "####"},
         0,
         2,
         2},
        {"left: the pair's inner pixel", scan_kind::left, side_rows("..#####."), 0, 3, 0},
        {"left: pair at the start column", scan_kind::left, side_rows("########"), 2, 3, 0},
        {"right: the pair's inner pixel", scan_kind::right, side_rows(".####..."), 7, 3, 0},
        {"right: pair at the start column", scan_kind::right, side_rows("########"), 5, 4, 0},
        {"bottom: above the pair's first pixel",
         scan_kind::bottom,
         {"####", "####", "####", "...."},
         0,
         0,
         1},
        {"bottom: pair in row 1", scan_kind::bottom, {"##", "##", ".."}, 0, 0, 0},
    };
    for (const variant& v : sampling_variants)
        for (const sampling_case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ", " + c.what);
            image img(v, c.rows);
            give_paper_distinct_values(v, img);
            untilt_state st = drawn_state();
            profile out;
            image_view view = img.view();
            const border_scans& s = v.scans();
            switch (c.scan) {
                case scan_kind::top:
                    EXPECT_EQ(scan_top(v.format, v.mode(), st, view, out.out(), 1), 1);
                    break;
                case scan_kind::probe: probe_last_column(v.format, v.mode(), st, view); break;
                case scan_kind::left:
                    EXPECT_EQ(s.scan_left(st, view, out.out(), c.start, 0), 2);
                    break;
                case scan_kind::right:
                    EXPECT_EQ(s.scan_right(st, view, out.out(), c.start, 0), 2);
                    break;
                case scan_kind::bottom:
                    EXPECT_EQ(s.scan_bottom(st, view, out.out(), 1, nullptr), 1);
                    break;
            }
            const auto expected = sample_of(v, img, c.col, c.row);
            EXPECT_EQ(st.s_paper_sum, expected.first);
            EXPECT_EQ(st.s_paper_count, expected.second);
        }
}

// Start-of-search pairs record no border position but still sample.
TEST(ScanPaper, PairAtSideStartStillSamples) {
    for (const variant& v : sampling_variants) {
        image img(v, side_rows("########"));
        untilt_state st = drawn_state();
        profile out;
        image_view view = img.view();
        ASSERT_EQ(v.scans().scan_left(st, view, out.out(), 0, 0), 2);
        EXPECT_EQ(out.taken(2), (points{{0, 0}, {128, -1}})) << v.name;
        EXPECT_EQ(st.s_paper_count, v.channels()) << v.name;
        EXPECT_EQ(st.s_paper_sum, v.channels() * bright_tone) << v.name;

        st = drawn_state();
        view = img.view();
        ASSERT_EQ(v.scans().scan_right(st, view, out.out(), 7, 0), 2);
        EXPECT_EQ(out.taken(2), (points{{0, -1}, {128, -1}})) << v.name;
        EXPECT_EQ(st.s_paper_count, v.channels()) << v.name;
        EXPECT_EQ(st.s_paper_sum, v.channels() * bright_tone) << v.name;
    }
}

// Gray samples count only above 200; colour samples count whatever they are,
// even when the sampled pixel is not paper.
TEST(ScanPaper, ToneSampleValues) {
    struct tone_case {
        const variant* v;
        uint8_t sampled[3];
        int32_t sum, count;
    };
    const tone_case cases[] = {
        {&gray_v, {200}, 0, 0},       {&gray_v, {201}, 201, 1},
        {&gray_v, {255}, 255, 1},     {&gray_v, {0}, 0, 0},
        {&rgb_v, {0, 0, 0}, 0, 3},    {&rgb_v, {1, 20, 255}, 276, 3},
        {&planar_v, {0, 0, 0}, 0, 3}, {&planar_v, {255, 7, 30}, 292, 3},
    };
    for (const tone_case& c : cases) {
        // The top scan of a 2 x 2 image samples (0, 1) below the pair in row 0.
        image img(*c.v, {"##", ".."});
        for (int ch = 0; ch < c.v->channels(); ++ch) img.set(0, 1, ch, c.sampled[ch]);
        untilt_state st = drawn_state();
        profile out;
        const image_view view = img.view();
        ASSERT_EQ(scan_top(c.v->format, c.v->mode(), st, view, out.out(), 1), 1);
        ASSERT_EQ(out.slots[0].depth, 0);
        EXPECT_EQ(st.s_paper_sum, c.sum) << c.v->name << " " << int{c.sampled[0]};
        EXPECT_EQ(st.s_paper_count, c.count) << c.v->name << " " << int{c.sampled[0]};
    }
}

// Totals grow over the scans; 1-bit and dark-paper scans add nothing even
// where every line meets paper.
TEST(ScanPaper, TotalsAccumulateOnlyInSamplingVariants) {
    for (const variant& v : all_variants) {
        image img(v, 70, 200);
        img.fill(0, 0, 70, 200, true);
        untilt_state st = drawn_state();
        st.s_paper_sum = 5;
        st.s_paper_count = 1;
        profile out;
        image_view view = img.view();
        const border_scans& s = v.scans();
        // Columns 0, 32 and 64 at the top and bottom, the probe, and rows
        // 0, 32, ..., 192 on each side.
        const int32_t top = scan_top(v.format, v.mode(), st, view, out.out(), 1);
        probe_last_column(v.format, v.mode(), st, view);
        const int32_t left = s.scan_left(st, view, out.out(), 32, 1);
        const int32_t right = s.scan_right(st, view, out.out(), 69, 1);
        const int32_t bottom = s.scan_bottom(st, view, out.out(), 1, nullptr);
        ASSERT_EQ(top, 3) << v.name;
        ASSERT_EQ(left, 7) << v.name;
        ASSERT_EQ(right, 7) << v.name;
        ASSERT_EQ(bottom, 3) << v.name;
        const int32_t samples = v.samples() ? 3 + 1 + 7 + 7 + 3 : 0;
        EXPECT_EQ(st.s_paper_count, 1 + samples * v.channels()) << v.name;
        EXPECT_EQ(st.s_paper_sum, 5 + samples * v.channels() * bright_tone) << v.name;
    }
}

}  // namespace
}  // namespace untilt::scan_test
