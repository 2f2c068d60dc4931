// CCITT fax streams through libtiff's codec: the stream becomes the one
// strip of a TIFF file in memory, which libtiff then decodes; coding goes
// the other way, through a TIFF file whose strip is taken back out.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pdf/codecs.h"

namespace untilt::pdf {

namespace {

struct memory_tiff {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    char error[256] = "";
    char warning[256] = "";  // the first
};

memory_tiff* file_of(thandle_t h) { return static_cast<memory_tiff*>(h); }

tmsize_t memory_read(thandle_t h, void* buffer, tmsize_t size) {
    memory_tiff* f = file_of(h);
    // At or past the end a read gives 0 bytes, and near the end a short count: with 10 bytes held
    // and the position at 8, a request for 4 returns 2.
    if (size < 0 || f->pos >= f->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f->bytes.size() - f->pos);
    std::memcpy(buffer, f->bytes.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t h, void* buffer, tmsize_t size) {
    memory_tiff* f = file_of(h);
    if (size < 0) return -1;
    const uint64_t end = f->pos + static_cast<uint64_t>(size);
    // A seek may have left the position beyond the end; the resize then fills the gap with zeros.
    // With 8 bytes held, a 4-byte write at 12 makes 16, of which 8 to 11 are zero.
    if (end > f->bytes.size()) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->pos, buffer, static_cast<size_t>(size));
    f->pos = end;
    return size;
}

toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
    memory_tiff* f = file_of(h);
    const uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes.size() : 0;
    // The offset is unsigned, so a negative one from SEEK_CUR or SEEK_END arrives wrapped and the
    // 64-bit addition wraps it back. Moving past the end is allowed and changes no bytes until
    // something is written there.
    f->pos = base + offset;
    return f->pos;
}

// Closing leaves the bytes alone: they belong to the caller, which opens them again for reading
// once the writer is closed.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return file_of(h)->bytes.size(); }
// Reporting 0 declines memory mapping, so libtiff goes through memory_read instead.
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
    auto* f = static_cast<memory_tiff*>(user_data);
    // Keeps the first message, cut to the buffer, and drops later ones. Returning 1 marks the
    // error as handled, so libtiff does not go on to the process-wide handler.
    if (f->error[0] == '\0') std::vsnprintf(f->error, sizeof f->error, fmt, ap);
    return 1;
}

// libtiff's fax decoder reports damaged rows (of another length than the
// width, cut short by the data's end) as warnings and fills them in: that
// image is not the stream's, and its garbage would be coded back as if it
// were, so the caller refuses it.
int on_warning(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
    auto* f = static_cast<memory_tiff*>(user_data);
    if (f->warning[0] == '\0') std::vsnprintf(f->warning, sizeof f->warning, fmt, ap);
    return 1;
}

// Closes the TIFF when its scope ends, on the early error returns too.
struct tiff_handle {
    TIFF* tif = nullptr;
    ~tiff_handle() {
        if (tif) TIFFClose(tif);
    }
};

TIFF* open_memory(memory_tiff& f, const char* mode) {
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &f);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &f);
    f.pos = 0;
    TIFF* tif = TIFFClientOpenExt("pdf image", mode, &f, memory_read, memory_write, memory_seek,
                                  memory_close, memory_size, no_map, no_unmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// One row-per-strip value equal to the height makes strip 0 the whole image. With MINISWHITE a 1
// bit is black, which is why both directions have to invert samples whose black is 0.
void set_shape(TIFF* tif, int32_t width, int32_t height, uint16_t compression) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
}

// Falls back to the plain description when libtiff left no message.
std::string libtiff_reason(const char* what, const memory_tiff& f) {
    return one_line(f.error[0] ? std::string(what) + ": " + f.error : std::string(what));
}

void invert(std::vector<uint8_t>& bytes) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
}

}  // namespace

std::string decode_ccitt(const uint8_t* data, size_t size, const ccitt_parameters& p,
                         const claimed_size& claim, const io::read_limits& limits, raster& out) {
    // Rows of another width decode as garbage, row after row, however
    // well formed their codes are.
    if (p.columns != claim.width)
        return "CCITT data of " + std::to_string(p.columns) + " columns for an image " +
               std::to_string(claim.width) + " wide";
    if (p.rows > 0 && p.rows < claim.height)
        return "CCITT data of " + std::to_string(p.rows) + " rows for an image " +
               std::to_string(claim.height) + " high";
    std::string reason = new_raster(claim.width, claim.height, 1, 1, limits, out);
    if (!reason.empty()) return reason;
    if (size == 0) return "empty CCITT data";
    uint16_t compression = COMPRESSION_CCITTFAX4;
    uint32_t t4_options = 0;
    if (p.k == 0 && !p.end_of_line && p.byte_align) {
        compression = COMPRESSION_CCITTRLE;  // Modified Huffman rows on bytes, no EOL codes
    } else if (p.k >= 0) {
        if (!p.end_of_line) return "CCITT 1-D or mixed data without EOL codes is not supported";
        compression = COMPRESSION_CCITTFAX3;
        if (p.k > 0) t4_options |= GROUP3OPT_2DENCODING;
        if (p.byte_align) t4_options |= GROUP3OPT_FILLBITS;
    }

    memory_tiff f;
    {
        tiff_handle w;
        w.tif = open_memory(f, "w");
        if (!w.tif) return libtiff_reason("cannot decode CCITT data", f);
        set_shape(w.tif, out.width, out.height, compression);
        if (compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(w.tif, TIFFTAG_GROUP3OPTIONS, t4_options);
        // libtiff's raw writer wants a buffer it may not change, but is declared without const.
        std::vector<uint8_t> copy(data, data + size);
        if (TIFFWriteRawStrip(w.tif, 0, copy.data(), static_cast<tmsize_t>(size)) < 0)
            return libtiff_reason("cannot decode CCITT data", f);
        if (!TIFFWriteDirectory(w.tif)) return libtiff_reason("cannot decode CCITT data", f);
    }
    tiff_handle r;
    r.tif = open_memory(f, "r");
    if (!r.tif) return libtiff_reason("cannot decode CCITT data", f);
    // Group 4 rows on bytes: libtiff's own mode for them (its decoder also
    // copes without it).
    if (p.byte_align && p.k < 0) TIFFSetField(r.tif, TIFFTAG_FAXMODE, FAXMODE_BYTEALIGN);
    const tmsize_t want = static_cast<tmsize_t>(out.data.size());
    f.warning[0] = '\0';  // opening the file is not the data's concern
    const tmsize_t got = TIFFReadEncodedStrip(r.tif, 0, out.data.data(), want);
    if (got < 0) return libtiff_reason("damaged CCITT data", f);
    if (f.warning[0]) return one_line(std::string("damaged CCITT data: ") + f.warning);
    if (got < want)
        return "CCITT data ends after " + std::to_string(got / out.row_bytes()) + " of " +
               std::to_string(out.height) + " rows";
    // libtiff sets black pixels; the stream's samples have black 0 unless BlackIs1.
    if (!p.black_is_1) invert(out.data);
    return {};
}

std::string encode_g4(const raster& in, std::vector<uint8_t>& out) {
    if (in.bits != 1 || in.components != 1) return "Group 4 takes 1-bit samples";
    memory_tiff f;
    {
        tiff_handle w;
        w.tif = open_memory(f, "w");
        if (!w.tif) return libtiff_reason("cannot code Group 4", f);
        set_shape(w.tif, in.width, in.height, COMPRESSION_CCITTFAX4);
        // Inverted rows go through a scratch buffer because the source is const.
        std::vector<uint8_t> row(in.row_bytes());
        for (int32_t y = 0; y < in.height; ++y) {
            const uint8_t* src = in.data.data() + static_cast<size_t>(y) * row.size();
            for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(~src[i]);
            if (TIFFWriteScanline(w.tif, row.data(), static_cast<uint32_t>(y), 0) < 0)
                return libtiff_reason("cannot code Group 4", f);
        }
        if (!TIFFWriteDirectory(w.tif)) return libtiff_reason("cannot code Group 4", f);
    }
    // Reopened to get at the strip's coded bytes: the raw read returns them undecoded and without
    // the TIFF header and directory around them.
    tiff_handle r;
    r.tif = open_memory(f, "r");
    if (!r.tif) return libtiff_reason("cannot code Group 4", f);
    const tmsize_t size = TIFFRawStripSize(r.tif, 0);
    if (size <= 0) return libtiff_reason("cannot code Group 4", f);
    out.resize(static_cast<size_t>(size));
    if (TIFFReadRawStrip(r.tif, 0, out.data(), size) != size)
        return libtiff_reason("cannot code Group 4", f);
    return {};
}

}  // namespace untilt::pdf
