// The turn about the page's centre, as the library's rotations do it.
#include "turn/turn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "output/rotate.h"
#include "samples/samples.h"

namespace untilt::page {

namespace {

// Picks the tone of the paper and turns a page about its centre over a background of a given tone.
// Gray, RGB and 1-bit pages go through paper_tone and turn_page; the sample formats go through
// paper_tone_samples, which decides what is paper on an 8-bit copy but takes its values from the
// page itself, and turn_samples. Both turns lay the fill over the output before they rotate, so
// that order must stay. Nothing is kept between calls: the caller supplies the fill and an `out`
// of buffer_bytes(in) bytes.
uint8_t median_of(const uint64_t histogram[256], int32_t from, int32_t to) {
    uint64_t total = 0;
    for (int32_t v = from; v <= to; ++v) total += histogram[v];
    // Nothing in the range: one that starts at 0 gives black, any other gives white.
    if (total == 0) return static_cast<uint8_t>(from == 0 ? 0 : 255);
    uint64_t seen = 0;
    for (int32_t v = from; v <= to; ++v) {
        seen += histogram[v];
        // The lower median: with one sample at 10 and one at 20, 2 * 1 >= 2 already holds at 10.
        if (2 * seen >= total) return static_cast<uint8_t>(v);
    }
    return static_cast<uint8_t>(to);
}

// Sample k of pixel (c, r); gray and 1-bit pages have one.
uint8_t sample(const page_view& p, int32_t c, int32_t r, int k) {
    const uint8_t* row = p.pixels + static_cast<size_t>(r) * p.stride;
    switch (p.format) {
        // The leftmost pixel is the top bit: column 10 is in byte 1, shifted down by 5.
        case FMT_BILEVEL: return (row[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0;
        case FMT_RGB24: return row[3 * static_cast<size_t>(c) + k];
        // The three planes of a row follow each other, one stride each: channel 1 of row 2 is in
        // stride 7.
        case FMT_RGB_PLANAR: return p.pixels[(3 * static_cast<size_t>(r) + k) * p.stride + c];
        default: return row[c];
    }
}

}  // namespace

size_t buffer_bytes(const page_view& p) {
    const size_t rows = static_cast<size_t>(p.height) * (p.format == FMT_RGB_PLANAR ? 3 : 1);
    return rows * static_cast<size_t>(p.stride);
}

// Each channel takes its own median from its own samples beyond the threshold, so a pixel may
// count in one channel and not in another.
void paper_tone(const page_view& p, int32_t threshold, bool dark_paper, uint8_t tone[3]) {
    const int channels = p.format == FMT_RGB24 || p.format == FMT_RGB_PLANAR ? 3 : 1;
    if (p.format == FMT_BILEVEL) {
        tone[0] = tone[1] = tone[2] = 255;
        return;
    }
    // Every fourth pixel of every fourth row is plenty for a median.
    for (int k = 0; k < channels; ++k) {
        uint64_t histogram[256] = {};
        for (int32_t r = 0; r < p.height; r += 4)
            for (int32_t c = 0; c < p.width; c += 4) ++histogram[sample(p, c, r, k)];
        // The threshold itself belongs to neither side: at 60, light paper is 61 to 255 and dark
        // paper 0 to 59. The clamps keep the range inside the table, so light paper at 255 still
        // looks at level 255.
        tone[k] = dark_paper ? median_of(histogram, 0, std::clamp(threshold - 1, 0, 255))
                             : median_of(histogram, std::clamp(threshold + 1, 0, 255), 255);
    }
    for (int k = channels; k < 3; ++k) tone[k] = tone[0];
}

// `out` must not overlap `in`: it is filled before the source is read.
void turn_page(const page_view& in, uint8_t* out, double radians, bool smooth,
               const uint8_t fill[3]) {
    // The fill first: the rotations write only what the turned page covers.
    const size_t rows = static_cast<size_t>(in.height);
    for (size_t r = 0; r < rows; ++r) {
        if (in.format == FMT_RGB_PLANAR) {
            for (int k = 0; k < 3; ++k)
                std::memset(out + (3 * r + k) * in.stride, fill[k], static_cast<size_t>(in.stride));
        } else if (in.format == FMT_RGB24) {
            uint8_t* row = out + r * in.stride;
            for (int32_t c = 0; c < in.width; ++c)
                std::memcpy(row + 3 * static_cast<size_t>(c), fill, 3);
            // The stride must hold 3 * width bytes, or this unsigned difference wraps.
            std::memset(row + 3 * static_cast<size_t>(in.width), 0,
                        static_cast<size_t>(in.stride) - 3 * static_cast<size_t>(in.width));
        } else {
            // A byte holds eight 1-bit pixels, so the fill becomes all ones or all zeros. Padding
            // takes the same byte here, unlike in RGB rows.
            const uint8_t byte =
                in.format == FMT_BILEVEL ? (fill[0] >= 128 ? 0xFF : 0x00) : fill[0];
            std::memset(out + r * in.stride, byte, static_cast<size_t>(in.stride));
        }
    }
    // Integer halves, so a width of 101 turns about column 50. Source and target share the anchor,
    // which keeps the page in place.
    const anchor centre = {in.width / 2, in.height / 2};
    const image_view from = {
        const_cast<uint8_t*>(in.pixels), in.stride, in.height, 0, 0, in.width, in.height};
    const image_view to = {out, in.stride, in.height, 0, 0, in.width, in.height};
    rotate_format(in.format, smooth, from, to, centre, centre, radians);
}

// Both pages are read at the same column and row, so `eight` must have the width and height of
// `p`.
void paper_tone_samples(const page_view& p, const page_view& eight, int32_t threshold,
                        bool dark_paper, uint32_t tone[4]) {
    const pixel_shape s = shape_of_format(p.format);
    const int32_t colours = s.channels - (s.alpha ? 1 : 0);
    const int32_t measured = eight.format == FMT_RGB24 ? 3 : 1;
    const int32_t lo = dark_paper ? 0 : std::clamp(threshold + 1, 0, 255);
    const int32_t hi = dark_paper ? std::clamp(threshold - 1, 0, 255) : 255;
    std::vector<uint32_t> histogram(full_sample(s) + 1);
    for (int32_t k = 0; k < colours; ++k) {
        std::fill(histogram.begin(), histogram.end(), 0);
        uint64_t total = 0;
        // RGB channels are each judged by their own 8-bit counterpart. With a gray copy, every
        // channel is judged by the same brightness, so all four CMYK inks are counted over the
        // same pixels.
        const int kk = k < measured ? k : 0;
        for (int32_t r = 0; r < p.height; r += 4) {
            const uint8_t* row = p.pixels + static_cast<size_t>(r) * p.stride;
            for (int32_t c = 0; c < p.width; c += 4) {
                const int32_t v8 = sample(eight, c, r, kk);
                if (v8 < lo || v8 > hi) continue;
                const uint8_t* at =
                    row + (static_cast<size_t>(c) * s.channels + k) * s.sample_bytes;
                uint32_t v = at[0];
                if (s.sample_bytes == 2) {
                    uint16_t w;
                    // Copied rather than read through a cast pointer, since nothing here
                    // guarantees 2-byte alignment; the sample is in the machine's byte order.
                    std::memcpy(&w, at, 2);
                    v = w;
                }
                ++histogram[v];
                ++total;
            }
        }
        // The median; with no paper seen, the paper's ideal tone.
        uint32_t median = s.cmyk != dark_paper ? 0 : full_sample(s);  // CMYK counts ink
        uint64_t seen = 0;
        // Without the total > 0 test, an empty histogram would satisfy 0 >= 0 at v = 0 and replace
        // the ideal tone with 0.
        for (uint32_t v = 0; total > 0 && v < histogram.size(); ++v) {
            seen += histogram[v];
            if (2 * seen >= total) {
                median = v;
                break;
            }
        }
        tone[k] = median;
    }
}

void fill_samples(int32_t format, uint8_t* out, int32_t stride, int32_t width, int32_t height,
                  const uint32_t fill[4]) {
    const pixel_shape s = shape_of_format(format);
    const size_t pixel = static_cast<size_t>(s.channels) * s.sample_bytes;
    // Room for four channels of two bytes, the largest pixel that `fill` can describe.
    uint8_t one[8] = {};
    for (int32_t k = 0; k < s.channels; ++k) {
        if (s.sample_bytes == 2) {
            const auto v = static_cast<uint16_t>(fill[k]);
            std::memcpy(one + 2 * k, &v, 2);
        } else {
            one[k] = static_cast<uint8_t>(fill[k]);
        }
    }
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = out + static_cast<size_t>(r) * stride;
        for (int32_t c = 0; c < width; ++c) std::memcpy(row + c * pixel, one, pixel);
    }
}

void turn_samples(const page_view& in, uint8_t* out, double radians, bool smooth,
                  const uint32_t fill[4]) {
    const pixel_shape s = shape_of_format(in.format);
    // fill_samples stops at the last pixel of a row, so padding is cleared here, and before the
    // fill, which this would otherwise erase.
    std::memset(out, 0, buffer_bytes(in));  // row padding
    fill_samples(in.format, out, in.stride, in.width, in.height, fill);
    const anchor centre = {in.width / 2, in.height / 2};
    const image_view from = {
        const_cast<uint8_t*>(in.pixels), in.stride, in.height, 0, 0, in.width, in.height};
    const image_view to = {out, in.stride, in.height, 0, 0, in.width, in.height};
    rotate_samples(from, to, centre, centre, radians, s.channels, s.sample_bytes, smooth);
}

}  // namespace untilt::page
