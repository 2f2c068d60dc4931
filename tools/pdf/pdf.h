// Scanned PDF files: each page's scanned image found, decoded for
// straightening and written back in its place; everything else in the file
// is carried over by qpdf as it was.
//
// A page's scanned image is the image XObject its content draws over at
// least 90% of the media box (through the content's transformation
// matrices, form XObjects included). A page without one, with two, or with
// text or painted content besides it is left as it is, with the reason.
//
// Nothing throws and nothing is printed: each call returns an empty string
// on success, else a one-line reason. decode and replace may be called from
// several threads at once (qpdf's part is serialised inside, the pixel work
// is not); open and save may not overlap anything else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace untilt::pdf {

// What a page's scanned image is, as found at open.
struct page_image_info {
    int page_number = 0;          // 1-based
    bool straightenable = false;  // decode and replace may be called
    bool readable = false;        // decode may be called: measured, or written as an image
    std::string why_not;          // when not straightenable: one line for the user
    // The image as stored; zero and empty when no image was found.
    int32_t width = 0;
    int32_t height = 0;
    int bits = 0;                 // bits per component (8 for JPX, whatever it holds)
    std::string filter;           // the decoding filter, "FlateDecode", "DCTDecode", ...; "" none
    std::string colour_space;     // "DeviceGray", "ICCBased", "Indexed", ...; "ImageMask"
    bool soft_mask = false;       // an /SMask, straightened with the image
    double dpi_x = 0, dpi_y = 0;  // pixels per inch as drawn on the page
    // How the page shows the stored pixels, as EXIF numbers it (1 upright;
    // 6 and 8 quarter turns, 3 a half, 2, 4, 5 and 7 mirrored): the
    // content matrix's turn where it draws the image square to the page.
    int32_t orientation = 1;
    // And the small turn the matrix draws it with beyond that, in degrees
    // clockwise as shown (a page whose content was turned to level it).
    double drawn_turn_deg = 0;
    // How replace stores it: "CCITT G4", "JPEG", "Flate".
    std::string written_as;
};

class document {
public:
    document();
    ~document();
    document(const document&) = delete;
    document& operator=(const document&) = delete;

    // Reads the file from bytes the caller keeps alive until the document
    // is gone, and finds every page's scanned image. An encrypted file
    // that opens without a password is read (and saved with its
    // encryption); one that needs a password is refused. A damaged file is
    // repaired by qpdf, with its warnings. Each page's content is walked
    // within a budget of work; a page past it is left, with the reason.
    // When `stop` turns non-zero the walk ends within a moment and open
    // returns "stopped".
    std::string open(const uint8_t* data, size_t size, const io::read_limits& limits,
                     const std::atomic<int>* stop = nullptr);

    int page_count() const;
    const page_image_info& info(int index) const;  // index 0 .. page_count() - 1

    // The page's image as the engine takes it: 1-bit as FMT_BILEVEL, gray
    // and RGB as FMT_GRAY8 and FMT_RGB24, CMYK and 16-bit samples in the
    // engine's sample formats, an indexed image expanded to its base
    // colours, a soft mask as the alpha channel. /Decode inversions are
    // applied, the ICC profile is in `meta.icc`, a JPEG's quality estimate
    // and sampling in `stored`, the resolution as drawn in dpi_x, dpi_y.
    // The image's claimed size is checked against the limits first, and no
    // stream is decoded beyond what that size needs.
    std::string decode(int index, io::page& out) const;

    // Stores `straightened` (the decoded image turned: same size and
    // format) in place of the page's image, at the same place and size on
    // the page: 1-bit as CCITT G4, JPEG and JPX images as JPEG (at the
    // estimated quality and the same sampling, unless options.jpeg_quality
    // is set), the rest with Flate at the image's own depth; an indexed
    // image stays indexed where every pixel is in its palette. The alpha
    // channel goes back into the soft mask. The page must have been
    // decoded first: how its JPEG was coded comes from there.
    std::string replace(int index, const io::page& straightened, const io::write_options& options);
    // Sets the page's /Rotate so that a viewer shows it upright, its
    // content lying turned clockwise by `image_deg` (0, 90, 180 or 270) as
    // the page's content draws it (the image shown as `orientation` says),
    // before the page's /Rotate. `turned` gets how far the page was shown
    // turned clockwise, 0 when it already stood upright.
    std::string turn_upright(int index, int image_deg, int& turned);

    // Turns the whole page's content by `degrees` about the centre of its
    // crop box, without touching any stream: its content is drawn through
    // a form, rotated, over a white sheet and clipped to the crop box, so
    // that a scan, the text layer over it and any drawing turn together.
    // Positive turns content whose lines descend to the right (as shown)
    // back to level.
    std::string turn_content(int index, double degrees);

    // Writes the whole file to `fd` (the caller still closes `fd`), every
    // write checked: a failed one gives "cannot write file: " and errno's
    // text. Streams other than the replaced images are copied as they were.
    std::string save(int fd);

    // qpdf's warnings and what was found or changed, one line each, in
    // order; each call moves them to the caller.
    std::vector<std::string> take_warnings();

private:
    struct state;
    std::unique_ptr<state> s_;
};

// Whether `data` starts like a PDF file ("%PDF-" within its first 1024
// bytes, as readers accept it).
bool looks_like_pdf(const uint8_t* data, size_t size);

}  // namespace untilt::pdf
