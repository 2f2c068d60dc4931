// PDF files built for the tests and the fuzz seeds: pages that draw the
// fixtures' turned sheets as image XObjects, made with qpdf from an empty
// file, in each way scanners store them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace untilt::pdf_fixtures {

using bytes = std::vector<uint8_t>;

// A drawn sheet with text marks, turned by `angle` degrees on a dark
// background, in FMT_BILEVEL, FMT_GRAY8, FMT_RGB24 or UNTILT_PAGE_FMT_CMYK8.
io::page sheet_page(int32_t format, double angle, int32_t width = 640, int32_t height = 800,
                    double dpi = 100);

// An image XObject's parts: its data as stored and its dictionary's
// entries beyond /Type, /Subtype, /Width, /Height and /Length, in PDF
// syntax.
struct image {
    int32_t width = 0, height = 0;
    std::string data;
    std::string entries;  // "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode"
    std::string icc;      // non-empty: /ColorSpace [/ICCBased <<this profile, /N>>]
    int icc_components = 0;
    std::string globals;           // non-empty: a JBIG2Globals stream in /DecodeParms
    std::vector<image> soft_mask;  // at most one: the /SMask
};

// Images of a page in each coding. Flate keeps any format (CMYK too);
// JPEG takes gray, RGB and CMYK (CMYK stored inverted, as Adobe's
// applications do, with an inverting /Decode) at `quality` with `h` x `v`
// sampling; Group 4 and JBIG2 take bilevel; JPX takes gray and RGB.
image flate_image(const io::page& p);
image jpeg_image(const io::page& p, int quality = 80, int h = 2, int v = 2);
image g4_image(const io::page& p);
// A generic region coded with MMR, the JBIG2 form of Group 4, in an
// embedded stream; `with_globals` adds a globals stream (of an extension
// segment the decoder skips).
image jbig2_image(const io::page& p, bool with_globals);
image jpx_image(const io::page& p);
// The page's gray copy as the image's soft mask: its alpha where the page
// is drawn, so every pixel has one.
image with_soft_mask(image img, const io::page& mask);

// Stream data coded with one of qpdf's general filters, to wrap other
// data in: "/FlateDecode" or "/RunLengthDecode".
std::string coded_with(const std::string& filter, const std::string& data);

struct page {
    std::vector<image> images;           // each drawn over the whole page, in order
    double width_pt = 0, height_pt = 0;  // 0: the first image's size at its resolution
    double dpi = 100;
    double drawn_width = 1;  // the share of the page's width the images are drawn over
    std::string after;       // content drawn after the images ("BT ... ET", "0 0 m 10 10 l S")
    std::string before;      // content drawn before them
    bool in_form = false;    // the images drawn inside a form XObject
    // With in_form: the images inside this many forms, each drawing the
    // next `fan_out` times, their names each "/Fm0"; the innermost form's
    // content starts with `form_before`.
    int form_depth = 1;
    int fan_out = 1;
    std::string form_before;
    int rotate = 0;  // /Rotate
    // The images' content matrix, "a b c d e f"; empty: drawn upright over
    // the page (drawn_width of its width).
    std::string image_matrix;
};

struct file_options {
    bool encrypt = false;
    std::string user_password;  // empty: opens without one
    bool damage_xref = false;   // the cross-reference table's offsets made wrong
    // What must be carried over: document information, XMP metadata, an
    // outline item, page labels and a link on the first page.
    bool with_outline = false;
};

bytes make_pdf(const std::vector<page>& pages, const file_options& options = {});

}  // namespace untilt::pdf_fixtures
