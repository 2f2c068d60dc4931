// Inside the PDF layer: stream data held to a size, and what a page's
// content draws. Everything here runs under the document's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace untilt::pdf {

// Real files put one or two filters on a stream; a hostile one repeats
// them by the thousand, and qpdf gives each its own buffers.
inline constexpr size_t max_filters = 5;
// Predictor rows of streams that are not images (content streams have
// short ones, if any).
inline constexpr uint64_t max_predictor_row = 1 << 20;

// A stream's data through the filters qpdf decodes at `level` (none: only
// decrypted). The first `keep` bytes are kept; data beyond `limit` stops
// the decoding, so a small stream cannot unpack into a huge one. Before
// qpdf sees them, the filters are held to max_filters and the Flate and
// LZW parameters to what PDF allows, with predictor rows of at most
// `max_row` bytes (0: `limit`, at most max_predictor_row). Returns a
// reason when qpdf cannot decode it, a check fails or it passes the limit.
std::string stream_data(QPDFObjectHandle stream, qpdf_stream_decode_level_e level, uint64_t keep,
                        uint64_t limit, std::vector<uint8_t>& out, uint64_t max_row = 0);

// The same for data that was not a stream of the file: it is made one,
// with `dict`'s /Filter and /DecodeParms, for the time of the decoding.
std::string filtered_data(QPDF& qpdf, const std::vector<uint8_t>& raw, QPDFObjectHandle dict,
                          uint64_t keep, uint64_t limit, std::vector<uint8_t>& out,
                          uint64_t max_row = 0);

struct matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
// `m` applied first, then `n`: PDF's m x n.
matrix multiply(const matrix& m, const matrix& n);

struct box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // normalised: x0 <= x1, y0 <= y1
};

// The share of `page` that the unit square drawn through `ctm` covers.
double coverage(const matrix& ctm, const box& page);

struct drawn_image {
    QPDFObjectHandle image;
    matrix ctm;  // unit square to page space
};

// What a page's content draws, in the terms that decide whether its
// scanned image can be straightened.
struct page_content {
    std::vector<drawn_image> covering;  // images over at least 90% of the media box
    bool text = false;                  // text shown anywhere, invisible included
    bool painted_over = false;  // paths, shadings or other images after the first covering image
};

inline constexpr double covering_share = 0.9;

// Walks the page's content streams and the form XObjects they draw;
// content streams are held to `limit` bytes each.
std::string walk_page(QPDF& qpdf, QPDFPageObjectHelper& page, const box& media, uint64_t limit,
                      page_content& out);

}  // namespace untilt::pdf
