// The tags of a TIFF page besides its pixels: resolution, how the page is
// stored (codec, blocks, JPEG quality and sampling), and the metadata that
// travels with it, read from a page and written to one.
#include <algorithm>
#include <cmath>

#include "imageio/exif.h"
#include "imageio/formats.h"
#include "imageio/iptc.h"
#include "imageio/tiff_internal.h"

namespace untilt::io {

namespace {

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

}  // namespace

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
    if (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR)
        e.tiff_photometric = photometric;
    if (photometric == PHOTOMETRIC_YCBCR &&
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v)) {
        e.jpeg_h_sampling = h;
        e.jpeg_v_sampling = v;
    }
}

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
    // libtiff gives the record as bytes, whether the file typed it as bytes
    // or, as Adobe's writers do, as four-byte units.
    bytes_of(TIFFTAG_RICHTIFFIPTC, m.iptc);
    trim_iptc_padding(m.iptc);
    if (m.iptc.empty()) {
        // Photoshop also keeps it among its resources, sometimes there alone.
        std::vector<uint8_t> resources;
        bytes_of(TIFFTAG_PHOTOSHOP, resources);
        m.iptc = iptc_from_photoshop(resources);
    }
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

void write_metadata(TIFF* tif, const metadata& m) {
    if (!m.icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    if (!m.xmp.empty())
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    if (!m.iptc.empty()) {
        // Padded to four-byte units, which readers that take the tag as
        // such count on.
        std::vector<uint8_t> iptc = m.iptc;
        iptc.resize((iptc.size() + 3) & ~size_t{3}, 0);
        TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(iptc.size()), iptc.data());
    }
    const std::vector<std::pair<uint16_t, std::string>> text =
        m.tiff_text.empty() && !m.exif.empty() ? exif_descriptive_text(m.exif) : m.tiff_text;
    for (const auto& [tag, value] : text)
        if (is_descriptive_tag(tag)) TIFFSetField(tif, tag, value.c_str());
}

}  // namespace untilt::io
