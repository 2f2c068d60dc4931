// TIFF files written a directory at a time: each page stored as it came
// (or as asked), bilevel pages by default with CCITT G4, through procedures
// over the output's descriptor that keep why a write failed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imageio/formats.h"
#include "imageio/tiff_internal.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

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
// G4 readers expect 0 = white; RGB through JPEG as the input had it, else
// as YCbCr, as common writers store it.
struct sample_plan {
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    bool alpha = false;
};

sample_plan plan_samples(int32_t format, bool jpeg, int32_t stored_photometric) {
    sample_plan s;
    s.bits = format == FMT_BILEVEL ? 1 : static_cast<uint16_t>(8 * format_sample_bytes(format));
    s.samples = static_cast<uint16_t>(format_channels(format));
    s.alpha = format_has_alpha(format);
    if (format == FMT_BILEVEL)
        s.photometric = PHOTOMETRIC_MINISWHITE;
    else if (format_is_cmyk(format))
        s.photometric = PHOTOMETRIC_SEPARATED;
    else if (s.samples - s.alpha == 3)
        s.photometric =
            jpeg && stored_photometric != PHOTOMETRIC_RGB ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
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
    const sample_plan s = plan_samples(p.format, jpeg, p.stored.tiff_photometric);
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

}  // namespace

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
