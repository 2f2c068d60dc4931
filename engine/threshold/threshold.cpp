// Otsu's method over the samples the library's paper test looks at.
#include "threshold/threshold.h"

#include <algorithm>

#include "untilt.h"

namespace untilt::page {

int32_t otsu_level(const uint64_t histogram[256]) {
    double total = 0, sum = 0;
    for (int v = 0; v < 256; ++v) {
        total += static_cast<double>(histogram[v]);
        sum += static_cast<double>(v) * static_cast<double>(histogram[v]);
    }
    // Clean images leave a gap between the classes where every level splits
    // alike; the middle of such a plateau keeps clear of both tones.
    int32_t first = -1, last = -1;
    double best_spread = 0;
    double dark = 0, dark_sum = 0;
    for (int t = 0; t < 255; ++t) {
        dark += static_cast<double>(histogram[t]);
        dark_sum += static_cast<double>(t) * static_cast<double>(histogram[t]);
        const double light = total - dark;
        if (dark == 0) continue;
        if (light == 0) break;
        const double gap = dark_sum / dark - (sum - dark_sum) / light;
        const double spread = dark * light * gap * gap;  // between-class variance, unscaled
        if (spread > best_spread) {
            best_spread = spread;
            first = last = t;
        } else if (spread == best_spread && last == t - 1) {
            last = t;
        }
    }
    return first < 0 ? -1 : (first + last) / 2;
}

int32_t auto_threshold(const page_view& p, bool dark_paper) {
    if (p.format != FMT_GRAY8 && p.format != FMT_RGB24 && p.format != FMT_RGB_PLANAR) return 0;
    uint64_t histogram[256] = {};
    for (int32_t r = 0; r < p.height; ++r) {
        if (p.format == FMT_GRAY8) {
            const uint8_t* row = p.pixels + static_cast<size_t>(r) * p.stride;
            for (int32_t c = 0; c < p.width; ++c) ++histogram[row[c]];
            continue;
        }
        if (p.format == FMT_RGB_PLANAR) {
            const uint8_t* red = p.pixels + 3 * static_cast<size_t>(r) * p.stride;
            const uint8_t* green = red + p.stride;
            const uint8_t* blue = green + p.stride;
            for (int32_t c = 0; c < p.width; ++c)
                ++histogram[dark_paper ? std::min({red[c], green[c], blue[c]})
                                       : std::max({red[c], green[c], blue[c]})];
            continue;
        }
        const uint8_t* row = p.pixels + static_cast<size_t>(r) * p.stride;
        for (int32_t c = 0; c < p.width; ++c) {
            const uint8_t* px = row + 3 * static_cast<size_t>(c);
            ++histogram[dark_paper ? std::min({px[0], px[1], px[2]})
                                   : std::max({px[0], px[1], px[2]})];
        }
    }
    return histogram_threshold(histogram, dark_paper);
}

int32_t histogram_threshold(const uint64_t histogram[256], bool dark_paper) {
    const int32_t level = otsu_level(histogram);
    if (level < 0) {
        // One tone everywhere, so no sheet: a threshold at that tone lets
        // nothing pass in either polarity.
        const uint64_t* first =
            std::find_if(histogram, histogram + 256, [](uint64_t n) { return n != 0; });
        return first == histogram + 256 ? 0 : static_cast<int32_t>(first - histogram);
    }
    // Light paper passes above the threshold, dark paper below it: the dark
    // class ends at `level` either way.
    return dark_paper ? std::min(level + 1, 255) : level;
}

}  // namespace untilt::page
