// The tool's image files: round trips through every format, the files other
// programs write (built here with zlib, libtiff and libjpeg directly, not
// with the code under test), and hostile or broken input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include "fixtures/fixtures.h"
#include "imageio/image_io.h"
#include "samples/samples.h"

namespace io = untilt::io;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;
using sample_fn = std::function<uint32_t(uint32_t x, uint32_t y, int channel)>;

// ---- pages ----

int channels_of(int32_t format) { return format == FMT_RGB24 ? 3 : 1; }

// One sample as 0..255: bilevel bits read 0 or 255, gray ignores `channel`.
int sample(const io::page& p, int32_t x, int32_t y, int channel) {
    // Rows are found through the stride, so pages with padded rows and packed pages read alike.
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    switch (p.format) {
        // The leftmost pixel is the highest bit. Pixel 10 is in byte 1, at shift 7 - 2 = 5.
        case FMT_BILEVEL: return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        case FMT_GRAY8: return row[x];
        default: return row[3 * x + channel];
    }
}

// A drawn sheet: a turned rectangle with channels of different tones, and
// noise where the format is stored losslessly, so that an offset or a
// channel swap shows. Rows carry padding bytes the writer must skip.
io::page drawn(int32_t format, int32_t width, int32_t height, bool noise) {
    // The drawing is fully determined by these fields, so a test can keep the returned page as the
    // truth to compare a reread file with. The size and stride are taken from the drawn image
    // rather than from the arguments.
    untilt::fixtures::sheet s;
    s.width = width;
    s.height = height;
    s.format = format;
    s.angle_deg = 12;
    s.sheet_width = width * 0.6;
    s.sheet_height = height * 0.6;
    s.centre_x = width / 2.0;
    s.centre_y = height / 2.0;
    s.noise = noise ? 40 : 0;
    s.stride_padding = 3;
    const untilt::fixtures::image img = untilt::fixtures::draw(s);
    io::page p;
    p.width = img.width;
    p.height = img.height;
    p.format = img.format;
    p.stride = img.stride;
    p.pixels = img.pixels;
    return p;
}

// Compares `p` with `expected` sample by sample: exactly, or within a mean
// difference for lossy formats. Also checks the page's own layout.
void expect_pixels(const io::page& p, int32_t width, int32_t height, int32_t format,
                   const std::function<int(int32_t, int32_t, int)>& expected,
                   double mean_tolerance = 0) {
    // The layout is asserted before any pixel is touched: sample() indexes by stride and format
    // without bounds checks, so a page of the wrong shape must stop here. A failed assertion
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(p.format, format);
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    // Pages that were read must have packed rows: 13 bilevel pixels take (13 + 7) / 8 = 2 bytes,
    // 13 RGB pixels take 39.
    const int32_t row = format == FMT_BILEVEL ? (width + 7) / 8 : width * channels_of(format);
    ASSERT_EQ(p.stride, row);
    ASSERT_EQ(p.pixels.size(), static_cast<size_t>(row) * height);
    double total = 0;
    int first_bad_x = -1, first_bad_y = -1;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels_of(format); ++c) {
                const int d = std::abs(sample(p, x, y, c) - expected(x, y, c));
                total += d;
                // A first_bad_x of -1 means that no difference has been seen. Only the first one
                // in row order is kept, to give the failure message a place to look.
                if (d != 0 && first_bad_x < 0) {
                    first_bad_x = x;
                    first_bad_y = y;
                }
            }
        }
        // Unused bits in the last byte of a bilevel row must be zero. At width 13 that byte has
        // index 1 and the mask is 0xFF >> 5 = 0x07, the three bits after the fifth pixel. Widths
        // divisible by 8 have no such bits, and index width / 8 would then lie beyond the row.
        if (format == FMT_BILEVEL && width % 8 != 0) {
            const uint8_t padding =
                p.pixels[static_cast<size_t>(y) * p.stride + width / 8] & (0xFF >> (width % 8));
            EXPECT_EQ(padding, 0) << "padding bits of row " << y;
        }
    }
    // Zero selects the exact comparison; any other tolerance bounds the average difference over
    // all samples, so a lossy codec may miss single samples by more.
    if (mean_tolerance == 0) {
        EXPECT_EQ(first_bad_x, -1) << "first difference at " << first_bad_x << ", " << first_bad_y;
    } else {
        EXPECT_LE(total / (double(width) * height * channels_of(format)), mean_tolerance);
    }
}

// The written page is sampled in its own format while the read one is checked against `format`.
// Because sample() returns 0 to 255 for every format and ignores the channel for bilevel and gray,
// a bilevel page can be compared directly with its gray or RGB rereading.
void expect_same(const io::page& read, const io::page& written, int32_t format,
                 double mean_tolerance = 0) {
    expect_pixels(
        read, written.width, written.height, format,
        [&](int32_t x, int32_t y, int c) { return sample(written, x, y, c); }, mean_tolerance);
}

// Each expected fragment names exactly one warning, and there are no others.
void expect_warnings(const io::document& doc, const std::vector<std::string>& fragments) {
    // The count and the single match for each fragment work together: the count rejects unexpected
    // extra warnings, and the matches below reject missing or repeated ones. An empty list demands
    // silence.
    EXPECT_EQ(doc.warnings.size(), fragments.size()) << ::testing::PrintToString(doc.warnings);
    for (const std::string& f : fragments) {
        int found = 0;
        for (const std::string& w : doc.warnings) found += w.find(f) != std::string::npos;
        EXPECT_EQ(found, 1) << "warning about \"" << f << "\" in "
                            << ::testing::PrintToString(doc.warnings);
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- files ----

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators hand over raw bytes; formatted extraction would skip those that look
    // like white space.
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A directory of its own for each test, made at run time and removed after.
class ImageIoFiles : public ::testing::Test {
protected:
    // The process id, suite and test name keep tests that run at the same time apart. Removing the
    // directory first clears what an interrupted run with the same id may have left.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("untilt-imageio-" + std::to_string(::getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code the removal reports failure instead of throwing, so clean-up trouble
        // does not turn into a test failure.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes `pages` as `format` and returns the file's bytes.
    bytes written(const std::vector<io::page>& pages, io::file_format format,
                  const std::string& name) {
        const std::string file = path(name);
        // A failed write is recorded without stopping, because a fatal assertion cannot be used in
        // a function that returns a value.
        const std::string reason = io::write_image(file, format, pages, io::write_options{});
        EXPECT_EQ(reason, "");
        return read_file(file);
    }

    fs::path dir_;
};

// ---- PNG files built by hand: zlib for the data, CRCs computed here ----

void put_32(bytes& out, uint32_t v) {
    // PNG stores integers with the most significant byte first: 300 goes out as 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_chunk(bytes& out, const char* type, const bytes& data) {
    // The length counts the data alone, without the type or the CRC, while the CRC below covers
    // type and data together. A reader rejects the chunk if either is computed over the wrong
    // range.
    put_32(out, static_cast<uint32_t>(data.size()));
    // `type` must point to at least four characters; exactly four are copied and the terminator is
    // left out.
    bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

struct png_chunk {
    const char* type;
    bytes data;
};

// Samples per pixel for a PNG colour type: RGB, gray with alpha and RGBA have their own counts,
// and gray and palette both fall to the default of one.
int png_channels(int type) {
    switch (type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Samples packed most significant first; wider ones take whole bytes,
// big-endian (PNG) or in host order (what libtiff takes).
bytes pack_row(const std::vector<uint32_t>& samples, int bits, bool big_endian) {
    bytes row;
    if (bits >= 8) {
        const int n = bits / 8;
        for (uint32_t s : samples) {
            // The low byte is set at once, which is already the whole answer for 8-bit samples in
            // host order: neither copy below runs for them. The other widths overwrite it.
            uint8_t b[4] = {static_cast<uint8_t>(s)};
            const uint16_t s16 = static_cast<uint16_t>(s);
            if (big_endian)
                for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(s >> (8 * (n - 1 - i)));
            else if (n == 2)
                std::memcpy(b, &s16, 2);
            else if (n == 4)
                std::memcpy(b, &s, 4);
            row.insert(row.end(), b, b + n);
        }
        return row;
    }
    // Bits are rounded up to whole bytes and cleared, so the padding bits are zero and the samples
    // can be combined into place with OR.
    row.assign((samples.size() * bits + 7) / 8, 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t bit = i * bits;
        // Works for 1, 2 and 4 bits, where no sample crosses a byte. With 4 bits, sample 0 is
        // shifted by 4 and sample 1 by 8 - 4 - 4 = 0, both into byte 0. A sample must fit its
        // width, or it would spill into its neighbour.
        row[bit / 8] |= static_cast<uint8_t>(samples[i] << (8 - bits - bit % 8));
    }
    return row;
}

// Builds signature, IHDR, the extra chunks, one IDAT and IEND, in that order, because a palette
// and pHYs have to come before the image data. The header repeats whatever size and type it is
// given, so it can describe a picture that the data does not contain.
bytes png_file(uint32_t width, uint32_t height, int bits, int type, const sample_fn& s,
               const std::vector<png_chunk>& before_data = {}) {
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes ihdr;
    put_32(ihdr, width);
    put_32(ihdr, height);
    // The three zeros after depth and colour type are the compression method, the filter method
    // and no interlacing.
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(bits), static_cast<uint8_t>(type), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    for (const png_chunk& c : before_data) put_chunk(out, c.type, c.data);
    bytes raw;
    // With a null sample function the IDAT holds a valid but empty zlib stream. Tests use that for
    // headers that claim a huge picture without having to produce one.
    if (s) {
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint32_t> samples;
            for (uint32_t x = 0; x < width; ++x)
                for (int c = 0; c < png_channels(type); ++c) samples.push_back(s(x, y, c));
            raw.push_back(0);  // filter: none
            const bytes row = pack_row(samples, bits, true);
            raw.insert(raw.end(), row.begin(), row.end());
        }
    }
    // compress() needs room for its worst case and then replaces `size` with the length it used,
    // so the buffer is trimmed afterwards. Its output has the zlib wrapping that IDAT requires.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// The data of a pHYs chunk: pixels per unit on each axis, then the unit, where 1 is the metre and
// 0 is unknown.
bytes phys(uint32_t x, uint32_t y, uint8_t unit) {
    bytes d;
    put_32(d, x);
    put_32(d, y);
    d.push_back(unit);
    return d;
}

// ---- TIFF files written with libtiff itself ----

struct tiff_input {
    // The defaults make a 7 x 5 uncompressed 8-bit gray page, so a test sets only the properties
    // it is about, plus the sample function, which has no default and is called for every pixel.
    uint32_t width = 7, height = 5;
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, fill = FILLORDER_MSB2LSB;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t extra = 0;  // trailing samples that are alpha
    uint32_t tile = 0;   // tile side; 0 for strips of two rows
    uint32_t subfile = 0;
    std::vector<uint16_t> colormap;  // all reds, then greens, then blues
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    sample_fn s;  // the file's sample values
};

// `count` samples of channels [first, first + per_pixel) from column x0;
// zero past the image, as in a partial tile.
bytes tiff_row(const tiff_input& t, uint32_t x0, uint32_t count, uint32_t y, int first,
               int per_pixel) {
    // The bounds check comes before the sample function is called, so that function never sees a
    // coordinate outside the page, even for the part of a tile that hangs over the edge.
    std::vector<uint32_t> samples;
    for (uint32_t x = x0; x < x0 + count; ++x)
        for (int c = first; c < first + per_pixel; ++c)
            samples.push_back(x < t.width && y < t.height ? t.s(x, y, c) : 0);
    // libtiff takes multi-byte samples in host order and swaps them itself if the file needs it.
    return pack_row(samples, t.bits, false);
}

// Writes one directory for each entry. The geometry and compression are set before any pixel data,
// since libtiff lays out strips or tiles from them and will not change them once writing has
// begun.
void write_tiff_file(const std::string& path, const std::vector<tiff_input>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const tiff_input& t : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.sample_format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planar);
        TIFFSetField(tif, TIFFTAG_FILLORDER, t.fill);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
        if (t.subfile) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, t.subfile);
        // This tag belongs to the JPEG codec, so it exists only after the compression has been
        // set. In RGB mode libtiff accepts RGB rows and converts them itself; without it a YCbCr
        // page would have to be supplied as already subsampled data.
        if (t.compression == COMPRESSION_JPEG)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // Trailing channels must be declared as alpha, or a reader could not tell what the samples
        // beyond the colour ones are for.
        if (t.extra) {
            std::vector<uint16_t> kinds(t.extra, EXTRASAMPLE_UNASSALPHA);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, t.extra, kinds.data());
        }
        if (!t.colormap.empty()) {
            // The map is one array of three equal runs, so with 256 colours the greens start at
            // 256 and the blues at 512.
            const size_t n = t.colormap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, t.colormap.data(), t.colormap.data() + n,
                         t.colormap.data() + 2 * n);
        }
        if (t.xres > 0) {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, t.xres);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, t.yres);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, t.unit);
        }
        // Separate planes are written one after the other with one sample per pixel; interleaved
        // data is a single plane holding every channel. For RGB that gives 3 planes of 1, or 1
        // plane of 3.
        const bool separate = t.planar == PLANARCONFIG_SEPARATE;
        const int planes = separate ? t.samples : 1;
        const int per_pixel = separate ? 1 : t.samples;
        if (t.tile) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile);
            for (int plane = 0; plane < planes; ++plane)
                for (uint32_t ty = 0; ty < t.height; ty += t.tile)
                    for (uint32_t tx = 0; tx < t.width; tx += t.tile) {
                        bytes tile;
                        // Tiles are stored at full size even where the page ends inside them. A
                        // page 21 rows high with tiles of 16 runs this loop to row 32, and
                        // tiff_row() supplies zeros from row 21 on.
                        for (uint32_t y = ty; y < ty + t.tile; ++y) {
                            const bytes row =
                                tiff_row(t, tx, t.tile, y, separate ? plane : 0, per_pixel);
                            tile.insert(tile.end(), row.begin(), row.end());
                        }
                        ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0,
                                                static_cast<uint16_t>(plane)),
                                  0);
                    }
        } else {
            // JPEG strips must be a multiple of the block height, which is 16 rows when chroma is
            // halved vertically. Elsewhere two rows a strip make even small pages span several
            // strips, so a reader has to join them.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.compression == COMPRESSION_JPEG ? 16u : 2u);
            for (int plane = 0; plane < planes; ++plane)
                for (uint32_t y = 0; y < t.height; ++y) {
                    bytes row = tiff_row(t, 0, t.width, y, separate ? plane : 0, per_pixel);
                    ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)),
                              0);
                }
        }
        // Ends the page and starts an empty directory, so tags set for one entry do not carry over
        // to the next.
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

struct tiff_tag {
    uint16_t tag, type;  // type 0: the tag is dropped
    uint32_t value;      // StripOffsets and TileOffsets: the data's offset instead
};

// A classic little-endian TIFF, directory first and then the data: 8-bit
// gray in one uncompressed strip, claiming any size; `changes` replace or
// add tags.
bytes tiff_by_hand(uint32_t width, uint32_t height, const bytes& data,
                   const std::vector<tiff_tag>& changes = {}) {
    // Byte order mark, the number 42, and the offset of the first directory, which follows
    // directly at byte 8.
    bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The product is formed in 64 bits: 100000 x 100000 is ten thousand million, which would wrap
    // in 32. The byte count tag holds 32 bits, so below it is capped at 0xFFFFFFFF.
    const uint64_t claimed = uint64_t{width} * height;
    std::vector<tiff_tag> entries = {
        {256, 4, width},
        {257, 4, height},
        {258, 3, 8},
        {259, 3, 1},
        {262, 3, 1},
        {273, 4, 0 /* below */},
        {277, 3, 1},
        {278, 4, height},
        {279, 4, static_cast<uint32_t>(std::min<uint64_t>(claimed, 0xFFFFFFFFu))}};
    // A change whose tag is already listed replaces the whole entry, type included; otherwise it
    // is added. Entries of type 0 are removed only after this merge, which is how a change can
    // delete a default.
    for (const tiff_tag& c : changes) {
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&](const tiff_tag& e) { return e.tag == c.tag; });
        if (same == entries.end())
            entries.push_back(c);
        else
            *same = c;
    }
    std::erase_if(entries, [](const tiff_tag& e) { return e.type == 0; });
    // TIFF requires directory entries in ascending tag order, and added tags such as 322 arrive at
    // the end or after a removal.
    std::sort(entries.begin(), entries.end(),
              [](const tiff_tag& a, const tiff_tag& b) { return a.tag < b.tag; });
    // The data starts after the 8-byte header, a 2-byte count, 12 bytes per entry and the 4-byte
    // link to the next directory. Nine entries give 8 + 2 + 108 + 4 = 122. It can be computed only
    // once the list is final.
    const uint32_t data_offset = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    put16(static_cast<uint16_t>(entries.size()));
    for (const tiff_tag& e : entries) {
        put16(e.tag);
        put16(e.type);
        // Each entry holds exactly one value, small enough to sit inside the entry itself instead
        // of being pointed to.
        put32(1);
        put32(e.tag == 273 || e.tag == 324 ? data_offset
                                           : e.value);  // SHORT values sit in the low bytes
    }
    // A zero link marks this as the last directory.
    put32(0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A complete zlib stream, which is what a TIFF strip or tile with Deflate compression contains.
bytes deflated(const bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    return packed;
}

// Bytes no codec shrinks much.
bytes varied(size_t n) {
    bytes out(n);
    // 251 is prime, so the first 251 values are all different: 0, 37, 74 and so on up to 222, then
    // 259 % 251 = 8. There are no runs for a compressor to use until the sequence starts again.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 % 251);
    return out;
}

// ---- JPEG files written with libjpeg itself ----

bytes jpeg_file(uint32_t width, uint32_t height, int components, J_COLOR_SPACE space,
                const sample_fn& s,
                const std::function<void(jpeg_compress_struct&)>& setup = nullptr) {
    // libjpeg's standard error handler ends the process on a fatal error, so the arguments must
    // describe an image it can encode.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output itself and updates these two variables when compression
    // finishes, so they are read only after that.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults depend on the input colour space, which must therefore be set before. `setup`
    // runs after them, since they would otherwise overwrite restart intervals or scan scripts that
    // it chose.
    jpeg_set_defaults(&c);
    if (setup) setup(c);
    jpeg_start_compress(&c, TRUE);
    bytes row(static_cast<size_t>(width) * components);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            for (int k = 0; k < components; ++k)
                row[x * components + k] = static_cast<uint8_t>(s(x, y, k));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The bytes are copied out before the library's buffer is released. That buffer came from
    // malloc and is not freed by destroying the compressor.
    bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

// Offset of a JPEG's frame header (SOF0 or SOF2) marker.
size_t frame_header(const bytes& jpeg) {
    // The search starts behind the two-byte start marker, so 0 can never be a real position and
    // serves as "not found".
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
    return 0;
}

// Offset of the first `marker` (its 0xFF) at or after `from`; 0 if none.
size_t find_marker(const bytes& jpeg, uint8_t marker, size_t from = 2) {
    // This is a plain byte search that does not step over segments. Inside entropy-coded data a
    // 0xFF byte is followed by 0, so picture data does not look like the markers sought here.
    for (size_t i = from; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
    return 0;
}

// The JPEG without its `index`-th scan: the scan header and its data, up to
// the next marker that is not a restart marker.
bytes without_scan(const bytes& jpeg, int index) {
    size_t start = find_marker(jpeg, 0xDA);
    // Continuing two bytes further skips the marker just found; otherwise the search would return
    // the same scan again.
    for (int i = 0; i < index; ++i) start = find_marker(jpeg, 0xDA, start + 2);
    EXPECT_GT(start, 0u);
    // The segment length is big-endian and counts its own two bytes but not the marker. Adding 2
    // and the length to `start` thus lands on the first byte of compressed data.
    size_t end = start + 2 + (size_t{jpeg[start + 2]} << 8 | jpeg[start + 3]);
    // Four things after a 0xFF do not end a scan: a stuffed 0, another 0xFF as fill, and D0 to D7,
    // the restart markers, which share their upper five bits; so does running out of file.
    // Whatever follows the scan, such as tables for the next one, stays in place.
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 &&
                                      jpeg[end + 1] != 0xFF && (jpeg[end + 1] & 0xF8) != 0xD0))
        ++end;
    bytes out = jpeg;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(start),
              out.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

// Reads `data` with stderr captured: the layer must print nothing.
std::string read_quietly(const bytes& data, io::document& doc, const io::read_limits& limits = {}) {
    ::testing::internal::CaptureStderr();
    // The document is filled in only through `doc`; the return value is empty on success and
    // otherwise the reason, which most callers compare or search.
    const std::string reason = io::read_image_memory(data.data(), data.size(), limits, doc);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    return reason;
}

// ========================================================================
// Round trips
// ========================================================================

struct round_trip {
    // `read` is the page format expected back, which differs from `written` when the file type
    // cannot store it: a bilevel page in a PGM returns as gray. `lossy` turns off noise and allows
    // a mean difference; `keeps_dpi` is false for the PNM types, whose header has no place for a
    // resolution.
    io::file_format file;
    int32_t written, read;  // page formats
    bool lossy, keeps_dpi;
};

TEST_F(ImageIoFiles, EveryFormatGivesBackWhatItWrote) {
    const round_trip cases[] = {
        {io::file_format::png, FMT_BILEVEL, FMT_BILEVEL, false, true},
        {io::file_format::png, FMT_GRAY8, FMT_GRAY8, false, true},
        {io::file_format::png, FMT_RGB24, FMT_RGB24, false, true},
        {io::file_format::tiff, FMT_BILEVEL, FMT_BILEVEL, false, true},
        {io::file_format::tiff, FMT_GRAY8, FMT_GRAY8, false, true},
        {io::file_format::tiff, FMT_RGB24, FMT_RGB24, false, true},
        {io::file_format::pbm, FMT_BILEVEL, FMT_BILEVEL, false, false},
        {io::file_format::pgm, FMT_BILEVEL, FMT_GRAY8, false, false},
        {io::file_format::pgm, FMT_GRAY8, FMT_GRAY8, false, false},
        {io::file_format::ppm, FMT_BILEVEL, FMT_RGB24, false, false},
        {io::file_format::ppm, FMT_GRAY8, FMT_RGB24, false, false},
        {io::file_format::ppm, FMT_RGB24, FMT_RGB24, false, false},
        {io::file_format::jpeg, FMT_BILEVEL, FMT_GRAY8, true, true},
        {io::file_format::jpeg, FMT_GRAY8, FMT_GRAY8, true, true},
        {io::file_format::jpeg, FMT_RGB24, FMT_RGB24, true, true},
    };
    // Odd widths leave padding bits in 1-bit rows; the larger size spans
    // several TIFF strips.
    const std::pair<int32_t, int32_t> sizes[] = {{13, 7}, {1, 1}, {517, 301}};
    // All sizes run for all cases, and each pass overwrites the same file. The name has no
    // extension, so the format must be found from the content.
    for (const round_trip& c : cases) {
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::string(io::format_name(c.file)) + " from format " +
                         std::to_string(c.written) + " at " + std::to_string(width) + " x " +
                         std::to_string(height));
            // Noise would be smeared by a lossy codec and exceed the tolerance, so it is drawn
            // only where every sample must return unchanged.
            io::page p = drawn(c.written, width, height, !c.lossy);
            // The axes get different values so that a reader or writer that swaps them is caught.
            p.dpi_x = 300;
            p.dpi_y = 150;
            const std::string file = path("page");
            ASSERT_EQ(io::write_image(file, c.file, {p}, io::write_options{}), "");
            io::document doc;
            ASSERT_EQ(io::read_image(file, io::read_limits{}, doc), "");
            EXPECT_EQ(doc.format, c.file);
            EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
            ASSERT_EQ(doc.pages.size(), 1u);
            // JPEG smears a lone pixel; the check is that it is roughly there.
            expect_same(doc.pages[0], p, c.read, c.lossy ? (width * height < 4 ? 40 : 6) : 0);
            // PNG stores whole pixels per metre, steps of 0.0254 dpi.
            EXPECT_NEAR(doc.pages[0].dpi_x, c.keeps_dpi ? 300 : 0, 0.013);
            // 0.013 is just over half a step. 150 dpi is 5905.51 pixels per metre, stored as 5906,
            // which reads back as 150.0124.
            EXPECT_NEAR(doc.pages[0].dpi_y, c.keeps_dpi ? 150 : 0, 0.013);
        }
    }
}

TEST_F(ImageIoFiles, MultiPageTiffKeepsEveryPageInOrder) {
    // The pages differ in format and size, so one that is lost, repeated or out of place fails at
    // once on its layout.
    std::vector<io::page> pages = {drawn(FMT_BILEVEL, 13, 7, false), drawn(FMT_GRAY8, 20, 5, true),
                                   drawn(FMT_RGB24, 9, 11, true)};
    // Page 1 is left without a resolution on purpose, between two that have one: it must read back
    // as 0 rather than take over the 200 of the page before.
    pages[0].dpi_x = pages[0].dpi_y = 200;
    pages[2].dpi_x = 300;
    pages[2].dpi_y = 600;
    const std::string file = path("pages.tif");
    ASSERT_EQ(io::write_image(file, io::file_format::tiff, pages, io::write_options{}), "");
    io::document doc;
    ASSERT_EQ(io::read_image(file, io::read_limits{}, doc), "");
    ASSERT_EQ(doc.pages.size(), 3u);
    const double dpi[3][2] = {{200, 200}, {0, 0}, {300, 600}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        expect_same(doc.pages[i], pages[i], pages[i].format);
        // Exact equality is right here: TIFF stores these whole numbers as floating-point
        // rationals without rounding.
        EXPECT_EQ(doc.pages[i].dpi_x, dpi[i][0]);
        EXPECT_EQ(doc.pages[i].dpi_y, dpi[i][1]);
    }
}

// What the written files are, seen by the libraries themselves.
TEST_F(ImageIoFiles, WrittenFilesUseTheConventionalEncodings) {
    const io::page bilevel = drawn(FMT_BILEVEL, 13, 4, false);

    // PBM: P4 with 1 = black.
    const bytes pbm = written({bilevel}, io::file_format::pbm, "a.pbm");
    const std::string header = "P4\n13 4\n";
    // 13 pixels need 2 bytes a row, so 4 rows need 8 bytes after the header. The assertion
    // protects the indexing below.
    ASSERT_GE(pbm.size(), header.size() + 8);
    EXPECT_EQ(std::string(pbm.begin(), pbm.begin() + header.size()), header);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 13; ++x)
            EXPECT_EQ((pbm[header.size() + 2 * y + x / 8] >> (7 - x % 8)) & 1,
                      sample(bilevel, x, y, 0) == 0 ? 1 : 0);

    // PNG: 1-bit gray (IHDR bit depth 1, colour type 0), 1 = white.
    const bytes png = written({bilevel}, io::file_format::png, "a.png");
    // The signature takes 8 bytes, the IHDR length and type 8, width and height 8 more. Bit depth
    // is therefore byte 24 and colour type byte 25.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], 1);
    EXPECT_EQ(png[25], 0);
    // libpng's simplified interface needs the version before the call and the wanted format
    // between the two calls. Asking for gray makes it expand each bit to 0 or 255, directly
    // comparable with sample().
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_GRAY;
    // The size macro uses the format just chosen and packed rows, hence the row step of 13 below.
    bytes gray(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 13; ++x) EXPECT_EQ(gray[13 * y + x], sample(bilevel, x, y, 0));

    // TIFF: G4, MinIsWhite, so 1 = black; gray pages compressed too.
    const std::string tif = path("a.tif");
    // Two pages in one file let both encodings be checked: the bilevel page first, then the gray
    // one after moving to the next directory.
    ASSERT_EQ(
        io::write_image(tif, io::file_format::tiff, {bilevel, drawn(FMT_GRAY8, 6, 3, true)}, {}),
        "");
    TIFF* t = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t compression = 0, photometric = 0, bits = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(bits, 1);
    bytes row(static_cast<size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < 4; ++y) {
        // Rows are read strictly from the top, because in G4 each row is coded relative to the one
        // above.
        ASSERT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
        for (int32_t x = 0; x < 13; ++x)
            EXPECT_EQ((row[x / 8] >> (7 - x % 8)) & 1,
                      sample(bilevel, x, static_cast<int32_t>(y), 0) == 0 ? 1 : 0);
    }
    // The tag functions answer for the current directory, so the compression must be fetched again
    // here.
    ASSERT_TRUE(TIFFReadDirectory(t));
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    EXPECT_TRUE(compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_LZW)
        << compression;
    TIFFClose(t);
}

// ========================================================================
// 1-bit conventions: whatever the file's own, set bit = white
// ========================================================================

TEST_F(ImageIoFiles, OneBitFilesReadWithSetBitForWhite) {
    // Two rows of 13 pixels; the second is the first inverted.
    const int pattern[13] = {1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1};
    // The one statement of what the picture looks like. Every file below encodes it under its own
    // convention, and every result is compared with it. Pixel 2 has pattern 0: black in row 0 and
    // white in row 1.
    const auto white = [&](uint32_t x, uint32_t y) { return (pattern[x] != 0) != (y == 1); };
    const auto black_is_one = [&](uint32_t x, uint32_t y, int) -> uint32_t {
        return white(x, y) ? 0 : 1;
    };
    const auto white_is_one = [&](uint32_t x, uint32_t y, int) -> uint32_t {
        return white(x, y) ? 1 : 0;
    };

    // PBM rows with set padding bits, which must not come through.
    bytes p4 = text("P4\n13 2\n");
    for (uint32_t y = 0; y < 2; ++y) {
        std::vector<uint32_t> samples;
        for (uint32_t x = 0; x < 13; ++x) samples.push_back(black_is_one(x, y, 0));
        bytes row = pack_row(samples, 1, true);
        // 13 pixels use five bits of the second byte, so 0x07 sets precisely the three unused
        // ones. expect_pixels() later demands that they be zero in the page.
        row[1] |= 0x07;
        p4.insert(p4.end(), row.begin(), row.end());
    }
    // Plain PBM allows its digits with or without space between them. Row 0 is written as one run
    // of digits and row 1 with a space after each, so both styles are read in one file.
    std::string p1 = "P1\n# made by hand\n13 2\n";
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 13; ++x)
            p1 += (black_is_one(x, y, 0) ? "1" : "0") + std::string(y == 0 ? "" : " ");

    const auto tiff = [&](uint16_t photometric, uint16_t compression, uint16_t fill) {
        tiff_input t;
        t.width = 13;
        t.height = 2;
        t.bits = 1;
        t.photometric = photometric;
        t.compression = compression;
        t.fill = fill;
        // The sample values are chosen to fit the photometric tag, so the picture is the same
        // under either polarity and only the stored bits differ.
        t.s = photometric == PHOTOMETRIC_MINISWHITE ? sample_fn(black_is_one)
                                                    : sample_fn(white_is_one);
        const std::string file = path("bits.tif");
        write_tiff_file(file, {t});
        // Each call overwrites the same path, so the bytes are taken out before the next case is
        // built.
        return read_file(file);
    };
    // Entry 0 is white and entry 1 is black, the reverse of 1-bit gray. The indexes must go
    // through the palette; copying them as bits would give the negative.
    const std::vector<png_chunk> white_black_palette = {{"PLTE", {255, 255, 255, 0, 0, 0}}};

    const struct {
        const char* name;
        bytes data;
        std::vector<std::string> warnings;
    } cases[] = {
        {"PBM raw", p4, {}},
        {"PBM plain", text(p1), {}},
        {"PNG 1-bit gray", png_file(13, 2, 1, 0, white_is_one), {}},
        {"PNG 1-bit palette, white first",
         png_file(13, 2, 1, 3, black_is_one, white_black_palette),
         {"bilevel"}},
        {"TIFF MinIsWhite", tiff(PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, FILLORDER_MSB2LSB), {}},
        {"TIFF MinIsWhite G4",
         tiff(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, FILLORDER_MSB2LSB),
         {}},
        {"TIFF MinIsWhite G3, bits reversed",
         tiff(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, FILLORDER_LSB2MSB),
         {}},
        {"TIFF MinIsBlack PackBits",
         tiff(PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, FILLORDER_MSB2LSB),
         {}},
        {"TIFF MinIsBlack LZW",
         tiff(PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, FILLORDER_MSB2LSB),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        // Some of these files are odd but valid, so reading must succeed; remarks belong in the
        // warnings and not on stderr.
        ASSERT_EQ(read_quietly(c.data, doc), "");
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_pixels(doc.pages[0], 13, 2, FMT_BILEVEL,
                      [&](int32_t x, int32_t y, int) { return white(x, y) ? 255 : 0; });
        expect_warnings(doc, c.warnings);
    }
}

// ========================================================================
// Conversions into the library's formats
// ========================================================================

struct conversion {
    const char* name;
    bytes data;
    int32_t format;
    // Gives the value from 0 to 255 that a column, row and channel must have after conversion,
    // independent of how the file stored it.
    std::function<int(int32_t, int32_t, int)> expected;
    // Fragments to look for, not whole messages; an empty list means that the conversion must be
    // silent.
    std::vector<std::string> warnings;
    // Stays 0, for an exact match, except where a lossy codec is involved.
    double mean_tolerance = 0;
};

// All cases of a table share one picture size. Each starts with a fresh document, so warnings
// cannot add up from one case to the next.
void check_conversions(const std::vector<conversion>& cases, uint32_t width, uint32_t height) {
    for (const conversion& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        ASSERT_EQ(read_quietly(c.data, doc), "");
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_pixels(doc.pages[0], static_cast<int32_t>(width), static_cast<int32_t>(height),
                      c.format, c.expected, c.mean_tolerance);
        expect_warnings(doc, c.warnings);
    }
}

// A repeatable scatter of values; unsigned arithmetic wraps by definition. Neighbouring channels
// differ by 9973, which is 245 modulo 256, so swapped or shifted channels give different samples.
uint32_t mix(uint32_t x, uint32_t y, int c, uint32_t range) {
    return (x * 2654435761u + y * 40503u + static_cast<uint32_t>(c) * 9973u) % range;
}

int scaled_16(uint32_t v) { return static_cast<int>(std::lround(v * 255.0 / 65535.0)); }

TEST(ImageIoPng, ConversionsAreMadeAndSaidOnce) {
    const uint32_t w = 11, h = 3;
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 240, 230}};
    // Flattens the four colours of three bytes each into the 12 bytes of a PLTE chunk.
    const bytes plte(&colours[0][0], &colours[0][0] + 12);
    // Three entries whose red, green and blue are equal. Such a palette must come back as a gray
    // page, while the coloured one above must become RGB.
    const bytes gray_plte = {0, 0, 0, 128, 128, 128, 255, 255, 255};
    // Stays below 3, because an index past the palette's end would make the file invalid.
    const auto index = [](uint32_t x, uint32_t y, int) { return (x + y) % 3; };
    // Low-depth gray is stretched to the full range: 4-bit samples by 17, so 15 becomes 255, and
    // 2-bit samples by 85, so 3 becomes 255. No rounding is involved, which allows exact
    // comparison.
    const std::vector<conversion> cases = {
        {"2-bit palette of colours",
         png_file(w, h, 2, 3, [](uint32_t x, uint32_t y, int) { return (x + y) % 4; },
                  {{"PLTE", plte}}),
         FMT_RGB24,
         [&](int32_t x, int32_t y, int c) { return int{colours[(x + y) % 4][c]}; },
         {"converted to RGB"}},
        {"8-bit palette of grays",
         png_file(w, h, 8, 3, index, {{"PLTE", gray_plte}}),
         FMT_GRAY8,
         [&](int32_t x, int32_t y, int) { return int{gray_plte[3 * ((x + y) % 3)]}; },
         {"converted to gray"}},
        {"4-bit gray",
         png_file(w, h, 4, 0, [](uint32_t x, uint32_t y, int) { return (x + 3 * y) % 16; }),
         FMT_GRAY8,
         [](int32_t x, int32_t y, int) { return int((x + 3 * y) % 16) * 17; },
         {"4-bit gray"}},
        {"2-bit gray",
         png_file(w, h, 2, 0, [](uint32_t x, uint32_t y, int) { return (x + y) % 4; }),
         FMT_GRAY8,
         [](int32_t x, int32_t y, int) { return int((x + y) % 4) * 85; },
         {"2-bit gray"}},
    };
    check_conversions(cases, w, h);
}

TEST(ImageIoPng, ResolutionNeedsMetres) {
    const auto gray = [](uint32_t, uint32_t, int) { return 7u; };
    const struct {
        uint8_t unit;
        double dpi_x, dpi_y;
    } cases[] = {{1, 11811 * 0.0254, 5906 * 0.0254}, {0, 0, 0}};
    // 11811 pixels per metre times 0.0254 is 299.9994 dpi, which must not be rounded to 300. With
    // unit 0 the same numbers give only the shape of a pixel, so the resolution is reported as 0,
    // meaning unknown.
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.unit});
        io::document doc;
        ASSERT_EQ(
            read_quietly(png_file(3, 2, 8, 0, gray, {{"pHYs", phys(11811, 5906, c.unit)}}), doc),
            "");
        ASSERT_EQ(doc.pages.size(), 1u);
        EXPECT_DOUBLE_EQ(doc.pages[0].dpi_x, c.dpi_x);
        EXPECT_DOUBLE_EQ(doc.pages[0].dpi_y, c.dpi_y);
    }
}

class ImageIoTiff : public ImageIoFiles {
protected:
    // Turns one description into file bytes by way of a fixed path in the test's directory, so
    // that the result can be stored in a table and read from memory.
    bytes tiff(const tiff_input& t) {
        const std::string file = path("in.tif");
        write_tiff_file(file, {t});
        return read_file(file);
    }
};

TEST_F(ImageIoTiff, ConversionsAreMadeAndSaidOnce) {
    const uint32_t w = 37, h = 21;  // partial 16 x 16 tiles on both axes
    // Fills in what the cases share; tiling, planes, compression and colour maps are set
    // afterwards on the copies that need them.
    const auto input = [&](uint16_t bits, uint16_t samples, uint16_t photometric, sample_fn s) {
        tiff_input t;
        t.width = w;
        t.height = h;
        t.bits = bits;
        t.samples = samples;
        t.photometric = photometric;
        t.s = std::move(s);
        return t;
    };
    // The same function feeds the file and, through `same`, the expectation, so an exact match
    // shows that nothing was moved or scaled on the way.
    const auto narrow = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 256); };
    const auto same = [&](int32_t x, int32_t y, int c) { return int(narrow(x, y, c)); };

    tiff_input palette = input(8, 1, PHOTOMETRIC_PALETTE,
                               [](uint32_t x, uint32_t y, int) { return (x * 31 + y * 17) % 256; });
    // The map is filled channel by channel, as libtiff wants it. Each 8-bit value is multiplied by
    // 257, so reducing it to 8 bits again gives exactly the value that palette_colour computes.
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < 256; ++i)
            palette.colormap.push_back(static_cast<uint16_t>(((i * (c + 1) * 47) % 256) * 257));
    const auto palette_colour = [](int32_t x, int32_t y, int c) {
        return int(((x * 31 + y * 17) % 256 * (c + 1) * 47) % 256);
    };
    // Some writers put 8-bit values in the 16-bit colour map.
    tiff_input old_palette = palette;
    // Shifting undoes the factor of 257 exactly: 200 x 257 = 51400, and 51400 >> 8 = 200. The
    // expected colours are the same as for the normal map, so a reader that always scaled down
    // from 16 bits would return a nearly black page.
    for (uint16_t& v : old_palette.colormap) v = static_cast<uint16_t>(v >> 8);
    tiff_input gray_palette = input(4, 1, PHOTOMETRIC_PALETTE,
                                    [](uint32_t x, uint32_t y, int) { return (x + 2 * y) % 16; });
    // The same ramp goes in for all three channels, which makes every entry gray; 15 x 17 x 257 =
    // 65535 is the top of the range.
    for (int c = 0; c < 3; ++c)
        for (uint16_t i = 0; i < 16; ++i)
            gray_palette.colormap.push_back(static_cast<uint16_t>(i * 17 * 257));

    tiff_input separate = input(8, 3, PHOTOMETRIC_RGB, narrow);
    // The samples match the interleaved case, but write_tiff_file() now stores them as three
    // planes that the reader must weave together.
    separate.planar = PLANARCONFIG_SEPARATE;
    tiff_input tiled = input(8, 3, PHOTOMETRIC_RGB, narrow);
    // 37 x 21 pixels need 3 x 2 tiles of 16, with the right column and the bottom row only partly
    // filled by the page.
    tiled.tile = 16;
    tiled.compression = COMPRESSION_LZW;
    // A sample of 1 means black under MinIsWhite, which is why the matching case expects 0
    // wherever the condition holds. It joins bit packing, tiles and inversion in one file.
    tiff_input tiled_bits = input(1, 1, PHOTOMETRIC_MINISWHITE,
                                  [](uint32_t x, uint32_t y, int) { return (x * y + x) % 3 == 0; });
    tiled_bits.tile = 16;
    tiff_input deflate = input(8, 1, PHOTOMETRIC_MINISBLACK, narrow);
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    // Smooth ramps, since noise would not survive JPEG. The largest value is 36 x 2 + 20 x 3 + 2 x
    // 40 = 212, so nothing wraps. The values are RGB despite the tag, because write_tiff_file()
    // lets libtiff convert them.
    tiff_input jpeg = input(8, 3, PHOTOMETRIC_YCBCR,
                            [](uint32_t x, uint32_t y, int c) { return x * 2 + y * 3 + c * 40; });
    jpeg.compression = COMPRESSION_JPEG;

    const std::vector<conversion> cases = {
        {"8-bit palette", tiff(palette), FMT_RGB24, palette_colour, {"converted to RGB"}},
        {"8-bit palette with 8-bit colour map",
         tiff(old_palette),
         FMT_RGB24,
         palette_colour,
         {"converted to RGB"}},
        {"4-bit palette of grays",
         tiff(gray_palette),
         FMT_GRAY8,
         [](int32_t x, int32_t y, int) { return int((x + 2 * y) % 16) * 17; },
         {"converted to gray"}},
        {"8-bit MinIsWhite",
         tiff(input(8, 1, PHOTOMETRIC_MINISWHITE, narrow)),
         FMT_GRAY8,
         [&](int32_t x, int32_t y, int c) { return 255 - same(x, y, c); },
         {}},
        {"2-bit gray",
         tiff(input(2, 1, PHOTOMETRIC_MINISBLACK,
                    [](uint32_t x, uint32_t y, int) { return (x + y) % 4; })),
         FMT_GRAY8,
         [](int32_t x, int32_t y, int) { return int((x + y) % 4) * 85; },
         {"2-bit gray"}},
        {"gray, Deflate", tiff(deflate), FMT_GRAY8, same, {}},
        {"RGB in separate planes", tiff(separate), FMT_RGB24, same, {}},
        {"RGB tiles, LZW", tiff(tiled), FMT_RGB24, same, {}},
        {"1-bit MinIsWhite tiles",
         tiff(tiled_bits),
         FMT_BILEVEL,
         [](int32_t x, int32_t y, int) { return (x * y + x) % 3 == 0 ? 0 : 255; },
         {}},
        {"YCbCr JPEG",
         tiff(jpeg),
         FMT_RGB24,
         [](int32_t x, int32_t y, int c) { return int(x * 2 + y * 3 + c * 40); },
         {},
         8},
    };
    check_conversions(cases, w, h);
}

// Three pages need the same conversion, yet the document must carry a single warning about it;
// expect_warnings() fails on a repeated one.
TEST_F(ImageIoTiff, WarningsAreSaidOncePerFile) {
    tiff_input t;
    t.bits = 4;
    t.s = [](uint32_t x, uint32_t y, int) { return (x + y) % 16; };
    const std::string file = path("wide.tif");
    write_tiff_file(file, {t, t, t});
    io::document doc;
    ASSERT_EQ(io::read_image(file, {}, doc), "");
    EXPECT_EQ(doc.pages.size(), 3u);
    expect_warnings(doc, {"4-bit gray"});
}

TEST_F(ImageIoTiff, ResolutionIsKeptInDotsPerInch) {
    // 118 dots per centimetre are 299.72 dpi. Without a unit the numbers are only a ratio between
    // the axes, so both must come back as 0 although the tags are present.
    const struct {
        uint16_t unit;
        float x, y;
        double dpi_x, dpi_y;
    } cases[] = {
        {RESUNIT_INCH, 300, 150, 300, 150},
        {RESUNIT_CENTIMETER, 118, 59, 118 * 2.54, 59 * 2.54},
        {RESUNIT_NONE, 300, 150, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        tiff_input t;
        t.s = [](uint32_t, uint32_t, int) { return 9u; };
        t.xres = c.x;
        t.yres = c.y;
        t.unit = c.unit;
        io::document doc;
        ASSERT_EQ(read_quietly(tiff(t), doc), "");
        ASSERT_EQ(doc.pages.size(), 1u);
        // The file holds rationals made from floats, so the product is compared within a small
        // margin rather than exactly.
        EXPECT_NEAR(doc.pages[0].dpi_x, c.dpi_x, 1e-3);
        EXPECT_NEAR(doc.pages[0].dpi_y, c.dpi_y, 1e-3);
    }
}

TEST_F(ImageIoTiff, ThumbnailsAreNotPages) {
    tiff_input full_page, thumbnail;
    // Both directories use the same sample function; the size and the subfile tag are what tell
    // them apart.
    full_page.s = thumbnail.s = [](uint32_t x, uint32_t, int) { return x; };
    thumbnail.width = 2;
    thumbnail.height = 1;
    thumbnail.subfile = FILETYPE_REDUCEDIMAGE;
    const std::string file = path("thumb.tif");
    write_tiff_file(file, {full_page, thumbnail});
    io::document doc;
    ASSERT_EQ(io::read_image(file, {}, doc), "");
    ASSERT_EQ(doc.pages.size(), 1u);
    // 7 is the default width of tiff_input, so this shows that the full page was kept and not the
    // 2-pixel thumbnail.
    EXPECT_EQ(doc.pages[0].width, 7);
    expect_warnings(doc, {"thumbnails"});
}

TEST(ImageIoJpeg, DensityInDotsPerCentimetreIsConverted) {
    bytes jpeg =
        jpeg_file(8, 8, 1, JCS_GRAYSCALE, [](uint32_t x, uint32_t, int) { return x * 30; });
    // JFIF APP0 right after SOI: units at 13, densities at 14 and 16.
    ASSERT_EQ(std::memcmp(&jpeg[6], "JFIF", 4), 0);
    // Unit 2 is dots per centimetre. The densities are two bytes each, high byte first, so 0 and
    // 118 make 118, which must be reported as 299.72 dpi.
    jpeg[13] = 2;
    jpeg[14] = 0, jpeg[15] = 118;
    jpeg[16] = 0, jpeg[17] = 59;
    io::document doc;
    ASSERT_EQ(read_quietly(jpeg, doc), "");
    ASSERT_EQ(doc.pages.size(), 1u);
    EXPECT_DOUBLE_EQ(doc.pages[0].dpi_x, 118 * 2.54);
    EXPECT_DOUBLE_EQ(doc.pages[0].dpi_y, 59 * 2.54);
}

TEST(ImageIoPnm, HeadersAndSampleRangesAreRead) {
    // These are kept apart from the header text because a zero byte would end the string literal.
    // With a maximum of 15 they scale by 17, so 7 becomes 119 and 15 becomes 255.
    const uint8_t p5_pixels[3] = {0, 7, 15};
    // The comments sit in awkward places: one on its own line, and one directly after the width
    // with no space before it. A single newline ends the header; the byte after it is the first
    // sample.
    bytes p5 = text("P5\n# a comment\n3# another\n 1\n15\n");
    p5.insert(p5.end(), p5_pixels, p5_pixels + 3);
    const struct {
        const char* name;
        bytes data;
        int32_t format;
        std::vector<int> samples;  // row-major, every channel
        std::vector<std::string> warnings;
    } cases[] = {
        {"P3", text("P3 2 1 255  1 2 3   4 5 6"), FMT_RGB24, {1, 2, 3, 4, 5, 6}, {}},
        {"P5 with comments and maxval 15", p5, FMT_GRAY8, {0, 119, 255}, {"15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        ASSERT_EQ(read_quietly(c.data, doc), "");
        ASSERT_EQ(doc.pages.size(), 1u);
        const int ch = channels_of(c.format);
        // Each picture is one row high, so its width follows from the number of samples: six RGB
        // samples make 2 pixels.
        const auto width = static_cast<int32_t>(c.samples.size() / ch);
        expect_pixels(doc.pages[0], width, 1, c.format,
                      [&](int32_t x, int32_t, int k) { return c.samples[x * ch + k]; });
        expect_warnings(doc, c.warnings);
    }
}

// ========================================================================
// Broken and hostile input
// ========================================================================

TEST_F(ImageIoFiles, BrokenInputIsRefusedWithAReason) {
    // Sound files come first, written by the layer itself; most cases then damage a copy in one
    // place, so the refusal can be traced to that damage.
    const io::page gray = drawn(FMT_GRAY8, 40, 30, true);
    const bytes png = written({gray}, io::file_format::png, "a.png");
    const bytes jpeg = written({gray}, io::file_format::jpeg, "a.jpg");
    const bytes tif = written({gray, gray}, io::file_format::tiff, "a.tif");
    const bytes pgm = written({gray}, io::file_format::pgm, "a.pgm");
    const bytes pbm = written({drawn(FMT_BILEVEL, 40, 30, false)}, io::file_format::pbm, "a.pbm");
    // The minimum keeps the end inside the buffer if a file turns out shorter than the cut.
    const auto cut = [](const bytes& b, size_t n) {
        return bytes(b.begin(), b.begin() + std::min(n, b.size()));
    };

    bytes bad_crc = png;
    bad_crc[40] ^= 0x55;  // inside IDAT
    bytes huge_jpeg = jpeg;
    // From the marker on, a frame header has two bytes of marker, two of length and one of
    // precision. The height is therefore at offsets 5 and 6 and the width at 7 and 8.
    const size_t sof = frame_header(jpeg);
    ASSERT_GT(sof, 0u);
    huge_jpeg[sof + 5] = huge_jpeg[sof + 7] = 0xEA;  // 60000 x 60000: 0xEA60
    huge_jpeg[sof + 6] = huge_jpeg[sof + 8] = 0x60;
    bytes float_tiff;
    {
        tiff_input t;
        t.bits = 32;
        t.sample_format = SAMPLEFORMAT_IEEEFP;
        t.s = [](uint32_t, uint32_t, int) { return 0u; };
        const std::string file = path("float.tif");
        write_tiff_file(file, {t});
        float_tiff = read_file(file);
    }
    // 20 x 10 one-byte samples need exactly these 200 bytes, so a cut at the end leaves the
    // directory whole and shortens only the strip.
    const bytes small_tiff = tiff_by_hand(20, 10, bytes(200, 128));
    // libtiff writes each page's data, then its directory; on this machine
    // in little-endian order.
    const auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{tif[at + i]} << (8 * i);
        return static_cast<size_t>(v);
    };
    // Stops the test if the file is big-endian, where the offsets read below would be meaningless.
    ASSERT_EQ(tif[0], 'I');
    const size_t first_directory = le(4, 4);
    // A directory is a 2-byte entry count, 12 bytes per entry and then the offset of the next one.
    // Following that link gives a place to cut where the first page is still complete.
    const size_t second_directory = le(first_directory + 2 + 12 * le(first_directory, 2), 4);
    // The cut in the second directory keeps the first page intact only if the second lies behind
    // it.
    ASSERT_GT(second_directory, first_directory);

    // Strips and tiles that cannot be what their tags say, each refused
    // before libtiff reads it. Deflate gives at most 1032 bytes a byte,
    // PackBits 64.
    const bytes few_zeros = deflated(bytes(64, 0));
    const auto size_of = [](const bytes& b) { return static_cast<uint32_t>(b.size()); };
    // The claimed strip is 1000 x 1000 x 65535 bytes, about 65 GB. The case expects a refusal that
    // names the sample count, before any question of data length.
    const bytes rgba_bomb = tiff_by_hand(1000, 1000, few_zeros,
                                         {{259, 3, 8},
                                          {262, 3, PHOTOMETRIC_SEPARATED},
                                          {277, 3, 65535},
                                          {279, 4, size_of(few_zeros)}});
    // 2000 rows of 2000 bytes are 4,000,000 bytes. At 1032 to 1 that needs at least 3876 bytes of
    // input, and the strip has fewer than 100.
    const bytes thin_deflate =
        tiff_by_hand(2000, 2000, few_zeros, {{259, 3, 8}, {279, 4, size_of(few_zeros)}});
    // 100 bytes can unpack to at most 6400, short of the 10000 the page needs. 0x81 asks for the
    // next byte 128 times, so this data really reaches the best PackBits ratio.
    const bytes thin_packbits =
        tiff_by_hand(100, 100, bytes(100, 0x81), {{259, 3, 32773}, {279, 4, 100}});
    // The strip tags are dropped and tile tags put in their place; tiff_by_hand() fills in the
    // tile offset. The page has only 4096 pixels, within the limit, but its one tile would need
    // 1024 x 4096 bytes, about 4 MB.
    const bytes huge_tile = tiff_by_hand(1, 4096, few_zeros,
                                         {{259, 3, 8},
                                          {273, 0, 0},
                                          {278, 0, 0},
                                          {279, 0, 0},
                                          {322, 4, 1024},
                                          {323, 4, 4096},
                                          {324, 4, 0},
                                          {325, 4, size_of(few_zeros)}});
    // CMYK data that ends before the page does: refused, not left blank.
    const bytes cmyk_data = deflated(varied(300));
    const bytes cmyk_cut = tiff_by_hand(
        64, 64, cmyk_data,
        {{259, 3, 8}, {262, 3, PHOTOMETRIC_SEPARATED}, {277, 3, 4}, {279, 4, size_of(cmyk_data)}});

    // JPEG data libjpeg would warn about, fill with gray and accept.
    const auto jpeg_gray = [](uint32_t x, uint32_t y, int) { return (x * 7 + y * 13) % 256; };
    const bytes plain_jpeg = jpeg_file(40, 30, 1, JCS_GRAYSCALE, jpeg_gray);
    // The added end marker makes the file look finished, so a check for a missing ending would not
    // notice the cut.
    bytes jpeg_cut_then_end = cut(plain_jpeg, plain_jpeg.size() / 2);
    jpeg_cut_then_end.insert(jpeg_cut_then_end.end(), {0xFF, 0xD9});
    bytes jpeg_stray_bytes = plain_jpeg;
    const size_t first_scan = find_marker(plain_jpeg, 0xDA);
    ASSERT_GT(first_scan, 0u);
    // Placed directly before the scan marker, where a decoder expects a marker and would skip
    // ahead to the next one.
    jpeg_stray_bytes.insert(jpeg_stray_bytes.begin() + static_cast<std::ptrdiff_t>(first_scan),
                            {1, 2, 3});
    // One restart interval per row of blocks: 30 lines make 4 such rows and so three restart
    // markers, D0, D1 and D2.
    bytes jpeg_bad_restart = jpeg_file(40, 30, 1, JCS_GRAYSCALE, jpeg_gray,
                                       [](jpeg_compress_struct& c) { c.restart_in_rows = 1; });
    // The search begins at the scan, since the headers before it could contain the same byte pair.
    // D1 is then turned into D3, which breaks the numbering while leaving a valid marker.
    const size_t second_restart =
        find_marker(jpeg_bad_restart, 0xD1, find_marker(jpeg_bad_restart, 0xDA));
    ASSERT_GT(second_restart, 0u);
    jpeg_bad_restart[second_restart + 1] = 0xD3;
    // One scan a component, the last one dropped: the third component
    // would come out flat, without a warning.
    static jpeg_scan_info sequential_scans[3], dc_scans[3];
    for (int i = 0; i < 3; ++i) {
        // Each script entry covers one component. Coefficients 0 to 63 in one go give a sequential
        // file; 0 to 0 sends only the DC values, which makes libjpeg write a progressive one. Both
        // kinds must be checked for absent scans.
        sequential_scans[i] = {1, {i}, 0, 63, 0, 0};
        dc_scans[i] = {1, {i}, 0, 0, 0, 0};
    }
    // Returns a setup function for jpeg_file() that installs the script. The library keeps a
    // pointer to it, so the array must outlive the compression.
    const auto scans = [](jpeg_scan_info* script) {
        return [script](jpeg_compress_struct& c) {
            c.scan_info = script;
            c.num_scans = 3;
        };
    };
    const bytes sequential_lacking =
        without_scan(jpeg_file(40, 30, 3, JCS_RGB, jpeg_gray, scans(sequential_scans)), 2);
    const bytes progressive_lacking =
        without_scan(jpeg_file(40, 30, 3, JCS_RGB, jpeg_gray, scans(dc_scans)), 2);
    // libjpeg's own progressive script starts with the DC values. The table below uses this file
    // twice: without its first scan, and with a frame that is too large.
    const bytes progressive_jpeg =
        jpeg_file(40, 30, 1, JCS_GRAYSCALE, jpeg_gray,
                  [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
    // Frames far larger than the file's data can describe, within the
    // pixel limit: with Huffman codes each 8 x 8 block costs at least 2
    // bits (1 in a progressive file).
    const auto claiming = [](bytes jpeg, uint16_t side) {
        // The JPEG is passed by value, so the original stays intact. A side of 4000 gives 500 x
        // 500 = 250000 blocks, which take at least 62500 bytes, or 31250 in a progressive file;
        // the real data is far smaller.
        const size_t sof = frame_header(jpeg);
        jpeg[sof + 5] = jpeg[sof + 7] = static_cast<uint8_t>(side >> 8);
        jpeg[sof + 6] = jpeg[sof + 8] = static_cast<uint8_t>(side);
        return jpeg;
    };

    // `reason` is a fragment that must occur in the message. The oversized headers come with
    // little or no data, so the size check has to act on the header before the data is found to be
    // missing; claims within the pixel limit get as far as the data check instead.
    const struct {
        const char* name;
        bytes data;
        const char* reason;
    } cases[] = {
        {"zero bytes", {}, "empty file"},
        {"garbage", text("certainly not an image, just words"),
         "not a PNG, TIFF, JPEG or PBM/PGM/PPM file"},
        {"PNG cut in its signature", cut(png, 5), "truncated PNG data"},
        {"PNG cut in its header", cut(png, 30), "truncated PNG data"},
        {"PNG cut in its data", cut(png, png.size() / 2), "truncated PNG data"},
        {"PNG without its last byte", cut(png, png.size() - 1), "truncated PNG data"},
        {"PNG with a damaged chunk", bad_crc, "invalid PNG data"},
        {"PNG header claiming 100000 x 100000", png_file(100000, 100000, 8, 0, nullptr),
         "exceeds --max-pixels"},
        {"PNG header claiming 100000 x 100000 RGB", png_file(100000, 100000, 8, 2, nullptr),
         "exceeds --max-pixels"},
        {"PNG header claiming 4000 x 4000 over a few bytes of data",
         png_file(4000, 4000, 8, 0, nullptr), "truncated PNG data"},
        {"JPEG cut after its start marker", cut(jpeg, 2), "truncated JPEG data"},
        {"JPEG cut in its header", cut(jpeg, 100), "truncated JPEG data"},
        {"JPEG cut in its data", cut(jpeg, jpeg.size() / 2), "truncated JPEG data"},
        {"JPEG frame claiming 60000 x 60000", huge_jpeg, "exceeds --max-pixels"},
        {"JPEG cut in its data, then an end marker", jpeg_cut_then_end, "damaged JPEG data"},
        {"JPEG with stray bytes before a marker", jpeg_stray_bytes, "damaged JPEG data"},
        {"JPEG with a restart marker out of turn", jpeg_bad_restart, "damaged JPEG data"},
        {"JPEG of one scan a component, lacking one", sequential_lacking, "damaged JPEG data"},
        {"progressive JPEG lacking a component's scans", progressive_lacking, "damaged JPEG data"},
        {"progressive JPEG lacking its first scan", without_scan(progressive_jpeg, 0),
         "damaged JPEG data"},
        {"JPEG frame claiming 4000 x 4000 over 1 KB", claiming(plain_jpeg, 4000), "cannot hold"},
        {"progressive JPEG frame claiming 4000 x 4000", claiming(progressive_jpeg, 4000),
         "cannot hold"},
        {"TIFF cut in its header", cut(tif, 6), "truncated TIFF data"},
        {"TIFF cut before its first directory", cut(tif, first_directory - 1),
         "truncated TIFF data"},
        {"TIFF cut in its first directory", cut(tif, first_directory + 20), "truncated TIFF data"},
        {"TIFF cut in its second directory", cut(tif, second_directory + 20),
         "truncated TIFF data"},
        {"TIFF cut in its strip", cut(small_tiff, small_tiff.size() - 50), "truncated TIFF data"},
        {"TIFF header claiming 100000 x 100000", tiff_by_hand(100000, 100000, {}),
         "exceeds --max-pixels"},
        {"TIFF of floating-point samples", float_tiff, "sample format"},
        {"CMYK TIFF of 65535 samples a pixel", rgba_bomb, "65535 samples per pixel"},
        {"TIFF Deflate strip too short for its rows", thin_deflate, "truncated TIFF data"},
        {"TIFF PackBits strip too short for its rows", thin_packbits, "truncated TIFF data"},
        {"TIFF tile far larger than its page", huge_tile, "tile size"},
        {"CMYK TIFF whose data ends early", cmyk_cut, "invalid TIFF data"},
        {"PGM cut in its data", cut(pgm, pgm.size() - 1), "truncated PNM data"},
        {"PGM cut in its header", text("P5\n40 3"), "truncated PNM data"},
        {"PBM cut in its data", cut(pbm, pbm.size() / 2), "truncated PNM data"},
        {"plain PGM cut in its data", text("P2 3 2 255 1 2 3 4"), "truncated PNM data"},
        {"plain PBM with a stray character", text("P1 2 1 0 2"), "invalid character"},
        {"PGM sample over its maximum", text("P2 2 1 100 5 101"), "maximum value"},
        {"PGM maximum value of 0", text("P5 2 1 0\n\x01\x02"), "maximum value"},
        {"PGM maximum value over 65535", text("P5 2 1 70000\n\x01\x02"), "maximum value"},
        {"PGM without a width", text("P5 x 1 255\n"), "width"},
        {"PPM header claiming 100000 x 100000", text("P6\n100000 100000\n255\n"),
         "exceeds --max-pixels"},
        {"PBM header with a 30-digit width", text("P4\n123456789012345678901234567890 1\n"),
         "exceeds --max-pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        const std::string reason = read_quietly(c.data, doc);
        // Since a successful read returns an empty reason, this also fails when a broken file is
        // accepted.
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
        // The reason has to fit on one line, so messages taken from the image libraries must not
        // bring a line break along.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // Pages decoded before the damage was met must not be left behind, as with the TIFF cut in
        // its second directory.
        EXPECT_TRUE(doc.pages.empty());
    }
}

TEST(ImageIoLimits, PixelLimitAppliesPerPage) {
    const bytes png = png_file(20, 10, 8, 0, [](uint32_t x, uint32_t, int) { return x; });
    // The page has 20 x 10 = 200 pixels. A limit of 199 refuses it and 200 accepts it, so the
    // limit itself is still allowed.
    for (const uint64_t limit : {199u, 200u}) {
        SCOPED_TRACE(limit);
        io::read_limits limits;
        limits.max_pixels = limit;
        io::document doc;
        const std::string reason = read_quietly(png, doc, limits);
        EXPECT_EQ(reason.empty(), limit == 200) << reason;
    }
}

// The pixel limit is not the only guard. With it lifted, a header claiming
// more than any memory holds is refused because its data is too short for
// the claim, before a page is allocated: an allocation would fail first
// and say "out of memory".
TEST(ImageIoLimits, ClaimsBeyondTheDataAreRefusedBeforeAllocating) {
    io::read_limits unlimited;
    // Both limits are lifted, per page and per document; either one alone would still refuse these
    // headers and hide the check meant here.
    unlimited.max_pixels = unlimited.max_total_pixels = UINT64_MAX;
    // At 8 bytes a pixel a row takes 2,000,000,000 bytes, just under the largest signed 32-bit
    // value of 2,147,483,647. The claims are thus not turned away merely because a stride would
    // overflow.
    const uint32_t side = 250'000'000;  // a row of 8-byte pixels still fits a page's stride
    // The leading space separates the sides from the magic number. The trailing one ends the
    // header of a raw PBM, which has no maximum value, or leads on to that value in the other
    // types.
    const std::string sides = " 250000000 250000000 ";
    // Joins a text header with binary data, so zero bytes can follow the header.
    const auto pnm = [](const std::string& header, const bytes& data) {
        bytes out = text(header);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    };
    const bytes few_zeros = deflated(bytes(64, 0));
    const auto few = static_cast<uint32_t>(few_zeros.size());
    const struct {
        const char* name;
        bytes data;
        const char* reason;
    } cases[] = {
        {"raw PBM", pnm("P4" + sides, bytes(16, 0)), "truncated PNM data"},
        {"raw PGM", pnm("P5" + sides + "255\n", bytes(16, 0)), "truncated PNM data"},
        {"raw PPM of 16-bit samples", pnm("P6" + sides + "65535\n", bytes(16, 0)),
         "truncated PNM data"},
        {"plain PBM", text("P1" + sides + "0 1 1 0"), "truncated PNM data"},
        {"plain PGM", text("P2" + sides + "255 1 2 3"), "truncated PNM data"},
        {"plain PPM", text("P3" + sides + "255 1 2 3"), "truncated PNM data"},
        {"PNG", png_file(side, side, 8, 2, nullptr), "truncated PNG data"},
        {"TIFF, uncompressed", tiff_by_hand(side, side, bytes(16, 0), {{279, 4, 16}}),
         "truncated TIFF data"},
        {"TIFF, Deflate", tiff_by_hand(side, side, few_zeros, {{259, 3, 8}, {279, 4, few}}),
         "truncated TIFF data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        const std::string reason = read_quietly(c.data, doc, unlimited);
        // The exact kind of reason matters: a message about memory would also be a refusal, but
        // would show that the allocation was tried first.
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
        EXPECT_TRUE(doc.pages.empty());
    }
}

// Every saved fuzz input, under the fuzzer's limit and with its checks: a
// one-line reason and no pages, or pages of the format the signature names
// in the layout the library takes.
TEST(ImageIoRegressions, SavedDecodeInputsGiveAReasonOrSoundPages) {
    io::read_limits limits;
    // 1,048,576 pixels a page, which keeps each saved input quick and small in memory.
    limits.max_pixels = uint64_t{1} << 20;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(UNTILT_DECODE_REGRESSIONS))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory order is unspecified; sorting gives the same sequence, and so comparable logs, on
    // every run.
    std::sort(files.begin(), files.end());
    // Without this a wrong or empty directory would let the test pass without reading anything.
    ASSERT_FALSE(files.empty()) << "no inputs in " << UNTILT_DECODE_REGRESSIONS;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const bytes data = read_file(file.string());
        io::document doc;
        const std::string reason = read_quietly(data, doc, limits);
        // A refusal is a valid result here, but it must be complete: one line and no pages. The
        // remaining checks are for accepted input only.
        if (!reason.empty()) {
            EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
            EXPECT_TRUE(doc.pages.empty()) << reason;
            continue;
        }
        ASSERT_FALSE(doc.pages.empty());
        // Ruled out first, because two unknown formats would also pass the comparison that
        // follows.
        EXPECT_NE(doc.format, io::file_format::unknown);
        EXPECT_EQ(doc.format, io::format_from_signature(data.data(), data.size()));
        for (const io::page& p : doc.pages) {
            ASSERT_GT(p.width, 0);
            ASSERT_GT(p.height, 0);
            // The product is formed in 64 bits so that large sides cannot wrap and slip under the
            // limit.
            EXPECT_LE(static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height),
                      limits.max_pixels);
            // The size of a packed row comes from the library's own function, so this test also
            // covers formats that the sample() helper here does not know.
            const int32_t row =
                static_cast<int32_t>(untilt::page::pixel_row_bytes(p.format, p.width));
            // Checked before the layout comparison, since a row size of 0 could agree with an
            // empty page.
            ASSERT_GT(row, 0) << "page in format " << p.format;
            EXPECT_EQ(p.stride, row);
            EXPECT_EQ(p.pixels.size(), static_cast<size_t>(row) * static_cast<size_t>(p.height));
        }
    }
}

TEST_F(ImageIoFiles, UnreadablePathsAreRefusedWithAReason) {
    // An existing file without content must be told apart from a missing one; the table expects a
    // different reason for each.
    write_file(path("empty.png"), {});
    // The content is a valid PNG, so only the permissions taken away below can be the cause of a
    // refusal.
    write_file(path("locked.png"),
               png_file(2, 2, 8, 0, [](uint32_t, uint32_t, int) { return 1u; }));
    ::chmod(path("locked.png").c_str(), 0);
    // An empty name gives the test directory itself, which can be opened on some systems but not
    // read as a file. The other reasons are the system's own error texts.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {path(""), "directory"},
        {path("missing.png"), "No such file"},
        {path("empty.png"), "empty file"},
        {path("locked.png"), "Permission denied"},
        // What root meets too, reading through every permission.
        {path("empty.png/inside.png"), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (contains(c.path, "locked") && ::access(c.path.c_str(), R_OK) == 0)
            continue;  // root reads anything
        io::document doc;
        const std::string reason = io::read_image(c.path, {}, doc);
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
        EXPECT_TRUE(doc.pages.empty());
    }
}

// ========================================================================
// Writing
// ========================================================================

TEST_F(ImageIoFiles, RefusedWritesLeaveNoFile) {
    const io::page gray = drawn(FMT_GRAY8, 6, 4, true);
    const io::page rgb = drawn(FMT_RGB24, 6, 4, true);
    io::page short_page = gray;
    // Removes one whole row, so the page claims 4 rows and holds bytes for 3. The writer must
    // compare the buffer with the header fields before reading from it.
    short_page.pixels.resize(short_page.pixels.size() - short_page.stride);
    io::page odd_format = gray;
    // The tag names a format that the files here are not written from; the buffer is left as it
    // was, so the format has to be refused before the pixels are looked at.
    odd_format.format = FMT_RGB_PLANAR;
    // libjpeg stops at 65500 pixels a side, after the file is begun.
    io::page too_wide;
    too_wide.width = too_wide.stride = 70000;
    too_wide.height = 1;
    too_wide.format = FMT_GRAY8;
    too_wide.pixels.assign(70000, 128);
    // JPEG quality ends at 100, so 101 is the first value above the range.
    io::write_options bad_quality;
    bad_quality.jpeg_quality = 101;
    const struct {
        const char* name;
        std::vector<io::page> pages;
        io::file_format format;
        io::write_options options;
        const char* reason;
    } cases[] = {
        {"colour as PGM", {rgb}, io::file_format::pgm, {}, "PGM"},
        {"gray as PBM", {gray}, io::file_format::pbm, {}, "PBM"},
        {"two pages as PNG", {gray, gray}, io::file_format::png, {}, "one page"},
        {"no pages", {}, io::file_format::tiff, {}, "no pages"},
        {"unknown format", {gray}, io::file_format::unknown, {}, "format"},
        {"JPEG quality 101", {gray}, io::file_format::jpeg, bad_quality, "quality"},
        {"too few pixel bytes", {short_page}, io::file_format::png, {}, "pixel bytes"},
        {"planar page", {odd_format}, io::file_format::tiff, {}, "pixel format"},
        {"JPEG wider than libjpeg allows",
         {too_wide},
         io::file_format::jpeg,
         {},
         "cannot write JPEG"},
    };
    // Some cases are refused from their arguments alone, while the overwide JPEG fails inside
    // libjpeg. The outcome must be the same for both: a reason, a silent stderr and no file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("out");
        ::testing::internal::CaptureStderr();
        const std::string reason = io::write_image(file, c.format, c.pages, c.options);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
        // All cases share this path, so a file left by one of them would be noticed here right
        // away.
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(ImageIoFiles, UnwritablePathsAreRefusedAndLeftAlone) {
    const io::page gray = drawn(FMT_GRAY8, 6, 4, true);
    // A directory that already bears the target's name: creating the file must fail, and clean-up
    // after the failure must not remove it.
    fs::create_directory(path("dir.png"));
    // The first target fails because its parent does not exist, the second because something else
    // is in its place.
    for (const std::string& target : {path("no/such/dir.png"), path("dir.png")}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(contains(io::write_image(target, io::file_format::png, {gray}, {}),
                             "cannot create file"));
    }
    EXPECT_TRUE(fs::is_directory(path("dir.png")));
}

TEST(ImageIoNames, FormatsFollowExtensionsInAnyCase) {
    // Only a real extension of the last path component counts: a bare "png" has no dot, and in
    // "j.png/k" the dot belongs to a directory. Both give unknown, as does an extension that is
    // not supported.
    const std::pair<const char*, io::file_format> cases[] = {
        {"a.png", io::file_format::png},       {"b.TIF", io::file_format::tiff},
        {"c.Tiff", io::file_format::tiff},     {"d.JPG", io::file_format::jpeg},
        {"e.jpeg", io::file_format::jpeg},     {"f.pbm", io::file_format::pbm},
        {"g.PGM", io::file_format::pgm},       {"h.ppm", io::file_format::ppm},
        {"i.gif", io::file_format::unknown},   {"png", io::file_format::unknown},
        {"j.png/k", io::file_format::unknown},
    };
    for (const auto& [name, format] : cases)
        EXPECT_EQ(io::format_from_extension(name), format) << name;
}

}  // namespace
