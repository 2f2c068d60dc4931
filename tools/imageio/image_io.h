// Reading and writing image files for the command-line tool: PNG, TIFF,
// JPEG and PBM/PGM/PPM, in the pixel formats the library straightens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace untilt::io {

enum class file_format { unknown, png, tiff, jpeg, pbm, pgm, ppm };

// One page in one of the library's formats: FMT_BILEVEL (set bit = white,
// whatever the file's own convention), FMT_GRAY8 or FMT_RGB24. Rows are
// `stride` bytes apart, with no padding beyond what the format needs.
struct page {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    int32_t stride = 0;
    std::vector<uint8_t> pixels;
    double dpi_x = 0;  // 0: the file said nothing
    double dpi_y = 0;
};

struct document {
    file_format format = file_format::unknown;  // what the file was
    std::vector<page> pages;                    // TIFF may hold several
    std::vector<std::string> warnings;          // conversions made, each said once
};

struct read_limits {
    uint64_t max_pixels = 400'000'000;  // per page; larger pages are refused before decoding
};

// Each returns an empty string on success, else a one-line reason for the
// user ("not a PNG file", "truncated JPEG data", "image of 100000 x 100000
// pixels exceeds --max-pixels", ...). Nothing throws, nothing is printed.
// The format comes from the contents, never from the name. On failure `out`
// holds no pages.
std::string read_image(const std::string& path, const read_limits& limits, document& out);
std::string read_image_memory(const uint8_t* data, size_t size, const read_limits& limits,
                              document& out);

struct write_options {
    int jpeg_quality = 92;
};

// Writes all pages (only TIFF takes more than one) to `path` as `format`.
// 1-bit pages are written as 1-bit where the format has it (TIFF with CCITT
// G4, PNG, PBM) and as gray elsewhere; colour to a gray-only format is an
// error, gray to PPM is widened to RGB. Pages may have any stride that holds
// a row. The file is written in place; when writing fails after it was
// begun, it is removed (if it is a regular file).
std::string write_image(const std::string& path, file_format format,
                        const std::vector<page>& pages, const write_options& options);

// The format an extension names (.png, .tif/.tiff, .jpg/.jpeg, .pbm, .pgm,
// .ppm, any case), unknown otherwise; and the format of file contents.
file_format format_from_extension(const std::string& path);
file_format format_from_signature(const uint8_t* data, size_t size);
const char* format_name(file_format format);

}  // namespace untilt::io
