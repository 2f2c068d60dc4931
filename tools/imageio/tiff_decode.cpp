// One TIFF page decoded: its tags checked against the limits and the file,
// then its samples turned into page pixels, by strips or tiles or, for
// colour spaces only libtiff knows, through its RGBA reader. Apart from
// the directory chain, which tiff_read.cpp walks.
#include <algorithm>
#include <cstring>

#include "imageio/formats.h"
#include "imageio/tiff_internal.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

// Colour plus alpha and a few extra channels; more is not a scan.
constexpr uint16_t MAX_SAMPLES_PER_PIXEL = 8;

// How a page's samples become page pixels.
struct layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    bool separate = false;         // one plane per sample
    int channels = 1;              // colour samples a pixel has: 1, 3 or 4 (CMYK)
    int kept = 1;                  // samples a pixel brings to the page: the colour ones and alpha
    int32_t format = 0;            // the page's
    bool wide = false;             // 16-bit samples kept as they are
    bool associated = false;       // alpha premultiplied into the colour samples
    bool invert = false;           // the file's 0 is white (MinIsWhite, white-first palette)
    bool palette = false;          // samples are indices into `colours`
    bool identity = false;         // samples copy straight through
    std::vector<uint8_t> map;      // sample (or gray palette index) -> 8 bits
    std::vector<uint8_t> colours;  // RGB palette, 3 bytes an index
};

uint32_t sample_at(const uint8_t* p, uint64_t index, int bits) {
    switch (bits) {
        case 8: return p[index];
        case 16: {
            uint16_t v;  // libtiff hands out 16-bit samples in host order
            std::memcpy(&v, p + 2 * index, 2);
            return v;
        }
        default: {
            const uint64_t bit = index * static_cast<uint64_t>(bits);
            const int shift = 8 - bits - static_cast<int>(bit & 7);
            return (p[bit >> 3] >> shift) & ((1u << bits) - 1);
        }
    }
}

// Converts `count` pixels from a decoded block row (a scanline or a tile
// row) into the page row `dst` from column `x0`. For separate planes the
// block holds the one sample `plane`.
void convert_run(const layout& l, const uint8_t* src, int plane, uint32_t x0, uint32_t count,
                 uint8_t* dst) {
    const uint32_t step = l.separate ? 1 : l.samples;
    if (l.format == FMT_BILEVEL) {
        if (step == 1 && x0 % 8 == 0) {
            uint8_t* out = dst + x0 / 8;
            const size_t n = (count + 7) / 8;
            std::memcpy(out, src, n);
            if (l.invert)
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~out[i]);
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t x = x0 + i;
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
            if ((sample_at(src, uint64_t{i} * step, 1) != 0) != l.invert)
                dst[x >> 3] |= mask;
            else
                dst[x >> 3] &= static_cast<uint8_t>(~mask);
        }
        return;
    }
    if (l.palette) {
        const int out_channels = l.format == FMT_RGB24 ? 3 : 1;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t index = sample_at(src, uint64_t{i} * step, l.bits);
            uint8_t* out = dst + size_t{x0 + i} * out_channels;
            if (out_channels == 3)
                std::memcpy(out, &l.colours[3 * size_t{index}], 3);
            else
                *out = l.map[index];
        }
        return;
    }
    const int first = l.separate ? plane : 0;
    const int in_block = l.separate ? 1 : l.kept;
    const size_t bytes = l.wide ? 2 : 1;
    if (l.identity && step == static_cast<uint32_t>(l.kept)) {
        std::memcpy(dst + size_t{x0} * l.kept * bytes, src, size_t{count} * l.kept * bytes);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (int c = 0; c < in_block; ++c) {
            const int channel = first + c;
            const uint32_t v = sample_at(src, uint64_t{i} * step + c, l.bits);
            uint8_t* out = dst + (size_t{x0 + i} * l.kept + channel) * bytes;
            // Alpha is never inverted, and is whole bytes when kept.
            const bool colour = channel < l.channels;
            if (l.wide) {
                const auto w = static_cast<uint16_t>(colour && l.invert ? 65535 - v : v);
                std::memcpy(out, &w, 2);
            } else {
                *out = colour ? l.map[v] : static_cast<uint8_t>(v);
            }
        }
    }
}

// Premultiplied colour samples made straight. The division is done on the
// file's own samples, so MinIsWhite ones are turned back first.
void unpremultiply(page& p, bool inverted) {
    const int n = format_channels(p.format);
    const bool wide = format_sample_bytes(p.format) == 2;
    const uint32_t max = wide ? 65535 : 255;
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* px = p.pixels.data() + size_t(y) * p.stride;
        for (int32_t x = 0; x < p.width; ++x, px += n * (wide ? 2 : 1)) {
            const auto get = [&](int c) -> uint32_t {
                if (!wide) return px[c];
                uint16_t v;
                std::memcpy(&v, px + 2 * c, 2);
                return v;
            };
            const uint32_t a = get(n - 1);
            for (int c = 0; c < n - 1; ++c) {
                uint32_t v = inverted ? max - get(c) : get(c);
                v = a == 0 ? 0 : std::min(max, (v * max + a / 2) / a);
                if (inverted) v = max - v;
                if (wide) {
                    const auto w = static_cast<uint16_t>(v);
                    std::memcpy(px + 2 * c, &w, 2);
                } else {
                    px[c] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

const char* photometric_name(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_SEPARATED: return "CMYK";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "CIE L*a*b*";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV: return "LogLuv";
        default: return "unusual";
    }
}

// Colour maps hold 16-bit entries, but some writers put 8-bit values in
// them: then every entry is below 256.
std::vector<uint8_t> palette_colours(TIFF* tif, int bits) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return {};
    const size_t entries = size_t{1} << bits;
    bool eight_bit = true;
    for (size_t i = 0; i < entries && eight_bit; ++i)
        eight_bit = r[i] < 256 && g[i] < 256 && b[i] < 256;
    std::vector<uint8_t> colours(3 * entries);
    for (size_t i = 0; i < entries; ++i) {
        const uint16_t* channel[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
            colours[3 * i + c] =
                eight_bit ? static_cast<uint8_t>(channel[c][i]) : scale_16_to_8(channel[c][i]);
    }
    return colours;
}

// Pages only libtiff's RGBA reader handles: format 0 with an empty reason.
std::string plan_rgba(TIFF* tif, uint16_t photometric, layout& l, document& doc) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why)) return std::string("unsupported TIFF page: ") + why;
    add_warning(doc, std::string(photometric_name(photometric)) + " TIFF page converted to RGB");
    l.format = 0;
    return {};
}

// The sample after the colour ones, when it is kept as alpha: whether it
// is premultiplied. Samples libtiff knows no kind for are taken as
// unassociated alpha.
bool associated_alpha(TIFF* tif, const layout& l) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds);
    const int first_extra = l.samples - count;
    const int index = l.channels - first_extra;
    return kinds && index >= 0 && index < count && kinds[index] == EXTRASAMPLE_ASSOCALPHA;
}

int32_t sample_page_format(int channels, bool alpha, bool wide) {
    switch (channels) {
        case 1:
            return alpha ? (wide ? UNTILT_PAGE_FMT_GRAY_ALPHA16 : UNTILT_PAGE_FMT_GRAY_ALPHA8)
                         : (wide ? UNTILT_PAGE_FMT_GRAY16 : FMT_GRAY8);
        case 3:
            return alpha ? (wide ? UNTILT_PAGE_FMT_RGBA16 : UNTILT_PAGE_FMT_RGBA8)
                         : (wide ? UNTILT_PAGE_FMT_RGB16 : FMT_RGB24);
        default: return wide ? UNTILT_PAGE_FMT_CMYK16 : UNTILT_PAGE_FMT_CMYK8;
    }
}

// Decides the rest of the layout (the size is in) from the page's tags.
// Format 0 with an empty reason: only libtiff's RGBA reader handles this page.
std::string plan_page(TIFF* tif, layout& l, document& doc) {
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT,
             compression = 0;
    uint16_t inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return "TIFF page has no photometric interpretation";
    if (!TIFFIsCODECConfigured(compression))
        return "unsupported TIFF compression " + std::to_string(compression);
    if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID)
        return "unsupported TIFF sample format " + std::to_string(sample_format) +
               " (only unsigned integers)";
    if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16)
        return "unsupported TIFF sample size of " + std::to_string(l.bits) + " bits";
    // A pixel of more samples than any colour space with a few extra
    // channels needs is hostile: libtiff sizes its buffers by it, in the
    // RGBA reader as much as in ours.
    if (l.samples == 0 || l.samples > MAX_SAMPLES_PER_PIXEL)
        return "unsupported TIFF page: " + std::to_string(l.samples) + " samples per pixel";
    l.separate = planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    // Samples of 8 and 16 bits reach the page as they are; fewer bits are
    // widened to 8.
    const bool whole = l.bits == 8 || l.bits == 16;

    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            l.channels = 1;
            l.invert = photometric == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_RGB: l.channels = 3; break;
        case PHOTOMETRIC_PALETTE: {
            l.channels = 1;
            l.colours = palette_colours(tif, l.bits);
            if (l.colours.empty()) return "TIFF palette page has no colour map";
            const palette_result kind =
                classify_palette(l.colours.data(), l.colours.size() / 3, l.bits);
            l.format = kind.format;
            l.invert = kind.inverted;
            l.palette = kind.format != FMT_BILEVEL;
            add_warning(doc, warn_palette(kind.format));
            break;
        }
        case PHOTOMETRIC_SEPARATED:
            if (inkset != INKSET_CMYK || !whole) return plan_rgba(tif, photometric, l, doc);
            l.channels = 4;
            break;
        case PHOTOMETRIC_YCBCR:
            if (compression != COMPRESSION_JPEG) return plan_rgba(tif, photometric, l, doc);
            // libjpeg converts to RGB while decoding.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            l.channels = 3;
            break;
        default: return plan_rgba(tif, photometric, l, doc);
    }
    if (l.samples < l.channels) {
        const char* space = l.channels == 4 ? "CMYK" : l.channels == 3 ? "RGB" : "one channel";
        return "invalid TIFF page: " + std::to_string(l.samples) + " samples per pixel for " +
               space;
    }
    if (!l.palette) {
        // CMYK has no format with alpha; its extra samples go.
        const bool alpha = whole && l.channels != 4 && l.samples > l.channels;
        l.wide = l.bits == 16;
        l.kept = l.channels + (alpha ? 1 : 0);
        l.associated = alpha && associated_alpha(tif, l);
        l.format = l.bits == 1 && l.channels == 1 ? FMT_BILEVEL
                                                  : sample_page_format(l.channels, alpha, l.wide);
    }
    if (l.samples > l.kept) add_warning(doc, warn_alpha);
    if (!l.palette && l.format != FMT_BILEVEL && l.bits < 8 && l.channels == 1)
        add_warning(doc, warn_gray_expanded(l.bits));
    if (l.palette && l.format == FMT_GRAY8) {
        l.map.resize(l.colours.size() / 3);
        for (size_t i = 0; i < l.map.size(); ++i) l.map[i] = l.colours[3 * i];
    } else if (!l.palette && !l.wide) {
        const uint32_t maxval = (1u << l.bits) - 1;
        l.map.resize(size_t{maxval} + 1);
        for (uint32_t v = 0; v <= maxval; ++v) {
            const uint8_t s = scale_to_8(v, maxval);
            l.map[v] = l.invert ? static_cast<uint8_t>(255 - s) : s;
        }
    }
    l.identity = whole && !l.palette && !l.invert;
    return {};
}

// At most how many bytes a strip or tile decodes to per byte of its data,
// for the codecs where that is known; 0 for the others (CCITT, JPEG and
// the general-purpose ones that pack runs without bound).
uint64_t max_expansion(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;  // a run of 128 from 2 bytes
        case COMPRESSION_LZW: return 4096;     // at most 4096 bytes a code, a code at least 9 bits
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return 1032;  // 258 bytes from a 1-bit length and a 1-bit distance
        default: return 0;
    }
}

// Everything libtiff sizes its buffers by and every strip or tile it would
// read, checked against the page before it is asked to read anything. Both
// readers need it: the RGBA reader allocates a whole strip or tile (three
// or four of them for separate planes). With at most 8 samples of at most
// 16 bits, products of a page's size and its samples fit in uint64_t.
std::string check_blocks(TIFF* tif, const layout& l, uint64_t file_size, const read_limits& limits,
                         const tiff_messages& messages) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool tiled = TIFFIsTiled(tif);
    const uint64_t planes = l.separate ? l.samples : 1;
    uint32_t block_width = l.width, block_height = 0;
    uint64_t across = 1, down = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &block_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &block_height);
        if (!check_size(block_width, block_height, limits).empty() ||
            !tile_fits(block_width, block_height, l.width, l.height))
            return "invalid TIFF tile size " + std::to_string(block_width) + " x " +
                   std::to_string(block_height);
        across = blocks_for(l.width, block_width);
        down = blocks_for(l.height, block_height);
    } else {
        uint32_t rows_per_strip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        if (rows_per_strip == 0) return "invalid TIFF page: 0 rows per strip";
        block_height = std::min(rows_per_strip, l.height);
        down = blocks_for(l.height, block_height);
    }
    const uint64_t count = across * down * planes;
    const uint64_t listed = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (listed != count)
        return "invalid TIFF page: " + std::to_string(listed) + (tiled ? " tiles" : " strips") +
               " where " + std::to_string(count) + " cover it";

    // libtiff's own sizes, by which it allocates: never more than the
    // block's samples in whole bytes, the block padded to whole 4 x 4
    // cells of subsampled YCbCr.
    const uint64_t block_bytes = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    const uint64_t row_size = tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif);
    const uint64_t ceiling = blocks_for(block_width, 4) * 4 * blocks_for(block_height, 4) * 4 *
                             (l.separate ? 1 : l.samples) * ((l.bits + 7u) / 8u);
    if (block_bytes == 0 || row_size == 0 || block_bytes > ceiling)
        return libtiff_reason("unsupported TIFF layout", messages);

    // Every strip or tile within the file, and, where the codec bounds how
    // much a byte can become, large enough for what it must decode to: a
    // cut file or a bare claim shows here, before the page is allocated.
    const uint64_t expansion = max_expansion(compression);
    const uint64_t last_strip =
        tiled ? block_bytes : TIFFVStripSize64(tif, l.height - (down - 1) * block_height);
    for (uint64_t i = 0; i < count; ++i) {
        const auto index = static_cast<uint32_t>(i);
        const uint64_t offset = TIFFGetStrileOffset(tif, index);
        const uint64_t bytes = TIFFGetStrileByteCount(tif, index);
        if (bytes > file_size || offset > file_size - bytes) return "truncated TIFF data";
        const uint64_t decoded = i % down == down - 1 ? last_strip : block_bytes;
        if (expansion != 0 && blocks_for(decoded, expansion) > bytes) return "truncated TIFF data";
    }
    return {};
}

// The page after check_blocks, a scanline or a tile at a time.
std::string read_blocks(TIFF* tif, const layout& l, const tiff_messages& messages, page& p) {
    const bool tiled = TIFFIsTiled(tif);
    uint32_t block_width = l.width, block_height = 1;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &block_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &block_height);
    }
    const tmsize_t block_size = tiled ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    const tmsize_t row_size = tiled ? TIFFTileRowSize(tif) : block_size;
    const uint64_t samples_in_row = uint64_t{block_width} * (l.separate ? 1 : l.samples);
    // convert_run reads exactly this much of a block row.
    if (block_size <= 0 || row_size <= 0 ||
        static_cast<uint64_t>(row_size) * 8 < samples_in_row * l.bits ||
        static_cast<uint64_t>(block_size) < static_cast<uint64_t>(row_size) * block_height)
        return libtiff_reason("unsupported TIFF layout", messages);
    std::vector<uint8_t> block(static_cast<size_t>(block_size));

    // Plane by plane: compressed planes are decoded in order, and extra
    // sample planes are never decoded at all.
    const int planes = l.separate ? l.kept : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const auto sample = static_cast<uint16_t>(plane);
        for (uint32_t y = 0; y < l.height; y += block_height) {
            for (uint32_t x = 0; x < l.width; x += block_width) {
                const tmsize_t got = tiled ? TIFFReadTile(tif, block.data(), x, y, 0, sample)
                                           : TIFFReadScanline(tif, block.data(), y, sample);
                if (got < 0) return libtiff_reason("invalid TIFF data", messages);
                const uint32_t rows = std::min(block_height, l.height - y);
                const uint32_t cols = std::min(block_width, l.width - x);
                for (uint32_t r = 0; r < rows; ++r)
                    convert_run(l, block.data() + size_t{r} * row_size, plane, x, cols,
                                p.pixels.data() + size_t{y + r} * p.stride);
            }
        }
    }
    if (p.format == FMT_BILEVEL)
        for (int32_t y = 0; y < p.height; ++y)
            clear_padding_bits(p.pixels.data() + size_t(y) * p.stride, p.width);
    if (l.associated) unpremultiply(p, l.invert);
    return {};
}

// The RGBA reader copes with colour spaces the block reader does not. It
// stops at the first damaged strip or tile: told to go on, it leaves the
// rest of the page blank and reports success. Asked for the file's own
// orientation it turns nothing, so the page is as stored, like the
// block reader's.
std::string read_rgba(TIFF* tif, uint16_t orientation, const tiff_messages& messages, page& p) {
    std::vector<uint32_t> raster(size_t(p.width) * p.height);
    if (!TIFFReadRGBAImageOriented(tif, p.width, p.height, raster.data(), orientation, 1))
        return libtiff_reason("invalid TIFF data", messages);
    for (size_t i = 0; i < raster.size(); ++i) {
        uint8_t* out = p.pixels.data() + 3 * i;
        out[0] = static_cast<uint8_t>(TIFFGetR(raster[i]));
        out[1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
        out[2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
    }
    return {};
}

}  // namespace

std::string read_page(TIFF* tif, const uint8_t* data, uint64_t file_size, const read_limits& limits,
                      const tiff_messages& messages, document& doc, page& p) {
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::string reason = check_size(width, height, limits);
    if (!reason.empty()) return reason;
    layout l;
    l.width = width;
    l.height = height;
    reason = plan_page(tif, l, doc);
    if (!reason.empty()) return reason;
    reason = check_blocks(tif, l, file_size, limits, messages);
    if (!reason.empty()) return reason;
    // The layer turns the page upright by it, whichever reader decodes.
    read_metadata(tif, p.meta);
    if (l.format == 0) {
        reason = new_page(width, height, FMT_RGB24, limits, p);
        if (reason.empty())
            reason = read_rgba(tif, static_cast<uint16_t>(p.meta.orientation), messages, p);
    } else {
        reason = new_page(width, height, l.format, limits, p);
        if (reason.empty()) reason = read_blocks(tif, l, messages, p);
    }
    if (!reason.empty()) return reason;
    read_encoding(tif, data, file_size, height, p.stored);
    read_resolution(tif, p);
    return {};
}

}  // namespace untilt::io
