// Writes the seed corpora from the drawn test sheets:
//   untilt_fuzz_seeds <folder>   fills <folder>/tilt, <folder>/decode and <folder>/pdf
// The committed corpora came from this; rerun it when the input layout of
// tilt_check.h or the file writers change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "imageio/image_io.h"
#include "pdf/pdf_fixtures.h"
#include "untilt.h"
#include "untilt_page.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using bytes = std::vector<uint8_t>;

// Builds three folders of small starting inputs for fuzzing. Tilt inputs are rows of a table
// packed into bytes by encode; decode inputs are drawn sheets passed through page_of to the image
// writer, plus a few files spelled out by hand; PDF inputs are assembled in memory from drawn
// images. main creates the folders before anything is written, because opening a file for output
// does not create its folder. The exit status follows the reasons the image writer returns.
void save(const fs::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// One fuzz input in the layout of check_tilt_input, for a small image
// (size class 0) unless `flags` says otherwise.
struct tilt_seed {
    // Also the file name in the tilt folder, so two rows with one name would leave only the later
    // seed.
    const char* name;
    uint8_t format_index;  // 0..3: bilevel, gray, RGB, planar; 0xC0 and up: unknown code
    uint8_t mode;
    // Bit 0 puts the buffers after the guard page, the bits from 1 up hold the size class and
    // those from 3 up the bad argument to try (4 to 7 in the table). 0x40 appends raw pixels, and
    // 0x80 sets the high byte of the threshold.
    uint8_t flags;
    // Stored low byte first: 299 is 0x012B and becomes 0x2B, 0x01.
    uint16_t width_raw, height_raw;
    uint8_t padding;
    // The low byte only. With flag 0x80 the high byte is 0xFF, so 0xF0 becomes 0xFFF0, which is
    // -16 as a signed 16-bit number.
    uint8_t threshold;
    uint8_t sheet[8];  // angle, width, height, centre x, centre y, paper, background, extras
};

// Ten header bytes and the eight of `sheet` give 18, or 82 with raw pixels. The fields are written
// one by one because the struct in memory may have gaps and follows the machine's byte order.
// Their order is the contract with check_tilt_input: moving one changes what every seed means.
bytes encode(const tilt_seed& s) {
    bytes b = {s.format_index,
               s.mode,
               s.flags,
               static_cast<uint8_t>(s.width_raw),
               static_cast<uint8_t>(s.width_raw >> 8),
               static_cast<uint8_t>(s.height_raw),
               static_cast<uint8_t>(s.height_raw >> 8),
               s.padding,
               s.threshold,
               static_cast<uint8_t>(s.flags & 0x80 ? 0xFF : 0)};
    b.insert(b.end(), s.sheet, s.sheet + 8);
    // Raw pixels repeat the tail: dark bytes, then light ones.
    if (s.flags & 0x40)
        for (int i = 0; i < 64; ++i) b.push_back(i < 24 ? 25 : 230);
    return b;
}

// Angle bytes: 0 is -45 degrees, 255 is +45.
constexpr uint8_t deg_m45 = 0, deg_m8 = 105, deg_0 = 128, deg_3 = 136, deg_12 = 162, deg_45 = 255;

// One file per row, so a new case needs only a new row. On a linear scale an angle byte is worth
// 90/255 of a degree, and the angle names are rounded: 136 gives 3.0 degrees, 105 about -7.9, and
// 128 about 0.18 rather than exactly level. The rows near the end are meant to be refused, so
// their odd values must stay.
const tilt_seed tilt_seeds[] = {
    // A sheet in the middle, each format, a few modes.
    {"gray-turned", 1, 0, 0, 299, 259, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"gray-smooth-fill",
     1,
     MODE_INTERPOLATE | MODE_PAPER_FILL,
     0,
     299,
     259,
     5,
     60,
     {deg_m8, 180, 190, 128, 128, 0, 0, 4}},
    {"gray-crop", 1, MODE_CROP_ONLY, 0, 299, 259, 0, 60, {deg_12, 170, 170, 128, 128, 0, 0, 2}},
    {"gray-dark",
     1,
     MODE_DARK_PAPER | MODE_PAPER_FILL,
     0,
     299,
     259,
     3,
     128,
     {deg_3, 180, 190, 128, 128, 0, 0, 1}},
    {"bilevel-turned", 0, 0, 0, 299, 259, 0, 60, {deg_m8, 180, 190, 128, 128, 0, 0, 4}},
    {"bilevel-smooth",
     0,
     MODE_INTERPOLATE,
     0,
     200,
     150,
     2,
     60,
     {deg_12, 180, 190, 128, 128, 0, 0, 0}},
    {"rgb-turned", 2, MODE_INTERPOLATE, 0, 299, 259, 1, 60, {deg_3, 180, 190, 128, 128, 0, 0, 8}},
    {"rgb-dark-crop",
     2,
     MODE_DARK_PAPER | MODE_CROP_ONLY,
     0,
     299,
     259,
     0,
     128,
     {deg_m8, 180, 190, 128, 128, 0, 0, 1}},
    {"planar-turned",
     3,
     MODE_NO_END_RUNS,
     0,
     299,
     259,
     4,
     60,
     {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"planar-smooth-fill",
     3,
     MODE_INTERPOLATE | MODE_PAPER_FILL,
     0,
     150,
     200,
     0,
     60,
     {deg_m8, 180, 190, 128, 128, 0, 0, 2}},
    // Steep angles and sheets touching or leaving the edges.
    {"gray-45", 1, 0, 0, 299, 259, 0, 60, {deg_45, 150, 150, 128, 128, 0, 0, 0}},
    {"gray-minus-45",
     1,
     MODE_INTERPOLATE,
     0,
     299,
     259,
     0,
     60,
     {deg_m45, 150, 150, 128, 128, 0, 0, 0}},
    {"gray-off-left", 1, 0, 0, 299, 259, 0, 60, {deg_3, 180, 190, 20, 128, 0, 0, 0}},
    {"gray-off-top", 1, MODE_CROP_ONLY, 0, 299, 259, 0, 60, {deg_m8, 180, 190, 128, 10, 0, 0, 0}},
    {"rgb-off-bottom-right", 2, 0, 0, 299, 259, 0, 60, {deg_12, 200, 200, 230, 240, 0, 0, 0}},
    {"bilevel-covers-all",
     0,
     MODE_CROP_ONLY,
     0,
     299,
     259,
     0,
     60,
     {deg_0, 255, 255, 128, 128, 0, 0, 0}},
    {"gray-blank", 1, 0, 0, 99, 99, 0, 60, {deg_0, 0, 0, 0, 0, 20, 20, 0}},
    {"gray-tiny", 1, 0, 0, 2, 1, 0, 60, {deg_0, 128, 128, 128, 128, 0, 0, 0}},
    // Other size classes: wide (step 128 on the top), tall, near the capacity.
    {"gray-wide", 1, 0, 1 << 1, 2299, 40, 0, 60, {deg_3, 200, 220, 128, 128, 0, 0, 0}},
    {"rgb-tall", 2, 0, 2 << 1, 40, 1199, 0, 60, {deg_m8, 220, 200, 128, 128, 0, 0, 0}},
    {"gray-capacity", 1, 0, 3 << 1, 6, 0, 0, 60, {deg_3, 200, 200, 128, 128, 0, 0, 0}},
    {"planar-capacity", 3, 0, 3 << 1, 3, 0, 0, 60, {deg_3, 200, 200, 128, 128, 0, 0, 0}},
    // Buffers starting after the guard page; raw pixels; a wide threshold.
    {"gray-guard-before", 1, 0, 1, 299, 259, 7, 60, {deg_12, 180, 190, 128, 128, 0, 0, 0}},
    {"rgb-raw", 2, 0, 0x40, 63, 47, 0, 60, {0x10, 0xF0, 0x33, 0xCC, 0x5A, 0xA5, 0x01, 0xFE}},
    {"gray-threshold-negative", 1, 0, 0x80, 99, 99, 0, 0xF0, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    // Refusals: unknown format, dark paper on bilevel, and each bad argument.
    {"unknown-format", 0xC4, 0, 0, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"bilevel-dark", 0, MODE_DARK_PAPER, 0, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"narrow-stride", 2, 0, 4 << 3, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"zero-width", 1, 0, 5 << 3, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"null-source", 3, 0, 6 << 3, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
    {"over-2-gib", 3, 0, 7 << 3, 99, 99, 0, 60, {deg_3, 180, 190, 128, 128, 0, 0, 0}},
};

// Only relabels the drawn image: rows and stride go over as they are, so the drawing must already
// have a layout the writer accepts.
untilt::io::page page_of(const untilt::fixtures::image& img) {
    untilt::io::page p;
    p.width = img.width;
    p.height = img.height;
    p.format = img.format;
    p.stride = img.stride;
    p.pixels = img.pixels;
    // Set here because nothing is taken from the drawing for it; equal values mean square pixels.
    p.dpi_x = p.dpi_y = 150;
    return p;
}

// The sheet leaves margins of 6 and 4 pixels when level, and still fits when tilted: at 7 degrees
// its half extents are about 15.2 of 20 across and 12.6 of 15 down. A larger angle or sheet could
// push corners off the page.
untilt::fixtures::sheet small_sheet(int32_t format, double angle) {
    untilt::fixtures::sheet s;
    s.width = 40;
    s.height = 30;
    s.format = format;
    s.angle_deg = angle;
    s.sheet_width = 28;
    s.sheet_height = 22;
    s.centre_x = 20;
    s.centre_y = 15;
    s.text_marks = true;
    return s;
}

// A failure is printed and remembered but does not stop the run, so one run names every file that
// could not be written. `dir` must exist.
bool write_decode_seeds(const fs::path& dir) {
    using untilt::io::file_format;
    struct file {
        const char* name;
        file_format format;
        // What the sheet is drawn in, while `format` picks the file writer. The two must suit each
        // other: JPEG has no 1-bit row, and PBM, PGM and PPM each hold one kind of pixel.
        int32_t pixel_format;
    };
    const file files[] = {
        {"bilevel.png", file_format::png, FMT_BILEVEL},
        {"gray.png", file_format::png, FMT_GRAY8},
        {"rgb.png", file_format::png, FMT_RGB24},
        {"bilevel.tif", file_format::tiff, FMT_BILEVEL},
        {"gray.tif", file_format::tiff, FMT_GRAY8},
        {"rgb.tif", file_format::tiff, FMT_RGB24},
        {"gray.jpg", file_format::jpeg, FMT_GRAY8},
        {"rgb.jpg", file_format::jpeg, FMT_RGB24},
        {"bilevel.pbm", file_format::pbm, FMT_BILEVEL},
        {"gray.pgm", file_format::pgm, FMT_GRAY8},
        {"rgb.ppm", file_format::ppm, FMT_RGB24},
    };
    bool ok = true;
    for (const file& f : files) {
        const auto img = untilt::fixtures::draw(small_sheet(f.pixel_format, 7));
        // The writer takes a list of pages, here a single one. An empty string back means success;
        // other text is the reason for the failure.
        const std::string reason =
            untilt::io::write_image((dir / f.name).string(), f.format, {page_of(img)}, {});
        if (!reason.empty()) {
            std::fprintf(stderr, "%s: %s\n", f.name, reason.c_str());
            ok = false;
        }
    }
    // Several pages in one TIFF, of different formats.
    std::vector<untilt::io::page> pages;
    // Each TIFF page describes its own pixels, so this file makes a reader change format from page
    // to page.
    for (int32_t format : {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24})
        pages.push_back(page_of(untilt::fixtures::draw(small_sheet(format, -4))));
    const std::string reason =
        untilt::io::write_image((dir / "pages.tif").string(), file_format::tiff, pages, {});
    if (!reason.empty()) {
        std::fprintf(stderr, "pages.tif: %s\n", reason.c_str());
        ok = false;
    }
    // The text forms of the portable formats, and 16-bit samples.
    const std::pair<const char*, std::string> texts[] = {
        {"ascii.pbm", "P1\n# comment\n4 2\n0 1 0 1\n1 0 1 0\n"},
        {"ascii.pgm", "P2\n3 2\n255\n0 128 255\n255 128 0\n"},
        {"ascii.ppm", "P3\n2 1\n15\n15 0 0  0 15 7\n"},
        {"wide.pgm", "P5\n2 1\n65535\n\xff\xff\x00\x01"s},
    };
    // These are complete files already, so they bypass write_image. wide.pgm contains a zero byte,
    // and the s suffix on its literal keeps the full length; from a plain char pointer the string
    // would end after the first sample. Its samples are high byte first: 65535, then 1.
    for (const auto& [name, text] : texts) save(dir / name, bytes(text.begin(), text.end()));
    return ok;
}

// The PDF tests' kinds of file, on small sheets.
void write_pdf_seeds(const fs::path& dir) {
    namespace fx = untilt::pdf_fixtures;
    // Fixes all the arguments but the format, so the PDF seeds differ in pixel format and
    // packaging, not in the sheet drawn.
    auto sheet = [](int32_t format) { return fx::sheet_page(format, 4, 48, 64, 50); };
    // Takes the image by value: a temporary is moved into the page, while a named one such as
    // `icc` is copied and stays usable.
    auto one = [](fx::image img) {
        fx::page p;
        p.images.push_back(std::move(img));
        return p;
    };
    fx::image icc = fx::flate_image(sheet(FMT_RGB24));
    icc.icc = "profile";
    // Has to agree with the pixels: FMT_RGB24 has three samples each.
    icc.icc_components = 3;
    fx::image indexed = fx::flate_image(sheet(FMT_GRAY8));
    // Replaces the whole text of the entries, so depth and filter are stated again beside the
    // colour space. The highest index is 3 and a gray entry takes one byte, so the palette string
    // must hold exactly four bytes. The gray samples now serve as palette indices.
    indexed.entries =
        "/ColorSpace [/Indexed /DeviceGray 3 <00407fff>] /BitsPerComponent 8 /Filter /FlateDecode";
    fx::page text = one(fx::flate_image(sheet(FMT_GRAY8)));
    // Text mode 3 neither fills nor strokes, so the words are in the page without showing, as in a
    // recognised-text layer over a scan.
    text.after = "BT /F1 12 Tf 3 Tr 10 10 Td (words) Tj ET";
    fx::page two = one(fx::g4_image(sheet(FMT_BILEVEL)));
    two.images.push_back(fx::flate_image(sheet(FMT_GRAY8)));
    fx::page form = one(fx::jpeg_image(sheet(FMT_GRAY8)));
    form.in_form = true;
    // PDF page rotation must be a multiple of 90. Together with in_form, this puts two steps
    // between the image and its place on the page.
    form.rotate = 270;
    fx::file_options outline, damaged, open_lock, locked;
    outline.with_outline = true;
    // Makes a reader find the objects without a usable cross-reference table.
    damaged.damage_xref = true;
    open_lock.encrypt = true;
    locked.encrypt = true;
    // The only difference from open_lock, which is encrypted too but sets no user password; the
    // pair covers files that open without asking and files that do not.
    locked.user_password = "secret";
    const std::vector<std::pair<const char*, fx::bytes>> files = {
        {"flate-gray.pdf", fx::make_pdf({one(fx::flate_image(sheet(FMT_GRAY8)))})},
        {"flate-rgb-icc.pdf", fx::make_pdf({one(icc)})},
        {"flate-cmyk.pdf", fx::make_pdf({one(fx::flate_image(sheet(UNTILT_PAGE_FMT_CMYK8)))})},
        {"flate-indexed.pdf", fx::make_pdf({one(indexed)})},
        {"jpeg-rgb.pdf", fx::make_pdf({one(fx::jpeg_image(sheet(FMT_RGB24)))})},
        {"jpeg-cmyk.pdf", fx::make_pdf({one(fx::jpeg_image(sheet(UNTILT_PAGE_FMT_CMYK8)))})},
        {"g4.pdf", fx::make_pdf({one(fx::g4_image(sheet(FMT_BILEVEL)))})},
        {"jbig2-globals.pdf", fx::make_pdf({one(fx::jbig2_image(sheet(FMT_BILEVEL), true))})},
        {"jpx-gray.pdf", fx::make_pdf({one(fx::jpx_image(sheet(FMT_GRAY8)))})},
        {"soft-mask.pdf", fx::make_pdf({one(fx::with_soft_mask(fx::flate_image(sheet(FMT_RGB24)),
                                                               sheet(FMT_GRAY8)))})},
        {"form-rotated.pdf", fx::make_pdf({form})},
        {"text-layer.pdf", fx::make_pdf({text})},
        {"two-images.pdf", fx::make_pdf({two})},
        {"pages-outline.pdf", fx::make_pdf({one(fx::g4_image(sheet(FMT_BILEVEL))),
                                            one(fx::jpeg_image(sheet(FMT_RGB24)))},
                                           outline)},
        {"damaged-xref.pdf", fx::make_pdf({one(fx::flate_image(sheet(FMT_GRAY8)))}, damaged)},
        {"encrypted-open.pdf", fx::make_pdf({one(fx::g4_image(sheet(FMT_BILEVEL)))}, open_lock)},
        {"encrypted-locked.pdf", fx::make_pdf({one(fx::g4_image(sheet(FMT_BILEVEL)))}, locked)},
    };
    // Everything was built in memory above, so writing starts only once the last PDF is complete.
    for (const auto& [name, data] : files) save(dir / name, data);
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage returns 2, which keeps it apart from the 1 for an image that could not be
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Creates missing parents and accepts a folder that exists, so a rerun overwrites seeds in
    // place. Nothing is deleted: the file of a renamed or dropped seed stays until removed by
    // hand.
    fs::create_directories(root / "tilt");
    fs::create_directories(root / "decode");
    fs::create_directories(root / "pdf");
    for (const tilt_seed& s : tilt_seeds) save(root / "tilt" / s.name, encode(s));
    write_pdf_seeds(root / "pdf");
    // Runs last because it gives the exit status; the tilt and PDF seeds are already written if it
    // fails.
    return write_decode_seeds(root / "decode") ? 0 : 1;
}
