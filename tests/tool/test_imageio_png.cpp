// PNG and PNM kept faithful: metadata of every kind, orientation, alpha and
// 16-bit samples, the compression level. PNG input files are written with
// libpng itself, as another program would; written files are taken apart
// chunk by chunk and decoded by libpng apart from the code under test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "imageio/image_io.h"
#include "metadata_fixtures.h"
#include "untilt_page.h"

namespace io = untilt::io;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;
using sample_fn = std::function<uint32_t(uint32_t x, uint32_t y, int channel)>;
using untilt::test_metadata::exif_block;
using untilt::test_metadata::icc_profile;

// A file that cannot be opened gives an empty vector, which then fails the caller's comparison.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Zero bytes inside the string are kept, provided that it was built with an explicit length.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Needs four readable bytes. They are widened before shifting, since a byte of 128 or more moved
// up by 24 bits would overflow an int.
uint32_t big_endian_32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Gives repeatable, scattered samples. The arithmetic wraps at 32 bits, which does no harm for
// ranges 256 and 65536 as both divide 2^32. With range 256 a step in x adds 177, one in y 55 and
// one in channel 245, so mix(2, 1, 0, 256) is 409 - 256 = 153.
uint32_t mix(uint32_t x, uint32_t y, int c, uint32_t range) {
    return (x * 2654435761u + y * 40503u + static_cast<uint32_t>(c) * 9973u) % range;
}

// ---- pages of any sample format ----

int32_t row_size(int32_t format, int32_t width) {
    // The size of a row without padding: six RGBA pixels of 16 bits take 6 * 4 * 2 = 48 bytes.
    return width * io::format_channels(format) * io::format_sample_bytes(format);
}

// One sample, 8-bit or 16-bit in the machine's order.
uint32_t sample_of(const io::page& p, int32_t x, int32_t y, int c) {
    const int32_t n = io::format_sample_bytes(p.format);
    const uint8_t* at = p.pixels.data() + static_cast<size_t>(y) * p.stride +
                        (static_cast<size_t>(x) * io::format_channels(p.format) + c) * n;
    if (n == 1) return *at;
    uint16_t v = 0;
    // The sample is copied out because it may lie at an odd address: made_page adds three bytes to
    // each row, so its second row of 16-bit samples starts at an odd offset.
    std::memcpy(&v, at, 2);
    return v;
}

// Samples that differ from their neighbours over the whole range, and
// padding after each row that a writer must skip.
io::page made_page(int32_t format, int32_t width, int32_t height) {
    io::page p;
    p.width = width;
    p.height = height;
    p.format = format;
    p.stride = row_size(format, width) + 3;
    // The padding gets a fixed value, so a writer that ignored the stride would put 0xA5 bytes
    // into the file and shift the samples after them.
    p.pixels.assign(static_cast<size_t>(p.stride) * height, 0xA5);
    const bool wide = io::format_sample_bytes(format) == 2;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < io::format_channels(format); ++c) {
                const uint32_t v = mix(x, y, c, wide ? 65536 : 256);
                uint8_t* at =
                    p.pixels.data() + static_cast<size_t>(y) * p.stride +
                    (static_cast<size_t>(x) * io::format_channels(format) + c) * (wide ? 2 : 1);
                // 16-bit samples are laid down in the machine's order, as sample_of reads them;
                // turning them into the file's order is the writer's work.
                if (wide) {
                    const auto v16 = static_cast<uint16_t>(v);
                    std::memcpy(at, &v16, 2);
                } else {
                    *at = static_cast<uint8_t>(v);
                }
            }
    return p;
}

// `p` in `format`, rows without padding, every sample as `expected` says.
void expect_samples(const io::page& p, int32_t width, int32_t height, int32_t format,
                    const std::function<uint32_t(int32_t, int32_t, int)>& expected) {
    // These checks also keep the loops below within the pixels. A failed one leaves this helper
    // only, and the calling test goes on.
    ASSERT_EQ(p.format, format);
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    ASSERT_EQ(p.stride, row_size(format, width));
    ASSERT_EQ(p.pixels.size(), static_cast<size_t>(p.stride) * height);
    // Counts the mismatches but describes the first alone, so a page that is wrong throughout
    // gives one readable message and a total.
    int bad = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < io::format_channels(format); ++c)
                if (sample_of(p, x, y, c) != expected(x, y, c) && bad++ == 0)
                    ADD_FAILURE() << "first difference at " << x << ", " << y << " channel " << c
                                  << ": " << sample_of(p, x, y, c) << " for " << expected(x, y, c);
    EXPECT_EQ(bad, 0);
}

// Samples are fetched through each page's own stride, so `written` may have padded rows while
// `read` must not.
void expect_same_page(const io::page& read, const io::page& written) {
    expect_samples(read, written.width, written.height, written.format,
                   [&](int32_t x, int32_t y, int c) { return sample_of(written, x, y, c); });
}

// Each fragment must occur in exactly one warning and the totals must agree, so an unexpected
// warning fails as well. An empty list asks for no warnings.
void expect_warnings(const io::document& doc, const std::vector<std::string>& fragments) {
    EXPECT_EQ(doc.warnings.size(), fragments.size()) << ::testing::PrintToString(doc.warnings);
    for (const std::string& f : fragments) {
        const auto said =
            std::count_if(doc.warnings.begin(), doc.warnings.end(),
                          [&](const std::string& w) { return w.find(f) != std::string::npos; });
        EXPECT_EQ(said, 1) << "warning about \"" << f << "\" in "
                           << ::testing::PrintToString(doc.warnings);
    }
}

// ---- metadata ----

io::text_entry entry(const std::string& keyword, const std::string& text,
                     bool international = false, bool compressed = false,
                     const std::string& language = "", const std::string& translated = "") {
    // The two flags choose the chunk in the file: neither gives tEXt, compressed alone zTXt, and
    // international iTXt, compressed or not.
    io::text_entry e;
    e.keyword = keyword;
    e.text = text;
    e.international = international;
    e.compressed = compressed;
    e.language = language;
    e.translated = translated;
    return e;
}

// Lets a metadata value be built inside a table of cases: fields that the callback does not set
// keep their defaults, which mean absent.
io::metadata meta(const std::function<void(io::metadata&)>& fill) {
    io::metadata m;
    fill(m);
    return m;
}

void expect_meta(const io::metadata& got, const io::metadata& want) {
    EXPECT_EQ(got.icc, want.icc);
    EXPECT_EQ(got.exif, want.exif);
    // Compared as strings, so that a failure prints readable XML instead of a list of numbers.
    EXPECT_EQ(std::string(got.xmp.begin(), got.xmp.end()),
              std::string(want.xmp.begin(), want.xmp.end()));
    EXPECT_EQ(got.srgb_intent, want.srgb_intent);
    EXPECT_EQ(got.gamma, want.gamma);
    EXPECT_EQ(got.chromaticities, want.chromaticities);
    EXPECT_EQ(got.orientation, want.orientation);
    // Stops here when the counts differ, as the loop indexes both lists by the wanted length.
    ASSERT_EQ(got.text.size(), want.text.size());
    for (size_t i = 0; i < want.text.size(); ++i) {
        SCOPED_TRACE("text entry " + std::to_string(i));
        const io::text_entry &g = got.text[i], &w = want.text[i];
        EXPECT_EQ(g.keyword, w.keyword);
        EXPECT_EQ(g.text, w.text);
        EXPECT_EQ(g.international, w.international);
        EXPECT_EQ(g.compressed, w.compressed);
        EXPECT_EQ(g.language, w.language);
        EXPECT_EQ(g.translated, w.translated);
    }
}

// Eight values in the order of the cHRM chunk, x and y of the white point, then of red, green and
// blue, each times 100000: 31270 is 0.3127.
const std::vector<uint32_t> srgb_chromaticities = {31270, 32900, 64000, 33000,
                                                   30000, 60000, 15000, 6000};
// Primaries far from those of sRGB, so a reader that fell back on sRGB's values would be caught.
const std::vector<uint32_t> wide_gamut_chromaticities = {34570, 35850, 73470, 26530,
                                                         11560, 82640, 15660, 1770};
const std::string xmp_packet =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
    "xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta><?xpacket "
    "end='w'?>";

// ---- PNG files: made with libpng, taken apart by hand ----

struct png_input {
    // Describes one file for png_made. Lists left empty and optionals left unset produce no chunk,
    // so a file holds just what its test asks for.
    uint32_t width = 5, height = 3;
    int depth = 8, type = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    // Must be set, since png_rows calls it for each sample, and its values must fit the depth. For
    // a palette image the sample is the index.
    sample_fn s;  // the samples as stored
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;      // tRNS of a palette
    std::optional<png_color_16> transparent;  // tRNS of gray or RGB
    // Chunks set before the header is written, and after the image data.
    std::function<void(png_structp, png_infop)> before, after;
};

int channels_of_type(int type) {
    switch (type) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        // Gray and palette images both store one sample a pixel.
        default: return 1;
    }
}

// libpng hands its output over in parts of any length; they are joined in the vector that png_made
// registered as the I/O pointer.
void PNGCBAPI append(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Rows in PNG's layout: samples under 8 bits packed from the top bit,
// 16-bit ones big-endian.
std::vector<bytes> png_rows(const png_input& in) {
    std::vector<bytes> rows;
    const int channels = channels_of_type(in.type);
    for (uint32_t y = 0; y < in.height; ++y) {
        // Bits are rounded up to whole bytes: 11 samples of 4 bits are 44 bits, so 6 bytes. The
        // row starts at zero because small samples are OR-ed in.
        bytes row((in.width * channels * in.depth + 7) / 8, 0);
        for (uint32_t x = 0; x < in.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = in.s(x, y, c);
                const size_t i = x * channels + c;
                if (in.depth == 16) {
                    // PNG stores the high byte first, whatever the machine's order.
                    row[2 * i] = static_cast<uint8_t>(v >> 8);
                    row[2 * i + 1] = static_cast<uint8_t>(v);
                } else if (in.depth == 8) {
                    row[i] = static_cast<uint8_t>(v);
                } else {
                    const size_t bit = i * in.depth;
                    // The shift counts from the top bit. At 4 bits sample 0 moves up by 4 and
                    // sample 1 by 0; at 1 bit sample 9 goes to byte 1, moved up by 6. A value too
                    // large for the depth would spill into its neighbours.
                    row[bit / 8] |= static_cast<uint8_t>(v << (8 - in.depth - bit % 8));
                }
            }
        rows.push_back(std::move(row));
    }
    return rows;
}

bytes png_made(const png_input& in) {
    bytes out;
    // libpng is given bare row pointers, so the rows have to stay in place until the image is
    // written.
    std::vector<bytes> rows = png_rows(in);
    std::vector<png_bytep> pointers;
    for (bytes& r : rows) pointers.push_back(r.data());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. The write struct is released, the test fails,
    // and the empty result cannot pass for a PNG.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng refused the test's file";
        return {};
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, in.width, in.height, in.depth, in.type,
                 in.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!in.palette.empty())
        png_set_PLTE(png, info, in.palette.data(), static_cast<int>(in.palette.size()));
    if (!in.palette_alpha.empty())
        png_set_tRNS(png, info, in.palette_alpha.data(), static_cast<int>(in.palette_alpha.size()),
                     nullptr);
    // For gray and RGB the transparent colour goes in the last argument, and there is no alpha
    // list.
    if (in.transparent) png_set_tRNS(png, info, nullptr, 0, &*in.transparent);
    // What the callback sets is merely stored in `info`; png_write_info then writes it ahead of
    // the image data.
    if (in.before) in.before(png, info);
    png_write_info(png, info);
    png_free_data(png, info, PNG_FREE_EXIF, -1);  // else libpng 1.6.39 writes it again at the end
    // Takes full rows for interlaced files too and makes the seven Adam7 passes itself.
    png_write_image(png, pointers.data());
    // Chunks set now, after png_write_info, are written by png_write_end and so end up behind the
    // image data.
    if (in.after) in.after(png, info);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// One chunk of a PNG file without its length and checksum.
struct chunk {
    std::string type;
    bytes data;
};

// Walks the chunks by their length fields, without libpng and without testing checksums, so it
// shows the file as written.
std::vector<chunk> chunks_of(const bytes& png) {
    std::vector<chunk> out;
    // The first 8 bytes are the PNG signature. A chunk takes 12 bytes besides its data: length,
    // type and checksum of four each. An IHDR with 13 bytes at offset 8 thus puts the next chunk
    // at 33.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t length = big_endian_32(&png[pos]);
        // A length that runs past the end stops the walk, and the chunks found so far are
        // returned. The loop condition has made sure that the subtraction cannot go below zero.
        if (length > png.size() - pos - 12) break;
        const auto type = png.begin() + static_cast<std::ptrdiff_t>(pos + 4);
        out.push_back({std::string(type, type + 4), bytes(type + 4, type + 4 + length)});
        pos += 12 + size_t{length};
    }
    return out;
}

// Types stay in file order with repeats kept, which lets a test ask what comes just before the
// end.
std::vector<std::string> types_of(const bytes& png) {
    std::vector<std::string> out;
    for (const chunk& c : chunks_of(png)) out.push_back(c.type);
    return out;
}

bool has(const std::vector<std::string>& types, const char* type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// A file's rows as libpng gives them untouched: 16-bit samples big-endian.
struct decoded {
    uint32_t height = 0;
    int depth = 0, type = 0;
    std::vector<bytes> rows;
};

// The read position for take. It starts behind the signature, which decode checks itself, and it
// refers to the caller's bytes, which must outlive it.
struct reading {
    const bytes& data;
    size_t pos = 8;
};

void PNGCBAPI take(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<reading*>(png_get_io_ptr(png));
    // The position never exceeds the size, so the subtraction cannot wrap. png_error does not
    // return: it jumps to the setjmp in decode, which then gives false.
    if (length > r->data.size() - r->pos) png_error(png, "short");
    std::memcpy(out, r->data.data() + r->pos, length);
    r->pos += length;
}

// Reads a whole PNG from memory with no conversion. It returns false for a wrong signature or on
// any libpng error, in which case `out` is not to be used.
bool decode(const bytes& png, decoded& out) {
    if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return false;
    reading r{png};
    png_structp ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(ptr);
    if (setjmp(png_jmpbuf(ptr))) {
        png_destroy_read_struct(&ptr, &info, nullptr);
        return false;
    }
    png_set_read_fn(ptr, &r, take);
    // Tells libpng that the signature has been consumed; it would otherwise look for it in the
    // bytes that follow.
    png_set_sig_bytes(ptr, 8);
    // The identity transform leaves samples as the file has them: 16-bit ones keep the high byte
    // first, and small ones would stay packed.
    png_read_png(ptr, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out.height = png_get_image_height(ptr, info);
    out.depth = png_get_bit_depth(ptr, info);
    out.type = png_get_color_type(ptr, info);
    const size_t row = png_get_rowbytes(ptr, info);
    png_bytepp rows = png_get_rows(ptr, info);
    // The rows belong to the info struct, so they are copied before it is destroyed.
    for (uint32_t y = 0; y < out.height; ++y) out.rows.emplace_back(rows[y], rows[y] + row);
    png_destroy_read_struct(&ptr, &info, nullptr);
    return true;
}

// A directory of its own for each test, made at run time and removed after.
class ImageIoPngFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run at the same time in
        // separate processes out of each other's files.
        dir_ = fs::temp_directory_path() / ("untilt-imageio-png-" + std::to_string(::getpid()) +
                                            "-" + info->test_suite_name() + "-" + info->name());
        // A directory of the same name may remain from an earlier process that ended before its
        // cleanup.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so trouble in cleaning up does not fail
        // the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // `p` written as `format`, and the file's bytes.
    bytes written(const io::page& p, io::file_format format,
                  const io::write_options& options = {}) {
        // Successive calls in one test reuse this name. That works because the bytes are read back
        // before the function returns.
        const std::string file = (dir_ / "out").string();
        EXPECT_EQ(io::write_image(file, format, {p}, options), "");
        return read_file(file);
    }

    fs::path dir_;
};

// Reads one page and also requires that nothing reaches stderr, where libpng's default handlers
// print. If no page came back the document is returned as it is, so callers check the count before
// using pages[0].
io::document read_bytes(const bytes& data) {
    io::document doc;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(io::read_image_memory(data.data(), data.size(), {}, doc), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(doc.pages.size(), 1u);
    return doc;
}

// ========================================================================
// Metadata
// ========================================================================

// Each kind written from a page's metadata, as the chunks that hold it,
// and read back byte for byte.
TEST_F(ImageIoPngFiles, EachKindOfMetadataComesBackAsWritten) {
    const struct {
        const char* name;
        int32_t format;
        io::metadata written;
        // Listed with repeats: two tEXt entries mean two such chunks.
        std::vector<std::string> chunks;   // the metadata chunks the file holds, in any order
        // Left empty when the metadata should return unchanged; set when the writer is expected to
        // drop something.
        std::optional<io::metadata> read;  // when not what was written
    } cases[] = {
        {"gray profile",
         FMT_GRAY8,
         meta([](io::metadata& m) { m.icc = icc_profile("GRAY"); }),
         {"iCCP"},
         {}},
        // A profile says all the colour chunks say.
        {"RGB profile over colour chunks",
         FMT_RGB24,
         meta([](io::metadata& m) {
             // With a profile present the sRGB, gamma and chromaticity values are left out of the
             // file, so they are absent again after reading.
             m.icc = icc_profile("RGB ");
             m.srgb_intent = 0;
             m.gamma = 45455;
             m.chromaticities = srgb_chromaticities;
         }),
         {"iCCP"},
         meta([](io::metadata& m) { m.icc = icc_profile("RGB "); })},
        // libpng refuses it; the page is still written.
        {"RGB profile on a gray page",
         FMT_GRAY8,
         meta([](io::metadata& m) { m.icc = icc_profile("RGB "); }),
         {},
         io::metadata{}},
        {"sRGB alone", FMT_RGB24, meta([](io::metadata& m) { m.srgb_intent = 1; }), {"sRGB"}, {}},
        {"sRGB with its gamma and chromaticities",
         FMT_RGB24,
         meta([](io::metadata& m) {
             // Intent 0 is a real value; absence is a negative number. The gamma is stored times
             // 100000, so 45455 is 0.45455, about 1 / 2.2.
             m.srgb_intent = 0;
             m.gamma = 45455;
             m.chromaticities = srgb_chromaticities;
         }),
         {"sRGB", "gAMA", "cHRM"},
         {}},
        {"gamma and chromaticities without sRGB",
         FMT_RGB24,
         meta([](io::metadata& m) {
             // 100000 is a gamma of 1.0, which together with these primaries cannot be taken for
             // sRGB.
             m.gamma = 100000;
             m.chromaticities = wide_gamut_chromaticities;
         }),
         {"gAMA", "cHRM"},
         {}},
        {"gamma alone",
         UNTILT_PAGE_FMT_GRAY16,
         meta([](io::metadata& m) { m.gamma = 50000; }),
         {"gAMA"},
         {}},
        {"text of every kind, in order",
         FMT_GRAY8,
         meta([](io::metadata& m) {
             // Plain entries are Latin-1, where \xE9 is one byte, and international ones are
             // UTF-8. The third text is split before its last "e" because that letter would
             // otherwise be read as part of the hex escape. Two entries named Title show that
             // repeats are kept.
             m.text = {entry("Title", "caf\xE9 au lait"),
                       entry("Comment", std::string(300, 'z') + " compressed", false, true),
                       entry("Description",
                             "Gr\xC3\xBC\xC3\x9F"
                             "e",
                             true, false, "de", "Beschreibung"),
                       entry("Author", "\xE6\x97\xA5\xE6\x9C\xAC", true, true, "ja",
                             "\xE4\xBD\x9C\xE8\x80\x85"),
                       entry("Title", "a second title")};
         }),
         {"tEXt", "zTXt", "iTXt", "iTXt", "tEXt"},
         {}},
        // libpng would fail the whole file over it.
        {"a keyword of spaces only",
         FMT_GRAY8,
         meta([](io::metadata& m) {
             // The invalid entry comes first, so the test also shows that the one after it is
             // still written.
             m.text = {entry("   ", "lost"), entry("Source", "kept")};
         }),
         {"tEXt"},
         meta([](io::metadata& m) { m.text = {entry("Source", "kept")}; })},
        {"XMP beside text",
         FMT_RGB24,
         meta([](io::metadata& m) {
             // XMP travels as an iTXt chunk under a keyword of its own, yet has to come back in
             // the xmp field and not among the text entries.
             m.xmp = text(xmp_packet);
             m.text = {entry("Software", "untilt")};
         }),
         {"iTXt", "tEXt"},
         {}},
        {"EXIF",
         FMT_RGB24,
         meta([](io::metadata& m) { m.exif = exif_block(true, 1); }),
         {"eXIf"},
         {}},
        {"all at once on 16-bit RGBA",
         UNTILT_PAGE_FMT_RGBA16,
         meta([](io::metadata& m) {
             // The profile is for RGB, as libpng requires of colour pages, and here the EXIF block
             // is big-endian.
             m.icc = icc_profile("RGB ");
             m.exif = exif_block(false, 1);
             m.xmp = text(xmp_packet);
             m.text = {entry("Title", "t"), entry("Comment", "c", false, true)};
         }),
         {"iCCP", "eXIf", "iTXt", "tEXt", "zTXt"},
         {}},
    };
    // Only these types are compared; structural chunks such as IHDR, IDAT and IEND are passed
    // over.
    const std::vector<std::string> metadata_chunks = {"iCCP", "sRGB", "gAMA", "cHRM",
                                                      "tEXt", "zTXt", "iTXt", "eXIf"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::page p = made_page(c.format, 6, 4);
        p.meta = c.written;
        const bytes png = written(p, io::file_format::png);

        std::vector<std::string> found, expected = c.chunks;
        for (const chunk& k : chunks_of(png)) {
            if (std::find(metadata_chunks.begin(), metadata_chunks.end(), k.type) !=
                metadata_chunks.end())
                found.push_back(k.type);
            // These text and profile chunks start with a keyword ended by a zero byte. For other
            // chunks the result means nothing, and it is used only after a check of the type.
            const std::string keyword(k.data.begin(), std::find(k.data.begin(), k.data.end(), 0));
            if (k.type == "iCCP") EXPECT_EQ(keyword, "ICC profile");
            // Other programs look for XMP as plain text.
            if (k.type == "iTXt" && keyword == "XML:com.adobe.xmp") {
                // An iTXt chunk holds the keyword, a zero and then the compression flag. The XMP
                // keyword has 17 characters, so the flag is byte 18; the size check keeps that
                // index within the data.
                ASSERT_GT(k.data.size(), keyword.size() + 2);
                EXPECT_EQ(k.data[keyword.size() + 1], 0) << "compressed XMP";
            }
        }
        // Both lists are sorted since the chunk order is free. The order of text entries is still
        // checked, by expect_meta on the page read back.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);

        const io::document doc = read_bytes(png);
        ASSERT_EQ(doc.pages.size(), 1u);
        // Compares with the exception where the case has one and otherwise with what was written.
        expect_meta(doc.pages[0].meta, c.read.value_or(c.written));
        expect_same_page(doc.pages[0], p);
    }
}

// Files other programs write: chunks before and after the image data, in
// any of their forms, read as the file holds them.
TEST(ImageIoPng, MetadataOfOtherProgramsFilesIsReadAsStored) {
    // A gray profile, because png_input makes gray files by default and libpng rejects an RGB
    // profile on them.
    const bytes profile = icc_profile("GRAY");
    const bytes exif = exif_block(false, 1);
    // The list is taken by value to give libpng the writable array it wants. png_set_text copies
    // the strings, so they need to last only for the call.
    const auto set_text = [](png_structp png, png_infop info, std::vector<png_text> text) {
        png_set_text(png, info, text.data(), static_cast<int>(text.size()));
    };
    // Builds one text record. The casts serve libpng's non-const fields; language and translated
    // keyword matter for the iTXt kinds alone.
    const auto text_chunk = [](int compression, const char* key, const char* value,
                               const char* lang = nullptr, const char* translated = nullptr) {
        png_text t{};
        t.compression = compression;
        t.key = const_cast<char*>(key);
        t.text = const_cast<char*>(value);
        t.lang = const_cast<char*>(lang);
        t.lang_key = const_cast<char*>(translated);
        return t;
    };
    // Declared outside the table because the callbacks refer to it when the file is made.
    const std::string long_comment(5000, 'c');
    const struct {
        const char* name;
        std::function<void(png_structp, png_infop)> before, after;
        io::metadata expected;
    } cases[] = {
        {"profile",
         [&](png_structp png, png_infop info) {
             // The profile's name is arbitrary here and has no place in the expected metadata.
             png_set_iCCP(png, info, "any name", 0, profile.data(),
                          static_cast<png_uint_32>(profile.size()));
         },
         nullptr, meta([&](io::metadata& m) { m.icc = profile; })},
        // libpng on its own would report sRGB's gamma and chromaticities too.
        {"sRGB alone", [](png_structp png, png_infop info) { png_set_sRGB(png, info, 3); }, nullptr,
         meta([](io::metadata& m) { m.srgb_intent = 3; })},
        {"gamma and chromaticities",
         [](png_structp png, png_infop info) {
             png_set_gAMA_fixed(png, info, 100000);
             const std::vector<uint32_t>& c = wide_gamut_chromaticities;
             // The argument order is white, red, green, blue, the same as in the vector.
             png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
         },
         nullptr, meta([](io::metadata& m) {
             m.gamma = 100000;
             m.chromaticities = wide_gamut_chromaticities;
         })},
        {"text before and after the image data, XMP among it",
         [&](png_structp png, png_infop info) {
             // The XMP is compressed here. The layer writes it plain, but it has to read this form
             // too.
             set_text(png, info,
                      {text_chunk(PNG_TEXT_COMPRESSION_NONE, "Title", "first"),
                       text_chunk(PNG_ITXT_COMPRESSION_zTXt, "XML:com.adobe.xmp",
                                  xmp_packet.c_str(), "", ""),
                       text_chunk(PNG_ITXT_COMPRESSION_NONE, "Description", "d\xC3\xA9j\xC3\xA0",
                                  "fr", "Description")});
         },
         [&](png_structp png, png_infop info) {
             set_text(png, info,
                      {text_chunk(PNG_TEXT_COMPRESSION_zTXt, "Comment", long_comment.c_str()),
                       text_chunk(PNG_TEXT_COMPRESSION_NONE, "Author", "last")});
         },
         meta([&](io::metadata& m) {
             // The XMP entry is taken out of the list; the four others stay in file order, two
             // from before the image data and two from after it.
             m.xmp = text(xmp_packet);
             m.text = {entry("Title", "first"),
                       entry("Description", "d\xC3\xA9j\xC3\xA0", true, false, "fr", "Description"),
                       entry("Comment", long_comment, false, true), entry("Author", "last")};
         })},
        {"EXIF after the image data", nullptr,
         [&](png_structp png, png_infop info) {
             png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                            const_cast<png_bytep>(exif.data()));
         },
         meta([&](io::metadata& m) { m.exif = exif; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        png_input in;
        // The largest sample of the 5 x 3 image is 4 * 40 + 2 = 162, within 8 bits.
        in.s = [](uint32_t x, uint32_t y, int) { return x * 40 + y; };
        in.before = c.before;
        in.after = c.after;
        const bytes png = png_made(in);
        // The file holds what the case says, and nothing libpng added.
        const std::vector<std::string> types = types_of(png);
        // Guards the look at the second to last entry below.
        ASSERT_GE(types.size(), 3u);
        // IEND comes last, so an IDAT just before it would mean that the callback's chunks were
        // not written after the image.
        if (c.after) EXPECT_NE(types.end()[-2], "IDAT") << "nothing follows the image data";
        // Absence is a negative intent, a gamma of 0 and an empty list of chromaticities; the file
        // must have the three chunks exactly where the case expects values.
        EXPECT_EQ(has(types, "sRGB"), c.expected.srgb_intent >= 0);
        EXPECT_EQ(has(types, "gAMA"), c.expected.gamma != 0);
        EXPECT_EQ(has(types, "cHRM"), !c.expected.chromaticities.empty());
        const io::document doc = read_bytes(png);
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_meta(doc.pages[0].meta, c.expected);
        expect_warnings(doc, {});
    }
}

// A file that shows its page turned is read upright, and says so: written
// again, it is not turned a second time.
TEST_F(ImageIoPngFiles, OrientationTurnsThePageUpright) {
    const uint32_t w = 4, h = 3;
    // Each sample names its own place: 21 is row 2, column 1. A wrong turn or mirroring is thus
    // visible in the first value reported.
    const auto stored = [](uint32_t x, uint32_t y, int) { return 10 * y + x; };
    const struct {
        uint16_t orientation;
        // The byte order alternates between the cases, so the orientation is both found and
        // rewritten in each.
        bool little;
        int32_t width, height;
        // For orientation 6 the upright top left pixel is stored(0, 2) = 20, the stored bottom
        // left; for 8 it is stored(3, 0) = 3, the stored top right.
        std::function<uint32_t(int32_t, int32_t)> shown;  // the stored sample at each upright pixel
    } cases[] = {
        {1, true, 4, 3, [&](int32_t x, int32_t y) { return stored(x, y, 0); }},
        {3, false, 4, 3, [&](int32_t x, int32_t y) { return stored(w - 1 - x, h - 1 - y, 0); }},
        // The stored top row is the shown right column.
        {6, true, 3, 4, [&](int32_t x, int32_t y) { return stored(y, h - 1 - x, 0); }},
        {8, false, 3, 4, [&](int32_t x, int32_t y) { return stored(w - 1 - y, x, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        png_input in;
        in.width = w;
        in.height = h;
        in.s = stored;
        const bytes exif = exif_block(c.little, c.orientation);
        // The callback holds references to `exif` and runs inside png_made, while the block is
        // still in scope.
        in.before = [&](png_structp png, png_infop info) {
            png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                           const_cast<png_bytep>(exif.data()));
        };
        const io::document doc = read_bytes(png_made(in));
        ASSERT_EQ(doc.pages.size(), 1u);
        const io::page& p = doc.pages[0];
        expect_samples(p, c.width, c.height, FMT_GRAY8,
                       [&](int32_t x, int32_t y, int) { return c.shown(x, y); });
        EXPECT_EQ(p.meta.orientation, 1);
        EXPECT_EQ(p.meta.exif, exif_block(c.little, 1));  // only the orientation changed

        // Had the block kept orientation 6, this reading would turn the 3 x 4 page again and give
        // 4 x 3, failing the size checks.
        const io::document again = read_bytes(written(p, io::file_format::png));
        ASSERT_EQ(again.pages.size(), 1u);
        expect_same_page(again.pages[0], p);
        EXPECT_EQ(again.pages[0].meta.exif, p.meta.exif);
    }
}

// ========================================================================
// Alpha and 16-bit samples
// ========================================================================

TEST(ImageIoPng, AlphaAndSixteenBitSamplesAreReadAsStored) {
    // With an odd width, rows of 1-bit and 4-bit samples end inside a byte, so the unused bits at
    // the end must be ignored.
    const uint32_t w = 11, h = 3;
    const auto narrow = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 256); };
    const auto wide = [](uint32_t x, uint32_t y, int c) { return mix(x, y, c, 65536); };
    // Adapts a sample function to the signed coordinates of expect_samples, for files whose
    // samples should come out unchanged. It keeps its own copy of the function.
    const auto same = [](const sample_fn& s) {
        return [s](int32_t x, int32_t y, int c) {
            return s(static_cast<uint32_t>(x), static_cast<uint32_t>(y), c);
        };
    };
    const auto input = [&](int depth, int type, sample_fn s) {
        png_input in;
        in.width = w;
        in.height = h;
        in.depth = depth;
        in.type = type;
        in.s = std::move(s);
        return in;
    };
    // tRNS names one colour transparent: alpha 0 there, opaque elsewhere.
    const auto keyed = [](png_input in, uint16_t gray, uint16_t red, uint16_t green,
                          uint16_t blue) {
        // Works on its own copy of the input. Gray files are matched by the gray field alone and
        // RGB files by the other three, so the unused ones are given as 0.
        png_color_16 key{};
        key.gray = gray;
        key.red = red;
        key.green = green;
        key.blue = blue;
        in.transparent = key;
        return in;
    };
    // The levels are 0, 20, 40 and 60 along the diagonals, so a key of 20 or 40 makes every fourth
    // diagonal transparent.
    const auto gray_levels = [](uint32_t x, uint32_t y, int) { return (x + y) % 4 * 20; };
    // Red and blue are constant at 7 and green takes 0, 1000 or 2000. The key 7, 1000, 7 therefore
    // matches where (x + y) % 3 is 1.
    const auto rgb_levels = [](uint32_t x, uint32_t y, int c) {
        return c == 1 ? (x + y) % 3 * 1000 : 7u;
    };
    png_input palette =
        input(4, PNG_COLOR_TYPE_PALETTE, [](uint32_t x, uint32_t y, int) { return (x + y) % 3; });
    palette.palette = {{0, 0, 0}, {128, 128, 128}, {255, 250, 245}};
    // Two alphas for three colours: entries past the end of the list are opaque, so the third has
    // alpha 255.
    palette.palette_alpha = {0, 128};
    // Same samples as the plain 16-bit case, so the order in which the rows arrive must make no
    // difference to the page.
    png_input interlaced = input(16, PNG_COLOR_TYPE_RGB_ALPHA, wide);
    interlaced.interlaced = true;

    const struct {
        const char* name;
        png_input file;
        int32_t format;
        std::function<uint32_t(int32_t, int32_t, int)> expected;
        // Fragments of the warnings expected. Looking up a palette and widening 1-bit samples are
        // each announced, while the other cases must be silent.
        std::vector<std::string> warnings;
    } cases[] = {
        {"gray with alpha",
         input(8, PNG_COLOR_TYPE_GRAY_ALPHA, narrow),
         UNTILT_PAGE_FMT_GRAY_ALPHA8,
         same(narrow),
         {}},
        {"16-bit gray with alpha",
         input(16, PNG_COLOR_TYPE_GRAY_ALPHA, wide),
         UNTILT_PAGE_FMT_GRAY_ALPHA16,
         same(wide),
         {}},
        {"RGB with alpha",
         input(8, PNG_COLOR_TYPE_RGB_ALPHA, narrow),
         UNTILT_PAGE_FMT_RGBA8,
         same(narrow),
         {}},
        {"16-bit RGB with alpha",
         input(16, PNG_COLOR_TYPE_RGB_ALPHA, wide),
         UNTILT_PAGE_FMT_RGBA16,
         same(wide),
         {}},
        {"16-bit RGB with alpha, interlaced", interlaced, UNTILT_PAGE_FMT_RGBA16, same(wide), {}},
        {"16-bit gray",
         input(16, PNG_COLOR_TYPE_GRAY, wide),
         UNTILT_PAGE_FMT_GRAY16,
         same(wide),
         {}},
        {"16-bit RGB", input(16, PNG_COLOR_TYPE_RGB, wide), UNTILT_PAGE_FMT_RGB16, same(wide), {}},
        {"gray with a transparent level",
         keyed(input(8, PNG_COLOR_TYPE_GRAY, gray_levels), 20, 0, 0, 0),
         UNTILT_PAGE_FMT_GRAY_ALPHA8,
         [&](int32_t x, int32_t y, int c) {
             // Channel 0 keeps its level even where the pixel is transparent; the key changes the
             // alpha alone.
             return c == 0 ? gray_levels(x, y, 0) : gray_levels(x, y, 0) == 20 ? 0 : 255;
         },
         {}},
        {"16-bit gray with a transparent level",
         keyed(input(16, PNG_COLOR_TYPE_GRAY, gray_levels), 40, 0, 0, 0),
         UNTILT_PAGE_FMT_GRAY_ALPHA16,
         [&](int32_t x, int32_t y, int c) {
             // Opaque is the top of the sample range, so 65535 here instead of 255.
             return c == 0 ? gray_levels(x, y, 0) : gray_levels(x, y, 0) == 40 ? 0 : 65535;
         },
         {}},
        {"RGB with a transparent colour",
         keyed(input(8, PNG_COLOR_TYPE_RGB, narrow), 0, narrow(2, 1, 0), narrow(2, 1, 1),
               narrow(2, 1, 2)),
         UNTILT_PAGE_FMT_RGBA8,
         [&](int32_t x, int32_t y, int c) {
             // The key is the colour at (2, 1), which mix makes 153, 142, 131. No other pixel of
             // the 11 x 3 image has it, so exactly one is transparent.
             return c < 3 ? narrow(x, y, c) : x == 2 && y == 1 ? 0 : 255;
         },
         {}},
        {"16-bit RGB with a transparent colour",
         keyed(input(16, PNG_COLOR_TYPE_RGB, rgb_levels), 0, 7, 1000, 7),
         UNTILT_PAGE_FMT_RGBA16,
         [&](int32_t x, int32_t y, int c) {
             return c < 3 ? rgb_levels(x, y, c) : (x + y) % 3 == 1 ? 0 : 65535;
         },
         {}},
        {"palette with transparency",
         palette,
         UNTILT_PAGE_FMT_RGBA8,
         [&](int32_t x, int32_t y, int c) {
             // Index and alpha follow the same pattern: at x + y = 1 the pixel is 128, 128, 128
             // with alpha 128.
             const png_color& e = palette.palette[(x + y) % 3];
             const uint32_t alpha[3] = {0, 128, 255};
             return c == 0 ? e.red : c == 1 ? e.green : c == 2 ? e.blue : alpha[(x + y) % 3];
         },
         {"converted to RGB"}},
        {"1-bit gray with a transparent black",
         keyed(input(1, PNG_COLOR_TYPE_GRAY,
                     [](uint32_t x, uint32_t y, int) { return (x * y + x) % 3 == 0; }),
               0, 0, 0, 0),
         UNTILT_PAGE_FMT_GRAY_ALPHA8,
         [](int32_t x, int32_t y, int) { return (x * y + x) % 3 == 0 ? 255u : 0u; },
         {"1-bit gray expanded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const io::document doc = read_bytes(png_made(c.file));
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_samples(doc.pages[0], w, h, c.format, c.expected);
        expect_warnings(doc, c.warnings);
    }
}

// Written in PNG's own layout, which libpng reads back untouched, and read
// back by the layer as they were.
TEST_F(ImageIoPngFiles, AlphaAndSixteenBitPagesAreWrittenWithoutLoss) {
    const struct {
        int32_t format;
        int depth, type;
    } cases[] = {
        {UNTILT_PAGE_FMT_GRAY_ALPHA8, 8, PNG_COLOR_TYPE_GRAY_ALPHA},
        {UNTILT_PAGE_FMT_RGBA8, 8, PNG_COLOR_TYPE_RGB_ALPHA},
        {UNTILT_PAGE_FMT_GRAY16, 16, PNG_COLOR_TYPE_GRAY},
        {UNTILT_PAGE_FMT_GRAY_ALPHA16, 16, PNG_COLOR_TYPE_GRAY_ALPHA},
        {UNTILT_PAGE_FMT_RGB16, 16, PNG_COLOR_TYPE_RGB},
        {UNTILT_PAGE_FMT_RGBA16, 16, PNG_COLOR_TYPE_RGB_ALPHA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        // The rows carry three bytes of padding, which must not get into the file.
        const io::page p = made_page(c.format, 13, 7);
        const bytes png = written(p, io::file_format::png);
        // The file is first checked through libpng alone, so a mistake that the layer made the
        // same way in writing and reading would still be found.
        decoded file;
        ASSERT_TRUE(decode(png, file));
        EXPECT_EQ(file.depth, c.depth);
        EXPECT_EQ(file.type, c.type);
        ASSERT_EQ(file.rows.size(), 7u);
        const int channels = io::format_channels(c.format);
        int bad = 0;
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 13; ++x)
                for (int ch = 0; ch < channels; ++ch) {
                    const size_t i = static_cast<size_t>(x) * channels + ch;
                    const bytes& row = file.rows[y];
                    // File samples have the high byte first, while sample_of uses the machine's
                    // order; both are compared as numbers.
                    const uint32_t v =
                        c.depth == 16 ? uint32_t{row[2 * i]} << 8 | row[2 * i + 1] : row[i];
                    bad += v != sample_of(p, x, y, ch);
                }
        EXPECT_EQ(bad, 0) << "samples the file holds differ from the page's";

        const io::document doc = read_bytes(png);
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_same_page(doc.pages[0], p);
        expect_warnings(doc, {});
    }
}

// ========================================================================
// Compression
// ========================================================================

// zlib says its level in the stream's second byte: 0 for 0 and 1, 1 for 2
// to 5, 2 for 6 (its default), 3 for 7 to 9.
TEST_F(ImageIoPngFiles, CompressionLevelIsTheOneAsked) {
    const io::page p = made_page(FMT_GRAY8, 64, 48);
    // 65 * 48 = 3120 bytes, what the image takes before compression.
    const size_t raw = (64 + 1) * 48;  // a filter byte a row
    const struct {
        int level;
        // Level -1 leaves the choice to the default, which zlib reports as 2, the same as for
        // level 6.
        int zlib_level;
    } cases[] = {{-1, 2}, {0, 0}, {1, 0}, {3, 1}, {6, 2}, {9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        io::write_options options;
        options.png_level = c.level;
        const bytes png = written(p, io::file_format::png, options);
        size_t data_bytes = 0;
        const chunk* first = nullptr;
        // Kept in a variable because `first` points into it after the loop.
        const std::vector<chunk> chunks = chunks_of(png);
        for (const chunk& k : chunks)
            if (k.type == "IDAT") {
                if (!first) first = &k;
                // libpng may spread the compressed stream over several IDAT chunks, so their sizes
                // are added up; the stream's header is in the first.
                data_bytes += k.data.size();
            }
        ASSERT_NE(first, nullptr);
        ASSERT_GE(first->data.size(), 2u);
        // The level is in the top two bits of the byte: a second byte of 0x9C, for example, gives
        // 2.
        EXPECT_EQ(first->data[1] >> 6, c.zlib_level);
        // Levels 0 and 1 share the same two bits, so for level 0 the size is checked too: stored
        // data exceed the raw size by their headers.
        if (c.level == 0) EXPECT_GT(data_bytes, raw) << "level 0 stores the rows as they are";
        const io::document doc = read_bytes(png);
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_same_page(doc.pages[0], p);
    }
}

// ========================================================================
// PNM: samples above 8 bits
// ========================================================================

TEST(ImageIoPnm, SamplesAboveEightBitsStaySixteenBit) {
    // Binary PNM with a maxval above 255 uses two bytes a sample, high byte first.
    const auto be16 = [](std::initializer_list<uint16_t> values) {
        bytes out;
        for (uint16_t v : values)
            out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        return out;
    };
    const auto raw = [](const std::string& header, const bytes& samples) {
        bytes out = text(header);
        out.insert(out.end(), samples.begin(), samples.end());
        return out;
    };
    const struct {
        const char* name;
        bytes data;
        int32_t format;
        // Expected on the 16-bit scale: 1 of 4095 is 16.004 and becomes 16, while 500 of 1000 and
        // 128 of 256 are both 32767.5 and become 32768.
        std::vector<uint32_t> samples;  // row-major, every channel
    } cases[] = {
        {"P5 of maxval 65535",
         raw("P5 3 1 65535\n", be16({0, 258, 65535})),
         UNTILT_PAGE_FMT_GRAY16,
         {0, 258, 65535}},
        {"P6 of maxval 65535",
         raw("P6 2 1 65535\n", be16({0, 32896, 65535, 65535, 257, 1})),
         UNTILT_PAGE_FMT_RGB16,
         {0, 32896, 65535, 65535, 257, 1}},
        // Scaled to the whole range, rounded.
        {"P5 of maxval 4095",
         raw("P5 3 1 4095\n", be16({0, 1, 4095})),
         UNTILT_PAGE_FMT_GRAY16,
         {0, 16, 65535}},
        {"P2 with comments and maxval 1000",
         text("P2\n# c\n3 1 # c\n1000\n0 500\n1000\n"),
         UNTILT_PAGE_FMT_GRAY16,
         {0, 32768, 65535}},
        {"P3 of maxval 256",
         text("P3 1 1 256 0 128 256"),
         UNTILT_PAGE_FMT_RGB16,
         {0, 32768, 65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const io::document doc = read_bytes(c.data);
        ASSERT_EQ(doc.pages.size(), 1u);
        const int channels = io::format_channels(c.format);
        // The images are one row high, so the width follows from the samples: six of them in three
        // channels make two pixels.
        const auto width = static_cast<int32_t>(c.samples.size() / channels);
        expect_samples(doc.pages[0], width, 1, c.format,
                       [&](int32_t x, int32_t, int k) { return c.samples[x * channels + k]; });
        expect_warnings(doc, {});
    }
}

TEST_F(ImageIoPngFiles, SixteenBitPnmIsWrittenAtMaxval65535) {
    io::page gray = made_page(UNTILT_PAGE_FMT_GRAY16, 2, 1);
    // The two bytes of each level differ, so swapped bytes cannot go unnoticed.
    const uint16_t levels[2] = {0x0102, 0xFFFE};
    // Overwrites the two samples of the single row; the padding behind them stays and must not be
    // written.
    std::memcpy(gray.pixels.data(), levels, 4);
    io::page rgb = made_page(UNTILT_PAGE_FMT_RGB16, 1, 1);
    const uint16_t colour[3] = {0x0A0B, 0, 0xFFFF};
    std::memcpy(rgb.pixels.data(), colour, 6);
    const struct {
        const char* name;
        const io::page& page;
        io::file_format format;
        // Compared whole, header included. Contents with zero bytes are given by length, 13 for
        // the header and 6 for the pixel. Gray written as PPM repeats each level three times.
        bytes file;
    } cases[] = {
        {"gray as PGM", gray, io::file_format::pgm, text("P5\n2 1\n65535\n\x01\x02\xFF\xFE")},
        {"colour as PPM", rgb, io::file_format::ppm,
         text(std::string("P6\n1 1\n65535\n\x0A\x0B\0\0\xFF\xFF", 19))},
        {"gray as PPM", gray, io::file_format::ppm,
         text(std::string("P6\n2 1\n65535\n\x01\x02\x01\x02\x01\x02\xFF\xFE\xFF\xFE\xFF\xFE"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.page, c.format), c.file);
    }
    for (const int32_t format : {UNTILT_PAGE_FMT_GRAY16, UNTILT_PAGE_FMT_RGB16}) {
        SCOPED_TRACE("round trip of format " + std::to_string(format));
        const io::page p = made_page(format, 13, 7);
        // Gray pages go to PGM and colour pages to PPM, so the format read back equals the one
        // written.
        const auto file =
            format == UNTILT_PAGE_FMT_GRAY16 ? io::file_format::pgm : io::file_format::ppm;
        const io::document doc = read_bytes(written(p, file));
        ASSERT_EQ(doc.pages.size(), 1u);
        expect_same_page(doc.pages[0], p);
        expect_warnings(doc, {});
    }
}

}  // namespace
