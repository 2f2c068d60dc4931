// PBM, PGM and PPM, plain (P1-P3) and raw (P4-P6), read and written here:
// libnetpbm ends the process on a bad file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "imageio/formats.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

struct cursor {
    const uint8_t* p;
    const uint8_t* end;
};

bool at_space(const cursor& c) { return c.p < c.end && std::isspace(*c.p); }

// White space and comments; a comment runs to the end of its line.
void skip_filler(cursor& c) {
    while (c.p < c.end) {
        if (std::isspace(*c.p)) {
            ++c.p;
        } else if (*c.p == '#') {
            while (c.p < c.end && *c.p != '\n' && *c.p != '\r') ++c.p;
        } else {
            break;
        }
    }
}

// A decimal number after filler; saturates instead of overflowing so that a
// huge size is reported as huge. False when there is no digit (or no data).
bool read_number(cursor& c, uint64_t& value) {
    skip_filler(c);
    if (c.p == c.end || !std::isdigit(*c.p)) return false;
    constexpr uint64_t ceiling = uint64_t{1} << 62;
    value = 0;
    for (; c.p < c.end && std::isdigit(*c.p); ++c.p)
        value = value >= ceiling ? ceiling : value * 10 + (*c.p - '0');
    return true;
}

std::string missing(const cursor& c, const char* what) {
    if (c.p == c.end) return "truncated PNM data";
    return std::string("invalid PNM header: bad ") + what;
}

struct pnm_header {
    char kind = 0;  // '1'..'6'
    uint64_t width = 0, height = 0;
    uint32_t maxval = 1;
};

std::string read_header(cursor& c, pnm_header& h) {
    h.kind = static_cast<char>(c.p[1]);
    c.p += 2;
    uint64_t maxval = 1;
    if (!read_number(c, h.width)) return missing(c, "width");
    if (!read_number(c, h.height)) return missing(c, "height");
    const bool bitmap = h.kind == '1' || h.kind == '4';
    if (!bitmap && !read_number(c, maxval)) return missing(c, "maximum value");
    if (maxval == 0 || maxval > 65535)
        return "invalid PNM header: maximum value " + std::to_string(maxval);
    h.maxval = static_cast<uint32_t>(maxval);
    // Raw data starts after exactly one white-space character.
    if (h.kind >= '4') {
        if (c.p == c.end) return "truncated PNM data";
        if (!at_space(c)) return "invalid PNM header: no white space before the data";
        ++c.p;
    }
    return {};
}

// Plain samples: decimal numbers, or for P1 single '0'/'1' characters that
// need no separators.
std::string read_plain_sample(cursor& c, const pnm_header& h, uint32_t& value) {
    if (h.kind == '1') {
        skip_filler(c);
        if (c.p == c.end) return "truncated PNM data";
        if (*c.p != '0' && *c.p != '1') return "invalid character in PBM data";
        value = static_cast<uint32_t>(*c.p++ - '0');
        return {};
    }
    uint64_t v = 0;
    if (!read_number(c, v))
        return c.p == c.end ? "truncated PNM data" : "invalid character in PNM data";
    if (v > h.maxval) return "PNM sample exceeds the maximum value";
    value = static_cast<uint32_t>(v);
    return {};
}

// Raw samples, one or two bytes big-endian; the caller checked the length.
uint32_t raw_sample(const uint8_t*& p, bool wide) {
    const uint32_t v = wide ? uint32_t{p[0]} << 8 | p[1] : p[0];
    p += wide ? 2 : 1;
    return v;
}

// Whether the bytes after the header can hold the raster it claims, before
// the page is allocated: exactly for raw data; for plain data a lower
// bound, a character a P1 sample and a digit and a separator a P2 or P3
// sample (none after the last). The size passed check_size, so the
// products fit.
bool raster_fits(const cursor& c, const pnm_header& h) {
    const uint64_t channels = h.kind == '3' || h.kind == '6' ? 3 : 1;
    const uint64_t samples = h.width * h.height * channels;
    uint64_t needed = 0;
    switch (h.kind) {
        case '1': needed = samples; break;
        case '2':
        case '3': needed = 2 * samples - 1; break;
        case '4': needed = (h.width + 7) / 8 * h.height; break;
        default: needed = samples * (h.maxval > 255 ? 2 : 1); break;
    }
    return needed <= static_cast<uint64_t>(c.end - c.p);
}

std::string read_raster(cursor& c, const pnm_header& h, page& pg) {
    const bool plain = h.kind <= '3';
    const int channels = format_channels(pg.format);
    const bool wide = h.maxval > 255;
    // raster_fits checked the length of raw data.
    if (h.kind == '4') {
        for (int32_t y = 0; y < pg.height; ++y, c.p += pg.stride) {
            uint8_t* out = pg.pixels.data() + static_cast<size_t>(y) * pg.stride;
            for (int32_t i = 0; i < pg.stride; ++i)
                out[i] = static_cast<uint8_t>(~c.p[i]);  // PBM: 1 = black
            clear_padding_bits(out, pg.width);
        }
        return {};
    }
    if (!plain && h.maxval == 255) {  // the usual case: bytes as they are
        for (int32_t y = 0; y < pg.height; ++y, c.p += pg.stride)
            std::memcpy(pg.pixels.data() + static_cast<size_t>(y) * pg.stride, c.p,
                        static_cast<size_t>(pg.stride));
        return {};
    }
    // Every other sample goes through one table, built for this maxval: to
    // 0..255 up to a maxval of 255, to 0..65535 above.
    const uint32_t top = wide ? 65535 : 255;
    std::vector<uint16_t> scaled(static_cast<size_t>(h.maxval) + 1);
    for (uint32_t v = 0; v <= h.maxval; ++v)
        scaled[v] =
            static_cast<uint16_t>((static_cast<uint64_t>(v) * top + h.maxval / 2) / h.maxval);
    for (int32_t y = 0; y < pg.height; ++y) {
        uint8_t* out = pg.pixels.data() + static_cast<size_t>(y) * pg.stride;
        for (int32_t x = 0; x < pg.width; ++x) {
            for (int ch = 0; ch < channels; ++ch) {
                uint32_t v = 0;
                if (plain) {
                    std::string reason = read_plain_sample(c, h, v);
                    if (!reason.empty()) return reason;
                } else {
                    v = raw_sample(c.p, wide);
                    if (v > h.maxval) return "PNM sample exceeds the maximum value";
                }
                const size_t at = static_cast<size_t>(x) * channels + ch;
                if (pg.format == FMT_BILEVEL) {
                    if (v == 0)
                        out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));  // PBM: 0 = white
                } else if (wide) {
                    std::memcpy(out + 2 * at, &scaled[v], 2);  // the machine's byte order
                } else {
                    out[at] = static_cast<uint8_t>(scaled[v]);
                }
            }
        }
    }
    return {};
}

std::string write_all(std::FILE* file, const void* data, size_t size) {
    if (std::fwrite(data, 1, size, file) != size)
        return std::string("cannot write file: ") + std::strerror(errno);
    return {};
}

}  // namespace

std::string read_pnm(const uint8_t* data, size_t size, const read_limits& limits, document& out) {
    cursor c{data, data + size};
    pnm_header h;
    std::string reason = read_header(c, h);
    if (!reason.empty()) return reason;
    // Samples above 8 bits stay 16-bit.
    const bool wide = h.maxval > 255;
    const int32_t format = (h.kind == '1' || h.kind == '4') ? FMT_BILEVEL
                           : (h.kind == '2' || h.kind == '5')
                               ? (wide ? UNTILT_PAGE_FMT_GRAY16 : FMT_GRAY8)
                               : (wide ? UNTILT_PAGE_FMT_RGB16 : FMT_RGB24);
    reason = check_size(h.width, h.height, limits);
    if (!reason.empty()) return reason;
    if (!raster_fits(c, h)) return "truncated PNM data";
    page p;
    reason = new_page(h.width, h.height, format, limits, p);
    if (!reason.empty()) return reason;
    reason = read_raster(c, h, p);
    if (!reason.empty()) return reason;
    if (format != FMT_BILEVEL && h.maxval < 255)
        add_warning(out,
                    "samples scaled from maximum value " + std::to_string(h.maxval) + " to 8 bits");
    out.pages.push_back(std::move(p));
    return {};
}

std::string write_pnm(std::FILE* file, file_format format, const page& p) {
    const char kind = format == file_format::pbm ? '4' : format == file_format::pgm ? '5' : '6';
    // 16-bit pages keep their samples, at PNM's widest maximum value.
    const bool wide = format_sample_bytes(p.format) == 2;
    const std::string header = std::string("P") + kind + "\n" + std::to_string(p.width) + " " +
                               std::to_string(p.height) + "\n" +
                               (kind == '4' ? ""
                                : wide      ? "65535\n"
                                            : "255\n");
    std::string reason = write_all(file, header.data(), header.size());
    // One row in the file's layout, when the page's differs: PBM's 1 =
    // black, gray widened to RGB for PPM, 16-bit samples big-endian.
    const int channels = kind == '6' ? 3 : 1;
    const int page_channels = format_channels(p.format);
    const size_t sample_bytes = wide ? 2 : 1;
    std::vector<uint8_t> row(kind == '4' ? static_cast<size_t>(row_bytes(FMT_BILEVEL, p.width))
                                         : static_cast<size_t>(p.width) * channels * sample_bytes);
    std::vector<uint8_t> gray(p.format == FMT_BILEVEL && kind != '4' ? static_cast<size_t>(p.width)
                                                                     : 0);
    const bool as_is = kind != '4' && p.format != FMT_BILEVEL && !wide && page_channels == channels;
    for (int32_t y = 0; y < p.height && reason.empty(); ++y) {
        const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        if (kind == '4') {
            for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(~src[i]);
            clear_padding_bits(row.data(), p.width);
        } else if (!as_is) {
            if (p.format == FMT_BILEVEL) {
                bilevel_to_gray(src, p.width, gray.data());
                src = gray.data();
            }
            uint8_t* out = row.data();
            for (int32_t x = 0; x < p.width; ++x) {
                for (int ch = 0; ch < channels; ++ch) {
                    const size_t at =
                        static_cast<size_t>(x) * page_channels + std::min(ch, page_channels - 1);
                    if (wide) {
                        uint16_t v = 0;
                        std::memcpy(&v, src + 2 * at, 2);
                        *out++ = static_cast<uint8_t>(v >> 8);
                        *out++ = static_cast<uint8_t>(v);
                    } else {
                        *out++ = src[at];
                    }
                }
            }
        }
        reason = write_all(file, as_is ? src : row.data(), row.size());
    }
    return reason;
}

}  // namespace untilt::io
