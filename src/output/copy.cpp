// Unrotated region copies for the three storage forms.
#include "output/copy.h"

#include <cstddef>
#include <cstring>

namespace untilt {

namespace {

// First byte of region row r in the source; `byte_x` is the region's first
// byte within its row.
const uint8_t* source_row(const image_view& src, int32_t r, int64_t byte_x) {
    return src.pixels + static_cast<std::ptrdiff_t>((int64_t{src.y} + r) * src.stride + byte_x);
}

uint8_t* destination_row(uint8_t* dst, int32_t dst_stride, int32_t r) {
    return dst + static_cast<std::ptrdiff_t>(int64_t{r} * dst_stride);
}

}  // namespace

int32_t copy_region_bytes(const image_view& src, int32_t dst_stride, uint8_t* dst) {
    if (src.width <= 0 || src.height <= 0) return 0;
    for (int32_t r = 0; r < src.height; ++r)
        std::memcpy(destination_row(dst, dst_stride, r), source_row(src, r, src.x),
                    static_cast<size_t>(src.width));
    return 0;
}

int32_t copy_region_rgb(const image_view& src, int32_t dst_stride, uint8_t* dst) {
    image_view bytes = src;
    bytes.x = 3 * src.x;
    bytes.width = 3 * src.width;
    return copy_region_bytes(bytes, dst_stride, dst);
}

int32_t copy_region_bilevel(const image_view& src, int32_t dst_stride, uint8_t* dst) {
    if (src.width <= 0 || src.height <= 0) return 0;
    const int32_t out_bytes = (src.width + 7) / 8;
    if (out_bytes > dst_stride) return 1;
    const int32_t shift = src.x % 8;
    // Source bytes that hold the region's row; the region's bits start at bit
    // `shift` of the first. Destination byte k takes bits from source bytes k
    // and k + 1, the latter only while it is one of these.
    const int32_t in_bytes = (shift + src.width + 7) / 8;
    const auto last_mask = static_cast<uint8_t>(0xFFu << ((-src.width) & 7));
    for (int32_t r = 0; r < src.height; ++r) {
        const uint8_t* in = source_row(src, r, src.x / 8);
        uint8_t* out = destination_row(dst, dst_stride, r);
        int32_t k = 0;
        // Eight bytes at a time, most significant first, while the ninth
        // source byte they may take a bit from is one of the row's.
        for (; k + 8 < in_bytes && k + 8 <= out_bytes; k += 8) {
            uint64_t word;
            std::memcpy(&word, in + k, 8);
            word = __builtin_bswap64(word);
            if (shift) word = (word << shift) | (in[k + 8] >> (8 - shift));
            word = __builtin_bswap64(word);
            std::memcpy(out + k, &word, 8);
        }
        for (; k < out_bytes; ++k) {
            unsigned bits = static_cast<unsigned>(in[k]) << shift;
            if (k + 1 < in_bytes) bits |= static_cast<unsigned>(in[k + 1]) >> (8 - shift);
            out[k] = static_cast<uint8_t>(bits);
        }
        out[out_bytes - 1] &= last_mask;
    }
    return 0;
}

}  // namespace untilt
