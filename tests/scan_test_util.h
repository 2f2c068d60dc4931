// Small drawn images in every pixel format for the border-scan tests, and the
// six format/polarity variants the scans come in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scan/scans.h"
#include "state/types.h"
#include "untilt.h"

namespace untilt::scan_test {

struct variant {
    const char* name;
    int32_t format;
    bool dark;

    int32_t mode() const { return dark ? MODE_DARK_PAPER : 0; }
    bool bilevel() const { return format == FMT_BILEVEL; }
    bool colour() const { return format == FMT_RGB24 || format == FMT_RGB_PLANAR; }
    int channels() const { return colour() ? 3 : 1; }
    // Only the byte formats of normal polarity collect the paper tone.
    bool samples() const { return !bilevel() && !dark; }
    const border_scans& scans() const { return *choose_scans(format, mode()); }
};

inline constexpr variant bilevel_v{"bilevel", FMT_BILEVEL, false};
inline constexpr variant gray_v{"gray", FMT_GRAY8, false};
inline constexpr variant rgb_v{"rgb", FMT_RGB24, false};
inline constexpr variant planar_v{"planar", FMT_RGB_PLANAR, false};
inline constexpr variant gray_dark_v{"gray dark", FMT_GRAY8, true};
inline constexpr variant rgb_dark_v{"rgb dark", FMT_RGB24, true};

inline constexpr variant all_variants[] = {bilevel_v, gray_v,      rgb_v,
                                           planar_v,  gray_dark_v, rgb_dark_v};
inline constexpr variant byte_variants[] = {gray_v, rgb_v, planar_v, gray_dark_v, rgb_dark_v};
inline constexpr variant sampling_variants[] = {gray_v, rgb_v, planar_v};

// Drawn images use this threshold; paper is bright enough to count towards
// the paper tone, the background is far on the other side.
inline constexpr int32_t drawn_threshold = 128;
inline constexpr uint8_t bright_tone = 230;
inline constexpr uint8_t dim_tone = 20;

// An image buffer of one variant's format. Every pixel starts as background.
// Stride padding and the unused bits of a 1-bit row's last byte hold paper,
// so a scan that reads past the row's pixels is likely to see a sheet there.
class image {
public:
    image(const variant& v, int32_t width, int32_t height, int32_t padding = 0)
        : v_(v), width_(width), height_(height) {
        stride_ =
            (v.bilevel() ? (width + 7) / 8 : width * (v.format == FMT_RGB24 ? 3 : 1)) + padding;
        const int32_t plane_rows = v.format == FMT_RGB_PLANAR ? 3 : 1;
        bytes_.assign(static_cast<size_t>(stride_) * plane_rows * height, paper_byte());
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c) paint(c, r, false);
    }

    // From rows of '#' (paper) and '.' (background), all of one length.
    image(const variant& v, const std::vector<std::string>& rows, int32_t padding = 0)
        : image(v, static_cast<int32_t>(rows.at(0).size()), static_cast<int32_t>(rows.size()),
                padding) {
        for (int32_t r = 0; r < height_; ++r)
            for (int32_t c = 0; c < width_; ++c) paint(c, r, rows[r][c] == '#');
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return stride_; }
    uint8_t* data() { return bytes_.data(); }

    // The whole image as the driver first sees it.
    image_view view() { return {bytes_.data(), stride_, height_, 0, 0, width_, height_}; }

    void paint(int32_t col, int32_t row, bool paper) {
        if (v_.bilevel()) {
            uint8_t& b = bytes_[static_cast<size_t>(row) * stride_ + col / 8];
            const uint8_t bit = static_cast<uint8_t>(0x80u >> (col % 8));
            b = paper ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
            return;
        }
        const uint8_t tone = (paper != v_.dark) ? bright_tone : dim_tone;
        for (int ch = 0; ch < v_.channels(); ++ch) set(col, row, ch, tone);
    }

    void fill(int32_t col, int32_t row, int32_t cols, int32_t rows, bool paper) {
        for (int32_t r = row; r < row + rows; ++r)
            for (int32_t c = col; c < col + cols; ++c) paint(c, r, paper);
    }

    // Channel `ch` of a pixel in a byte format.
    uint8_t& at(int32_t col, int32_t row, int ch = 0) {
        size_t offset;
        if (v_.format == FMT_RGB_PLANAR)
            offset = (3 * static_cast<size_t>(row) + ch) * stride_ + col;
        else if (v_.format == FMT_RGB24)
            offset = static_cast<size_t>(row) * stride_ + 3 * static_cast<size_t>(col) + ch;
        else
            offset = static_cast<size_t>(row) * stride_ + col;
        return bytes_[offset];
    }
    void set(int32_t col, int32_t row, int ch, uint8_t value) { at(col, row, ch) = value; }
    void set_all(int32_t col, int32_t row, uint8_t value) {
        for (int ch = 0; ch < v_.channels(); ++ch) set(col, row, ch, value);
    }

private:
    uint8_t paper_byte() const { return v_.dark ? 0x00 : 0xFF; }

    variant v_;
    int32_t width_, height_, stride_;
    std::vector<uint8_t> bytes_;
};

using points = std::vector<std::pair<int32_t, int32_t>>;

// Where a scan writes: prefilled with a marker, so that writes past the
// returned count show.
struct profile {
    static constexpr edge_point marker{-777, -777};
    std::vector<edge_point> slots = std::vector<edge_point>(PROFILE_CAPACITY, marker);

    edge_point* out() { return slots.data(); }
    points taken(int32_t count) const {
        points p;
        for (int32_t k = 0; k < count; ++k) p.emplace_back(slots[k].pos, slots[k].depth);
        return p;
    }
    bool untouched_from(int32_t count) const {
        for (size_t k = count < 0 ? 0 : static_cast<size_t>(count); k < slots.size(); ++k)
            if (slots[k].pos != marker.pos || slots[k].depth != marker.depth) return false;
        return true;
    }
};

inline untilt_state drawn_state() {
    untilt_state st;
    st.s_threshold = drawn_threshold;
    return st;
}

// Totals that a pixel of a byte format adds when it is sampled.
inline std::pair<int32_t, int32_t> sample_of(const variant& v, image& img, int32_t col,
                                             int32_t row) {
    if (!v.samples()) return {0, 0};
    if (!v.colour()) {
        const int32_t b = img.at(col, row);
        return b > 200 ? std::pair{b, 1} : std::pair{0, 0};
    }
    return {img.at(col, row, 0) + img.at(col, row, 1) + img.at(col, row, 2), 3};
}

}  // namespace untilt::scan_test
