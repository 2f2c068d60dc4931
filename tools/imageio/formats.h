// Inside the image-file layer: one reader and one writer per file format, and
// the pieces they share. Not for the tool: it goes through image_io.h.
//
// The helpers below are plain functions over plain data, safe to call from
// the small setjmp frames the PNG and JPEG code needs (they own nothing that
// a longjmp could leak).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "untilt.h"

struct jpeg_decompress_struct;

namespace untilt::io {

// Decoders: `data` is the whole file. On failure `out` may hold partial
// pages; the caller discards it.
std::string read_png(const uint8_t* data, size_t size, const read_limits& limits, document& out);
std::string read_tiff(const uint8_t* data, size_t size, const read_limits& limits, document& out);
std::string read_jpeg(const uint8_t* data, size_t size, const read_limits& limits, document& out);
std::string read_pnm(const uint8_t* data, size_t size, const read_limits& limits, document& out);

// Encoders, given pages that passed check_page. The caller opened the file
// and removes it when an encoder fails. write_tiff owns `fd` and closes it.
std::string write_png(std::FILE* file, const page& p, const write_options& options);
std::string write_jpeg(std::FILE* file, const page& p, const write_options& options);
std::string write_pnm(std::FILE* file, file_format format, const page& p);

// The quality (1..100) of an encoder that scales the standard tables, from
// the luminance table it wrote, in natural order (not zigzag).
int32_t estimate_jpeg_quality(const uint16_t luminance[64]);

// TIFF a page at a time. open_tiff walks the whole directory chain first,
// so the page list, every page's size and their sum are known and checked
// before any page is decoded; `data` must outlive the source.
struct tiff_source;
struct tiff_source_free {
    void operator()(tiff_source* s) const;
};
using tiff_source_ptr = std::unique_ptr<tiff_source, tiff_source_free>;
std::string open_tiff(const uint8_t* data, size_t size, const read_limits& limits,
                      tiff_source_ptr& out, std::vector<page_shape>& shapes, document& doc);
// Decodes the next page; conversion warnings go to `doc`.
std::string next_tiff_page(tiff_source& source, document& doc, page& out);

// A TIFF file written a directory at a time. Takes over `fd`.
struct tiff_sink;
struct tiff_sink_free {
    void operator()(tiff_sink* s) const;
};
using tiff_sink_ptr = std::unique_ptr<tiff_sink, tiff_sink_free>;
std::string open_tiff_sink(int fd, const std::vector<page_shape>& planned,
                           const write_options& options, tiff_sink_ptr& out);
std::string add_tiff_page(tiff_sink& sink, const page& p);
// Closes the file: its last bytes reach the disk, or the reason they did not.
std::string close_tiff_sink(tiff_sink_ptr& sink);
// Whether TIFF can store a page of `page_format` with `compression`: an
// empty string, else the reason for the user (G4 only for 1-bit pages,
// JPEG only for 8-bit gray, RGB and CMYK). keep always suits.
std::string check_tiff_compression(tiff_compression compression, int32_t page_format);

// The one size check for every format, on the header's claim and before any
// allocation: both sides positive, the pixel count within the limit, and a
// row of 8-byte pixels within int32_t (the page's stride). Beyond that, products
// of width, height and up to 8 bytes a pixel fit in uint64_t.
std::string check_size(uint64_t width, uint64_t height, const read_limits& limits);

// A JPEG frame whose header libjpeg has read, checked before anything is
// allocated for it: its size against the limits, and against the `size`
// bytes of data there are (the fewest bits its blocks can be coded in).
// The PDF layer's DCT streams go through the same check.
std::string check_jpeg_frame(const jpeg_decompress_struct& d, size_t size,
                             const read_limits& limits);

// A row of the widest pixels (8 bytes) must fit the page's int32_t stride.
inline constexpr uint64_t max_side = INT32_MAX / 8;

// `what`, a colon, and what errno says.
std::string system_error(const char* what);

// Checks the size, then sizes `p` (stride, zeroed pixels) for `format`.
std::string new_page(uint64_t width, uint64_t height, int32_t format, const read_limits& limits,
                     page& p);

// Bytes of one row's pixels in a page format; 0 for an unknown format.
int64_t row_bytes(int32_t format, int64_t width);

// Adds a conversion warning unless the document already has it.
void add_warning(document& doc, const std::string& warning);

// Warnings shared by several formats, so each reads the same everywhere.
std::string warn_gray_expanded(int bits);  // "4-bit gray expanded to 8 bits"
inline constexpr const char* warn_16_bit = "16-bit samples reduced to 8 bits";
inline constexpr const char* warn_alpha = "alpha channel dropped";
std::string warn_palette(int32_t format);  // "palette image converted to gray"

// Sample scaling to 8 bits, rounded.
inline uint8_t scale_16_to_8(uint32_t v) {
    return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}
inline uint8_t scale_to_8(uint32_t v, uint32_t maxval) {
    return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255u + maxval / 2) / maxval);
}

// What a palette of 8-bit entries becomes: bilevel when it is exactly black
// and white in a 1-bit image (inverted when entry 0 is white), gray when
// every entry is gray, RGB otherwise.
struct palette_result {
    int32_t format = FMT_RGB24;
    bool inverted = false;
};
palette_result classify_palette(const uint8_t* rgb, size_t entries, int bit_depth);

// Bilevel rows: zero the bits past `width` in the last byte, so pages
// compare equal whatever the file had there; and expand to 0/255 bytes.
void clear_padding_bits(uint8_t* row, int32_t width);
void bilevel_to_gray(const uint8_t* row, int32_t width, uint8_t* gray);

// The resolution to store, or false when the page has none. A page that
// knows only one axis gets it for both.
bool page_dpi(const page& p, double& dpi_x, double& dpi_y);

// Copies at most `size` - 1 bytes of `text` with a terminating zero; for the
// fixed buffers the C error callbacks fill.
void copy_message(char* buffer, size_t size, const char* text);

}  // namespace untilt::io
