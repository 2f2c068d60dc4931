// TIFF through libtiff: every page of a file, read from memory with its
// metadata and how it was stored; written multi-page, each page stored as
// it came (or as asked), bilevel pages by default with CCITT G4.
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "imageio/exif.h"
#include "imageio/formats.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

// ---- messages ----

// libtiff's first error since the last reset; later ones are usually
// consequences of it. Reset for each directory, so an error that libtiff
// shrugged off on one page is not blamed for the next.
struct tiff_messages {
    char error[256] = "";
};

int on_error(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
    auto* messages = static_cast<tiff_messages*>(user_data);
    if (messages->error[0] == '\0')
        std::vsnprintf(messages->error, sizeof messages->error, fmt, ap);
    return 1;  // handled: not passed on to the process-wide handlers
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The handlers travel with each handle; the process-wide ones are silenced
// as well, for the odd path in libtiff that still reports through them.
TIFFOpenOptions* open_options(tiff_messages& messages) {
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    }
    return options;
}

struct options_guard {
    TIFFOpenOptions* options;
    ~options_guard() { TIFFOpenOptionsFree(options); }
};

struct tiff_guard {
    TIFF* tif;
    ~tiff_guard() {
        if (tif) TIFFClose(tif);
    }
};

// libtiff's own text may span lines; a reason is one line.
std::string libtiff_reason(const char* what, const tiff_messages& messages) {
    if (messages.error[0] == '\0') return what;
    std::string reason = std::string(what) + ": " + messages.error;
    for (char& c : reason)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
}

// ---- the file in memory ----

struct memory_file {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t n) {
    auto* m = static_cast<memory_file*>(handle);
    if (n <= 0 || m->pos >= m->size) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, count);
    m->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<memory_file*>(handle);
    const uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    // Offsets are unsigned; a step back arrives as a huge value that wraps.
    m->pos = base + offset;
    return m->pos;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<memory_file*>(handle)->size; }

// Mapping lets libtiff decode straight from the buffer; it never writes
// into a mapping opened for reading.
int memory_map(thandle_t handle, void** base, toff_t* size) {
    auto* m = static_cast<memory_file*>(handle);
    *base = const_cast<uint8_t*>(m->data);
    *size = m->size;
    return 1;
}

void memory_unmap(thandle_t, void*, toff_t) {}

// ---- reading one page ----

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

uint64_t blocks_for(uint64_t length, uint64_t block) { return (length + block - 1) / block; }

// Tiles may overhang the page, as the usual sizes do on a small one, but
// no tile is larger than the page padded to 16 pixels or a megapixel,
// whichever is more.
bool tile_fits(uint64_t tile_width, uint64_t tile_height, uint64_t width, uint64_t height) {
    const uint64_t padded = blocks_for(width, 16) * 16 * blocks_for(height, 16) * 16;
    return tile_width * tile_height <= std::max<uint64_t>(padded, uint64_t{1} << 20);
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

// ---- the file's own structure, where libtiff is too forgiving ----

uint64_t file_number(const uint8_t* data, uint64_t at, int bytes) {
    const bool little = data[0] == 'I';
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{data[at + (little ? i : bytes - 1 - i)]} << (8 * i);
    return v;
}

// Whether the directory at `offset` lies wholly in the file, up to its link
// to the next one. libtiff takes a directory cut short before that link as
// the last one, and the file would lose its later pages without a word.
bool directory_present(const uint8_t* data, uint64_t size, uint64_t offset, bool big) {
    const int count_size = big ? 8 : 2;
    if (offset > size || size - offset < static_cast<uint64_t>(count_size)) return false;
    const uint64_t count = file_number(data, offset, count_size);
    // With the count at most the file's size, the sum cannot wrap.
    return count <= size && offset + count_size + count * (big ? 20 : 12) + (big ? 8 : 4) <= size;
}

// Where the directory at `offset` (present) links to; 0 for none.
uint64_t next_directory(const uint8_t* data, uint64_t offset, bool big) {
    const int count_size = big ? 8 : 2;
    const uint64_t count = file_number(data, offset, count_size);
    return file_number(data, offset + count_size + count * (big ? 20 : 12), big ? 8 : 4);
}

// For a file libtiff would not open: whether it is cut short rather than
// malformed, judged by its header and first directory.
bool cut_short(const uint8_t* data, uint64_t size) {
    if (size < 8) return true;
    const bool big = file_number(data, 2, 2) == 43;
    if (big && size < 16) return true;
    return !directory_present(data, size, file_number(data, big ? 8 : 4, big ? 8 : 4), big);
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

void read_resolution(TIFF* tif, page& p) {
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    const bool has_x = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) != 0;
    const bool has_y = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    const double scale = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
    const auto dpi = [scale](bool has, float v) {
        return has && std::isfinite(v) && v > 0 ? v * scale : 0.0;
    };
    p.dpi_x = dpi(has_x, x);
    p.dpi_y = dpi(has_y, y);
}

// The luminance quantisation table (table 0) of a JPEG stream or of an
// abbreviated one that holds only tables, in natural order: from its
// first DQT segments, up to the first scan.
bool jpeg_luminance(const uint8_t* data, uint64_t size, uint16_t table[64]) {
    // Where the k-th coefficient in zigzag order sits in the 8 x 8 block.
    static constexpr uint8_t NATURAL[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    uint64_t at = 2;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return false;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return false;
        const uint64_t length = uint64_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2 || length > size - at - 2) return false;
        for (uint64_t t = at + 4, end = at + 2 + length; marker == 0xDB && t < end;) {
            const bool wide = data[t] >> 4;
            const uint64_t entries = wide ? 128 : 64;
            if (entries > end - t - 1) break;
            if ((data[t] & 15) == 0) {
                for (int k = 0; k < 64; ++k)
                    table[NATURAL[k]] =
                        wide ? static_cast<uint16_t>(data[t + 1 + 2 * k] << 8 | data[t + 2 + 2 * k])
                             : data[t + 1 + k];
                return true;
            }
            t += 1 + entries;
        }
        at += 2 + length;
    }
    return false;
}

// The quality a JPEG-compressed page was written at, from the tables its
// writer shares between strips, else from its first strip or tile; 0 when
// neither has them.
int32_t tiff_jpeg_quality(TIFF* tif, const uint8_t* data, uint64_t size) {
    uint16_t table[64];
    uint32_t count = 0;
    void* tables = nullptr;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables &&
        jpeg_luminance(static_cast<const uint8_t*>(tables), count, table))
        return estimate_jpeg_quality(table);
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);
    const uint64_t bytes = TIFFGetStrileByteCount(tif, 0);
    if (bytes <= size && offset <= size - bytes && jpeg_luminance(data + offset, bytes, table))
        return estimate_jpeg_quality(table);
    return 0;
}

// How the page is stored, so that it can be stored the same way again.
void read_encoding(TIFF* tif, const uint8_t* data, uint64_t size, uint32_t height, encoding& e) {
    uint16_t compression = COMPRESSION_NONE, predictor = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    e.tiff_compression = compression;
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor)) e.tiff_predictor = predictor;
    if (TIFFIsTiled(tif)) {
        uint32_t width = 0, length = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &length);
        e.tiff_tile_width = static_cast<int32_t>(width);  // within the page's size: check_blocks
        e.tiff_tile_height = static_cast<int32_t>(length);
    } else {
        uint32_t rows = 0;
        if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows))
            e.tiff_rows_per_strip = static_cast<int32_t>(std::min(rows, height));
    }
    if (compression != COMPRESSION_JPEG) return;
    e.jpeg_quality = tiff_jpeg_quality(tif, data, size);
    uint16_t photometric = 0, h = 0, v = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_YCBCR &&
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v)) {
        e.jpeg_h_sampling = h;
        e.jpeg_v_sampling = v;
    }
}

// Everything the page's tags say besides its pixels.
void read_metadata(TIFF* tif, metadata& m) {
    const auto bytes_of = [tif](ttag_t tag, std::vector<uint8_t>& out) {
        uint32_t count = 0;
        void* data = nullptr;
        if (TIFFGetField(tif, tag, &count, &data) && data) {
            const auto* b = static_cast<const uint8_t*>(data);
            out.assign(b, b + count);
        }
    };
    bytes_of(TIFFTAG_ICCPROFILE, m.icc);
    bytes_of(TIFFTAG_XMLPACKET, m.xmp);
    // libtiff keeps the descriptive tags among the ones it has no field
    // for, so they are found by listing those.
    const int tags = TIFFGetTagListCount(tif);
    for (int i = 0; i < tags; ++i) {
        const uint32_t tag = TIFFGetTagListEntry(tif, i);
        char* text = nullptr;
        if (tag <= 0xFFFF && is_descriptive_tag(static_cast<uint16_t>(tag)) &&
            TIFFGetField(tif, tag, &text) && text)
            m.tiff_text.emplace_back(static_cast<uint16_t>(tag), text);
    }
    std::sort(m.tiff_text.begin(), m.tiff_text.end());
    uint16_t number = 0, count = 0;
    if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &number, &count)) {
        m.page_number = number;
        m.page_count = count;
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    m.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
}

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

// ---- writing ----

// Classic TIFF offsets stop at 4 GiB. G4 can outgrow its input on noise,
// so bilevel data counts four times; a page of a format not yet known
// counts as colour.
bool needs_bigtiff(const std::vector<page_shape>& pages) {
    uint64_t estimate = 1 << 20;
    for (const page_shape& p : pages) {
        const int32_t format = p.format ? p.format : FMT_RGB24;
        const uint64_t raw = uint64_t(row_bytes(format, p.width)) * uint64_t(p.height);
        estimate += format == FMT_BILEVEL ? 4 * raw : raw + raw / 64;
    }
    return estimate > 4'000'000'000ull;
}

uint16_t libtiff_compression(tiff_compression c) {
    switch (c) {
        case tiff_compression::lzw: return COMPRESSION_LZW;
        case tiff_compression::deflate: return COMPRESSION_ADOBE_DEFLATE;
        case tiff_compression::packbits: return COMPRESSION_PACKBITS;
        case tiff_compression::jpeg: return COMPRESSION_JPEG;
        case tiff_compression::g4: return COMPRESSION_CCITTFAX4;
        default: return COMPRESSION_NONE;
    }
}

// One of the choices the writer offers, or keep for any other codec.
tiff_compression compression_kind(int32_t libtiff) {
    switch (libtiff) {
        case COMPRESSION_NONE: return tiff_compression::none;
        case COMPRESSION_LZW: return tiff_compression::lzw;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return tiff_compression::deflate;
        case COMPRESSION_PACKBITS: return tiff_compression::packbits;
        case COMPRESSION_JPEG: return tiff_compression::jpeg;
        case COMPRESSION_CCITTFAX4: return tiff_compression::g4;
        default: return tiff_compression::keep;
    }
}

// The user's choice, else the input's where it suits the page, else G4
// for 1-bit pages and Deflate for the others.
tiff_compression choose_compression(const write_options& options, const page& p) {
    if (options.compression != tiff_compression::keep) return options.compression;
    const tiff_compression stored = compression_kind(p.stored.tiff_compression);
    if (stored != tiff_compression::keep && check_tiff_compression(stored, p.format).empty())
        return stored;
    if (p.format == FMT_BILEVEL) return tiff_compression::g4;
    return TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? tiff_compression::deflate
                                                            : tiff_compression::lzw;
}

// The file's samples for a page format: 1-bit pages as MinIsWhite, since
// G4 readers expect 0 = white; RGB through JPEG as YCbCr, as common
// writers store it.
struct sample_plan {
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    bool alpha = false;
};

sample_plan plan_samples(int32_t format, bool jpeg) {
    sample_plan s;
    s.bits = format == FMT_BILEVEL ? 1 : static_cast<uint16_t>(8 * format_sample_bytes(format));
    s.samples = static_cast<uint16_t>(format_channels(format));
    s.alpha = format_has_alpha(format);
    if (format == FMT_BILEVEL)
        s.photometric = PHOTOMETRIC_MINISWHITE;
    else if (format_is_cmyk(format))
        s.photometric = PHOTOMETRIC_SEPARATED;
    else if (s.samples - s.alpha == 3)
        s.photometric = jpeg ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
    return s;
}

// How the page's blocks are cut: tiles where the input had tiles that
// libtiff takes (whole JPEG blocks, multiples of 16), else strips of the
// input's rows, else of about 256 KiB: large enough to compress well,
// small enough for readers that load a strip at a time. JPEG strips hold
// whole rows of its blocks, `unit_rows` high.
struct block_plan {
    uint32_t tile_width = 0, tile_height = 0;  // 0: strips
    uint32_t rows_per_strip = 0;
};

block_plan plan_blocks(const page& p, uint32_t unit_cols, uint32_t unit_rows) {
    block_plan b;
    const auto tw = static_cast<uint32_t>(std::max(p.stored.tiff_tile_width, 0));
    const auto th = static_cast<uint32_t>(std::max(p.stored.tiff_tile_height, 0));
    const auto multiple = [](uint32_t v, uint32_t unit) {
        return v > 0 && v % 16 == 0 && v % unit == 0;
    };
    if (multiple(tw, unit_cols) && multiple(th, unit_rows) &&
        tile_fits(tw, th, static_cast<uint64_t>(p.width), static_cast<uint64_t>(p.height))) {
        b.tile_width = tw;
        b.tile_height = th;
        return b;
    }
    const auto height = static_cast<uint32_t>(p.height);
    const size_t row = static_cast<size_t>(row_bytes(p.format, p.width));
    uint32_t rows = static_cast<uint32_t>(std::clamp<size_t>((size_t{256} << 10) / row, 1, height));
    if (p.stored.tiff_rows_per_strip > 0)
        rows = std::min(static_cast<uint32_t>(p.stored.tiff_rows_per_strip), height);
    const uint64_t whole = blocks_for(rows, unit_rows) * unit_rows;
    b.rows_per_strip = static_cast<uint32_t>(std::min<uint64_t>(whole, height));
    return b;
}

// The factors libtiff takes for YCbCr; 2 x 2 (4:2:0) when the input had
// none of them.
void jpeg_sampling(const encoding& stored, uint16_t& h, uint16_t& v) {
    const auto usable = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
    const bool keep = usable(stored.jpeg_h_sampling) && usable(stored.jpeg_v_sampling) &&
                      stored.jpeg_v_sampling <= stored.jpeg_h_sampling;
    h = keep ? static_cast<uint16_t>(stored.jpeg_h_sampling) : 2;
    v = keep ? static_cast<uint16_t>(stored.jpeg_v_sampling) : 2;
}

// The page's metadata as tags. The descriptive text is the TIFF input's,
// else what an EXIF block (of a JPEG or PNG input) says.
void write_metadata(TIFF* tif, const metadata& m) {
    if (!m.icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    if (!m.xmp.empty())
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    const std::vector<std::pair<uint16_t, std::string>> text =
        m.tiff_text.empty() && !m.exif.empty() ? exif_descriptive_text(m.exif) : m.tiff_text;
    for (const auto& [tag, value] : text)
        if (is_descriptive_tag(tag)) TIFFSetField(tif, tag, value.c_str());
}

// Row `y` as the file holds it: 1-bit rows inverted, their padding clear.
void file_row(const page& p, int32_t y, uint8_t* out) {
    const size_t row = static_cast<size_t>(row_bytes(p.format, p.width));
    const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    if (p.format != FMT_BILEVEL) {
        std::memcpy(out, src, row);
        return;
    }
    for (size_t i = 0; i < row; ++i) out[i] = static_cast<uint8_t>(~src[i]);
    clear_padding_bits(out, p.width);
}

// libtiff may change the data it is given (the predictor works in place),
// so everything goes through copies.
std::string write_strips(TIFF* tif, const page& p, const tiff_messages& messages) {
    std::vector<uint8_t> copy(static_cast<size_t>(row_bytes(p.format, p.width)));
    for (int32_t y = 0; y < p.height; ++y) {
        file_row(p, y, copy.data());
        if (TIFFWriteScanline(tif, copy.data(), static_cast<uint32_t>(y), 0) < 0)
            return libtiff_reason("cannot write TIFF", messages);
    }
    return {};
}

// A band of tile rows at a time. Tiles start on whole bytes: their width
// is a multiple of 16 pixels.
std::string write_tiles(TIFF* tif, const page& p, const block_plan& b,
                        const tiff_messages& messages) {
    const size_t row = static_cast<size_t>(row_bytes(p.format, p.width));
    const tmsize_t tile_row = TIFFTileRowSize(tif);
    const tmsize_t tile_size = TIFFTileSize(tif);
    if (tile_row <= 0 || tile_size <= 0) return libtiff_reason("cannot write TIFF", messages);
    const auto tile_stride = static_cast<size_t>(tile_row);
    std::vector<uint8_t> band(row * b.tile_height);
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    for (uint32_t ty = 0; ty < static_cast<uint32_t>(p.height); ty += b.tile_height) {
        const uint32_t rows =
            std::min<uint32_t>(b.tile_height, static_cast<uint32_t>(p.height) - ty);
        for (uint32_t r = 0; r < rows; ++r)
            file_row(p, static_cast<int32_t>(ty + r), band.data() + r * row);
        for (uint32_t tx = 0; tx < static_cast<uint32_t>(p.width); tx += b.tile_width) {
            const size_t from = static_cast<size_t>(row_bytes(p.format, tx));
            const size_t bytes = std::min(tile_stride, row - from);
            std::fill(tile.begin(), tile.end(), 0);
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(tile.data() + r * tile_stride, band.data() + r * row + from, bytes);
            if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0)
                return libtiff_reason("cannot write TIFF", messages);
        }
    }
    return {};
}

std::string write_page(TIFF* tif, const page& p, const write_options& options, size_t index,
                       size_t count, const tiff_messages& messages) {
    const tiff_compression kind = choose_compression(options, p);
    if (std::string reason = check_tiff_compression(kind, p.format); !reason.empty()) return reason;
    const bool jpeg = kind == tiff_compression::jpeg;
    const sample_plan s = plan_samples(p.format, jpeg);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    if (s.alpha) {
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    if (s.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, libtiff_compression(kind));
    uint32_t unit_cols = 1, unit_rows = 1;
    if (jpeg) {
        int quality = 75;  // libtiff's own
        if (options.jpeg_quality > 0)
            quality = options.jpeg_quality;
        else if (p.stored.jpeg_quality > 0)
            quality = p.stored.jpeg_quality;
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, quality);
        uint16_t h = 1, v = 1;
        if (s.photometric == PHOTOMETRIC_YCBCR) {
            jpeg_sampling(p.stored, h, v);
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, h, v);
            // libjpeg converts from RGB and subsamples.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        unit_cols = 8u * h;
        unit_rows = 8u * v;
    }
    if ((kind == tiff_compression::lzw || kind == tiff_compression::deflate) &&
        p.format != FMT_BILEVEL) {
        const int32_t stored = p.stored.tiff_predictor;
        const bool usable = stored == PREDICTOR_NONE || stored == PREDICTOR_HORIZONTAL;
        TIFFSetField(tif, TIFFTAG_PREDICTOR, usable ? stored : PREDICTOR_HORIZONTAL);
    }
    const block_plan b = plan_blocks(p, unit_cols, unit_rows);
    if (b.tile_width) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, b.tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, b.tile_height);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, b.rows_per_strip);
    }
    double dpi_x = 0, dpi_y = 0;
    if (page_dpi(p, dpi_x, dpi_y)) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi_x));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi_y));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (count > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        if (count <= 0xFFFF)
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index),
                         static_cast<uint16_t>(count));
    }
    // No orientation: pages are written upright.
    write_metadata(tif, p.meta);
    std::string reason =
        b.tile_width ? write_tiles(tif, p, b, messages) : write_strips(tif, p, messages);
    if (!reason.empty()) return reason;
    if (!TIFFWriteDirectory(tif)) return libtiff_reason("cannot write TIFF", messages);
    return {};
}

}  // namespace

// ---- a page at a time ----

struct tiff_source {
    memory_file file;
    tiff_messages messages;
    options_guard options{nullptr};
    tiff_guard guard{nullptr};
    read_limits limits;
    bool big = false;
    bool at_end = false;
    bool skipped = false;     // thumbnails or masks passed over
    size_t pages_passed = 0;  // full-size pages behind the current directory
};

namespace {

std::string open_handle(const uint8_t* data, size_t size, tiff_source& s) {
    s.file = {data, size, 0};
    s.options.options = open_options(s.messages);
    s.guard.tif =
        TIFFClientOpenExt("TIFF", "r", &s.file, memory_read, memory_write, memory_seek,
                          memory_close, memory_size, memory_map, memory_unmap, s.options.options);
    if (!s.guard.tif)
        return cut_short(data, size) ? "truncated TIFF data"
                                     : libtiff_reason("invalid TIFF data", s.messages);
    s.big = TIFFIsBigTIFF(s.guard.tif) != 0;
    return {};
}

// On to the next directory of the chain. A next page that is announced but
// cannot be read is an error, not the end of the file.
std::string advance(tiff_source& s) {
    if (TIFFLastDirectory(s.guard.tif)) {
        s.at_end = true;
        return {};
    }
    const uint64_t next = next_directory(s.file.data, TIFFCurrentDirOffset(s.guard.tif), s.big);
    s.messages.error[0] = '\0';
    if (!TIFFReadDirectory(s.guard.tif)) {
        if (!directory_present(s.file.data, s.file.size, next, s.big)) return "truncated TIFF data";
        return libtiff_reason(
            ("invalid TIFF data after page " + std::to_string(s.pages_passed)).c_str(), s.messages);
    }
    return {};
}

// Makes the current directory the next full-size page: thumbnails and
// masks travel in the same chain as the pages. At the chain's end, at_end.
std::string find_page(tiff_source& s) {
    while (!s.at_end) {
        s.messages.error[0] = '\0';
        if (!directory_present(s.file.data, s.file.size, TIFFCurrentDirOffset(s.guard.tif), s.big))
            return "truncated TIFF data";
        uint32_t subfile = 0;
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_SUBFILETYPE, &subfile);
        if (!(subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK))) return {};
        s.skipped = true;
        if (std::string e = advance(s); !e.empty()) return e;
    }
    return {};
}

std::string page_reason(size_t pages_before, const std::string& reason) {
    return pages_before == 0 ? reason : "page " + std::to_string(pages_before + 1) + ": " + reason;
}

// The whole chain, tags only: the page list and the limits, before any
// pixel is decoded.
std::string list_pages(const uint8_t* data, size_t size, const read_limits& limits,
                       std::vector<page_shape>& shapes, bool& skipped) {
    tiff_source s;
    if (std::string e = open_handle(data, size, s); !e.empty()) return e;
    uint64_t total = 0;
    for (;;) {
        if (std::string e = find_page(s); !e.empty()) return e;
        if (s.at_end) break;
        uint32_t width = 0, height = 0;
        uint16_t bits = 1, samples = 1;
        TIFFGetField(s.guard.tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(s.guard.tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (std::string e = check_size(width, height, limits); !e.empty())
            return page_reason(shapes.size(), e);
        // Each page is within max_pixels, so the sum of up to 2^32 pages
        // of them cannot wrap.
        total += uint64_t{width} * height;
        if (total > limits.max_total_pixels)
            return "pages of more than " + std::to_string(limits.max_total_pixels) +
                   " pixels in all exceed --max-total-pixels";
        // Pages come out upright: turned a quarter, they swap their sides.
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_ORIENTATION, &orientation);
        if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT)
            std::swap(width, height);
        shapes.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height),
                          bits == 1 && samples == 1 ? FMT_BILEVEL : 0});
        ++s.pages_passed;
        if (std::string e = advance(s); !e.empty()) return e;
    }
    skipped = s.skipped;
    if (shapes.empty()) return "TIFF file holds no full-size page";
    return {};
}

}  // namespace

void tiff_source_free::operator()(tiff_source* s) const { delete s; }

std::string open_tiff(const uint8_t* data, size_t size, const read_limits& limits,
                      tiff_source_ptr& out, std::vector<page_shape>& shapes, document& doc) {
    out.reset();
    shapes.clear();
    bool skipped = false;
    if (std::string e = list_pages(data, size, limits, shapes, skipped); !e.empty()) {
        shapes.clear();
        return e;
    }
    if (skipped) add_warning(doc, "TIFF thumbnails and masks skipped");
    tiff_source_ptr s(new tiff_source);
    s->limits = limits;
    std::string e = open_handle(data, size, *s);
    if (e.empty()) e = find_page(*s);
    if (!e.empty()) {
        shapes.clear();
        return e;
    }
    out = std::move(s);
    return {};
}

std::string next_tiff_page(tiff_source& s, document& doc, page& out) {
    out = page{};
    if (s.at_end) return "no more pages in the TIFF file";
    std::string reason =
        read_page(s.guard.tif, s.file.data, s.file.size, s.limits, s.messages, doc, out);
    if (reason.empty()) {
        ++s.pages_passed;
        reason = advance(s);
        if (reason.empty()) reason = find_page(s);
        if (reason.empty()) return {};
    } else {
        reason = page_reason(s.pages_passed, reason);
    }
    out = page{};
    s.at_end = true;
    return reason;
}

std::string read_tiff(const uint8_t* data, size_t size, const read_limits& limits, document& out) {
    tiff_source_ptr source;
    std::vector<page_shape> shapes;
    if (std::string e = open_tiff(data, size, limits, source, shapes, out); !e.empty()) return e;
    for (size_t i = 0; i < shapes.size(); ++i) {
        page p;
        if (std::string e = next_tiff_page(*source, out, p); !e.empty()) return e;
        out.pages.push_back(std::move(p));
    }
    return {};
}

// The file written, through procedures that keep the first failed write's
// errno: libtiff's own message ("Write error at scanline") does not say why.
struct fd_file {
    int fd;
    int error = 0;
};

tmsize_t fd_read(thandle_t handle, void* buffer, tmsize_t n) {
    const ssize_t got = ::read(static_cast<fd_file*>(handle)->fd, buffer, static_cast<size_t>(n));
    return got < 0 ? -1 : static_cast<tmsize_t>(got);
}

tmsize_t fd_write(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<fd_file*>(handle);
    const auto* data = static_cast<const char*>(buffer);
    tmsize_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(f->fd, data + done, static_cast<size_t>(n - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (f->error == 0) f->error = put < 0 ? errno : ENOSPC;
            return -1;
        }
        done += put;
    }
    return done;
}

toff_t fd_seek(thandle_t handle, toff_t offset, int whence) {
    const off_t at = ::lseek(static_cast<fd_file*>(handle)->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int fd_close(thandle_t handle) {
    auto* f = static_cast<fd_file*>(handle);
    if (::close(f->fd) != 0 && f->error == 0) f->error = errno;
    f->fd = -1;
    return 0;
}

toff_t fd_size(thandle_t handle) {
    struct stat st;
    return ::fstat(static_cast<fd_file*>(handle)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size)
                                                                : 0;
}

int fd_map(thandle_t, void**, toff_t*) { return 0; }
void fd_unmap(thandle_t, void*, toff_t) {}

std::string write_reason(const fd_file& f, std::string reason) {
    if (f.error != 0) return std::string("cannot write file: ") + std::strerror(f.error);
    return reason;
}

struct tiff_sink {
    tiff_messages messages;
    options_guard options{nullptr};
    fd_file file{-1};  // before the guard: closing the TIFF closes it
    tiff_guard guard{nullptr};
    write_options choices;
    size_t index = 0;
    size_t count = 0;
};

void tiff_sink_free::operator()(tiff_sink* s) const { delete s; }

std::string check_tiff_compression(tiff_compression compression, int32_t page_format) {
    if (compression == tiff_compression::keep) return {};
    if (compression == tiff_compression::g4 && page_format != FMT_BILEVEL)
        return "G4 compression takes only 1-bit pages";
    if (compression == tiff_compression::jpeg && page_format != FMT_GRAY8 &&
        page_format != FMT_RGB24 && page_format != UNTILT_PAGE_FMT_CMYK8)
        return "JPEG compression in TIFF takes only 8-bit gray, RGB or CMYK pages";
    if (!TIFFIsCODECConfigured(libtiff_compression(compression)))
        return "this libtiff lacks the codec asked for";
    return {};
}

std::string open_tiff_sink(int fd, const std::vector<page_shape>& planned,
                           const write_options& options, tiff_sink_ptr& out) {
    out.reset(new tiff_sink);
    out->choices = options;
    out->count = planned.size();
    out->options.options = open_options(out->messages);
    out->file.fd = fd;
    out->guard.tif = TIFFClientOpenExt("TIFF", needs_bigtiff(planned) ? "w8" : "w", &out->file,
                                       fd_read, fd_write, fd_seek, fd_close, fd_size, fd_map,
                                       fd_unmap, out->options.options);
    if (!out->guard.tif) {
        ::close(fd);
        std::string reason =
            write_reason(out->file, libtiff_reason("cannot write TIFF", out->messages));
        out.reset();
        return reason;
    }
    return {};
}

std::string add_tiff_page(tiff_sink& sink, const page& p) {
    const size_t count = std::max(sink.count, sink.index + 1);
    return write_reason(
        sink.file, write_page(sink.guard.tif, p, sink.choices, sink.index++, count, sink.messages));
}

std::string close_tiff_sink(tiff_sink_ptr& sink) {
    if (!sink) return {};
    TIFFClose(sink->guard.tif);
    sink->guard.tif = nullptr;
    std::string reason = write_reason(sink->file, "");
    sink.reset();
    return reason;
}

}  // namespace untilt::io
