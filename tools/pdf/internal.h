// Inside the PDF layer: stream data held to a size, and what a page's
// content draws. Everything here runs under the document's lock.
#pragma once

#include <atomic>
#include <cstddef>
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

// The stream's filters, each Flate or LZW filter's parameters checked, in
// number and form as qpdf will build them into its pipeline, with
// predictor rows of at most `max_row` bytes. Returns the reason when a
// check fails.
std::string check_filters(QPDFObjectHandle dict, uint64_t max_row);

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

// The work one page's walk may take, its content streams and the forms
// they draw together, so that a small hostile file cannot ask for endless
// work: real pages stay far below.
struct walk_budget {
    uint64_t bytes = 400'000'000;     // content decoded; open gives --max-pixels, at least 1 MiB
    uint64_t operators = 20'000'000;  // a dense map or plan has a few million
    uint64_t forms = 100'000;         // form XObjects drawn, each time counted
    const std::atomic<int>* stop = nullptr;  // when non-zero, the walk ends ("stopped")
};

// Bounds on what the walk holds. Producers nest forms a few deep, save
// the graphics state a few dozen deep and give an operator at most a few
// dozen operands (a DeviceN colour's components); past these a page is
// hostile or broken, and is left with the reason.
inline constexpr int max_form_depth = 12;
inline constexpr size_t max_saved_states = 10'000;
inline constexpr size_t max_operands = 10'000;
// A page's /Contents lists a few streams, a few thousand at the most.
inline constexpr size_t max_content_streams = 100'000;

// Walks the page's content streams and the form XObjects they draw, each
// read as it is decoded (none is held whole), within the budget. Returns
// the reason when the page cannot be walked.
std::string walk_page(QPDF& qpdf, QPDFPageObjectHelper& page, const box& media,
                      const walk_budget& budget, page_content& out);

}  // namespace untilt::pdf
