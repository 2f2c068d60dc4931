// TIFF kept faithful: metadata, orientation, compression and layout, and
// the sample formats (alpha, 16-bit, CMYK), checked against files libtiff
// itself writes and reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "metadata_fixtures.h"
#include "untilt_page.h"

namespace io = untilt::io;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;
using sample_fn = std::function<uint32_t(uint32_t x, uint32_t y, int channel)>;
using text_tags = std::vector<std::pair<uint16_t, std::string>>;

// ---- pages ----

// Sample `c` of pixel (x, y) whatever the format: a bilevel bit as 0 or 1,
// 16-bit samples in the machine's order.
uint32_t page_sample(const io::page& p, int32_t x, int32_t y, int c) {
    // The stride counts bytes and may exceed the packed row, so rows are found through it and not
    // through the width. The size_t cast keeps y * stride from overflowing 32 bits on a large
    // page.
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    // Bits run from the most significant down: x = 10 lies in byte 1 at shift 7 - 2 = 5.
    if (p.format == FMT_BILEVEL) return (row[x >> 3] >> (7 - (x & 7))) & 1;
    const int n = io::format_channels(p.format);
    if (io::format_sample_bytes(p.format) == 1) return row[x * n + c];
    // Copied rather than read through a uint16_t pointer, because a stride may be odd and then the
    // samples of some rows are not aligned.
    uint16_t v;
    std::memcpy(&v, row + 2 * (x * n + c), 2);
    return v;
}

// Bilevel is answered here without asking format_channels, matching the special case in make_page,
// so a loop over the channels visits the one bit of a pixel exactly once.
int channels_of(const io::page& p) {
    return p.format == FMT_BILEVEL ? 1 : io::format_channels(p.format);
}

// A page of `format` with every sample from `s`, rows padded as callers'
// pages may be.
io::page make_page(int32_t format, int32_t width, int32_t height, const sample_fn& s) {
    io::page p;
    p.width = width;
    p.height = height;
    p.format = format;
    // The 3 spare bytes make the stride differ from the packed row length. Code that steps by the
    // packed length would read row 1 three bytes early, and the exact comparisons would show it.
    p.stride = static_cast<int32_t>(io::row_bytes(format, width)) + 3;
    // The zero fill matters for bilevel pages: the loop below sets bits with an OR and does not
    // clear any.
    p.pixels.assign(static_cast<size_t>(p.stride) * height, 0);
    const int n = format == FMT_BILEVEL ? 1 : io::format_channels(format);
    const int bytes_per = io::format_sample_bytes(format);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < n; ++c) {
                const uint32_t v = s(x, y, c);
                if (format == FMT_BILEVEL) {
                    // Any nonzero value sets the bit, so a generator for bilevel pages may return
                    // a bool or a count.
                    if (v) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                } else if (bytes_per == 1) {
                    // The cast keeps the low 8 bits. A generator that passes 255 wraps here
                    // without notice, which would put cliffs into a page meant to be smooth.
                    row[x * n + c] = static_cast<uint8_t>(v);
                } else {
                    const auto w = static_cast<uint16_t>(v);
                    std::memcpy(row + 2 * (x * n + c), &w, 2);
                }
            }
    }
    return p;
}

// Every sample of `p` equals expected(x, y, c), or within a mean
// difference for lossy data.
void expect_samples(const io::page& p, int32_t width, int32_t height, int32_t format,
                    const std::function<uint32_t(int32_t, int32_t, int)>& expected,
                    double mean_tolerance = 0) {
    // These checks come before any pixel is touched, since the loop indexes p by the expected
    // size. A failed ASSERT leaves this helper alone; the calling test carries on.
    ASSERT_EQ(p.format, format);
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    double total = 0;
    // -1 stands for "no difference yet"; a real position has x of 0 or more, so bad_x alone can
    // serve as the flag.
    int bad_x = -1, bad_y = -1, bad_c = -1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels_of(p); ++c) {
                // Both sides become double before the subtraction, because the difference of two
                // unsigned values would wrap to a huge number when the second is larger.
                const double d =
                    std::abs(double(page_sample(p, x, y, c)) - double(expected(x, y, c)));
                total += d;
                // Just the first mismatch in row order is remembered, so a wholly wrong page gives
                // one message with a position instead of one for each sample.
                if (d != 0 && bad_x < 0) bad_x = x, bad_y = y, bad_c = c;
            }
    // With zero tolerance one differing sample fails the page. Otherwise the total is spread over
    // all samples: a 45 x 37 RGB page has 4995 of them, so a mean of 2 allows a total of 9990. A
    // few large errors can thus pass if the rest is close.
    if (mean_tolerance == 0)
        EXPECT_EQ(bad_x, -1) << "first difference at " << bad_x << ", " << bad_y << " in channel "
                             << bad_c;
    else
        EXPECT_LE(total / (double(width) * height * channels_of(p)), mean_tolerance);
}

// The written page supplies size, format and samples, so a page that comes back with another
// format fails before its samples are compared.
void expect_same(const io::page& read, const io::page& written, double mean_tolerance = 0) {
    expect_samples(
        read, written.width, written.height, written.format,
        [&](int32_t x, int32_t y, int c) { return page_sample(written, x, y, c); }, mean_tolerance);
}

// The products wrap modulo 2^32, which is defined for unsigned values and the same on each run.
// With range 256, a step in x adds 177, a step in y 55 and a step in channel 245, so swapped axes
// or channels change the values. As 177 is odd, a row repeats itself only after 256 pixels.
uint32_t mix(uint32_t x, uint32_t y, int c, uint32_t range) {
    return (x * 2654435761u + y * 40503u + static_cast<uint32_t>(c) * 9973u) % range;
}

// Smooth enough for JPEG to keep it close (within 0..255 on pages up to
// 45 x 37), varied enough to show a shift.
uint32_t smooth(uint32_t x, uint32_t y, int c) {
    // At the far corner of a 45 x 37 RGB page this is 10 + 88 + 72 + 80 = 250. Channels lie 40
    // apart, so exchanging two of them moves the mean difference far beyond the 2 or 3 the lossy
    // tests allow.
    return 10 + 2 * x + 2 * y + 40 * static_cast<uint32_t>(c);
}

// ---- TIFF files written with libtiff itself ----

struct tiff_page {
    // The defaults describe a complete small page, 8-bit gray in three uncompressed strips of two
    // rows, so a test sets just the fields it is about.
    uint32_t width = 8, height = 6;
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
    uint32_t rows_per_strip = 2;
    uint32_t tile_width = 0, tile_height = 0;  // nonzero: tiled
    std::function<void(TIFF*)> tags;           // anything else, set after the compression
    sample_fn s = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 256); };
};

// A row of samples as libtiff takes them: packed bits, bytes, or 16-bit
// samples in the machine's order; zero past the page, as in a partial tile.
bytes file_row(const tiff_page& t, uint32_t x0, uint32_t count, uint32_t y, int first,
               int per_pixel) {
    // The samples run from `first` for `per_pixel` channels: a page with interleaved samples
    // passes 0 and the sample count, a separate plane passes its own number and 1.
    bytes row;
    uint32_t bit = 0;
    for (uint32_t x = x0; x < x0 + count; ++x)
        for (int c = first; c < first + per_pixel; ++c) {
            // The generator is not called outside the page. Tiles that overhang the right or
            // bottom edge still get their full width in samples, with zeros for the overhang.
            const uint32_t v = x < t.width && y < t.height ? t.s(x, y, c) : 0;
            if (t.bits == 16) {
                const auto w = static_cast<uint16_t>(v);
                row.insert(row.end(), reinterpret_cast<const uint8_t*>(&w),
                           reinterpret_cast<const uint8_t*>(&w) + 2);
            } else if (t.bits == 8) {
                row.push_back(static_cast<uint8_t>(v));
            } else {
                // A new byte is opened when the last one is full. Because `bit` starts at zero for
                // each call, a row begins on a byte boundary, as TIFF requires.
                if (bit % 8 == 0) row.push_back(0);
                // Samples fill a byte from its high end. With 4 bits, 0xA is shifted by 4 and 0xB
                // by 0, giving 0xAB. This holds for depths that divide 8, where no sample crosses
                // into the next byte.
                row.back() |=
                    static_cast<uint8_t>((v & ((1u << t.bits) - 1)) << (8 - t.bits - bit % 8));
                bit += t.bits;
            }
        }
    return row;
}

// `mode` as TIFFOpen takes it: "wb" for a big-endian file.
void write_tiff(const std::string& path, const std::vector<tiff_page>& pages,
                const char* mode = "w") {
    // One handle serves all pages: the loop below sets the tags of a page, writes its data and
    // closes its directory before the next begins.
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(tif, nullptr);
    for (const tiff_page& t : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planar);
        // The codec's own settings, such as predictor and JPEG quality, become known to libtiff
        // once the compression is set, so the colour mode and the page's `tags` have to follow
        // this line.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
        // In this mode libtiff takes RGB rows and does the conversion to YCbCr and the subsampling
        // itself, so `s` supplies RGB for these pages. Uncompressed YCbCr has no such codec, and
        // there `s` supplies Y, Cb and Cr directly.
        if (t.compression == COMPRESSION_JPEG && t.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // Run before any image data is written, since the codec is set up from these settings at
        // the first strip or tile.
        if (t.tags) t.tags(tif);
        const bool separate = t.planar == PLANARCONFIG_SEPARATE;
        // For four samples per pixel, separate planes mean four passes with one sample per pixel;
        // interleaved data means one pass with four.
        const int planes = separate ? t.samples : 1;
        const int per_pixel = separate ? 1 : t.samples;
        if (t.tile_width) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile_width);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile_height);
            // Tile origins step by the tile size until they leave the page: a 45 x 37 page in 32 x
            // 16 tiles has origins at x 0 and 32 and y 0, 16 and 32, six tiles in all.
            for (int plane = 0; plane < planes; ++plane)
                for (uint32_t ty = 0; ty < t.height; ty += t.tile_height)
                    for (uint32_t tx = 0; tx < t.width; tx += t.tile_width) {
                        bytes tile;
                        // The loop runs over the full tile height even below the page, because
                        // TIFFWriteTile expects a buffer for a whole tile.
                        for (uint32_t y = ty; y < ty + t.tile_height; ++y) {
                            const bytes row =
                                file_row(t, tx, t.tile_width, y, separate ? plane : 0, per_pixel);
                            tile.insert(tile.end(), row.begin(), row.end());
                        }
                        ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0,
                                                static_cast<uint16_t>(plane)),
                                  0);
                    }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rows_per_strip);
            // The plane is the outer loop, so all rows of one plane are written in order before
            // the next plane starts, as compressed strips need their rows in sequence.
            for (int plane = 0; plane < planes; ++plane)
                for (uint32_t y = 0; y < t.height; ++y) {
                    // Not const: libtiff takes a writable buffer and may change it in place, for
                    // example to swap bytes. It is built afresh for each row, so such changes do
                    // no harm.
                    bytes row = file_row(t, 0, t.width, y, separate ? plane : 0, per_pixel);
                    ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)),
                              0);
                }
        }
        // This ends the page and starts an empty directory, so tags set for one page do not carry
        // over into the next.
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// What libtiff finds in one directory of a file.
struct tiff_tags {
    // A field keeps its zero when libtiff has no value for it. The tables of expected values rely
    // on that: predictor 0 stands for a codec without a predictor, and inkset 0 for a page without
    // that tag.
    uint16_t compression = 0, predictor = 0, photometric = 0, bits = 0, samples = 0, inkset = 0;
    uint16_t extra_count = 0, extra_kind = 0, orientation = 0;
    uint16_t page_number = 0, page_count = 0;
    // Separate flags are needed because zero is a real value here: the first page of a file has
    // page number 0.
    bool has_orientation = false, has_page_number = false;
    // Strip and tile sizes exclude each other: a tiled page leaves rows_per_strip at 0, and a page
    // in strips leaves both tile sizes at 0.
    uint32_t rows_per_strip = 0, tile_width = 0, tile_height = 0;
    uint16_t ycbcr_h = 0, ycbcr_v = 0;  // JPEG YCbCr only
    bytes icc, xmp, iptc;
    text_tags text;
};

// The list is shared by tags_of, which looks these tags up, and descriptive_text, which makes a
// value for each. All of them hold a string, so a tag of another type cannot be added here.
const uint16_t DESCRIPTIVE[] = {
    TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,     TIFFTAG_MODEL,
    TIFFTAG_PAGENAME,     TIFFTAG_SOFTWARE,         TIFFTAG_DATETIME, TIFFTAG_ARTIST,
    TIFFTAG_HOSTCOMPUTER, TIFFTAG_COPYRIGHT};

std::vector<tiff_tags> tags_of(const std::string& path) {
    std::vector<tiff_tags> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // EXPECT and a plain return, because an ASSERT cannot be used in a function that returns a
    // value. A file that does not open yields an empty list, which the callers' size checks catch.
    EXPECT_NE(tif, nullptr);
    if (!tif) return out;
    // TIFFOpen has already loaded the first directory, so the body runs before the first call of
    // TIFFReadDirectory, which returns 0 after the last page.
    do {
        tiff_tags t;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &t.predictor);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
        // Bits and samples per pixel may be left out of a file when they equal the standard's
        // default of 1; the defaulted call fills that in, where the plain one would leave 0.
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
        TIFFGetField(tif, TIFFTAG_INKSET, &t.inkset);
        uint16_t* kinds = nullptr;
        // libtiff hands out a count and a pointer to its own array. The count is tested as well,
        // so that kinds[0] is not read from an empty array.
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extra_count, &kinds) && t.extra_count)
            t.extra_kind = kinds[0];
        // The plain call reports whether the tag is in the file. The defaulted one would answer
        // top-left for a file without it, and the test that no orientation is written could not
        // tell the two apart.
        t.has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &t.orientation) != 0;
        t.has_page_number =
            TIFFGetField(tif, TIFFTAG_PAGENUMBER, &t.page_number, &t.page_count) != 0;
        if (TIFFIsTiled(tif)) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &t.tile_width);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &t.tile_height);
        } else {
            TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t.rows_per_strip);
        }
        // The data belongs to libtiff and lasts while this directory is loaded, so it is copied at
        // once. A missing tag leaves the vector empty, as does a tag of zero length.
        const auto blob = [&](ttag_t tag, bytes& b) {
            uint32_t n = 0;
            void* data = nullptr;
            if (TIFFGetField(tif, tag, &n, &data))
                b.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
        };
        blob(TIFFTAG_ICCPROFILE, t.icc);
        blob(TIFFTAG_XMLPACKET, t.xmp);
        blob(TIFFTAG_RICHTIFFIPTC, t.iptc);
        // The file may leave the subsampling out, in which case the default of 2 x 2 applies. For
        // other pages the fields stay 0, which is what the RGB row of the subsampling test
        // expects.
        if (t.compression == COMPRESSION_JPEG && t.photometric == PHOTOMETRIC_YCBCR)
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &t.ycbcr_h, &t.ycbcr_v);
        for (const uint16_t tag : DESCRIPTIVE) {
            char* s = nullptr;
            // An empty string still adds an entry, so a tag present without text differs from a
            // tag that is missing.
            if (TIFFGetField(tif, tag, &s)) t.text.emplace_back(tag, s);
        }
        out.push_back(t);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return out;
}

// A directory of its own for each test.
class ImageIoTiffFaithful : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name together keep tests apart when several run at once,
        // be it in one process or many.
        dir_ = fs::temp_directory_path() / ("untilt-imageio-tiff-" + std::to_string(::getpid()) +
                                            "-" + info->test_suite_name() + "-" + info->name());
        // An earlier run that ended abruptly may have left a directory behind, and process ids are
        // reused. Stale files would otherwise pass for output.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, so cleaning up cannot turn a
        // passed test into a failed one.
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Reads `file` with stderr captured: the layer must print nothing.
    io::document read(const std::string& file) {
        io::document doc;
        ::testing::internal::CaptureStderr();
        // An empty reason means success. On failure the test is marked and the document is still
        // returned, possibly without pages, so callers check the page count before they index.
        const std::string reason = io::read_image(file, {}, doc);
        // Taking the captured text also ends the capture. It happens before the reason is checked,
        // so stderr is back to normal for whatever follows.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(reason, "") << file;
        return doc;
    }

    io::document read_tiff(const std::vector<tiff_page>& pages, const char* mode = "w") {
        // The same name is used on each call, so one test can go through many cases, each
        // replacing the file before it.
        const std::string file = path("in.tif");
        write_tiff(file, pages, mode);
        return read(file);
    }

    // Writes `pages` as TIFF to "out.tif" and returns its path.
    std::string write(const std::vector<io::page>& pages, const io::write_options& options = {}) {
        // A later call overwrites this file and returns the same path. A test that needs what was
        // written first must read it before writing again.
        const std::string file = path("out.tif");
        EXPECT_EQ(io::write_image(file, io::file_format::tiff, pages, options), "");
        return file;
    }

    fs::path dir_;
};

// ========================================================================
// Metadata
// ========================================================================

// Bytes of every value, zeros among them, different for each page.
bytes blob(size_t n, int seed) {
    bytes b(n);
    // As 131 is odd, 256 bytes in a row take each value once, so zeros turn up in the longer blobs
    // and would expose code that treats them as C strings. The seed shifts the start: seed 1
    // begins at 17, seed 2 at 34.
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + static_cast<size_t>(seed) * 17) % 256);
    return b;
}

text_tags descriptive_text(int page) {
    text_tags t;
    // The tag and page number in the text show which value went astray if two are exchanged. The
    // last two bytes are UTF-8 for one accented letter, so text beyond ASCII has to pass through
    // unchanged.
    for (const uint16_t tag : DESCRIPTIVE)
        t.emplace_back(
            tag, "tag " + std::to_string(tag) + " of page " + std::to_string(page) + " \xc3\xa9");
    std::sort(t.begin(), t.end());
    return t;
}

TEST_F(ImageIoTiffFaithful, MetadataOfEveryPageIsReadAndWrittenByteForByte) {
    // Page 2 has no profile and page 3 no XMP and only some of the text:
    // what a page lacks must not come from another.
    struct page_meta {
        bytes icc, xmp;
        text_tags text;
    };
    std::vector<page_meta> meta = {
        {blob(3144, 1), blob(777, 2), descriptive_text(1)},
        {{}, blob(80, 3), descriptive_text(2)},
        {blob(560, 4), {}, {{TIFFTAG_MAKE, "Scanner Co"}, {TIFFTAG_COPYRIGHT, ""}}}};
    std::vector<tiff_page> pages(meta.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        // The index is captured by value because the function runs later, inside write_tiff, when
        // this loop is over. The metadata is captured by reference and outlives that call.
        pages[i].tags = [&, i](TIFF* tif) {
            const page_meta& m = meta[i];
            // An empty blob leaves the tag out entirely, so the page really lacks it and does not
            // merely hold a tag of length zero.
            if (!m.icc.empty())
                TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(m.icc.size()), m.icc.data());
            if (!m.xmp.empty())
                TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(m.xmp.size()), m.xmp.data());
            for (const auto& [tag, value] : m.text) TIFFSetField(tif, tag, value.c_str());
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(3));
        };
    }
    const io::document doc = read_tiff(pages);
    ASSERT_EQ(doc.pages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(doc.pages[i].meta.icc, meta[i].icc);
        EXPECT_EQ(doc.pages[i].meta.xmp, meta[i].xmp);
        // Compared without sorting, so the reader has to deliver the text by ascending tag.
        EXPECT_EQ(doc.pages[i].meta.tiff_text, meta[i].text);
        // The number stays zero-based, as the file stores it: the three pages carry 0, 1 and 2 out
        // of 3.
        EXPECT_EQ(doc.pages[i].meta.page_number, int32_t(i));
        EXPECT_EQ(doc.pages[i].meta.page_count, 3);
    }
    EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);

    const std::string out = write(doc.pages);
    // The output is inspected with libtiff first and read back through the layer afterwards. A
    // mistake made alike in reading and writing would cancel out in a round trip but shows up
    // here.
    const std::vector<tiff_tags> written = tags_of(out);
    ASSERT_EQ(written.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("written page " + std::to_string(i + 1));
        EXPECT_EQ(written[i].icc, meta[i].icc);
        EXPECT_EQ(written[i].xmp, meta[i].xmp);
        text_tags text = written[i].text;
        std::sort(text.begin(), text.end());
        EXPECT_EQ(text, meta[i].text);
        EXPECT_TRUE(written[i].has_page_number);
        EXPECT_EQ(written[i].page_number, i);
        EXPECT_EQ(written[i].page_count, 3);
    }
    const io::document again = read(out);
    ASSERT_EQ(again.pages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.pages[i].meta.icc, meta[i].icc);
        EXPECT_EQ(again.pages[i].meta.xmp, meta[i].xmp);
        EXPECT_EQ(again.pages[i].meta.tiff_text, meta[i].text);
    }
}

// The IPTC record goes from TIFF's tag to TIFF's and to JPEG's Photoshop
// block, and back. Writers that count the tag in four-byte units pad the
// record with zeros, which are not part of it; Photoshop may keep it only
// among its resources.
TEST_F(ImageIoTiffFaithful, IptcIsCarriedToTiffAndJpeg) {
    const bytes iptc = untilt::test_metadata::iptc_record();
    bytes padded = iptc;
    // Rounds the length up to a multiple of four: 5 bytes become 8, while 8 stay 8.
    padded.resize((iptc.size() + 3) / 4 * 4, 0);
    // Photoshop's resources: another one, then the record's, padded to an
    // even length.
    bytes resources = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 2, 7, 7};
    // A resource is the signature, a two-byte id, an empty name in two bytes and a four-byte
    // big-endian length, then the data. Just the lowest length byte is filled in, so the fixture's
    // record has to stay below 256 bytes.
    resources.insert(resources.end(), {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0,
                                       static_cast<uint8_t>(iptc.size())});
    resources.insert(resources.end(), iptc.begin(), iptc.end());
    resources.resize((resources.size() + 1) / 2 * 2, 0);
    const struct {
        const char* name;
        uint32_t tag;
        bytes value;
    } cases[] = {
        {"as it is", TIFFTAG_RICHTIFFIPTC, iptc},
        {"padded to four-byte units", TIFFTAG_RICHTIFFIPTC, padded},
        {"among Photoshop's resources alone", TIFFTAG_PHOTOSHOP, resources},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiff_page t;
        t.tags = [&](TIFF* tif) {
            TIFFSetField(tif, c.tag, uint32_t(c.value.size()), c.value.data());
        };
        const io::document doc = read_tiff({t});
        ASSERT_EQ(doc.pages.size(), 1u);
        // All three sources must give the same record, with neither the padding zeros nor the
        // surrounding resources attached.
        EXPECT_EQ(doc.pages[0].meta.iptc, iptc);

        const std::string tiff = write(doc.pages);
        // The output is expected in the padded form whatever the input looked like, so the case
        // that came in unpadded also gains its zeros here.
        EXPECT_EQ(tags_of(tiff)[0].iptc, padded);
        EXPECT_EQ(read(tiff).pages[0].meta.iptc, iptc);
        const std::string jpeg = path("out.jpg");
        ASSERT_EQ(io::write_image(jpeg, io::file_format::jpeg, doc.pages, {}), "");
        const io::document from_jpeg = read(jpeg);
        EXPECT_EQ(from_jpeg.pages[0].meta.iptc, iptc);
        // This write replaces out.tif. The earlier contents have been checked by now, so nothing
        // is lost.
        EXPECT_EQ(tags_of(write(from_jpeg.pages))[0].iptc, padded);
    }
}

// A little-endian EXIF block of ASCII entries, as JPEG and PNG carry it:
// values of up to 4 bytes in their entry, longer ones after the directory.
bytes exif_block(const text_tags& entries) {
    // The block is a small TIFF file: byte-order mark, the number 42, and the offset 8 of the
    // directory that follows directly.
    bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Appends the low n bytes of v, least significant first: put(271, 2) adds 0x0F and 0x01.
    const auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(entries.size()), 2);
    // Long values start behind the header, the entry count, 12 bytes for each entry and the 4-byte
    // link to a next directory. With four entries that is 8 + 2 + 48 + 4 = 62.
    uint32_t data = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    bytes values;
    for (const auto& [tag, value] : entries) {
        bytes v(value.begin(), value.end());
        // The terminating zero belongs to an ASCII value and is counted in its length, so "X1" has
        // length 3 and fits into its entry.
        v.push_back(0);
        put(tag, 2);
        // Type 2 is ASCII in TIFF's numbering.
        put(2, 2);
        put(static_cast<uint32_t>(v.size()), 4);
        if (v.size() <= 4) {
            v.resize(4, 0);
            b.insert(b.end(), v.begin(), v.end());
        } else {
            // The offset is noted before it moves on. A first value of 10 bytes sits at 62 and the
            // next long one at 72. `values` grows in the same order, which keeps offsets and data
            // in step.
            put(data, 4);
            data += static_cast<uint32_t>(v.size());
            values.insert(values.end(), v.begin(), v.end());
        }
    }
    // A link of 0 ends the chain of directories. Its 4 bytes are part of the starting offset
    // computed above, so leaving them out would shift all the long values.
    put(0, 4);
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

TEST_F(ImageIoTiffFaithful, DescriptiveTextComesFromExifWhenThePageHasNoTiffText) {
    const text_tags camera = {{TIFFTAG_MAKE, "Camera Co"},
                              {TIFFTAG_MODEL, "X1"},
                              {TIFFTAG_DATETIME, "2024:01:02 03:04:05"}};
    io::page from_jpeg =
        make_page(FMT_GRAY8, 8, 4, [](uint32_t x, uint32_t, int) { return x * 9; });
    // DocumentName belongs to the file, not the camera: EXIF's is not taken.
    text_tags in_exif = camera;
    in_exif.emplace_back(TIFFTAG_DOCUMENTNAME, "a camera's document");
    from_jpeg.meta.exif = exif_block(in_exif);
    // This page has both sources. Its own text must win as a whole: the output is expected to hold
    // the Artist alone, with none of the camera's tags merged in.
    io::page with_both = from_jpeg;
    with_both.meta.tiff_text = {{TIFFTAG_ARTIST, "Someone"}};

    const std::vector<tiff_tags> written = tags_of(write({from_jpeg, with_both}));
    ASSERT_EQ(written.size(), 2u);
    text_tags text = written[0].text;
    std::sort(text.begin(), text.end());
    // Equality with the three camera tags also shows that the DocumentName placed in the EXIF
    // block was left behind.
    EXPECT_EQ(text, camera);
    EXPECT_EQ(written[1].text, with_both.meta.tiff_text);
}

// ========================================================================
// Orientation
// ========================================================================

// Pages stored 3 x 2 as
//   0 1 2
//   3 4 5
// shown upright, each cell naming the stored pixel it shows.
struct turned {
    // Width and height are those of the upright page, so they are exchanged for the four
    // orientations that turn the page on its side.
    uint16_t orientation;
    int32_t width, height;
    std::vector<int> cells;  // row by row
};

// For right-top the first stored row becomes the right column. The upright page is then 2 x 3 and
// starts with cell 3, the stored pixel at x 0, y 1, next to cell 0.
const turned TURNS[] = {
    {ORIENTATION_TOPLEFT, 3, 2, {0, 1, 2, 3, 4, 5}},
    {ORIENTATION_TOPRIGHT, 3, 2, {2, 1, 0, 5, 4, 3}},
    {ORIENTATION_BOTRIGHT, 3, 2, {5, 4, 3, 2, 1, 0}},
    {ORIENTATION_BOTLEFT, 3, 2, {3, 4, 5, 0, 1, 2}},
    {ORIENTATION_LEFTTOP, 2, 3, {0, 3, 1, 4, 2, 5}},
    {ORIENTATION_RIGHTTOP, 2, 3, {3, 0, 4, 1, 5, 2}},
    {ORIENTATION_RIGHTBOT, 2, 3, {5, 2, 4, 1, 3, 0}},
    {ORIENTATION_LEFTBOT, 2, 3, {2, 5, 1, 4, 0, 3}},
};

TEST_F(ImageIoTiffFaithful, PagesComeOutUprightByTheirOrientation) {
    // Gray goes through the block reader; uncompressed YCbCr only through
    // libtiff's RGBA reader, whose colours are compared with its own
    // upright read of the same samples.
    const auto stored = [](uint32_t x, uint32_t y, int c) {
        // Neighbouring cells differ by 40 and the largest value is 40 * 5 + 10 + 14 = 224, so all
        // six cells are distinct and fit in a byte.
        return 40 * (3 * y + x) + 10 + 7 * static_cast<uint32_t>(c);
    };
    const struct {
        const char* name;
        uint16_t samples, photometric;
    } kinds[] = {{"gray", 1, PHOTOMETRIC_MINISBLACK}, {"YCbCr", 3, PHOTOMETRIC_YCBCR}};
    for (const auto& kind : kinds) {
        tiff_page t;
        t.width = 3;
        t.height = 2;
        t.samples = kind.samples;
        t.photometric = kind.photometric;
        t.s = stored;
        // With the default 2 x 2 subsampling libtiff would expect chroma shared between pixels.
        // Here file_row supplies a full triple for each pixel, which matches 1 x 1.
        if (kind.photometric == PHOTOMETRIC_YCBCR)
            t.tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1); };
        // This file has no orientation tag, so it gives the reference: the pixels as stored, after
        // whatever colour conversion their kind goes through.
        const io::document plain = read_tiff({t});
        ASSERT_EQ(plain.pages.size(), 1u);
        const io::page& upright = plain.pages[0];
        for (const turned& turn : TURNS) {
            SCOPED_TRACE(std::string(kind.name) + ", orientation " +
                         std::to_string(turn.orientation));
            tiff_page o = t;
            o.tags = [&](TIFF* tif) {
                // Assigning `tags` replaced the function copied from t, so the subsampling has to
                // be set from here.
                if (t.tags) t.tags(tif);
                TIFFSetField(tif, TIFFTAG_ORIENTATION, turn.orientation);
                // Two different resolutions make an exchange visible. A page turned on its side
                // must report 150 across and 300 down.
                TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
                TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0f);
            };
            const std::string file = path("turned.tif");
            write_tiff(file, {o});
            // The page list, before decoding, has the upright shape.
            io::page_reader reader;
            ASSERT_EQ(reader.open(file, {}), "");
            ASSERT_EQ(reader.shapes().size(), 1u);
            EXPECT_EQ(reader.shapes()[0].width, turn.width);
            EXPECT_EQ(reader.shapes()[0].height, turn.height);
            io::page p;
            ASSERT_EQ(reader.next(p), "");
            // The pixels have been turned already. Had the old orientation stayed in the metadata,
            // a writer following it would have the page turned a second time.
            EXPECT_EQ(p.meta.orientation, 1);
            // The stored page is 3 wide, so an upright width of 2 singles out the orientations
            // that exchange the axes.
            const bool swapped = turn.width == 2;
            EXPECT_EQ(p.dpi_x, swapped ? 150 : 300);
            EXPECT_EQ(p.dpi_y, swapped ? 300 : 150);
            expect_samples(p, turn.width, turn.height, upright.format,
                           [&](int32_t x, int32_t y, int c) {
                               // Looks up which stored pixel belongs at (x, y); its number splits
                               // into column cell % 3 and row cell / 3, so cell 4 is column 1 of
                               // row 1.
                               const int cell = turn.cells[static_cast<size_t>(y * turn.width + x)];
                               return page_sample(upright, cell % 3, cell / 3, c);
                           });
            // ... and it is written upright, saying nothing of a turn.
            const std::vector<tiff_tags> written = tags_of(write({p}));
            ASSERT_EQ(written.size(), 1u);
            // A missing tag means top-left to a reader, so an upright page needs none.
            EXPECT_FALSE(written[0].has_orientation) << written[0].orientation;
        }
    }
}

// ========================================================================
// Compression and layout
// ========================================================================

TEST_F(ImageIoTiffFaithful, EachPageIsWrittenAsItWasStored) {
    const auto quality = [](int q, bool shared_tables) {
        return [q, shared_tables](TIFF* tif) {
            // The settings travel by value in the returned function, which runs only when
            // write_tiff reaches the page.
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, q);
            // No shared tables: each strip carries its own.
            if (!shared_tables) TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
        };
    };
    const auto predictor = [](uint16_t p) {
        return [p](TIFF* tif) { TIFFSetField(tif, TIFFTAG_PREDICTOR, p); };
    };
    // Runs of set pixels with a pattern that changes from row to row: row 0 has ones at x 0 to 2,
    // 9 to 11 and so on. A lost or repeated row therefore shows.
    const auto bits = [](uint32_t x, uint32_t y, int) {
        return (x * y + x / 3) % 3 == 0 ? 1u : 0u;
    };
    // The layout columns serve both as input and as expected output, with 0 for the kind of layout
    // a case does not use. The old Deflate case sets no predictor and still expects 2, while the
    // LZW case that asks for 1 must keep 1.
    const struct {
        const char* name;
        uint16_t bits, samples, photometric, compression;
        uint32_t rows_per_strip, tile_width, tile_height;
        std::function<void(TIFF*)> tags;
        uint16_t predictor;    // expected in the output
        int32_t jpeg_quality;  // expected, read back; 0 for lossless data
    } cases[] = {
        {"uncompressed strips of 3 rows", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 3, 0, 0,
         nullptr, 0, 0},
        {"LZW, horizontal predictor", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 5, 0, 0, predictor(2),
         2, 0},
        {"LZW, no predictor, 16-bit", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 7, 0, 0,
         predictor(1), 1, 0},
        {"Deflate in 32 x 16 tiles", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0, 32, 16,
         predictor(2), 2, 0},
        {"old Deflate code", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_DEFLATE, 4, 0, 0, nullptr, 2,
         0},
        {"PackBits", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 4, 0, 0, nullptr, 0, 0},
        {"PackBits 1-bit", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, 6, 0, 0, nullptr, 0,
         0},
        {"G4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 9, 0, 0, nullptr, 0, 0},
        {"G4 in 16 x 16 tiles", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0, 16, 16,
         nullptr, 0, 0},
        {"JPEG YCbCr at 60", 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 16, 0, 0, quality(60, true),
         0, 60},
        {"JPEG YCbCr at 35, tables in each strip", 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 32, 0,
         0, quality(35, false), 0, 35},
        {"JPEG gray at 85 in 16 x 32 tiles", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 0, 16,
         32, quality(85, true), 0, 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiff_page t;
        // 45 x 37 does not divide evenly by any strip or tile size in the table above, so the last
        // strip or the edge tiles are partial. A 1-bit row needs 6 bytes and leaves 3 bits unused.
        t.width = 45;
        t.height = 37;
        t.bits = c.bits;
        t.samples = c.samples;
        t.photometric = c.photometric;
        t.compression = c.compression;
        t.rows_per_strip = c.rows_per_strip;
        t.tile_width = c.tile_width;
        t.tile_height = c.tile_height;
        t.tags = c.tags;
        if (c.bits == 1) t.s = bits;
        if (c.bits == 16) t.s = [](uint32_t x, uint32_t y, int ch) { return mix(x, y, ch, 65536); };
        // JPEG gets the gentle gradient because the near-random default pattern would lose too
        // much for a small mean tolerance.
        if (c.compression == COMPRESSION_JPEG) t.s = smooth;
        const io::document doc = read_tiff({t});
        ASSERT_EQ(doc.pages.size(), 1u);
        const io::page& p = doc.pages[0];
        // The code is kept as the file had it, so a page from the old Deflate case still reports
        // the old code; the change to the newer one is expected on writing.
        EXPECT_EQ(p.stored.tiff_compression, c.compression);
        // The quality is a setting of libtiff's encoder and not a tag in the file, so the reader
        // has to recover the number from the JPEG data itself.
        EXPECT_EQ(p.stored.jpeg_quality, c.jpeg_quality);

        const std::string out = write({p});
        const std::vector<tiff_tags> written = tags_of(out);
        ASSERT_EQ(written.size(), 1u);
        const tiff_tags& w = written[0];
        EXPECT_EQ(w.compression,
                  c.compression == COMPRESSION_DEFLATE ? COMPRESSION_ADOBE_DEFLATE : c.compression);
        EXPECT_EQ(w.predictor, c.predictor);
        EXPECT_EQ(w.tile_width, c.tile_width);
        EXPECT_EQ(w.tile_height, c.tile_height);
        EXPECT_EQ(w.rows_per_strip, c.rows_per_strip);
        EXPECT_EQ(w.photometric, c.photometric);
        const io::document again = read(out);
        ASSERT_EQ(again.pages.size(), 1u);
        // Lossy pages are compared with the first decoded page and not with the generator, so the
        // tolerance covers one more round of compression. Lossless pages must match exactly.
        if (c.jpeg_quality) {
            EXPECT_EQ(again.pages[0].stored.jpeg_quality, c.jpeg_quality);
            expect_same(again.pages[0], p, 2);
        } else {
            expect_same(again.pages[0], p);
        }
    }
}

// JPEG in TIFF keeps the input's colour: RGB stays RGB rather than
// becoming YCbCr 4:2:0, and YCbCr keeps its subsampling.
TEST_F(ImageIoTiffFaithful, JpegKeepsItsPhotometricAndSubsampling) {
    const struct {
        const char* name;
        uint16_t photometric, h, v;  // h, v: YCbCr only
    } cases[] = {
        {"RGB", PHOTOMETRIC_RGB, 0, 0},
        {"YCbCr 4:4:4", PHOTOMETRIC_YCBCR, 1, 1},
        {"YCbCr 4:2:2", PHOTOMETRIC_YCBCR, 2, 1},
        {"YCbCr 4:2:0", PHOTOMETRIC_YCBCR, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiff_page t;
        t.width = 45;
        t.height = 37;
        t.samples = 3;
        t.photometric = c.photometric;
        t.compression = COMPRESSION_JPEG;
        t.rows_per_strip = 16;
        t.s = smooth;
        // The subsampling is left unset for RGB, where it has no meaning.
        t.tags = [&](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
            if (c.photometric == PHOTOMETRIC_YCBCR)
                TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, c.h, c.v);
        };
        const io::document doc = read_tiff({t});
        ASSERT_EQ(doc.pages.size(), 1u);
        const io::page& p = doc.pages[0];
        // Whatever the colour model inside the JPEG data, the page must arrive as RGB.
        ASSERT_EQ(p.format, FMT_RGB24);
        // The decoded page is checked against the generator first. Otherwise an error in reading
        // the colours would go unnoticed, as the later comparison takes this page as its
        // reference.
        expect_samples(p, 45, 37, FMT_RGB24, smooth, 2);

        const std::string out = write({p});
        const tiff_tags w = tags_of(out)[0];
        EXPECT_EQ(w.compression, COMPRESSION_JPEG);
        EXPECT_EQ(w.photometric, c.photometric);
        EXPECT_EQ(w.ycbcr_h, c.h);
        EXPECT_EQ(w.ycbcr_v, c.v);
        const io::document again = read(out);
        ASSERT_EQ(again.pages.size(), 1u);
        expect_same(again.pages[0], p, 2);
    }
}

TEST_F(ImageIoTiffFaithful, OptionsOverTheStoredEncoding) {
    // The pages below carry stored encodings that do not fit them or that an option overrides; the
    // table then says which of the two decides.
    io::page gray = make_page(FMT_GRAY8, 40, 20, smooth);
    gray.stored.tiff_compression = COMPRESSION_CCITTFAX4;  // from a page since made gray
    // When JPEG is asked for, these 3 rows are expected to grow to 8, the height of a JPEG block
    // in gray; with Deflate they stay 3.
    gray.stored.tiff_rows_per_strip = 3;                   // not whole JPEG blocks
    io::page jpeg_60 = make_page(FMT_RGB24, 40, 20, smooth);
    jpeg_60.stored.tiff_compression = COMPRESSION_JPEG;
    jpeg_60.stored.jpeg_quality = 60;
    io::page rgba = make_page(UNTILT_PAGE_FMT_RGBA8, 40, 20, smooth);
    rgba.stored = jpeg_60.stored;  // JPEG cannot hold alpha
    io::page bilevel = make_page(FMT_BILEVEL, 40, 20,
                                 [](uint32_t x, uint32_t y, int) { return (x + y) % 5 != 0; });
    bilevel.stored.tiff_compression = COMPRESSION_CCITTFAX3;  // not offered: G4 instead
    // Tile sides in TIFF must be multiples of 16, which 24 is not. The page is expected in strips
    // instead of failing to be written.
    bilevel.stored.tiff_tile_width = bilevel.stored.tiff_tile_height = 24;  // not libtiff's: strips
    io::page wide_tiles = make_page(UNTILT_PAGE_FMT_GRAY16, 40, 20, smooth);
    wide_tiles.stored.tiff_tile_width = wide_tiles.stored.tiff_tile_height = 32;
    // A quality of 0 means none was asked for: the cases expect the stored quality then, or 75
    // where nothing is stored.
    const auto with = [](io::tiff_compression c, int quality = 0) {
        io::write_options o;
        o.compression = c;
        o.jpeg_quality = quality;
        return o;
    };
    // Pages without stored rows per strip are expected with 20, the page height, which puts the
    // whole page into one strip.
    const struct {
        const char* name;
        io::page page;
        io::write_options options;
        uint16_t compression;
        uint32_t rows_per_strip, tile_side;
        int32_t jpeg_quality;
    } cases[] = {
        {"stored G4 on a gray page: Deflate", gray, {}, COMPRESSION_ADOBE_DEFLATE, 3, 0, 0},
        {"asked JPEG: strips of whole blocks, quality 75", gray, with(io::tiff_compression::jpeg),
         COMPRESSION_JPEG, 8, 0, 75},
        {"asked JPEG at 40", gray, with(io::tiff_compression::jpeg, 40), COMPRESSION_JPEG, 8, 0,
         40},
        {"stored JPEG at 60", jpeg_60, {}, COMPRESSION_JPEG, 20, 0, 60},
        {"stored JPEG, asked quality 90", jpeg_60, with(io::tiff_compression::keep, 90),
         COMPRESSION_JPEG, 20, 0, 90},
        {"stored JPEG, asked LZW", jpeg_60, with(io::tiff_compression::lzw), COMPRESSION_LZW, 20, 0,
         0},
        {"stored JPEG on an RGBA page: Deflate", rgba, {}, COMPRESSION_ADOBE_DEFLATE, 20, 0, 0},
        {"stored G3: G4 in strips", bilevel, {}, COMPRESSION_CCITTFAX4, 20, 0, 0},
        {"1-bit asked uncompressed", bilevel, with(io::tiff_compression::none), COMPRESSION_NONE,
         20, 0, 0},
        {"1-bit asked PackBits", bilevel, with(io::tiff_compression::packbits),
         COMPRESSION_PACKBITS, 20, 0, 0},
        {"16-bit tiles asked Deflate", wide_tiles, with(io::tiff_compression::deflate),
         COMPRESSION_ADOBE_DEFLATE, 0, 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = write({c.page}, c.options);
        const std::vector<tiff_tags> written = tags_of(out);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].compression, c.compression);
        EXPECT_EQ(written[0].rows_per_strip, c.rows_per_strip);
        EXPECT_EQ(written[0].tile_width, c.tile_side);
        EXPECT_EQ(written[0].tile_height, c.tile_side);
        const io::document doc = read(out);
        ASSERT_EQ(doc.pages.size(), 1u);
        // Pages written without loss must report 0 here, including those whose stored encoding
        // named a JPEG quality.
        EXPECT_EQ(doc.pages[0].stored.jpeg_quality, c.jpeg_quality);
        expect_same(doc.pages[0], c.page, c.jpeg_quality ? 3 : 0);
    }
}

// Each refusal is checked twice, in the function that needs no page and in the writer, which have
// to agree word for word.
TEST_F(ImageIoTiffFaithful, CompressionsThatCannotHoldThePageAreRefused) {
    const struct {
        io::tiff_compression compression;
        int32_t format;
        const char* reason;  // empty: accepted
    } cases[] = {
        {io::tiff_compression::keep, UNTILT_PAGE_FMT_RGBA16, ""},
        {io::tiff_compression::g4, FMT_BILEVEL, ""},
        {io::tiff_compression::g4, FMT_GRAY8, "1-bit"},
        {io::tiff_compression::jpeg, FMT_GRAY8, ""},
        {io::tiff_compression::jpeg, FMT_RGB24, ""},
        {io::tiff_compression::jpeg, UNTILT_PAGE_FMT_CMYK8, ""},
        {io::tiff_compression::jpeg, FMT_BILEVEL, "JPEG"},
        {io::tiff_compression::jpeg, UNTILT_PAGE_FMT_GRAY16, "JPEG"},
        {io::tiff_compression::jpeg, UNTILT_PAGE_FMT_RGBA8, "JPEG"},
        {io::tiff_compression::jpeg, UNTILT_PAGE_FMT_CMYK16, "JPEG"},
        {io::tiff_compression::lzw, FMT_BILEVEL, ""},
        {io::tiff_compression::packbits, UNTILT_PAGE_FMT_CMYK16, ""},
        {io::tiff_compression::deflate, UNTILT_PAGE_FMT_GRAY_ALPHA16, ""},
        {io::tiff_compression::none, UNTILT_PAGE_FMT_RGB16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.compression)) + " for format " +
                     std::to_string(c.format));
        // The format is enough to decide, so a caller can learn of a refusal before it has any
        // page to write.
        const std::string reason = io::check_tiff_compression(c.compression, c.format);
        if (c.reason[0] == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            // Just a telling fragment is looked for, so the wording around it may change without
            // breaking the test.
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            // The writer refuses it too, and leaves no file.
            io::write_options options;
            options.compression = c.compression;
            const io::page p =
                make_page(c.format, 4, 4, [](uint32_t, uint32_t, int) { return 1u; });
            const std::string file = path("refused.tif");
            // The same text as from the check is required, not merely some error.
            EXPECT_EQ(io::write_image(file, io::file_format::tiff, {p}, options), reason);
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// ========================================================================
// Alpha, 16-bit and CMYK
// ========================================================================

TEST_F(ImageIoTiffFaithful, SampleFormatsAreWrittenAndReadWithoutLoss) {
    // An extra_kind of 0 marks a format without alpha. Formats with alpha must be labelled
    // unassociated, which tells other readers that the colours have not been multiplied by it.
    const struct {
        int32_t format;
        uint16_t photometric, extra_kind;
    } cases[] = {
        {UNTILT_PAGE_FMT_GRAY16, PHOTOMETRIC_MINISBLACK, 0},
        {UNTILT_PAGE_FMT_GRAY_ALPHA8, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
        {UNTILT_PAGE_FMT_GRAY_ALPHA16, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
        {UNTILT_PAGE_FMT_RGB16, PHOTOMETRIC_RGB, 0},
        {UNTILT_PAGE_FMT_RGBA8, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
        {UNTILT_PAGE_FMT_RGBA16, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
        {UNTILT_PAGE_FMT_CMYK8, PHOTOMETRIC_SEPARATED, 0},
        {UNTILT_PAGE_FMT_CMYK16, PHOTOMETRIC_SEPARATED, 0},
    };
    const io::tiff_compression compressions[] = {
        io::tiff_compression::keep, io::tiff_compression::none, io::tiff_compression::lzw,
        io::tiff_compression::packbits};
    for (const auto& c : cases) {
        for (const io::tiff_compression compression : compressions) {
            SCOPED_TRACE("format " + std::to_string(c.format) + ", compression " +
                         std::to_string(static_cast<int>(compression)));
            // The full range of the sample size is used, so a 16-bit page that lost its low bytes
            // on the way would fail.
            const uint32_t range = io::format_sample_bytes(c.format) == 2 ? 65536 : 256;
            // A partial strip and odd widths; alpha of every value.
            const io::page p = make_page(c.format, 29, 13, [&](uint32_t x, uint32_t y, int ch) {
                return mix(x, y, ch, range);
            });
            io::write_options options;
            options.compression = compression;
            const std::string out = write({p}, options);
            const std::vector<tiff_tags> written = tags_of(out);
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].photometric, c.photometric);
            EXPECT_EQ(written[0].bits, 8 * io::format_sample_bytes(c.format));
            EXPECT_EQ(written[0].samples, io::format_channels(c.format));
            // A page without alpha must not carry an extra sample, and CMYK's fourth channel must
            // count as ink and not as one.
            EXPECT_EQ(written[0].extra_count, c.extra_kind ? 1 : 0);
            EXPECT_EQ(written[0].extra_kind, c.extra_kind);
            if (c.photometric == PHOTOMETRIC_SEPARATED) EXPECT_EQ(written[0].inkset, INKSET_CMYK);
            const io::document doc = read(out);
            ASSERT_EQ(doc.pages.size(), 1u);
            EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
            // Exact equality also covers the colours under low alpha, which would be lost if the
            // page were multiplied by alpha and divided again on its way through the file.
            expect_same(doc.pages[0], p);
        }
    }
}

TEST_F(ImageIoTiffFaithful, CmykThroughJpegStaysCmyk) {
    // The largest sample is 10 + 78 + 46 + 120 = 254, so the fourth channel still fits in a byte
    // without wrapping.
    const io::page p = make_page(UNTILT_PAGE_FMT_CMYK8, 40, 24, smooth);
    io::write_options options;
    options.compression = io::tiff_compression::jpeg;
    options.jpeg_quality = 90;
    const std::string out = write({p}, options);
    const std::vector<tiff_tags> written = tags_of(out);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].compression, COMPRESSION_JPEG);
    // Separated together with a small difference in all four channels shows that the inks were
    // neither turned into RGB nor inverted on the way.
    EXPECT_EQ(written[0].photometric, PHOTOMETRIC_SEPARATED);
    const io::document doc = read(out);
    ASSERT_EQ(doc.pages.size(), 1u);
    EXPECT_EQ(doc.pages[0].stored.jpeg_quality, 90);
    expect_same(doc.pages[0], p, 2);
}

TEST_F(ImageIoTiffFaithful, FilesOfAlphaWideAndCmykSamplesAreReadAsTheyAre) {
    // That gives 3 x 2 tiles, the last column and the last row covering 5 pixels of the page.
    const uint32_t w = 37, h = 21;  // partial 16 x 16 tiles on both axes
    const auto narrow = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 256); };
    const auto wide = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 65536); };
    // Whatever is not a parameter keeps the defaults of tiff_page: uncompressed, interleaved, in
    // strips of two rows.
    const auto page_of = [&](uint16_t bits, uint16_t samples, uint16_t photometric, sample_fn s) {
        tiff_page t;
        t.width = w;
        t.height = h;
        t.bits = bits;
        t.samples = samples;
        t.photometric = photometric;
        t.s = std::move(s);
        return t;
    };
    const auto extra = [](uint16_t kind, uint16_t count = 1) {
        return [kind, count](TIFF* tif) {
            // The array lives just for this call. libtiff copies the kinds into its directory, so
            // nothing points to them afterwards.
            const std::vector<uint16_t> kinds(count, kind);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, kinds.data());
        };
    };
    const auto same = [](const sample_fn& s) {
        // Adapts a generator with unsigned coordinates to the signed ones expect_samples uses. The
        // generator is copied into the result, so the table of cases holds no reference to a
        // temporary.
        return [s](int32_t x, int32_t y, int c) { return s(x, y, c); };
    };

    tiff_page gray16 = page_of(16, 1, PHOTOMETRIC_MINISBLACK, wide);
    tiff_page white16 = page_of(16, 1, PHOTOMETRIC_MINISWHITE, wide);
    tiff_page rgb16 = page_of(16, 3, PHOTOMETRIC_RGB, wide);
    rgb16.compression = COMPRESSION_ADOBE_DEFLATE;
    tiff_page rgba = page_of(8, 4, PHOTOMETRIC_RGB, narrow);
    rgba.tags = extra(EXTRASAMPLE_UNASSALPHA);
    tiff_page rgba16_tiles = page_of(16, 4, PHOTOMETRIC_RGB, wide);
    rgba16_tiles.tags = extra(EXTRASAMPLE_UNASSALPHA);
    rgba16_tiles.tile_width = rgba16_tiles.tile_height = 16;
    rgba16_tiles.compression = COMPRESSION_LZW;
    tiff_page white_alpha = page_of(8, 2, PHOTOMETRIC_MINISWHITE, narrow);
    white_alpha.tags = extra(EXTRASAMPLE_UNASSALPHA);
    tiff_page gray_alpha_planes = page_of(8, 2, PHOTOMETRIC_MINISBLACK, narrow);
    // The file does not say what the second sample is. The page is still expected as gray with
    // alpha, the sample unchanged and no warning given.
    gray_alpha_planes.tags = extra(EXTRASAMPLE_UNSPECIFIED);
    gray_alpha_planes.planar = PLANARCONFIG_SEPARATE;
    // Premultiplied: colour at most alpha, made straight again.
    const auto premultiplied = [](uint32_t x, uint32_t y, int c) {
        // Alpha runs from 60 to 255 and is never 0, so the division in the expected values is
        // defined.
        const uint32_t a = 60 + (x * 7 + y * 3) % 196;
        // The division rounds down: a colour of 100 under alpha 60 is stored as 6000 / 255 = 23.
        return c == 3 ? a : a * mix(x, y, c, 256) / 255;
    };
    tiff_page associated = page_of(8, 4, PHOTOMETRIC_RGB, premultiplied);
    associated.tags = extra(EXTRASAMPLE_ASSOCALPHA);
    tiff_page cmyk = page_of(8, 4, PHOTOMETRIC_SEPARATED, narrow);
    tiff_page cmyk16_planes = page_of(16, 4, PHOTOMETRIC_SEPARATED, wide);
    cmyk16_planes.planar = PLANARCONFIG_SEPARATE;
    tiff_page cmyk_alpha = page_of(8, 5, PHOTOMETRIC_SEPARATED, narrow);
    cmyk_alpha.tags = extra(EXTRASAMPLE_UNASSALPHA);
    tiff_page rgb_two_extras = page_of(8, 5, PHOTOMETRIC_RGB, narrow);
    rgb_two_extras.tags = extra(EXTRASAMPLE_UNASSALPHA, 2);
    // Gray and alpha share one byte, which exercises the packing in file_row. The gray is expected
    // scaled by 17, so that 15 becomes 255, and the alpha is dropped with a warning.
    tiff_page gray4_alpha = page_of(4, 2, PHOTOMETRIC_MINISBLACK,
                                    [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 16); });
    gray4_alpha.tags = extra(EXTRASAMPLE_UNASSALPHA);

    const struct {
        const char* name;
        tiff_page file;
        int32_t format;
        std::function<uint32_t(int32_t, int32_t, int)> expected;
        // Fragments that must appear in the warnings. Their number has to match too, so an empty
        // list demands silence.
        std::vector<std::string> warnings;
        const char* mode = "w";
    } cases[] = {
        {"16-bit gray", gray16, UNTILT_PAGE_FMT_GRAY16, same(wide), {}},
        {"16-bit MinIsWhite",
         white16,
         UNTILT_PAGE_FMT_GRAY16,
         [&](int32_t x, int32_t y, int c) { return 65535 - wide(x, y, c); },
         {}},
        {"16-bit RGB, Deflate", rgb16, UNTILT_PAGE_FMT_RGB16, same(wide), {}},
        {"16-bit RGB, big-endian file", rgb16, UNTILT_PAGE_FMT_RGB16, same(wide), {}, "wb"},
        {"RGB with alpha", rgba, UNTILT_PAGE_FMT_RGBA8, same(narrow), {}},
        {"16-bit RGB with alpha, LZW tiles", rgba16_tiles, UNTILT_PAGE_FMT_RGBA16, same(wide), {}},
        {"MinIsWhite with alpha: only the gray inverted",
         white_alpha,
         UNTILT_PAGE_FMT_GRAY_ALPHA8,
         [&](int32_t x, int32_t y, int c) {
             // Inverting the alpha as well would turn opaque pixels transparent, so channel 1 is
             // expected as stored.
             return c == 0 ? 255 - narrow(x, y, c) : narrow(x, y, c);
         },
         {}},
        {"gray with an unspecified extra sample in separate planes",
         gray_alpha_planes,
         UNTILT_PAGE_FMT_GRAY_ALPHA8,
         same(narrow),
         {}},
        {"RGB with premultiplied alpha",
         associated,
         UNTILT_PAGE_FMT_RGBA8,
         [&](int32_t x, int32_t y, int c) {
             const uint32_t a = premultiplied(x, y, 3);
             // Adding half of alpha rounds to the nearest value: 23 under alpha 60 gives (5865 +
             // 30) / 60 = 98. The 100 it was made from is not expected back, as the file no longer
             // holds it.
             return c == 3 ? a : std::min(255u, (premultiplied(x, y, c) * 255 + a / 2) / a);
         },
         {}},
        {"CMYK", cmyk, UNTILT_PAGE_FMT_CMYK8, same(narrow), {}},
        {"16-bit CMYK in separate planes", cmyk16_planes, UNTILT_PAGE_FMT_CMYK16, same(wide), {}},
        {"CMYK with alpha: CMYK", cmyk_alpha, UNTILT_PAGE_FMT_CMYK8, same(narrow), {"alpha"}},
        {"RGB with two extra samples: the first is alpha",
         rgb_two_extras,
         UNTILT_PAGE_FMT_RGBA8,
         same(narrow),
         {"alpha"}},
        {"4-bit gray with alpha: gray",
         gray4_alpha,
         FMT_GRAY8,
         [](int32_t x, int32_t y, int c) { return mix(x, y, c, 16) * 17; },
         {"alpha", "4-bit gray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const io::document doc = read_tiff({c.file}, c.mode);
        ASSERT_EQ(doc.pages.size(), 1u);
        // Compared with no tolerance, even for premultiplied alpha, so the reader has to round
        // just as the expected formula does.
        expect_samples(doc.pages[0], w, h, c.format, c.expected);
        EXPECT_EQ(doc.warnings.size(), c.warnings.size()) << ::testing::PrintToString(doc.warnings);
        for (const std::string& warning : c.warnings) {
            // The order of the warnings is left open; it is enough that one of them contains the
            // fragment.
            const bool said = std::any_of(
                doc.warnings.begin(), doc.warnings.end(),
                [&](const std::string& s) { return s.find(warning) != std::string::npos; });
            EXPECT_TRUE(said) << warning << " in " << ::testing::PrintToString(doc.warnings);
        }
    }
}

}  // namespace
