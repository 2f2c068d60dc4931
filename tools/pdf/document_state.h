// Inside the PDF layer: the document's state and the model of an image
// stream that its parts share. Opening finds each page's image and reads
// its dictionary into the model (document.cpp); decoding turns the
// stream's samples into the engine's page (decode.cpp), replacing turns a
// straightened page back into the stream (replace.cpp), and saving writes
// the file (save.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf/codecs.h"
#include "pdf/pdf.h"

namespace untilt::pdf {

// ---- what an image stream holds ----

enum class codec { none, dct, ccitt, jbig2, jpx };

struct colour_model {
    int components = 1;  // of the device space the samples (or palette entries) are in
    bool indexed = false;
    int hival = 0;
    std::vector<uint8_t> palette;  // (hival + 1) x components bytes
    QPDFObjectHandle base;         // an indexed image's base space, to store it expanded
    QPDFObjectHandle icc;          // an ICCBased space's profile stream
    std::string name;
};

struct image_model {
    int32_t width = 0, height = 0;
    int bits = 8;
    bool image_mask = false;
    colour_model colour;
    std::vector<bool> inverted;   // by /Decode, per stored component
    codec last = codec::none;     // the image codec, always the last filter
    std::string filter;           // its name, or the last general filter's
    QPDFObjectHandle parms;       // the image codec's /DecodeParms
    bool general_before = false;  // general filters before the image codec
    int stored_components() const { return colour.indexed ? 1 : colour.components; }
};

// A dictionary's entry as an int (an integer clamped to its range, a real
// cut to one) or a bool; `otherwise` where it is absent, of another type
// or a real past a billion either way.
int int_of(QPDFObjectHandle dict, const char* key, int otherwise);
bool bool_of(QPDFObjectHandle dict, const char* key, bool otherwise);

// Palette indices are never coded lossily: a JPEG's error would pick
// other colours.

bool as_jpeg(const image_model& m);

// ---- samples between the stream's form and the engine's ----

// The engine's format for samples of `components` colours at `depth`
// bits (8 or 16), with an alpha channel or not.
int page_format(int components, int depth, bool alpha);
// `v` of 0 .. from_max to 0 .. to_max, rounded. Inline: it runs for
// every sample, in decoding and replacing alike.
inline uint32_t rescale(uint32_t v, uint32_t from_max, uint32_t to_max) {
    if (from_max == to_max) return v;
    return static_cast<uint32_t>((uint64_t{v} * to_max + from_max / 2) / from_max);
}
// The depth a stored image gets on the page: 16 stays 16, the rest 8
// (1-bit gray without alpha is FMT_BILEVEL, handled apart).

int page_depth(const image_model& m);
bool is_bilevel(const image_model& m, bool alpha);

// ---- pages ----

struct page_entry {
    page_image_info info;
    QPDFObjectHandle image, soft_mask;
    image_model model, mask_model;
    // Set by decode, for replace: how the JPEG was coded, and which stored
    // components read inverted (by /Decode, for as many as JPX brought).
    bool decoded = false;
    // The image's clockwise quarter turns as its content draws it on the
    // page (0 to 270), or -1 where it is drawn mirrored or askew.
    int drawn_turn = -1;
    dct_coding dct;
    std::vector<bool> inverted;
};

struct document::state {
    mutable QPDF qpdf;  // const readers still take its warnings
    io::read_limits limits;
    const std::atomic<int>* stop = nullptr;  // open's, for the pages' walks
    std::vector<page_entry> pages;
    mutable std::mutex lock;  // qpdf's objects and the warnings
    mutable std::vector<std::string> warnings;
    bool opened = false;

    // qpdf's own warnings, one line each, with the page they came up on.
    void drain(int page_number) const {
        for (const QPDFExc& e : qpdf.getWarnings()) {
            if (warnings.size() > max_warnings) continue;
            if (warnings.size() == max_warnings) {
                warnings.push_back("more of qpdf's warnings left out");
                continue;
            }
            std::string w = one_line(e.what());
            if (page_number > 0) w = "page " + std::to_string(page_number) + ": " + w;
            warnings.push_back(w);
        }
    }
    static constexpr size_t max_warnings = 1000;

    std::string classify(QPDFPageObjectHelper& page, page_entry& e);
    // The stream's samples in its stored form: filters undone, image codec included.
    std::string samples(QPDFObjectHandle stream, const image_model& m, raster& r, dct_coding& dct,
                        std::vector<uint8_t>& jpx_icc) const;
};

}  // namespace untilt::pdf
