// JPEG files kept faithful: quality, sampling and progression, the
// metadata markers, EXIF orientation and CMYK. Input files are made with
// libjpeg itself, and written files are looked at with libjpeg too, not
// with the code under test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imageio/image_io.h"
#include "metadata_fixtures.h"
#include "untilt_page.h"

namespace io = untilt::io;

namespace {

using bytes = std::vector<uint8_t>;
using sample_fn = std::function<uint8_t(uint32_t x, uint32_t y, int channel)>;
using compress_fn = std::function<void(jpeg_compress_struct&)>;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// 251 is prime, so the run repeats after 251 bytes and not in step with powers of two: i = 6 gives
// 222, i = 7 gives 8. Pieces lost, swapped or shifted therefore show up in a comparison.
bytes varied(size_t n) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 % 251);
    return out;
}

// ---- files made and looked at with libjpeg ----

struct jpeg_input {
    uint32_t width = 24;
    uint32_t height = 16;
    int components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    // The sum wraps at 256: x = 23, y = 15, c = 2 gives 422, stored as 166. Tests that bound the
    // loss in pixels set a smoother function instead.
    sample_fn s = [](uint32_t x, uint32_t y, int c) {
        return static_cast<uint8_t>(x * 9 + y * 5 + c * 70);
    };
    // Runs between jpeg_set_defaults, which would overwrite its changes, and jpeg_start_compress,
    // which fixes them.
    compress_fn setup;    // after the defaults
    // Runs before the first scanline, the one stretch in which libjpeg accepts extra markers.
    compress_fn markers;  // after jpeg_start_compress
};

// Compresses in memory, one row at a time, with the two hooks called at the points where libjpeg
// allows them. The standard error manager ends the process on a fatal error, so a bad setup stops
// the whole test program and not just one test.
bytes jpeg_file(const jpeg_input& in) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 libjpeg allocates the memory itself and enlarges it as needed.
    // Both variables have to outlive the compression, because they are updated through these
    // pointers.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = in.width;
    c.image_height = in.height;
    c.input_components = in.components;
    c.in_color_space = in.space;
    jpeg_set_defaults(&c);
    if (in.setup) in.setup(c);
    jpeg_start_compress(&c, TRUE);
    if (in.markers) in.markers(c);
    bytes row(static_cast<size_t>(in.width) * in.components);
    for (uint32_t y = 0; y < in.height; ++y) {
        for (uint32_t x = 0; x < in.width; ++x)
            for (int k = 0; k < in.components; ++k) row[x * in.components + k] = in.s(x, y, k);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    // Finishing flushes the last bytes and sets buffer and size, so the copy can be taken only
    // after it.
    jpeg_finish_compress(&c);
    bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress leaves the memory destination's buffer to the caller.
    std::free(buffer);
    return out;
}

// Sets the factors of the first component alone. The others keep the 1 x 1 of libjpeg's defaults,
// so 2, 2 gives 4:2:0 and 2, 1 gives 4:2:2.
compress_fn quality(int q, int h, int v) {
    return [=](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, q, TRUE);
        c.comp_info[0].h_samp_factor = h;
        c.comp_info[0].v_samp_factor = v;
    };
}

using table = std::array<uint16_t, 64>;

// What libjpeg sees in a file.
struct jpeg_facts {
    J_COLOR_SPACE space = JCS_UNKNOWN;
    bool adobe = false, jfif = false, progressive = false;
    unsigned density_x = 0, density_y = 0;
    std::vector<table> tables;  // each component's, in natural order
    std::vector<std::pair<int, int>> sampling;
    std::vector<std::pair<int, bytes>> markers;  // APP1, APP2, APP13 and COM, in file order
    bytes icc;                                   // as libjpeg puts it together
    bytes samples;                               // decoded, in the file's colour space
};

// Reads the header first, takes the facts from it, then decodes the samples. Everything is copied
// out, since libjpeg's own lists and tables go with jpeg_destroy_decompress.
jpeg_facts inspect(const bytes& file) {
    jpeg_facts f;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    // Has to come before jpeg_read_header, which drops markers it was not told to save. The limit
    // 0xFFFF is above the 65533 bytes a marker can hold, so none is shortened.
    for (int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13, JPEG_COM})
        jpeg_save_markers(&d, m, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    f.space = d.jpeg_color_space;
    f.adobe = d.saw_Adobe_marker;
    f.jfif = d.saw_JFIF_marker;
    f.density_x = d.X_density;
    f.density_y = d.Y_density;
    f.progressive = d.progressive_mode;
    for (int i = 0; i < d.num_components; ++i) {
        // Looked up through the component's table number, as components may share a table: Cb and
        // Cr normally both point at number 1. Storing one copy per component makes the comparison
        // independent of how the tables are numbered.
        const JQUANT_TBL* t = d.quant_tbl_ptrs[d.comp_info[i].quant_tbl_no];
        table values{};
        std::copy(t->quantval, t->quantval + 64, values.begin());
        f.tables.push_back(values);
        f.sampling.emplace_back(d.comp_info[i].h_samp_factor, d.comp_info[i].v_samp_factor);
    }
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        f.markers.emplace_back(m->marker, bytes(m->data, m->data + m->data_length));
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    // The profile comes in malloc'd memory that the caller frees. Without a complete profile the
    // pointer is null, which free accepts.
    if (jpeg_read_icc_profile(&d, &icc, &icc_size)) f.icc.assign(icc, icc + icc_size);
    std::free(icc);
    // Asking for the file's own colour space avoids a conversion and its rounding. YCCK is the
    // exception and comes out as CMYK, with no inversion undone. The choice counts only between
    // reading the header and starting to decompress.
    d.out_color_space = d.jpeg_color_space == JCS_YCCK ? JCS_CMYK : d.jpeg_color_space;
    jpeg_start_decompress(&d);
    const size_t row = static_cast<size_t>(d.output_width) * d.output_components;
    f.samples.resize(row * d.output_height);
    while (d.output_scanline < d.output_height) {
        // output_scanline is the number of rows already read, so it gives the next row's place and
        // moves on with each call.
        JSAMPROW r = f.samples.data() + d.output_scanline * row;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return f;
}

// The markers of one code whose data start with `name`, without it.
std::vector<bytes> markers_named(const jpeg_facts& f, int code, const std::string& name) {
    // An empty name matches every marker of the code and takes nothing off its data, which is how
    // comments are fetched.
    std::vector<bytes> out;
    for (const auto& [c, data] : f.markers)
        if (c == code && data.size() >= name.size() &&
            std::equal(name.begin(), name.end(), data.begin()))
            out.emplace_back(data.begin() + static_cast<ptrdiff_t>(name.size()), data.end());
    return out;
}

// These names contain zero bytes, so the lengths are given: built from the literal alone, the
// string would stop at the first zero. The counts include the zeros, as in 4 + 2 = 6 here and 28 +
// 1 = 29 for XMP.
const std::string exif_name("Exif\0\0", 6);
const std::string xmp_name("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string icc_name("ICC_PROFILE\0", 12);
const std::string photoshop_name("Photoshop 3.0\0", 14);

bytes named(const std::string& name, const bytes& body) {
    bytes out(name.begin(), name.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

compress_fn write_markers(const std::vector<std::pair<int, bytes>>& markers) {
    // The list is captured by value because callers pass temporaries that are gone by the time
    // jpeg_file runs the hook.
    return [markers](jpeg_compress_struct& c) {
        for (const auto& [code, data] : markers)
            jpeg_write_marker(&c, code, data.data(), static_cast<unsigned>(data.size()));
    };
}

// A little-endian EXIF block: Orientation, Make "Acme", then `padding`
// bytes nothing points at.
bytes exif_block(uint16_t orientation, size_t padding = 0) {
    // The header: byte order, the number 42, the directory's offset 8, and then the directory's
    // count of two entries.
    bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
    // An entry is 12 bytes: tag, type, count and a four-byte value. In little-endian order a
    // 16-bit value such as orientation 6 is written 6, 0, 0, 0, which puts it in the first two
    // bytes, where a reader looks for it.
    const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        for (uint32_t v : {uint32_t{tag}, uint32_t{type}})
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
        for (uint32_t v : {count, value})
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    // Five bytes do not fit the four-byte value field, so the entry holds an offset: 8 + 2 + 24 +
    // 4 = 38, just past the next-directory field. The entries stand in ascending tag order, as
    // TIFF requires, and the block without padding is 43 bytes.
    entry(271, 2, 5, 8 + 2 + 2 * 12 + 4);  // Make, after the directory
    entry(274, 3, 1, orientation);
    b.insert(b.end(), {0, 0, 0, 0});  // no next directory
    b.insert(b.end(), {'A', 'c', 'm', 'e', 0});
    b.resize(b.size() + padding, 0);
    return b;
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Photoshop image resource: signature, number, a Pascal name padded to an
// even length, a big-endian size and the data, padded to an even length.
bytes resource(uint16_t number, const std::string& name, const bytes& data) {
    bytes b = {'8', 'B', 'I', 'M', uint8_t(number >> 8), uint8_t(number)};
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    // Signature, number and name length make 7 bytes, so an empty name gets one zero and ends at
    // 8, while "IPTC" goes from 11 to 12.
    if (b.size() % 2) b.push_back(0);
    // The size counts the data without the padding byte, so a reader has to round it up to find
    // the next resource: 301 bytes of data take up 302.
    const auto size = static_cast<uint32_t>(data.size());
    b.insert(b.end(),
             {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    b.insert(b.end(), data.begin(), data.end());
    if (b.size() % 2) b.push_back(0);
    return b;
}

const bytes xmp_packet = text(
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/jpeg\"/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");

// ---- the layer ----

io::document read(const bytes& file) {
    io::document doc;
    EXPECT_EQ(io::read_image_memory(file.data(), file.size(), {}, doc), "");
    EXPECT_EQ(doc.pages.size(), 1u);
    // A failed read has already been reported; the blank page lets callers index pages[0] without
    // running off an empty vector.
    if (doc.pages.empty()) doc.pages.emplace_back();
    return doc;
}

// Writes `p` as JPEG through the layer and returns the file.
bytes written(const io::page& p, const io::write_options& options = {}) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    io::page_writer writer;
    // An empty string means success. Each step runs only if the one before it succeeded, so the
    // text reported is that of the first failure.
    std::string reason =
        writer.open(::fileno(f), io::file_format::jpeg, {io::shape_of(p)}, options);
    if (reason.empty()) reason = writer.add(p);
    if (reason.empty()) reason = writer.finish();
    EXPECT_EQ(reason, "");
    bytes out;
    // The writer works on the descriptor beneath the stream, so the stream has to go back to the
    // start before reading.
    std::rewind(f);
    // c is an int so that EOF stays distinct from the byte 0xFF, which every JPEG marker begins
    // with.
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return out;
}

io::page cmyk_page(int32_t width, int32_t height, const sample_fn& ink) {
    io::page p;
    p.width = width;
    p.height = height;
    p.format = UNTILT_PAGE_FMT_CMYK8;
    p.stride = 4 * width;
    p.pixels.resize(static_cast<size_t>(p.stride) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                p.pixels[static_cast<size_t>(y) * p.stride + 4 * x + c] = ink(x, y, c);
    return p;
}

// Average absolute difference per byte, in levels of 0 to 255. Buffers of different sizes are
// reported as a failure and compared over the shorter length, so the loop stays within both.
double mean_difference(const bytes& a, const bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    double total = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) total += std::abs(int{a[i]} - int{b[i]});
    return a.empty() ? 0 : total / static_cast<double>(a.size());
}

// Smooth, so that JPEG's loss stays small, and different in each channel.
const sample_fn gradient = [](uint32_t x, uint32_t y, int c) {
    // On the 24 x 16 pages nothing wraps: the channels end at 184, 180, 108 and 120. On a wider
    // page the first would wrap from x = 32 on, and the jump would add to the loss.
    return static_cast<uint8_t>(c == 0   ? x * 8
                                : c == 1 ? y * 12
                                : c == 2 ? 200 - x * 4
                                         : 30 + y * 6);
};

// ========================================================================
// Compression
// ========================================================================

// A file written again keeps its tables, sampling and progression:
// re-encoding at another quality or sampling loses more than it needs to.
TEST(ImageIoJpegEncoding, RewritingKeepsTablesSamplingAndProgression) {
    // The first three cases differ in quality, chroma sampling and scan order. The gray one has a
    // single component, so there is no chroma to relate its sampling to.
    const struct {
        const char* name;
        int components;
        int quality, h, v;  // the input's
        bool progressive;
    } cases[] = {
        {"q90 4:4:4", 3, 90, 1, 1, false},
        {"q75 4:2:0", 3, 75, 2, 2, false},
        {"q80 4:2:2 progressive", 3, 80, 2, 1, true},
        {"q60 gray", 1, 60, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_input in;
        in.components = c.components;
        in.space = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        in.setup = [&](jpeg_compress_struct& cinfo) {
            quality(c.quality, c.h, c.v)(cinfo);
            if (c.progressive) jpeg_simple_progression(&cinfo);
        };
        const bytes file = jpeg_file(in);
        const io::document doc = read(file);
        const io::encoding& stored = doc.pages[0].stored;
        // A JPEG file has no field for quality, so this number has to be worked back from the
        // quantization tables.
        EXPECT_EQ(stored.jpeg_quality, c.quality);
        EXPECT_EQ(stored.jpeg_h_sampling, c.h);
        EXPECT_EQ(stored.jpeg_v_sampling, c.v);
        EXPECT_EQ(stored.jpeg_progressive, c.progressive);
        EXPECT_FALSE(stored.jpeg_adobe);

        // Both files are examined by libjpeg, so an error made alike in the layer's reader and
        // writer cannot cancel out. Equal tables mean the same quantization steps, entry by entry.
        const jpeg_facts before = inspect(file), after = inspect(written(doc.pages[0]));
        EXPECT_EQ(after.tables, before.tables);
        EXPECT_EQ(after.sampling, before.sampling);
        EXPECT_EQ(after.progressive, c.progressive);
    }
}

// RGB stored as it is (an Adobe marker with no transform) stays so, as
// YCbCr does.
TEST(ImageIoJpegEncoding, RewritingKeepsTheColourTransform) {
    for (const J_COLOR_SPACE space : {JCS_YCbCr, JCS_RGB}) {
        SCOPED_TRACE(space == JCS_RGB ? "RGB" : "YCbCr");
        jpeg_input in;
        in.s = gradient;
        // For RGB libjpeg adds an Adobe marker with transform 0; for YCbCr it writes a JFIF header
        // and no Adobe marker. The transform is still expected to read as 1 in the second case.
        in.setup = [&](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, space); };
        const bytes file = jpeg_file(in);
        const io::page p = read(file).pages[0];
        EXPECT_EQ(p.stored.jpeg_transform, space == JCS_RGB ? 0 : 1);
        const bytes again = written(p);
        const jpeg_facts before = inspect(file), after = inspect(again);
        EXPECT_EQ(after.space, space);
        EXPECT_EQ(after.adobe, before.adobe);
        EXPECT_EQ(after.sampling, before.sampling);
        // Decoded with the wrong transform, the colours would be far beyond two levels apart,
        // while re-encoding a smooth gradient costs less than that.
        EXPECT_LE(mean_difference(read(again).pages[0].pixels, p.pixels), 2.0);
    }
}

// Some encoders count 4:4:4 as factors above 1 x 1, the same for every
// component.
TEST(ImageIoJpegEncoding, SamplingIsReadRelativeToTheChroma) {
    jpeg_input in;
    // Factors of 2 x 1 on all three components mean no subsampling, as only their ratio counts: 2
    // / 2 = 1 across and 1 / 1 = 1 down. Taking the first component's factors by themselves would
    // wrongly give 4:2:2.
    in.setup = [](jpeg_compress_struct& c) {
        for (int i = 0; i < 3; ++i) {
            c.comp_info[i].h_samp_factor = 2;
            c.comp_info[i].v_samp_factor = 1;
        }
    };
    const io::document doc = read(jpeg_file(in));
    EXPECT_EQ(doc.pages[0].stored.jpeg_h_sampling, 1);
    EXPECT_EQ(doc.pages[0].stored.jpeg_v_sampling, 1);
    const std::vector<std::pair<int, int>> full = {{1, 1}, {1, 1}, {1, 1}};
    EXPECT_EQ(inspect(written(doc.pages[0])).sampling, full);
}

TEST(ImageIoJpegEncoding, QualityComesFromTheOptionThenTheInputThenTheDefault) {
    jpeg_input in;
    in.setup = quality(90, 1, 1);
    const io::page from_q90 = read(jpeg_file(in)).pages[0];
    io::page unknown = from_q90;
    // Clearing what was stored leaves the pixels as they are, so the two pages differ only in
    // whether an input quality is known.
    unknown.stored = {};
    const struct {
        const char* name;
        const io::page& page;
        // 0 means that the option was not given.
        int option;
        int expected;
    } cases[] = {
        {"option over the input", from_q90, 50, 50},
        {"the input's", from_q90, 0, 90},
        {"the default", unknown, 0, io::DEFAULT_JPEG_QUALITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::write_options options;
        options.jpeg_quality = c.option;
        jpeg_input reference;
        // Tables depend on the quality and not on the picture, so a reference file with other
        // pixels serves for the comparison.
        reference.setup = quality(c.expected, 1, 1);
        EXPECT_EQ(inspect(written(c.page, options)).tables, inspect(jpeg_file(reference)).tables);
    }
}

// ========================================================================
// Metadata
// ========================================================================

TEST(ImageIoJpegMetadata, MarkersOfAFileAreRead) {
    const bytes exif = exif_block(1);
    // A profile marker has room for 65533 - 14 = 65519 bytes after its name, number and count, so
    // 70000 splits into 65519 and 4481.
    const bytes icc = varied(70000);  // two pieces
    jpeg_input in;
    in.markers = [&](jpeg_compress_struct& c) {
        write_markers({{JPEG_APP0 + 1, named(exif_name, exif)},
                       {JPEG_APP0 + 1, named(xmp_name, xmp_packet)},
                       {JPEG_COM, text("scanned at the office")}})(c);
        // libjpeg splits and numbers the pieces itself, so the layer's joining is tested against
        // another writer.
        jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
    };
    const io::document doc = read(jpeg_file(in));
    EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
    const io::metadata& meta = doc.pages[0].meta;
    // The block is expected without the "Exif" name in front, which belongs to the JPEG marker and
    // not to the EXIF data.
    EXPECT_EQ(meta.exif, exif);
    EXPECT_EQ(meta.xmp, xmp_packet);
    EXPECT_EQ(meta.icc, icc);
    ASSERT_EQ(meta.text.size(), 1u);
    EXPECT_EQ(meta.text[0].keyword, "Comment");
    EXPECT_EQ(meta.text[0].text, "scanned at the office");
}

// Profile pieces go together by their numbers; pieces that cannot make
// one profile are dropped with a word, and the page is still read.
TEST(ImageIoJpegMetadata, ProfilePiecesAreJoinedByNumber) {
    // The pieces differ in length and content, so joining them in the wrong order cannot give the
    // expected profile.
    const bytes first = varied(300), second = bytes(200, 7);
    const auto piece = [](int number, int count, const bytes& data) {
        // After the name come the piece's number, counted from 1, and the number of pieces, one
        // byte each.
        bytes b = named(icc_name, {static_cast<uint8_t>(number), static_cast<uint8_t>(count)});
        b.insert(b.end(), data.begin(), data.end());
        return std::pair<int, bytes>{JPEG_APP0 + 2, b};
    };
    bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    // "one twice" has as many pieces as the count says, yet number 2 is missing, so counting
    // markers is not enough. "cut in its header" holds a number with no count after it.
    const struct {
        const char* name;
        std::vector<std::pair<int, bytes>> markers;
        bytes icc;
    } cases[] = {
        {"in order", {piece(1, 2, first), piece(2, 2, second)}, whole},
        {"in reverse", {piece(2, 2, second), piece(1, 2, first)}, whole},
        {"lacking one", {piece(1, 2, first)}, {}},
        {"one twice", {piece(1, 2, first), piece(1, 2, first)}, {}},
        {"numbered past the count", {piece(1, 2, first), piece(3, 2, second)}, {}},
        {"cut in its header", {{JPEG_APP0 + 2, named(icc_name, {1})}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_input in;
        in.markers = write_markers(c.markers);
        const io::document doc = read(jpeg_file(in));
        EXPECT_EQ(doc.pages[0].meta.icc, c.icc);
        // One warning for each dropped profile and none for a complete one, including the one that
        // arrives in reverse.
        EXPECT_EQ(doc.warnings.size(), c.icc.empty() ? 1u : 0u)
            << ::testing::PrintToString(doc.warnings);
    }
}

// A file may repeat markers without end; the comments kept are bounded.
TEST(ImageIoJpegMetadata, CommentsPastTheSixtyFourthAreDropped) {
    std::vector<std::pair<int, bytes>> comments;
    for (int i = 0; i < 100; ++i)
        comments.emplace_back(JPEG_COM, text("comment " + std::to_string(i)));
    jpeg_input in;
    in.markers = write_markers(comments);
    const io::document doc = read(jpeg_file(in));
    const std::vector<io::text_entry>& kept = doc.pages[0].meta.text;
    // Comments 0 to 63 are kept, the first ones in the file, and the 36 others share a single
    // warning.
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept[63].text, "comment 63");
    ASSERT_EQ(doc.warnings.size(), 1u);
    EXPECT_NE(doc.warnings[0].find("comments"), std::string::npos) << doc.warnings[0];
}

TEST(ImageIoJpegMetadata, BrokenMarkersAreRefused) {
    const bytes plain = jpeg_file({});
    const auto after_start = [&](const bytes& marker) {
        bytes out = plain;
        // Two bytes in is just behind the start-of-image marker, which has to stay first.
        out.insert(out.begin() + 2, marker.begin(), marker.end());
        return out;
    };
    // An EXIF marker of 1000 bytes, the file cut in its middle.
    bytes cut_exif = after_start({0xFF, 0xE1, 0x03, 0xEA, 'E', 'x', 'i', 'f', 0, 0});
    // The length 0x03EA is 1002: the 1000 bytes of data and the two length bytes themselves. The
    // marker would end at byte 2 + 2 + 1002 = 1006, well past the cut at 500. In the first case
    // below, length 1 is impossible because the field counts its own two bytes.
    cut_exif.resize(500);
    const struct {
        const char* name;
        bytes data;
        const char* reason;
    } cases[] = {
        {"comment of length 1", after_start({0xFF, 0xFE, 0x00, 0x01}), "invalid JPEG data"},
        {"EXIF cut by the end", cut_exif, "truncated JPEG data"},
        {"comment cut in its length", bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00}, "truncated JPEG data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::document doc;
        ::testing::internal::CaptureStderr();
        const std::string reason = io::read_image_memory(c.data.data(), c.data.size(), {}, doc);
        // libjpeg's standard error manager prints to stderr, so any output here means its messages
        // leak out of the library. GoogleTest allows one capture at a time, so this fetch also has
        // to happen before the next round starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(doc.pages.empty());
    }
}

// A page from any format: its metadata reach the file byte for byte, and
// read back the same.
TEST(ImageIoJpegMetadata, MetadataIsWrittenAndReadBack) {
    io::page p = read(jpeg_file({})).pages[0];
    p.meta.exif = exif_block(1, 300);
    p.meta.xmp = xmp_packet;
    // Two full pieces and 10 bytes over, which forces a third.
    p.meta.icc = varied(65519 * 2 + 10);  // three pieces
    // Only entries under the keyword "Comment" are expected in the file. The title is there to
    // show that other keywords are left out, so two entries come back from three.
    p.meta.text = {{"Title", "not for JPEG"}, {"Comment", "first"}, {"Comment", "second"}};
    // Different values across and down, so that a swap of the two would show.
    p.dpi_x = 300;
    p.dpi_y = 600;
    const bytes file = written(p);

    const jpeg_facts f = inspect(file);
    EXPECT_EQ(markers_named(f, JPEG_APP0 + 1, exif_name), std::vector<bytes>{p.meta.exif});
    EXPECT_EQ(markers_named(f, JPEG_APP0 + 1, xmp_name), std::vector<bytes>{p.meta.xmp});
    EXPECT_EQ(markers_named(f, JPEG_APP0 + 2, icc_name).size(), 3u);
    EXPECT_EQ(f.icc, p.meta.icc);
    // Order matters here: the comments have to leave in the order in which the page holds them.
    EXPECT_EQ(markers_named(f, JPEG_COM, ""), (std::vector<bytes>{text("first"), text("second")}));
    EXPECT_EQ(f.density_x, 300u);
    EXPECT_EQ(f.density_y, 600u);

    const io::document doc = read(file);
    const io::metadata& meta = doc.pages[0].meta;
    EXPECT_EQ(meta.exif, p.meta.exif);
    EXPECT_EQ(meta.xmp, p.meta.xmp);
    EXPECT_EQ(meta.icc, p.meta.icc);
    ASSERT_EQ(meta.text.size(), 2u);
    EXPECT_EQ(meta.text[1].keyword, "Comment");
    EXPECT_EQ(meta.text[1].text, "second");
}

// A block is never cut: what does not fit one marker is left out, and the
// rest is written.
TEST(ImageIoJpegMetadata, BlocksLargerThanAMarkerAreLeftOut) {
    const io::page plain = read(jpeg_file({})).pages[0];
    const struct {
        const char* name;
        // A marker's 16-bit length counts its own two bytes, leaving 65533 for name and data. That
        // allows 65527 bytes of EXIF after its 6-byte name and 65504 of XMP after its 29-byte
        // name.
        size_t exif_size, xmp_size;
        bool exif_kept, xmp_kept;
    } cases[] = {
        {"both at the limit", 65533 - 6, 65533 - 29, true, true},
        {"EXIF a byte over", 65533 - 5, 100, false, true},
        {"XMP a byte over", 100, 65533 - 28, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::page p = plain;
        // The padding makes up the difference to the wanted size, so exif_size must not be below
        // the bare block's 43 bytes, or the unsigned subtraction would wrap.
        p.meta.exif = exif_block(1, c.exif_size - exif_block(1).size());
        // Spaces are no real packet; the size alone is to decide whether the block is written.
        p.meta.xmp = bytes(c.xmp_size, ' ');
        const io::metadata meta = read(written(p)).pages[0].meta;
        EXPECT_EQ(meta.exif, c.exif_kept ? p.meta.exif : bytes{});
        EXPECT_EQ(meta.xmp, c.xmp_kept ? p.meta.xmp : bytes{});
    }
}

// IPTC travels in Photoshop's resource block (APP13), among other
// resources, and across markers when it outgrows one. The record is read
// whatever surrounds it, and written back in a block of its own.
TEST(ImageIoJpegMetadata, IptcIsReadFromPhotoshopResourcesAndWrittenBack) {
    const bytes iptc = untilt::test_metadata::iptc_record();
    const bytes record = resource(0x0404, "", iptc);
    const bytes resolution = resource(0x03ED, "", bytes(16, 1));
    // The odd length adds a padding byte. A reader that did not skip it would look for the next
    // signature one byte early and miss the IPTC record behind it.
    const bytes thumbnail = resource(0x040C, "", varied(301));
    const bytes both = joined({resolution, thumbnail, record});
    // The cut falls inside the thumbnail, which takes up bytes 28 to 341 of the whole. The second
    // marker thus starts in the middle of a resource, and the parts have to be joined before they
    // are walked.
    const bytes half_one(both.begin(), both.begin() + 200),
        half_two(both.begin() + 200, both.end());
    // "cut short" leaves a resource whose size runs past the end of its data. "another writer's
    // APP13" holds a complete record behind a different name, so the name has to be checked before
    // the contents.
    const struct {
        const char* name;
        std::vector<bytes> app13;  // each marker's data
        bytes expected;
    } cases[] = {
        {"after other resources", {named(photoshop_name, both)}, iptc},
        {"under a name", {named(photoshop_name, resource(0x0404, "IPTC", iptc))}, iptc},
        {"across two markers",
         {named(photoshop_name, half_one), named(photoshop_name, half_two)},
         iptc},
        {"no IPTC resource", {named(photoshop_name, joined({resolution, thumbnail}))}, {}},
        {"cut short", {named(photoshop_name, bytes(record.begin(), record.end() - 3))}, {}},
        {"another writer's APP13", {named("Adobe_CM", record)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_input in;
        std::vector<std::pair<int, bytes>> markers;
        for (const bytes& m : c.app13) markers.emplace_back(JPEG_APP0 + 13, m);
        in.markers = write_markers(markers);
        const io::document doc = read(jpeg_file(in));
        // Holds for the record that is cut short too: it is passed over without a warning.
        EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
        EXPECT_EQ(doc.pages[0].meta.iptc, c.expected);

        const bytes file = written(doc.pages[0]);
        const std::vector<bytes> blocks =
            markers_named(inspect(file), JPEG_APP0 + 13, photoshop_name);
        // Only the IPTC record is written back, under an empty name, whatever name or neighbours
        // it had. Without a record there is no Photoshop block at all.
        EXPECT_EQ(blocks, c.expected.empty() ? std::vector<bytes>{}
                                             : std::vector<bytes>{resource(0x0404, "", iptc)});
        EXPECT_EQ(read(file).pages[0].meta.iptc, c.expected);
    }
}

// Stored turned a quarter clockwise: the page comes out upright, and says
// so in its EXIF, which otherwise stays as it was.
TEST(ImageIoJpegMetadata, OrientationSixIsReadUpright) {
    // Stored quadrants of 24 x 16, by row and column.
    const uint8_t tone[2][2] = {{0, 80}, {160, 240}};
    jpeg_input in;
    in.width = 48;
    in.height = 32;
    in.components = 1;
    in.space = JCS_GRAYSCALE;
    // The quadrants meet at x = 24 and y = 16, both multiples of 8, so each 8 x 8 block is flat
    // and compression hardly changes the tones.
    in.s = [&](uint32_t x, uint32_t y, int) { return tone[y / 16][x / 24]; };
    in.markers = write_markers({{JPEG_APP0 + 1, named(exif_name, exif_block(6))}});
    const io::document doc = read(jpeg_file(in));
    const io::page& p = doc.pages[0];
    ASSERT_EQ(p.format, FMT_GRAY8);
    // A quarter turn swaps the sides: 48 x 32 becomes 32 x 48.
    ASSERT_EQ(p.width, 32);
    ASSERT_EQ(p.height, 48);
    // Turned clockwise, the stored bottom left comes to the top left.
    const uint8_t upright[2][2] = {{tone[1][0], tone[0][0]}, {tone[1][1], tone[0][1]}};
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            // The middle of each quadrant, now 16 x 24: x is 8 or 24, y is 12 or 36.
            const int x = qx * 16 + 8, y = qy * 24 + 12;
            EXPECT_NEAR(p.pixels[static_cast<size_t>(y) * p.stride + x], upright[qy][qx], 4)
                << qx << ", " << qy;
        }
    EXPECT_EQ(p.meta.orientation, 1);
    // The whole block is compared, so changing the orientation must leave its length, Make and
    // offsets untouched.
    EXPECT_EQ(p.meta.exif, exif_block(1));
    // And written so: no reader turns it again.
    EXPECT_EQ(markers_named(inspect(written(p)), JPEG_APP0 + 1, exif_name),
              std::vector<bytes>{exif_block(1)});
}

// ========================================================================
// CMYK
// ========================================================================

// Pages hold ink (0 = none). Files with an Adobe marker store it inverted,
// as Photoshop does; without one, as it is.
TEST(ImageIoJpegCmyk, FilesAreReadAsInk) {
    // For files with an Adobe marker the samples go in as 255 - ink, so all three cases describe
    // the same ink and share one expected page.
    const sample_fn stored_inverted = [](uint32_t x, uint32_t y, int c) {
        return static_cast<uint8_t>(255 - gradient(x, y, c));
    };
    const struct {
        const char* name;
        J_COLOR_SPACE space;
        bool adobe;
    } cases[] = {
        {"CMYK with an Adobe marker", JCS_CMYK, true},
        {"YCCK with an Adobe marker", JCS_YCCK, true},
        {"CMYK without an Adobe marker", JCS_CMYK, false},
    };
    const io::page ink = cmyk_page(24, 16, gradient);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_input in;
        in.components = 4;
        in.space = JCS_CMYK;
        in.s = c.adobe ? stored_inverted : gradient;
        in.setup = [&](jpeg_compress_struct& cinfo) {
            jpeg_set_colorspace(&cinfo, c.space);
            // Has to follow jpeg_set_colorspace, which sets this flag itself and turns it on for
            // CMYK.
            cinfo.write_Adobe_marker = c.adobe;
        };
        const io::document doc = read(jpeg_file(in));
        EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
        const io::page& p = doc.pages[0];
        ASSERT_EQ(p.format, UNTILT_PAGE_FMT_CMYK8);
        EXPECT_EQ(p.stride, 4 * 24);
        // A missed or doubled inversion would turn ink v into 255 - v, far outside a mean of two
        // levels.
        EXPECT_LE(mean_difference(p.pixels, ink.pixels), 2.0);
        EXPECT_EQ(p.stored.jpeg_adobe, c.adobe);
    }
}

TEST(ImageIoJpegCmyk, PagesAreWrittenInvertedWithAnAdobeMarker) {
    // Built in memory, so no input's encoding is there to follow and the writer's own choice is
    // what gets tested.
    io::page p = cmyk_page(24, 16, gradient);
    p.dpi_x = p.dpi_y = 300;
    const bytes file = written(p);

    const jpeg_facts f = inspect(file);
    EXPECT_EQ(f.space, JCS_CMYK);
    EXPECT_TRUE(f.adobe);
    // The samples from inspect are as the file stores them, so they are compared with 255 - ink.
    // Reading back through the layer alone would not notice if both inversions were missing.
    bytes inverted = p.pixels;
    for (uint8_t& v : inverted) v = static_cast<uint8_t>(255 - v);
    EXPECT_LE(mean_difference(f.samples, inverted), 2.0);
    EXPECT_TRUE(f.jfif);  // for the resolution
    EXPECT_EQ(f.density_x, 300u);

    const io::document doc = read(file);
    EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
    const io::page& back = doc.pages[0];
    ASSERT_EQ(back.format, UNTILT_PAGE_FMT_CMYK8);
    EXPECT_LE(mean_difference(back.pixels, p.pixels), 2.0);
    EXPECT_DOUBLE_EQ(back.dpi_x, 300);
}

// A scan's worth of ink: smooth shapes with a fine grain, as printed
// matter has, different in each channel.
uint8_t printed(uint32_t x, uint32_t y, int c) {
    // The shape runs from 10 to 210 and the divisors stay positive for channels 0 to 3.
    const double shape = 110 + 60 * std::sin(x / (6.0 + c) + c) + 40 * std::cos(y / (9.0 - c));
    // The products wrap at 32 bits on purpose, and the top four bits give 0 to 15, so the grain is
    // -8 to 7. It is the same in every run, which keeps the sizes compared below repeatable.
    const double grain = static_cast<double>((x * 2654435761u ^ y * 40503u) >> 28) - 8;
    return static_cast<uint8_t>(std::clamp(shape + grain, 0.0, 255.0));
}

// A CMYK file written again keeps its colour transform, its Adobe marker
// and each component's sampling, so it stays near its size; and its ink
// reads back as it was read, neither inverted nor shifted.
TEST(ImageIoJpegCmyk, RewritingKeepsTransformSamplingAndSize) {
    using sampling = std::vector<std::pair<int, int>>;
    const struct {
        const char* name;
        J_COLOR_SPACE space;
        bool adobe;
        sampling factors;  // empty: libjpeg's for the space
    } cases[] = {
        {"Adobe CMYK", JCS_CMYK, true, {}},
        {"Adobe YCCK, luma and black 2 x 2", JCS_YCCK, true, {}},
        {"Adobe YCCK 4:4:4", JCS_YCCK, true, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"CMYK without an Adobe marker, cyan and black 2 x 1",
         JCS_CMYK,
         false,
         {{2, 1}, {1, 1}, {1, 1}, {2, 1}}},
    };
    // Kept outside the loop, because the inverting function below holds it by reference.
    const sample_fn ink = [](uint32_t x, uint32_t y, int c) { return printed(x, y, c); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_input in;
        in.width = 320;
        in.height = 240;
        in.components = 4;
        in.space = JCS_CMYK;
        in.s = c.adobe ? sample_fn([&](uint32_t x, uint32_t y, int k) {
            return static_cast<uint8_t>(255 - ink(x, y, k));
        })
                       : ink;
        in.setup = [&](jpeg_compress_struct& cinfo) {
            // The colour space comes first, as setting it resets the sampling factors and the
            // Adobe flag that the following lines change.
            jpeg_set_colorspace(&cinfo, c.space);
            cinfo.write_Adobe_marker = c.adobe;
            jpeg_set_quality(&cinfo, 85, TRUE);
            // An empty list skips the loop and leaves the factors that libjpeg chose for the
            // colour space.
            for (size_t i = 0; i < c.factors.size(); ++i) {
                cinfo.comp_info[i].h_samp_factor = c.factors[i].first;
                cinfo.comp_info[i].v_samp_factor = c.factors[i].second;
            }
        };
        const bytes file = jpeg_file(in);
        const io::page p = read(file).pages[0];
        ASSERT_EQ(p.format, UNTILT_PAGE_FMT_CMYK8);
        // Checks the first read against the source ink, so that the comparisons after it start
        // from a page known to be right. The bound is wider than for the gradient, because the
        // grain loses more at quality 85.
        EXPECT_LE(mean_difference(p.pixels, cmyk_page(320, 240, ink).pixels), 3.0);

        const bytes again = written(p);
        const jpeg_facts before = inspect(file), after = inspect(again);
        EXPECT_EQ(after.space, before.space);
        EXPECT_EQ(after.adobe, c.adobe);
        EXPECT_EQ(after.sampling, before.sampling);
        EXPECT_EQ(after.tables, before.tables);
        // Five percent either way: 100000 bytes may become 95000 to 105000. Losing the chroma
        // subsampling or the transform would show up here as growth.
        EXPECT_NEAR(static_cast<double>(again.size()), static_cast<double>(file.size()),
                    0.05 * static_cast<double>(file.size()));
        const io::document doc = read(again);
        EXPECT_TRUE(doc.warnings.empty()) << ::testing::PrintToString(doc.warnings);
        // Compared with the page as first read and not with the source ink, so only the loss of
        // the second encoding counts.
        EXPECT_LE(mean_difference(doc.pages[0].pixels, p.pixels), 2.0);
    }
}

}  // namespace
