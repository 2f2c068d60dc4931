// Inside the PDF layer: the image codecs qpdf does not have, each around
// its library, over samples as a PDF image stream holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace untilt::pdf {

// Samples as an image stream holds them once its filters are undone: rows
// of `components` samples of `bits` each, most significant bit first,
// 16-bit samples big-endian, each row starting on a byte.
struct raster {
    int32_t width = 0;
    int32_t height = 0;
    int components = 1;
    int bits = 8;
    std::vector<uint8_t> data;
    size_t row_bytes() const { return (static_cast<size_t>(width) * components * bits + 7) / 8; }
};

// Sizes `r` for width x height samples, after the limits' size check.
std::string new_raster(int64_t width, int64_t height, int components, int bits,
                       const io::read_limits& limits, raster& r);

// What the image's dictionary says a codec's data holds: its header must
// say the same before anything is allocated for it.
struct claimed_size {
    int32_t width = 0;
    int32_t height = 0;
    int components = 0;  // 0: whichever of 1, 3 or 4 the data has
};

// ---- DCT (libjpeg) ----

// How a JPEG stream was coded, to code it the same way again.
struct dct_coding {
    int quality = 0;     // estimated from the luminance table; 0 unknown
    int h_sampling = 1;  // the first component's factors: 2 x 2 is 4:2:0
    int v_sampling = 1;
    int colour = 0;      // libjpeg's J_COLOR_SPACE of the coded data
    bool adobe = false;  // an Adobe marker
};

// `colour_transform` is the stream's /ColorTransform, -1 when absent.
// The samples come out as stored: CMYK is not inverted here. The frame is
// checked against `claim`, the limits and what `size` bytes can hold, as
// the image reader checks a JPEG file, before anything is allocated.
std::string decode_dct(const uint8_t* data, size_t size, int colour_transform,
                       const claimed_size& claim, const io::read_limits& limits, raster& out,
                       dct_coding& coding);
// 8-bit samples of 1, 3 or 4 components, coded in `coding.colour` with its
// sampling at `quality`.
std::string encode_dct(const raster& in, const dct_coding& coding, int quality,
                       std::vector<uint8_t>& out);

// ---- CCITT fax (libtiff) ----

struct ccitt_parameters {
    int k = 0;  // < 0 G4, 0 G3 1-D, > 0 G3 2-D
    int32_t columns = 1728;
    int32_t rows = 0;  // 0: the image's height
    bool black_is_1 = false;
    bool byte_align = false;  // EncodedByteAlign
    bool end_of_line = false;
};

// Samples as the PDF means them: with BlackIs1 false, 0 is black. Rows
// of /Columns other than the claimed width, /Rows other than its height,
// and data that libtiff finds damaged (rows cut short, codes it does not
// know, data that ends early) are refused with the reason.
std::string decode_ccitt(const uint8_t* data, size_t size, const ccitt_parameters& parameters,
                         const claimed_size& claim, const io::read_limits& limits, raster& out);
// 1-bit samples to Group 4, decoded with BlackIs1 false.
std::string encode_g4(const raster& in, std::vector<uint8_t>& out);

// ---- JBIG2 (jbig2dec) ----

// `globals` may be empty. Samples as the filter gives them: 0 is black.
// What the decoder allocates is held to a few times `claim`'s bitmap; a
// page of another size is refused before its samples are copied.
std::string decode_jbig2(const uint8_t* data, size_t size, const std::vector<uint8_t>& globals,
                         const claimed_size& claim, const io::read_limits& limits, raster& out);

// ---- JPX (OpenJPEG) ----

// 8-bit samples of 1, 3 or 4 components (deeper ones scaled); the
// codestream's own ICC profile, if any, in `icc`. The header is checked
// against `claim`, the limits and what `size` bytes can hold before
// OpenJPEG allocates for the image; data that ends before the image does
// is refused, not filled in.
std::string decode_jpx(const uint8_t* data, size_t size, const claimed_size& claim,
                       const io::read_limits& limits, raster& out, std::vector<uint8_t>& icc);

// libraries' own messages may span lines; a reason is one.
std::string one_line(std::string text);

// `in` compressed by Flate (zlib's stream), into `out`.
std::string flate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

}  // namespace untilt::pdf
