// Reading and writing image files for the command-line tool: PNG, TIFF,
// JPEG and PBM/PGM/PPM, in the pixel formats the library straightens.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace untilt::io {

enum class file_format { unknown, png, tiff, jpeg, pbm, pgm, ppm };

// A text chunk of a PNG file, kept as it was.
struct text_entry {
    std::string keyword;
    std::string text;            // UTF-8 for international chunks, Latin-1 otherwise
    std::string language;        // iTXt only
    std::string translated;      // iTXt only: the keyword in that language
    bool international = false;  // iTXt
    bool compressed = false;     // zTXt, or a compressed iTXt
};

// What a file says about a page besides its pixels, carried to the output
// in whatever form the output's format holds.
struct metadata {
    std::vector<uint8_t> icc;   // an ICC profile, byte for byte
    std::vector<uint8_t> exif;  // EXIF as a TIFF structure ("II*\0..."), without JPEG's "Exif\0\0"
    std::vector<uint8_t> xmp;   // the XMP packet
    std::vector<uint8_t> iptc;  // the IPTC-NAA record (its datasets), byte for byte
    std::vector<text_entry> text;  // PNG text chunks, in order
    // PNG colour chunks, for files without a profile.
    int32_t srgb_intent = -1;              // sRGB: 0..3, -1 none
    uint32_t gamma = 0;                    // gAMA: gamma times 100000, 0 none
    std::vector<uint32_t> chromaticities;  // cHRM: 8 values times 100000, or empty
    // TIFF's descriptive ASCII tags (Make, Model, DateTime, Software,
    // Artist, ImageDescription, DocumentName, PageName, HostComputer,
    // Copyright), by tag number, in tag order.
    std::vector<std::pair<uint16_t, std::string>> tiff_text;
    int32_t page_number = -1;  // TIFF PageNumber, -1 none
    int32_t page_count = -1;
    // EXIF or TIFF orientation, 1..8, as the file said it. The reader turns
    // the pixels upright and sets it to 1 (and in `exif` too).
    int32_t orientation = 1;
};

// How a file stored a page, so it can be stored the same way again. Zero
// means the file did not say, or the format has no such choice.
struct encoding {
    int32_t tiff_compression = 0;  // libtiff's COMPRESSION_* number
    int32_t tiff_predictor = 0;    // 1 none, 2 horizontal, 3 floating point
    int32_t tiff_rows_per_strip = 0;
    int32_t tiff_tile_width = 0;  // nonzero: tiled
    int32_t tiff_tile_height = 0;
    int32_t tiff_photometric = 0;  // a JPEG-compressed page's: PHOTOMETRIC_RGB or _YCBCR
    int32_t jpeg_quality = 0;      // 1..100, estimated from the quantisation tables
    int32_t jpeg_h_sampling = 0;   // the first component's factors: 2 x 2 is 4:2:0
    int32_t jpeg_v_sampling = 0;
    bool jpeg_progressive = false;
    bool jpeg_adobe = false;  // an Adobe marker (CMYK stored inverted)
    // A JPEG file's colour transform: 0 none (RGB or CMYK as they are), 1
    // YCbCr, 2 YCCK; -1 the page is not a JPEG file's.
    int32_t jpeg_transform = -1;
    // Each component's factors in a four-component file, in its order; 0:
    // not said.
    std::array<uint8_t, 4> jpeg_cmyk_h_sampling{};
    std::array<uint8_t, 4> jpeg_cmyk_v_sampling{};
};

// One page. `format` is one of the library's formats, FMT_BILEVEL (set bit
// = white, whatever the file's own convention), FMT_GRAY8 or FMT_RGB24, or
// one of the engine's sample formats (UNTILT_PAGE_FMT_*: alpha, CMYK and
// 16-bit samples in the machine's byte order). Rows are `stride` bytes
// apart, with no padding beyond what the format needs.
struct page {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    int32_t stride = 0;
    std::vector<uint8_t> pixels;
    double dpi_x = 0;  // 0: the file said nothing
    double dpi_y = 0;
    metadata meta;
    encoding stored;
};

// The sample formats' shape: channels, bytes a sample, alpha, CMYK.
int32_t format_channels(int32_t format);
int32_t format_sample_bytes(int32_t format);
bool format_has_alpha(int32_t format);
bool format_is_cmyk(int32_t format);
bool format_is_library(int32_t format);  // FMT_BILEVEL, FMT_GRAY8, FMT_RGB24

struct document {
    file_format format = file_format::unknown;  // what the file was
    std::vector<page> pages;                    // TIFF may hold several
    std::vector<std::string> warnings;          // conversions made, each said once
};

// `p` turned or mirrored as `orientation` (EXIF's 1..8) says its stored
// pixels are to be shown: 6 turns a quarter clockwise, 8 a quarter back, 3
// a half; 2, 4, 5 and 7 mirror. The resolution follows a quarter turn.
void show_as(page& p, int32_t orientation);

// The orientation that undoes `orientation`: show_as(p, undoing(o)) after
// show_as(p, o) gives p back.
int32_t undoing(int32_t orientation);

struct read_limits {
    uint64_t max_pixels = 400'000'000;  // per page; larger pages are refused before decoding
    // All pages of a file together: pages that share compressed data can
    // claim far more than the file's size.
    uint64_t max_total_pixels = 4'000'000'000;
};

// A page as its file announces it, before anything is decoded.
struct page_shape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;  // FMT_*; 0 when the file does not tell before decoding
};

// What a file that is not a regular one is, for messages: "a FIFO", "a
// character device", ...
const char* file_kind(mode_t mode);

// Opens `path` for reading only when it is a regular file, into `fd`
// (close-on-exec). Anything else is refused with its kind ("is a
// directory", "not a regular file (a FIFO)"): a FIFO would block the open
// until a writer came and a device can give bytes without end. Nothing is
// waited for, whatever the name leads to. Returns "" or the reason.
std::string open_regular_file(const std::string& path, int& fd);

// Each returns an empty string on success, else a one-line reason for the
// user ("not a PNG file", "truncated JPEG data", "image of 100000 x 100000
// pixels exceeds --max-pixels", ...). Nothing throws, nothing is printed.
// The format comes from the contents, never from the name. On failure `out`
// holds no pages.
std::string read_image(const std::string& path, const read_limits& limits, document& out);
std::string read_image_memory(const uint8_t* data, size_t size, const read_limits& limits,
                              document& out);

// A file's pages decoded one at a time, so that a long multi-page file is
// never held decoded whole: each page can be straightened, written and
// freed before the next is read.
class page_reader {
public:
    page_reader();
    ~page_reader();
    page_reader(page_reader&&) noexcept;
    page_reader& operator=(page_reader&&) noexcept;

    // Reads the file and the list of its pages. Every page's claimed size
    // is checked against `limits` here, and so is their sum, before any
    // page is decoded. On failure no page can be read.
    std::string open(const std::string& path, const read_limits& limits);
    // As open, for bytes the caller keeps alive while reading.
    std::string open_memory(const uint8_t* data, size_t size, const read_limits& limits);

    file_format format() const;
    const std::vector<page_shape>& shapes() const;  // one per page, in order
    size_t pages_read() const;

    // Decodes the next page into `out`. After a failure the reader is
    // done. The reason names the page ("page 3: ...") when it is not the
    // first.
    std::string next(page& out);
    // Conversions made so far, each said once.
    const std::vector<std::string>& warnings() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

enum class tiff_compression { keep, none, lzw, deflate, packbits, jpeg, g4 };

// What the user asked of the output; each "as the input" by default, from
// the page's `stored` encoding where it has one.
struct write_options {
    int jpeg_quality = 0;  // 1..100; 0: the input's estimate, else 92
    tiff_compression compression =
        tiff_compression::keep;  // keep: the input's, else G4 for 1-bit and Deflate
    int png_level = -1;          // zlib level 0..9; -1: zlib's default
};

inline constexpr int DEFAULT_JPEG_QUALITY = 92;

// Pages written one at a time into a file the caller opened. Only TIFF
// takes more than one page. The writer works on a duplicate of `fd`, so the
// caller can still sync and link the file when it is done.
class page_writer {
public:
    page_writer();
    ~page_writer();
    page_writer(page_writer&&) noexcept;
    page_writer& operator=(page_writer&&) noexcept;

    // `planned` are the pages to come: TIFF decides its offsets' size by
    // them (the pages written may be smaller, never larger).
    std::string open(int fd, file_format format, const std::vector<page_shape>& planned,
                     const write_options& options);
    std::string add(const page& p);
    // Everything handed to the file. A writer dropped before finishing
    // leaves a file to be thrown away.
    std::string finish();
    // What the file could not hold and was converted ("alpha channel
    // dropped in JPEG"), each said once.
    const std::vector<std::string>& warnings() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

page_shape shape_of(const page& p);

// `p` in another format (a sample format, FMT_GRAY8 or FMT_RGB24): depth
// scaled, alpha dropped or made opaque, CMYK shown as RGB, colour to gray by
// luma. Metadata and resolution come along.
page convert_page(const page& p, int32_t format);

// Writes all pages (only TIFF takes more than one) to `path` as `format`.
// 1-bit pages are written as 1-bit where the format has it (TIFF with CCITT
// G4, PNG, PBM) and as gray elsewhere; colour to a gray-only format is an
// error, gray to PPM is widened to RGB. Pages may have any stride that holds
// a row. The file is written in place; when writing fails after it was
// begun, it is removed (if it is a regular file).
std::string write_image(const std::string& path, file_format format, const std::vector<page>& pages,
                        const write_options& options);

// The format an extension names (.png, .tif/.tiff, .jpg/.jpeg, .pbm, .pgm,
// .ppm, any case), unknown otherwise; and the format of file contents.
file_format format_from_extension(const std::string& path);
file_format format_from_signature(const uint8_t* data, size_t size);
const char* format_name(file_format format);

}  // namespace untilt::io
