// Every scan against a plain model that reads one pixel at a time, on random
// small images of every variant: random sizes, stride padding, thresholds
// (also outside the byte range), views and start columns. The model spells
// out the rules without the byte-at-a-time shortcuts of the 1-bit searches.
#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "scan_test_util.h"

namespace untilt::scan_test {
namespace {

// A buffer read by the addressing rules of each format.
struct raster {
    // Borrowed, like px: read() fills both with pointers into a random_image, so a raster is valid
    // only while that image lives and its byte buffer is not resized.
    const variant* v;
    const uint8_t* px;
    int32_t stride;
    int32_t threshold;

    uint8_t byte(int32_t col, int32_t row, int ch) const {
        switch (v->format) {
            case FMT_RGB24: return px[row * stride + 3 * col + ch];
            case FMT_RGB_PLANAR: return px[(3 * row + ch) * stride + col];
            default: return px[row * stride + col];
        }
    }
    // A 1-bit row is read from the high bit down and ignores both the threshold and the dark flag:
    // column 10 is byte 1, shifted right by 5. For bytes one passing channel is enough, and the
    // comparison is strict both ways, so a byte equal to the threshold is never paper.
    bool paper(int32_t col, int32_t row) const {
        if (v->bilevel()) return (px[row * stride + col / 8] >> (7 - col % 8)) & 1;
        for (int ch = 0; ch < v->channels(); ++ch) {
            const int32_t b = byte(col, row, ch);
            if (v->dark ? b < threshold : b > threshold) return true;
        }
        return false;
    }
};

struct totals {
    int32_t sum = 0, count = 0;
};

// Adds one pixel to the running paper tone. A single-channel byte counts only above 200, so 200
// itself is dropped, while a colour pixel adds its three channels with no cut. The count is
// therefore in bytes: 3 for a colour pixel, 1 otherwise.
void sample(const raster& r, int32_t col, int32_t row, totals& t) {
    if (!r.v->samples()) return;
    if (!r.v->colour()) {
        const int32_t b = r.byte(col, row, 0);
        if (b > 200) {
            t.sum += b;
            t.count += 1;
        }
        return;
    }
    for (int ch = 0; ch < 3; ++ch) t.sum += r.byte(col, row, ch);
    t.count += 3;
}

int32_t step_of(int fine) { return fine ? 32 : 128; }

// Columns start at 0 whatever v.x is, and v.x only moves the right bound: x 13 and width 100 with
// the fine step give 0, 32, 64 and 96. v.y plays no part. A view of fewer than two rows still
// yields its columns, each with depth -1.
points model_top(const raster& r, const image_view& v, int fine, totals& t) {
    points out;
    // The byte formats pair a column with its right-hand neighbour, so their bound is one lower to
    // keep i + 1 inside the view. A 1-bit pair is vertical and needs no such room.
    const int32_t bound = r.v->bilevel() ? v.x + v.width : v.x + v.width - 1;
    for (int32_t i = 0; i < bound; i += step_of(fine)) {
        int32_t depth = -1;
        for (int32_t j = 0; j <= v.height - 2; ++j) {
            const bool pair = r.v->bilevel() ? r.paper(i, j) && r.paper(i, j + 1)
                                             : r.paper(i, j) && r.paper(i + 1, j);
            if (pair) {
                // The tone comes from the row below the hit, which is why the search stops at
                // height - 2. The break that follows keeps it to one sample for each column.
                sample(r, i, j + 1, t);
                depth = j;
                break;
            }
        }
        out.emplace_back(i, depth);
    }
    return out;
}

// The position returned is the view's last column even when nothing is found; only the depth tells
// the two apart. The pair leans left here, since there is no column to the right inside the view.
std::pair<int32_t, int32_t> model_probe(const raster& r, const image_view& v, totals& t) {
    const int32_t last = v.x + v.width - 1;
    if (!r.v->bilevel() && last < 1) return {last, -1};  // no column to pair with
    for (int32_t j = 0; j <= v.height - 2; ++j) {
        const bool pair = r.v->bilevel() ? r.paper(last, j) && r.paper(last, j + 1)
                                         : r.paper(last - 1, j) && r.paper(last, j);
        if (pair) {
            sample(r, last - 1, j + 1, t);
            return {last, j};
        }
    }
    return {last, -1};
}

// Columns the left search examines: s <= i < x + width - 3 for bytes; for
// 1-bit rows, i >= s whose byte begins before x + width - 16.
bool left_examines(const raster& r, const image_view& v, int32_t i) {
    // The limit applies to the start of the byte, not to the pixel, so a byte that qualifies is
    // searched to its end. With x + width = 40 the last column is 23; with 41 byte 3 begins at 24,
    // below 25, and the last column becomes 31.
    if (r.v->bilevel()) return i - i % 8 < v.x + v.width - 16;
    return i < v.x + v.width - 3;
}

// Fills out with one point for each sampled row and may trim v to the rows where paper was met. A
// height of 128 or less returns -1 with both untouched. Rows run from 0 to v.height; v.y is only
// written, never used to choose rows.
int32_t model_left(const raster& r, image_view& v, int32_t s, int fine, totals& t, points& out) {
    if (v.height <= 128) return -1;
    bool seen = false, previous = false;
    // top becomes the last empty row sampled before any paper, and bottom the empty row that ended
    // the latest run of paper. If no run ends, bottom stays at the full height.
    int32_t top = 0, bottom = v.height;
    for (int32_t row = 0; row < v.height; row += step_of(fine)) {
        int32_t found = -1;
        for (int32_t i = s; left_examines(r, v, i); ++i)
            if (r.paper(i, row) && r.paper(i + 1, row)) {
                found = i;
                break;
            }
        if (found >= 0) {
            sample(r, found + 1, row, t);
            // A hit in the very first column examined is reported as 0, not as s, so it differs
            // from both a real edge position and the -1 of an empty row.
            out.emplace_back(row, found == s ? 0 : found);
            seen = previous = true;
        } else {
            out.emplace_back(row, -1);
            // Each change from paper to empty overwrites the last one, so gaps inside the sheet do
            // not cut it short: the final change wins.
            if (previous) bottom = row;
            if (!seen) top = row;
            previous = false;
        }
    }
    // On dark paper the view is left as it was. Otherwise, take height 160 at the fine step with
    // only rows 64 and 96 holding paper: top is 32 and bottom 128, so y becomes 32 and the height
    // first 128, then 128 - 32 = 96 because the last sampled row is empty.
    if (!r.v->dark) {
        if (top != 0) {
            v.y = top;
            v.height -= top;
        }
        if (out.back().second == -1) v.height = bottom - top;
    }
    return static_cast<int32_t>(out.size());
}

// Unlike the left model, this one starts at v.y and leaves the view alone. The guard tests the
// view's lower end, not its height: y 100 with height 40 is scanned. A view of height 0 that ends
// below row 128 gives 0 points, which is distinct from the -1 of a refusal.
int32_t model_right(const raster& r, const image_view& v, int32_t s, int fine, totals& t,
                    points& out) {
    if (v.y + v.height <= 128) return -1;
    // Searching left stops at column 16 for 1-bit rows, so the lowest pixel read is 15. For bytes
    // it stops at 1, whose partner is column 0. A start of -1 runs no step and leaves every row at
    // -1.
    const int32_t lowest = r.v->bilevel() ? 16 : 1;
    for (int32_t row = v.y; row < v.y + v.height; row += step_of(fine)) {
        int32_t depth = -1;
        for (int32_t i = s; i >= lowest; --i)
            if (r.paper(i, row) && r.paper(i - 1, row)) {
                sample(r, i - 1, row, t);
                // A hit at the start column is reported as -1, the same as no paper, although its
                // tone has already been sampled. With s = 89, the pair 89 and 88 gives -1, and the
                // pair 88 and 87 gives 88.
                depth = i == s ? -1 : i;
                break;
            }
        out.emplace_back(row, depth);
    }
    return static_cast<int32_t>(out.size());
}

points model_bottom(const raster& r, const image_view& v, int fine, totals& t) {
    points out;
    // Clamping comes before the rounding, so the remainder is taken of a non-negative number. The
    // bound below still uses the unclamped v.x: x -3 with width 50 ends at 47.
    int32_t first = std::max(v.x, 0);
    if (r.v->bilevel()) first -= first % 8;
    const int32_t bound = r.v->bilevel() ? v.x + v.width : v.x + v.width - 1;
    for (int32_t i = first; i < bound; i += step_of(fine)) {
        int32_t depth = -1;
        // v.y only helps set the starting row. The search does not stop at the view's top but goes
        // on up to row 1, where n - 1 is still a valid row.
        for (int32_t n = v.y + v.height - 1; n >= 1; --n) {
            const bool pair = r.v->bilevel() ? r.paper(i, n) && r.paper(i, n - 1)
                                             : r.paper(i, n) && r.paper(i + 1, n);
            if (pair) {
                sample(r, i, n - 1, t);
                depth = n;
                break;
            }
        }
        out.emplace_back(i, depth);
    }
    return out;
}

// A random image: raw bytes everywhere (padding and unused bits included),
// then pixels drawn as rows of one kind, column edges, or noise.
class random_image {
public:
    random_image(const variant& v, std::mt19937& rng) : v_(v), rng_(rng) {
        width = uniform(1, 90);
        // Half the images are taller than 128 rows, so that the left and right scans get past
        // their height guard; the rest are mostly short enough to exercise the refusal.
        height = uniform(0, 1) ? uniform(129, 330) : uniform(1, 140);
        const int32_t row_bytes =
            v.bilevel() ? (width + 7) / 8 : width * (v.format == FMT_RGB24 ? 3 : 1);
        stride = row_bytes + (uniform(0, 2) ? uniform(0, 5) : 0);
        const int32_t thresholds[] = {-3, 0, 1, 200, 254, 255, 256, 1000};
        threshold = uniform(0, 4) ? uniform(90, 170) : thresholds[uniform(0, 7)];
        bytes.resize(static_cast<size_t>(stride) * height * (v.format == FMT_RGB_PLANAR ? 3 : 1));
        // Drawing touches only real pixels, and in 1-bit rows only single bits, so padding and the
        // unused bits of a last byte keep this noise. A scan that strays into them is likely to
        // disagree with the model.
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(uniform(0, 255));
        // Must come last: it writes into the sized buffer, and tone() reads the threshold.
        draw();
    }

    raster read() const { return {&v_, bytes.data(), stride, threshold}; }
    image_view view() { return {bytes.data(), stride, height, 0, 0, width, height}; }
    // Both ends are inclusive and lo must not exceed hi. The standard does not fix how the
    // distribution uses the generator, so one seed may draw different images under another
    // standard library.
    int32_t uniform(int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
    }

    std::string describe() const {
        std::ostringstream s;
        s << v_.name << " image " << width << "x" << height << " stride " << stride << " threshold "
          << threshold;
        return s.str();
    }

    int32_t width, height, stride, threshold;
    std::vector<uint8_t> bytes;

private:
    // A byte that passes (or fails) the paper test, when one exists.
    uint8_t tone(bool pass) {
        int32_t lo, hi;
        const int32_t t = threshold;
        // With a threshold of 120, bright paper is 121 to 255 and its background 0 to 120; dark
        // paper is 0 to 119 and its background 120 to 255. The threshold itself always falls on
        // the background side, as in raster::paper.
        if (v_.dark == pass) {  // at or below t normally; below t on dark paper
            lo = 0;
            hi = std::min(pass ? t - 1 : t, 255);
        } else {
            lo = std::max(pass ? t + 1 : t, 0);
            hi = 255;
        }
        // Thresholds at or beyond the byte range can leave a side empty: bright paper over 255
        // would need 256. The byte is then arbitrary and the drawn shape is lost, but expectations
        // stay right because the model reads the stored bytes, not the intended shape.
        if (lo > hi) return static_cast<uint8_t>(uniform(0, 255));
        // Bytes next to the threshold are where a lax comparison shows.
        if (uniform(0, 3) == 0) return static_cast<uint8_t>(v_.dark == pass ? hi : lo);
        return static_cast<uint8_t>(uniform(lo, hi));
    }

    void put(int32_t col, int32_t row, bool paper) {
        if (v_.bilevel()) {
            uint8_t& b = bytes[row * stride + col / 8];
            const uint8_t bit = static_cast<uint8_t>(0x80u >> (col % 8));
            b = paper ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
            return;
        }
        // One channel picked at random is asked to pass and the others may go either way, so a
        // scan that looked at one fixed channel, or required all three, would miss some paper.
        // Background pixels ask every channel to fail.
        const int deciding = uniform(0, v_.channels() - 1);
        for (int ch = 0; ch < v_.channels(); ++ch) {
            uint8_t value;
            if (!paper)
                value = tone(false);
            else if (ch == deciding)
                value = tone(true);
            else
                value = uniform(0, 1) ? tone(true) : tone(false);
            // These offsets mirror raster::byte, and the two must change together, or the drawn
            // shapes no longer reach the pixels that the model reads.
            size_t offset;
            if (v_.format == FMT_RGB24)
                offset = row * stride + 3 * col + ch;
            else if (v_.format == FMT_RGB_PLANAR)
                offset = (3 * row + ch) * stride + col;
            else
                offset = row * stride + col;
            bytes[offset] = value;
        }
    }

    bool noisy(bool paper, int32_t flip_in_100) {
        return uniform(0, 99) < flip_in_100 ? !paper : paper;
    }

    void draw() {
        // A third of the images have no flipped pixels at all, which keeps long clean runs; the
        // others flip up to 8 pixels in 100.
        const int32_t flips = uniform(0, 2) ? uniform(0, 8) : 0;
        switch (uniform(0, 2)) {
            case 0: {  // runs of rows: empty, full, a sheet span, or noise
                for (int32_t row = 0; row < height;) {
                    // Kind 0 matches none of the tests below and so stays empty. Since b is drawn
                    // from a upward, a span holds at least one column.
                    const int32_t run = uniform(1, 70), kind = uniform(0, 3);
                    const int32_t a = uniform(0, width - 1), b = uniform(a, width - 1);
                    const int32_t density = uniform(5, 95);
                    for (int32_t r = row; r < std::min(row + run, height); ++r)
                        for (int32_t c = 0; c < width; ++c) {
                            bool p = kind == 1 || (kind == 2 && a <= c && c <= b) ||
                                     (kind == 3 && uniform(0, 99) < density);
                            put(c, r, noisy(p, flips));
                        }
                    row += run;
                }
                break;
            }
            case 1: {  // a sheet whose top and bottom edges wander by column
                // The two edges wander independently by up to 3 rows a column. Where top is at or
                // below bottom's row the column has no sheet, and a bottom equal to height lets
                // the sheet reach the last row.
                int32_t top = uniform(0, height), bottom = uniform(0, height);
                for (int32_t c = 0; c < width; ++c) {
                    top = std::clamp(top + uniform(-3, 3), 0, height);
                    bottom = std::clamp(bottom + uniform(-3, 3), 0, height);
                    for (int32_t r = 0; r < height; ++r)
                        put(c, r, noisy(top <= r && r < bottom, flips));
                }
                break;
            }
            default: {  // noise
                const int32_t density = uniform(5, 95);
                for (int32_t r = 0; r < height; ++r)
                    for (int32_t c = 0; c < width; ++c) put(c, r, uniform(0, 99) < density);
                break;
            }
        }
    }

    variant v_;
    // Shared with the loop and with the test's own draws through uniform(). Adding, removing or
    // reordering a draw changes everything drawn after it for that variant.
    std::mt19937& rng_;
};

constexpr int images_per_variant = 300;

std::string describe_view(const image_view& v) {
    std::ostringstream s;
    s << " view x " << v.x << " y " << v.y << " width " << v.width << " height " << v.height;
    return s.str();
}

// Runs `check` on random images of each variant; stops a variant at its
// first mismatch, whose trace names the image.
template <class Check>
void over_random_images(unsigned seed, Check check) {
    for (const variant& v : all_variants) {
        // A fresh generator for each variant keeps its images independent of how many draws the
        // earlier variants made.
        std::mt19937 rng(seed + static_cast<unsigned>(v.format) + (v.dark ? 1000u : 0u));
        for (int k = 0; k < images_per_variant; ++k) {
            random_image img(v, rng);
            SCOPED_TRACE(img.describe() + " (image " + std::to_string(k) + ")");
            check(v, img);
            // HasFailure covers the whole test so far, and the return leaves both loops, so
            // variants after the failing one are not run.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

untilt_state state_for(const random_image& img, totals& start) {
    untilt_state st;
    st.s_threshold = img.threshold;
    // Starting both sides from the same nonzero totals shows whether a scan adds to the state; one
    // that reset it would end 17 and 3 short.
    st.s_paper_sum = start.sum = 17;
    st.s_paper_count = start.count = 3;
    return st;
}

// The top scan with the probe after it, and both in one search.
TEST(ScanModel, TopAndProbe) {
    over_random_images(1, [](const variant& v, random_image& img) {
        image_view view = img.view();
        view.x = img.uniform(0, img.width - 1);
        view.width = img.uniform(1, img.width - view.x);
        view.height = img.uniform(0, 2) ? img.height : img.uniform(0, img.height);
        view.y = img.uniform(-5, 500);  // not read
        const int fine = img.uniform(0, 1);
        SCOPED_TRACE(describe_view(view) + " fine " + std::to_string(fine));
        totals expected;
        untilt_state st = state_for(img, expected);
        // The model's probe continues the totals left by its top scan, so expected holds the sum
        // of both. Each of the two real forms starts again from a fresh state and must reach that
        // same sum.
        const points top = model_top(img.read(), view, fine, expected);
        const auto model = model_probe(img.read(), view, expected);
        for (const bool together : {false, true}) {
            SCOPED_TRACE(together ? "in one search" : "one after the other");
            totals start;
            st = state_for(img, start);
            profile out;
            int32_t n;
            edge_point probe;
            if (together) {
                // The combined search puts the probe in the slot right after the n top points, so
                // the untouched part starts at n + 1. In the separate form the probe is a return
                // value and slot n must stay as it was.
                n = v.scans().scan_top_and_probe(st, view, out.out(), fine);
                probe = out.slots[n];
                EXPECT_TRUE(out.untouched_from(n + 1));
            } else {
                n = scan_top(v.format, v.mode(), st, view, out.out(), fine);
                EXPECT_TRUE(out.untouched_from(n));
                probe = probe_last_column(v.format, v.mode(), st, view);
            }
            EXPECT_EQ(n, static_cast<int32_t>(top.size()));
            EXPECT_EQ(out.taken(n), top);
            EXPECT_EQ((std::pair{probe.pos, probe.depth}), model);
            EXPECT_EQ(st.s_paper_sum, expected.sum);
            EXPECT_EQ(st.s_paper_count, expected.count);
        }
    });
}

TEST(ScanModel, Left) {
    over_random_images(2, [](const variant& v, random_image& img) {
        image_view view = img.view();
        view.x = img.uniform(0, img.width - 1);
        view.width = img.uniform(0, img.width - view.x);
        view.height = img.uniform(0, 1) ? img.height : img.uniform(0, img.height);
        view.y = img.uniform(0, 3) ? 0 : img.uniform(1, 400);
        // The driver's start columns are multiples of 32; bytes take any.
        const int32_t start = v.bilevel()         ? 8 * img.uniform(0, (img.width + 15) / 8)
                              : img.uniform(0, 1) ? 32 * img.uniform(0, 3)
                                                  : img.uniform(0, img.width + 2);
        const int fine = img.uniform(0, 1);
        SCOPED_TRACE(describe_view(view) + " start " + std::to_string(start) + " fine " +
                     std::to_string(fine));
        totals expected;
        untilt_state st = state_for(img, expected);
        profile out;
        // Copied before the scan because scan_left may trim its view. The model trims this copy,
        // and the two are compared afterwards.
        image_view model_view = view;
        points model;
        const int32_t n = v.scans().scan_left(st, view, out.out(), start, fine);
        const int32_t model_n = model_left(img.read(), model_view, start, fine, expected, model);
        EXPECT_EQ(n, model_n);
        // A refused scan returns -1, which becomes zero points here to match the model's empty
        // list.
        EXPECT_EQ(out.taken(std::max(n, 0)), model);
        EXPECT_TRUE(out.untouched_from(n));
        EXPECT_EQ(describe_view(view), describe_view(model_view));
        EXPECT_EQ(st.s_paper_sum, expected.sum);
        EXPECT_EQ(st.s_paper_count, expected.count);
    });
}

TEST(ScanModel, Right) {
    over_random_images(3, [](const variant& v, random_image& img) {
        image_view view = img.view();
        if (img.uniform(0, 2)) {
            view.y = img.uniform(0, img.height - 1);
            view.height = img.uniform(0, img.height - view.y);
        }
        view.x = img.uniform(-50, 50);  // not read
        view.width = img.uniform(-50, 50);
        // A quarter of the draws choose any start, including -1, where no column is left to
        // search.
        const int32_t start = img.uniform(0, 3) ? img.width - 1 : img.uniform(-1, img.width - 1);
        const int fine = img.uniform(0, 1);
        SCOPED_TRACE(describe_view(view) + " start " + std::to_string(start) + " fine " +
                     std::to_string(fine));
        totals expected;
        untilt_state st = state_for(img, expected);
        profile out;
        points model;
        const int32_t n = v.scans().scan_right(st, view, out.out(), start, fine);
        const int32_t model_n = model_right(img.read(), view, start, fine, expected, model);
        EXPECT_EQ(n, model_n);
        EXPECT_EQ(out.taken(std::max(n, 0)), model);
        EXPECT_TRUE(out.untouched_from(n));
        EXPECT_EQ(st.s_paper_sum, expected.sum);
        EXPECT_EQ(st.s_paper_count, expected.count);
    });
}

// Without hints, and told which columns an earlier top scan of the same
// image found empty (over all rows or fewer, sampled finer or coarser).
TEST(ScanModel, Bottom) {
    over_random_images(4, [](const variant& v, random_image& img) {
        image_view view = img.view();
        view.x = img.uniform(-3, img.width - 1);
        view.width = img.uniform(0, img.width - view.x);
        // y may equal the image height, which forces a height of 0; the upward search then begins
        // at the image's last row.
        view.y = img.uniform(0, img.height);
        view.height = img.uniform(0, img.height - view.y);
        if (img.uniform(0, 1)) {
            view.y = 0;
            view.height = img.height;
        }
        const int fine = img.uniform(0, 1);
        image_view top_view = img.view();
        if (img.uniform(0, 2) == 0) top_view.height = img.uniform(0, img.height);
        // With a different step, the top may have sampled columns that the bottom skips, or the
        // reverse. A shifted view does the same: 1-bit columns starting at 8 never coincide with
        // the top's, which start at 0.
        const int top_fine = img.uniform(0, 3) ? fine : 1 - fine;
        SCOPED_TRACE(describe_view(view) + " fine " + std::to_string(fine) + ", top" +
                     describe_view(top_view) + " fine " + std::to_string(top_fine));
        totals expected;
        untilt_state st = state_for(img, expected);
        const points model = model_bottom(img.read(), view, fine, expected);

        profile top;
        const int32_t top_n = scan_top(v.format, v.mode(), st, top_view, top.out(), top_fine);
        empty_columns known;
        record_empty_columns(known, top_view, top.out(), top_n, top_fine);
        const empty_columns* const hints[] = {nullptr, &known};
        // The hints may save work but not change results: points and paper totals must equal the
        // same model with and without them. The state is reset for each pass, which also discards
        // what the top scan added.
        for (const empty_columns* hint : hints) {
            SCOPED_TRACE(hint ? "with the top's empty columns" : "without hints");
            totals start;
            st = state_for(img, start);
            profile out;
            const int32_t n = v.scans().scan_bottom(st, view, out.out(), fine, hint);
            EXPECT_EQ(n, static_cast<int32_t>(model.size()));
            EXPECT_EQ(out.taken(n), model);
            EXPECT_TRUE(out.untouched_from(n));
            EXPECT_EQ(st.s_paper_sum, expected.sum);
            EXPECT_EQ(st.s_paper_count, expected.count);
        }
    });
}

}  // namespace
}  // namespace untilt::scan_test
