// The quality a JPEG encoder was set to, read back from the luminance
// quantisation table it wrote. Encoders of the common family scale one
// standard table by the quality's factor, so the factor, and the quality,
// can be recovered: exactly for their own files, closely for others.
#include <cmath>

#include "imageio/formats.h"

namespace untilt::io {

namespace {

// The standard luminance table, in natural (row by row) order.
constexpr uint16_t STANDARD_LUMINANCE[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The table an encoder writes for `quality`, entry k.
uint32_t scaled_entry(int quality, int k) {
    const int factor = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int v = (STANDARD_LUMINANCE[k] * factor + 50) / 100;
    return static_cast<uint32_t>(v < 1 ? 1 : v > 32767 ? 32767 : v);
}

}  // namespace

int32_t estimate_jpeg_quality(const uint16_t luminance[64]) {
    // The quality whose table is nearest; ties go to the higher quality,
    // which costs bytes rather than detail.
    int32_t best = 0;
    double best_distance = 0;
    for (int q = 100; q >= 1; --q) {
        double distance = 0;
        for (int k = 0; k < 64; ++k) {
            const double d = std::log(static_cast<double>(luminance[k] ? luminance[k] : 1)) -
                             std::log(static_cast<double>(scaled_entry(q, k)));
            distance += d * d;
        }
        if (best == 0 || distance < best_distance) {
            best = q;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace untilt::io
