// What every un_tilt call must satisfy, whatever its arguments and pixels:
// the source is never written, a refused call changes nothing but the
// threshold and the paper totals, and the result code agrees with the record
// and with the output. The fuzz target feeds it arbitrary bytes; the normal
// test suite feeds it the guard-page table and every saved reproducer.
//
// Each call runs twice on a fresh state, once measuring only and once with a
// destination, both buffers at exactly the size the call may touch and flush
// against a guard page.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "estimate/driver.h"
#include "fixtures/fixtures.h"
#include "guarded_buffer.h"
#include "state/types.h"
#include "untilt.h"

namespace untilt::fuzz {

struct tilt_call {
    int32_t format = FMT_GRAY8;
    int32_t mode = 0;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t threshold = 0;
    bool null_source = false;
};

// Bytes of one row's pixels as the refusal rule counts them (one plane row
// for planar; unknown formats count a byte per pixel).
inline int64_t pixel_row_bytes(int32_t format, int64_t width) {
    switch (format) {
        case FMT_BILEVEL: return (width + 7) / 8;
        case FMT_RGB24: return 3 * width;
        default: return width;
    }
}

// Bytes the call may read from the source, and write to the destination.
inline int64_t buffer_bytes(const tilt_call& c) {
    if (c.width <= 0 || c.height <= 0 || c.stride <= 0) return 0;
    return (c.format == FMT_RGB_PLANAR ? 3 : 1) * int64_t{c.stride} * c.height;
}

// The refusals the public header promises, restated independently of the
// library's own checks so that each can catch the other out.
inline bool refusal_expected(const tilt_call& c) {
    const bool dark = (c.mode & 0xFF & MODE_DARK_PAPER) != 0;
    switch (c.format) {
        case FMT_GRAY8:
        case FMT_RGB24: break;
        case FMT_BILEVEL:
        case FMT_RGB_PLANAR:
            if (dark) return true;
            break;
        default: return true;
    }
    if (c.null_source || c.width <= 0 || c.height <= 0) return true;
    if (c.stride < pixel_row_bytes(c.format, c.width)) return true;
    if (buffer_bytes(c) > INT32_MAX) return true;
    // Border samples: the top every 32 columns up to a width of 2048, else
    // every 128, plus the last-column probe; the sides and the bottom every
    // 32 lines up to a height of 1024, else like the top.
    const int64_t top_step = c.width <= 2048 ? 32 : 128;
    const int64_t side_step = c.height <= 1024 ? 32 : top_step;
    auto samples = [](int64_t length, int64_t step) { return (length + step - 1) / step; };
    return samples(c.width, top_step) + 1 > PROFILE_CAPACITY ||
           samples(c.height, side_step) > PROFILE_CAPACITY ||
           samples(c.width, side_step) > PROFILE_CAPACITY;
}

namespace detail {

// Values no call computes, so a record or total left alone is recognisable.
inline constexpr slant_info seeded_info = {0.25, -7, 8, -9, 10};
inline constexpr int32_t seeded_paper_sum = 12345;
inline constexpr int32_t seeded_paper_count = 67;
inline constexpr uint8_t untouched_output = 0x5A;

inline bool same_info(const slant_info& a, const slant_info& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string describe(const slant_info& i) {
    return "{" + std::to_string(i.slant) + ", " + std::to_string(i.x) + ", " + std::to_string(i.y) +
           ", " + std::to_string(i.width) + ", " + std::to_string(i.height) + "}";
}

inline std::string describe(const tilt_call& c) {
    return "un_tilt(" + std::string(c.null_source ? "null" : "source") + ", stride " +
           std::to_string(c.stride) + ", " + std::to_string(c.width) + " x " +
           std::to_string(c.height) + ", format " + std::to_string(c.format) + ", threshold " +
           std::to_string(c.threshold) + ") in mode " + std::to_string(c.mode) + "\n";
}

// An empty region may lie anywhere: the driver can legitimately narrow the
// working region to nothing (a bottom peak above the rows the left scan
// kept gives a negative height), and nothing is then read or copied.
inline bool inside_image(int64_t x, int64_t y, int64_t w, int64_t h, const tilt_call& c) {
    if (w <= 0 || h <= 0) return true;
    return x >= 0 && y >= 0 && x + w <= c.width && y + h <= c.height;
}

// The crop-only output clamps the measured page region to the image and
// reports the clamped region.
inline slant_info clamped(slant_info i, const tilt_call& c) {
    if (i.x < 0) {
        i.width += i.x;
        i.x = 0;
    }
    if (i.y < 0) {
        i.height += i.y;
        i.y = 0;
    }
    if (int64_t{i.x} + i.width > c.width) i.width = c.width - i.x;
    if (int64_t{i.y} + i.height > c.height) i.height = c.height - i.y;
    return i;
}

// The byte the whole output is filled with before the page goes in.
inline uint8_t fill_byte(const untilt_state& st) {
    if (!(st.s_mode & MODE_PAPER_FILL)) return 0;
    if ((st.s_mode & MODE_DARK_PAPER) || st.s_paper_count == 0) return 255;
    return static_cast<uint8_t>(st.s_paper_sum / st.s_paper_count);
}

// The page (rotated or copied) lands in the output's top-left corner, as
// large as the record says; every byte beyond it, row padding included,
// keeps the fill. Returns the offset of the first that does not, or -1. A
// bilevel row's last byte is the page's even where the page ends inside it.
inline int64_t written_outside(const tilt_call& c, const untilt_state& st, const uint8_t* out) {
    const uint8_t fill = fill_byte(st);
    const int64_t width = std::max(0, st.s_info.width), height = std::max(0, st.s_info.height);
    const int64_t page_bytes = c.format == FMT_BILEVEL ? (width + 7) / 8
                               : c.format == FMT_RGB24 ? 3 * width
                                                       : width;
    const int planes = c.format == FMT_RGB_PLANAR ? 3 : 1;
    for (int64_t row = 0; row < c.height; ++row)
        for (int plane = 0; plane < planes; ++plane) {
            const int64_t start = (row * planes + plane) * c.stride;
            for (int64_t i = row < height ? page_bytes : 0; i < c.stride; ++i)
                if (out[start + i] != fill) return start + i;
        }
    return -1;
}

struct outcome {
    int32_t rc = 0;
    std::unique_ptr<untilt_state> st = std::make_unique<untilt_state>();
    call_trace trace = {};
};

inline outcome run(const tilt_call& c, const uint8_t* source, uint8_t* destination) {
    outcome o;
    o.st->s_mode = c.mode;
    o.st->s_info = seeded_info;
    o.st->s_threshold = ~c.threshold;
    o.st->s_paper_sum = seeded_paper_sum;
    o.st->s_paper_count = seeded_paper_count;
    o.rc = straighten(*o.st, c.null_source ? nullptr : source, destination, c.stride, c.width,
                      c.height, c.format, c.threshold, &o.trace);
    return o;
}

// What holds for one call, with or without a destination.
inline void check_outcome(const tilt_call& c, const outcome& o, bool refuse, const char* which,
                          std::string& faults) {
    auto fault = [&](const std::string& what) {
        faults += std::string(which) + ": " + what + "\n";
    };
    const slant_info& info = o.st->s_info;
    if (o.rc != -1 && o.rc != 0 && o.rc != 1) fault("result code " + std::to_string(o.rc));
    if (refuse && o.rc != -1) fault("accepted arguments the contract refuses");
    if (!refuse && o.rc == -1) fault("refused sound arguments");
    if (o.st->s_threshold != c.threshold) fault("threshold not stored");
    if (o.st->s_mode != c.mode) fault("mode word changed");
    if (o.rc == -1) {
        if (!same_info(info, seeded_info))
            fault("a refused call changed the record to " + describe(info));
        if (o.st->s_paper_sum != 0 || o.st->s_paper_count != 0)
            fault("a refused call left the paper totals");
        return;
    }
    if (o.st->s_paper_count < 0 || o.st->s_paper_sum < 0 ||
        o.st->s_paper_sum > int64_t{255} * o.st->s_paper_count)
        fault("paper totals out of range: " + std::to_string(o.st->s_paper_sum) + " over " +
              std::to_string(o.st->s_paper_count));
    const image_view& work = o.trace.work;
    const bool copied_through = o.rc == 1 && work.pixels == nullptr;
    if (!copied_through && !inside_image(work.x, work.y, work.width, work.height, c))
        fault("working region outside the image: x " + std::to_string(work.x) + ", y " +
              std::to_string(work.y) + ", " + std::to_string(work.width) + " x " +
              std::to_string(work.height));
    if (o.rc == 1) {
        const slant_info expect =
            copied_through ? slant_info{SLANT_NONE, 0, 0, c.width, c.height}
                           : slant_info{SLANT_NONE, work.x, work.y, work.width, work.height};
        if (!same_info(info, expect))
            fault("result 1 with record " + describe(info) + ", expected " + describe(expect));
    } else if (o.rc == 0) {
        if (!std::isfinite(info.slant) || std::fabs(info.slant) > std::numbers::pi / 2)
            fault("angle " + std::to_string(info.slant));
        if (info.width > c.width || info.height > c.height)
            fault("page region larger than the image: " + describe(info));
    }
}

}  // namespace detail

// Runs the call on `source` (`size` bytes, normally buffer_bytes(c), placed
// against a guard page on `side`); returns what went wrong, one line each,
// or an empty string.
inline std::string check_call(const tilt_call& c, const uint8_t* source, size_t size,
                              guard_side side) {
    using namespace detail;
    std::string faults;
    const bool refuse = refusal_expected(c);
    const std::vector<uint8_t> original(source, source + (source ? size : 0));

    const outcome measured = run(c, source, nullptr);
    guarded_buffer output(size, side);
    std::memset(output.data(), untouched_output, size);
    const outcome produced = run(c, source, output.data());

    if (source && size && std::memcmp(original.data(), source, size) != 0)
        faults += "the source changed\n";
    check_outcome(c, measured, refuse, "measuring", faults);
    check_outcome(c, produced, refuse, "with output", faults);
    if (!faults.empty()) return describe(c) + faults;

    // A destination changes the output, never the measurement; only the
    // crop-only copy clamps the region it reports to the image.
    const slant_info& m = measured.st->s_info;
    const slant_info& p = produced.st->s_info;
    if (measured.rc != produced.rc) faults += "a destination changed the result code\n";
    const bool cropped = produced.rc == 0 && (c.mode & MODE_CROP_ONLY);
    if (!same_info(cropped ? clamped(m, c) : m, p))
        faults +=
            "a destination changed the record: " + describe(m) + " became " + describe(p) + "\n";
    if (cropped && !inside_image(p.x, p.y, p.width, p.height, c))
        faults += "crop-only region outside the image: " + describe(p) + "\n";
    if (measured.st->s_paper_sum != produced.st->s_paper_sum ||
        measured.st->s_paper_count != produced.st->s_paper_count)
        faults += "a destination changed the paper totals\n";
    if (!faults.empty()) return describe(c) + faults;

    const uint8_t* out = output.data();
    if (produced.rc == -1) {
        for (size_t i = 0; i < size; ++i)
            if (out[i] != untouched_output) {
                faults += "a refused call wrote to the destination\n";
                break;
            }
    } else if (produced.rc == 1 && produced.trace.work.pixels == nullptr) {
        if (std::memcmp(out, source, size) != 0) faults += "copy-through differs from the source\n";
    } else if (const int64_t at = written_outside(c, *produced.st, out); at >= 0) {
        faults +=
            "output byte " + std::to_string(at) + " outside the reported region lost the fill\n";
    }
    return faults.empty() ? faults : describe(c) + faults;
}

namespace detail {

// Reads the fuzz input front to back; past its end every byte is 0.
class byte_reader {
public:
    byte_reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
    const uint8_t* rest() const { return p_; }
    size_t left() const { return n_; }

private:
    const uint8_t* p_;
    size_t n_;
};

// Sizes near the profile capacity, cheap enough to run.
struct extent {
    int32_t width, height;
};
inline constexpr extent capacity_edges[] = {
    {131072, 1}, {131073, 1}, {131072, 3}, {1, 131072}, {1, 131073}, {3, 131072}, {2049, 1025},
};
inline constexpr int32_t unknown_formats[] = {0, 2, 16, 32, 123, 125, -1, 0x108};
inline constexpr int32_t non_positive[] = {0, -1, -8, INT32_MIN};

}  // namespace detail

// The fuzz input, byte by byte (missing bytes read as 0):
//   0      format: low two bits pick one of the four; with both high bits
//          set, an unknown code instead
//   1      mode word
//   2      bit 0: buffers start after the guard page instead of ending at it
//          bits 1-2: size class (small, wide, tall, near the profile capacity)
//          bits 3-5: 4 stride too small, 5 a side of 0 or less, 6 null
//          source, 7 more than 2^31 - 1 bytes; else sound arguments
//          bit 6: the pixels are the tail of the input, repeated, instead of
//          a drawn sheet
//          bit 7: threshold from a signed 16-bit value instead of one byte
//   3-4    width, 5-6 height (reduced into the size class)
//   7      stride padding
//   8-9    threshold
//   10-17  the sheet: angle, width, height, centre column, centre row,
//          paper tone, background tone, extras (dark sheet, dog-ear, text,
//          noise, seed)
//   rest   drawn sheets: three bytes each, a position and a byte written there
inline std::string check_tilt_input(const uint8_t* data, size_t size) {
    using namespace detail;
    byte_reader in(data, size);
    const uint8_t format_byte = in.byte();
    tilt_call c;
    c.mode = in.byte();
    const uint8_t flags = in.byte();
    const uint16_t width_raw = in.u16(), height_raw = in.u16();
    const uint8_t padding = in.byte();
    const uint16_t threshold_raw = in.u16();
    uint8_t sheet_bytes[8];
    for (uint8_t& b : sheet_bytes) b = in.byte();

    const bool known = (format_byte & 0xC0) != 0xC0;
    static constexpr int32_t formats[] = {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR};
    c.format = known ? formats[format_byte & 3] : unknown_formats[(format_byte >> 2) & 7];
    const guard_side side = (flags & 1) ? guard_side::before : guard_side::after;
    switch ((flags >> 1) & 3) {
        case 0:
            c.width = 1 + width_raw % 384;
            c.height = 1 + height_raw % 384;
            break;
        case 1:
            c.width = 1 + width_raw % 2600;
            c.height = 1 + height_raw % 48;
            break;
        case 2:
            c.width = 1 + width_raw % 48;
            c.height = 1 + height_raw % 1300;
            break;
        default: {
            const extent e = capacity_edges[width_raw % std::size(capacity_edges)];
            c.width = e.width;
            c.height = e.height;
        }
    }
    c.threshold = (flags & 0x80) ? static_cast<int16_t>(threshold_raw) : (threshold_raw & 0xFF);
    const int32_t row = static_cast<int32_t>(pixel_row_bytes(c.format, c.width));
    c.stride = row + padding % 48;
    const int planes = c.format == FMT_RGB_PLANAR ? 3 : 1;

    const int fault = (flags >> 3) & 7;
    if (fault == 4) c.stride = row - 1 - padding;
    if (fault == 5) {
        const int32_t bad = non_positive[padding % std::size(non_positive)];
        ((padding & 4) ? c.height : c.width) = bad;
    }
    if (fault == 6) c.null_source = true;
    if (fault == 7) {
        c.height = std::max(c.height, 2);
        c.stride = static_cast<int32_t>(std::min<int64_t>(
            INT32_MAX, int64_t{INT32_MAX} / (planes * int64_t{c.height}) + 1 + padding));
    }
    // Only refusals can come with sizes beyond what is allocated here; they
    // get no bytes at all, so any read faults.
    const int64_t bytes = buffer_bytes(c);
    const size_t allocated = bytes > (int64_t{64} << 20) ? 0 : static_cast<size_t>(bytes);
    guarded_buffer source(allocated, side);
    uint8_t* pixels = source.data();

    if (allocated == 0 || c.null_source) {
        // Nothing to draw.
    } else if (flags & 0x40) {
        const uint8_t* tail = in.rest();
        const size_t n = in.left();
        for (size_t i = 0; i < allocated; ++i) pixels[i] = n ? tail[i % n] : 0;
    } else {
        fixtures::sheet s;
        s.width = c.width;
        s.height = c.height;
        s.format = known ? c.format : FMT_GRAY8;
        s.dark_paper = (sheet_bytes[7] & 1) != 0;
        s.angle_deg = sheet_bytes[0] / 255.0 * 90.0 - 45.0;
        s.sheet_width = c.width * (0.1 + 1.2 * sheet_bytes[1] / 255.0);
        s.sheet_height = c.height * (0.1 + 1.2 * sheet_bytes[2] / 255.0);
        s.centre_x = c.width * (sheet_bytes[3] / 255.0);
        s.centre_y = c.height * (sheet_bytes[4] / 255.0);
        s.paper = sheet_bytes[5];
        s.background = sheet_bytes[6];
        s.cut_corner = (sheet_bytes[7] & 2) != 0;
        s.text_marks = (sheet_bytes[7] & 4) != 0;
        s.noise = (sheet_bytes[7] >> 3) & 3;
        s.seed = 1u + (sheet_bytes[7] >> 5);
        s.stride_padding = c.stride - row;
        const fixtures::image img = fixtures::draw(s);
        if (img.size() == allocated) std::memcpy(pixels, img.pixels.data(), allocated);
        // Then a few bytes set anywhere, padding included.
        while (in.left() >= 3) {
            const uint16_t at = in.u16();
            pixels[(uint64_t{at} * allocated) >> 16] = in.byte();
        }
    }
    return check_call(c, c.null_source ? nullptr : pixels, allocated, side);
}

}  // namespace untilt::fuzz
