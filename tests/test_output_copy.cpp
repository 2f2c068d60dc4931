// Unrotated region copies: bit alignment, byte counts, and what is left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "output/copy.h"

namespace untilt {
namespace {

constexpr uint8_t UNTOUCHED = 0xA5;

image_view view_of(std::vector<uint8_t>& buffer, int32_t stride, int32_t x, int32_t y,
                   int32_t width, int32_t height) {
    return {buffer.data(), stride, static_cast<int32_t>(buffer.size() / stride), x, y,
            width,         height};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Bit `m` of a most-significant-bit-first row.
int bit_at(const uint8_t* row, int64_t m) { return (row[m / 8] >> (7 - m % 8)) & 1; }

// The region copied bit by bit, into a buffer prefilled with UNTOUCHED.
std::vector<uint8_t> expected_bilevel(const image_view& src, int32_t dst_stride, size_t dst_size) {
    std::vector<uint8_t> out(dst_size, UNTOUCHED);
    const int32_t nb = (src.width + 7) / 8;
    for (int32_t r = 0; r < src.height; ++r) {
        uint8_t* row = out.data() + r * dst_stride;
        for (int32_t k = 0; k < nb; ++k) row[k] = 0;
        const uint8_t* in = src.pixels + (src.y + r) * src.stride;
        for (int32_t c = 0; c < src.width; ++c)
            if (bit_at(in, src.x + c)) row[c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
    }
    return out;
}

// One row per case: the region's x and width in pixels, the one source row,
// and the destination row's first three bytes after the copy.
struct bilevel_case {
    int32_t x;
    int32_t width;
    std::vector<uint8_t> source;    // one row
    std::vector<uint8_t> expected;  // the destination row's first bytes
};

TEST(CopyRegionBilevel, TableOfAlignments) {
    const std::vector<bilevel_case> cases = {
        // x = 0, width 13: two bytes, the low three bits of the second cleared.
        {0, 13, {0xFF, 0xFF, 0xFF}, {0xFF, 0xF8, UNTOUCHED}},
        // x = 3, width 10: bits 3..10, then bits 11 and 12 at the top.
        // Source bits 1011 0110 1100 1010: bits 3..10 are 1011 0110, 11..12 are 01.
        {3, 10, {0xB6, 0xCA, 0x00}, {0xB6, 0x40, UNTOUCHED}},
        // x = 7, width 2: the last bit of byte 0, the first of byte 1, six zeros.
        {7, 2, {0x01, 0x00, 0x00}, {0x80, UNTOUCHED, UNTOUCHED}},
        {7, 2, {0x00, 0x80, 0x00}, {0x40, UNTOUCHED, UNTOUCHED}},
        {7, 2, {0xFE, 0x7F, 0xFF}, {0x00, UNTOUCHED, UNTOUCHED}},
        // Aligned, width a multiple of 8: a plain byte copy.
        {8, 16, {0x12, 0x34, 0x56}, {0x34, 0x56, UNTOUCHED}},
        {0, 8, {0x9C, 0x34, 0x56}, {0x9C, UNTOUCHED, UNTOUCHED}},
        // Aligned with a partial last byte.
        {8, 3, {0x00, 0xFF, 0x00}, {0xE0, UNTOUCHED, UNTOUCHED}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> src = c.source;
        std::vector<uint8_t> dst(3, UNTOUCHED);
        const image_view view = view_of(src, 3, c.x, 0, c.width, 1);
        EXPECT_EQ(copy_region_bilevel(view, 3, dst.data()), 0);
        EXPECT_EQ(dst, c.expected) << "x " << c.x << " width " << c.width;
    }
}

TEST(CopyRegionBilevel, X3Width10SourceBitsByPosition) {
    // Row with only bit m set, for each m: the copy holds it at m - 3.
    for (int32_t m = 0; m < 24; ++m) {
        std::vector<uint8_t> src(3, 0);
        src[m / 8] = static_cast<uint8_t>(0x80 >> (m % 8));
        std::vector<uint8_t> dst(3, UNTOUCHED);
        copy_region_bilevel(view_of(src, 3, 3, 0, 10, 1), 3, dst.data());
        std::vector<uint8_t> want = {0, 0, UNTOUCHED};
        if (m >= 3 && m <= 12) want[(m - 3) / 8] = static_cast<uint8_t>(0x80 >> ((m - 3) % 8));
        EXPECT_EQ(dst, want) << "source bit " << m;
    }
}

TEST(CopyRegionBilevel, TooNarrowDestinationWritesNothing) {
    std::vector<uint8_t> src = random_bytes(4 * 3, 1);
    std::vector<uint8_t> dst(4 * 3, UNTOUCHED);
    // 17 pixels need 3 bytes; a destination stride of 2 cannot hold them.
    EXPECT_EQ(copy_region_bilevel(view_of(src, 4, 0, 0, 17, 3), 2, dst.data()), 1);
    EXPECT_EQ(dst, std::vector<uint8_t>(4 * 3, UNTOUCHED));
    // 16 pixels fit exactly.
    EXPECT_EQ(copy_region_bilevel(view_of(src, 4, 0, 0, 16, 3), 2, dst.data()), 0);
}

TEST(CopyRegionBilevel, EmptyRegionCopiesNothing) {
    std::vector<uint8_t> src = random_bytes(8, 2);
    for (auto [w, h] : {std::pair{0, 2}, {-5, 2}, {8, 0}, {8, -1}, {0, 0}}) {
        std::vector<uint8_t> dst(8, UNTOUCHED);
        EXPECT_EQ(copy_region_bilevel(view_of(src, 4, 3, 0, w, h), 4, dst.data()), 0);
        EXPECT_EQ(dst, std::vector<uint8_t>(8, UNTOUCHED)) << w << " x " << h;
    }
}

TEST(CopyRegionBilevel, RandomRegionsMatchBitByBitCopy) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 2000; ++trial) {
        // Up to a few eight-byte words a row, and the bytes after them.
        const int32_t width = 1 + static_cast<int32_t>(rng() % 300);
        const int32_t x = static_cast<int32_t>(rng() % 20);
        const int32_t y = static_cast<int32_t>(rng() % 3);
        const int32_t height = 1 + static_cast<int32_t>(rng() % 4);
        const int32_t stride = (x + width + 7) / 8 + static_cast<int32_t>(rng() % 3);
        std::vector<uint8_t> src = random_bytes(static_cast<size_t>(stride * (y + height)), rng());
        const int32_t dst_stride = (width + 7) / 8 + static_cast<int32_t>(rng() % 3);
        const size_t dst_size = static_cast<size_t>(dst_stride * (height + 1));
        const image_view view = view_of(src, stride, x, y, width, height);
        std::vector<uint8_t> dst(dst_size, UNTOUCHED);
        ASSERT_EQ(copy_region_bilevel(view, dst_stride, dst.data()), 0);
        ASSERT_EQ(dst, expected_bilevel(view, dst_stride, dst_size))
            << "x " << x << " width " << width << " stride " << stride;
    }
}

TEST(CopyRegionBilevel, UnalignedLastRowOfExactBufferStaysInside) {
    // An unpadded buffer allocated to its exact size: the region's last row
    // ends at the buffer's last byte, so a read one byte further would leave
    // the allocation (address sanitizer or valgrind report it).
    for (int32_t x = 1; x < 8; ++x) {
        for (int32_t width = 1; width + x <= 200; ++width) {
            const int32_t stride = (x + width + 7) / 8;
            const int32_t rows = 2;
            const size_t size = static_cast<size_t>(stride * rows);
            std::unique_ptr<uint8_t[]> src(new uint8_t[size]);
            for (size_t k = 0; k < size; ++k) src[k] = static_cast<uint8_t>(0x5B * (k + 1));
            const image_view view{src.get(), stride, rows, x, rows - 1, width, 1};
            std::vector<uint8_t> dst(static_cast<size_t>(stride), UNTOUCHED);
            ASSERT_EQ(copy_region_bilevel(view, stride, dst.data()), 0);
            const std::vector<uint8_t> want =
                expected_bilevel(view, stride, static_cast<size_t>(stride));
            ASSERT_EQ(dst, want) << "x " << x << " width " << width;
        }
    }
}

TEST(CopyRegionBytes, CopiesExactlyWidthBytesPerRow) {
    for (int32_t width : {1, 3, 4, 15, 16, 17, 33}) {
        const int32_t stride = 40, x = 2, y = 1, height = 3;
        std::vector<uint8_t> src = random_bytes(stride * 5, static_cast<uint32_t>(width));
        const int32_t dst_stride = 36;
        std::vector<uint8_t> dst(dst_stride * 4, UNTOUCHED);
        EXPECT_EQ(
            copy_region_bytes(view_of(src, stride, x, y, width, height), dst_stride, dst.data()),
            0);
        std::vector<uint8_t> want(dst_stride * 4, UNTOUCHED);
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c)
                want[r * dst_stride + c] = src[(y + r) * stride + x + c];
        EXPECT_EQ(dst, want) << "width " << width;
    }
}

TEST(CopyRegionBytes, EmptyRegionCopiesNothing) {
    std::vector<uint8_t> src = random_bytes(32, 4);
    for (auto [w, h] : {std::pair{0, 2}, {-3, 2}, {4, 0}, {4, -2}}) {
        std::vector<uint8_t> dst(32, UNTOUCHED);
        EXPECT_EQ(copy_region_bytes(view_of(src, 8, 1, 1, w, h), 8, dst.data()), 0);
        EXPECT_EQ(copy_region_rgb(view_of(src, 8, 1, 1, w, h), 8, dst.data()), 0);
        EXPECT_EQ(dst, std::vector<uint8_t>(32, UNTOUCHED)) << w << " x " << h;
    }
}

TEST(CopyRegionBytes, LastRowOfExactBufferStaysInside) {
    const int32_t stride = 7, rows = 3;
    std::unique_ptr<uint8_t[]> src(new uint8_t[stride * rows]);
    for (int32_t k = 0; k < stride * rows; ++k) src[k] = static_cast<uint8_t>(k);
    const image_view view{src.get(), stride, rows, 2, 2, 5, 1};
    std::vector<uint8_t> dst(5, UNTOUCHED);
    copy_region_bytes(view, 5, dst.data());
    EXPECT_EQ(dst, (std::vector<uint8_t>{16, 17, 18, 19, 20}));
}

TEST(CopyRegionRgb, X5Width4CopiesTwelveBytesFromByte15) {
    const int32_t stride = 30, height = 2;
    std::vector<uint8_t> src(stride * height);
    for (size_t k = 0; k < src.size(); ++k) src[k] = static_cast<uint8_t>(k);
    const int32_t dst_stride = 14;
    std::vector<uint8_t> dst(dst_stride * height, UNTOUCHED);
    const image_view view = view_of(src, stride, 5, 0, 4, height);
    EXPECT_EQ(copy_region_rgb(view, dst_stride, dst.data()), 0);
    std::vector<uint8_t> want(dst_stride * height, UNTOUCHED);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < 12; ++c)
            want[r * dst_stride + c] = static_cast<uint8_t>(r * stride + 15 + c);
    EXPECT_EQ(dst, want);
    // The caller's view is unchanged.
    EXPECT_EQ(view.x, 5);
    EXPECT_EQ(view.width, 4);
}

}  // namespace
}  // namespace untilt
