// What goes in comes out, only straighter: the tool run on files that carry
// metadata, alpha, 16-bit or CMYK samples, an orientation, a compression.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "metadata_fixtures.h"
#include "untilt_page.h"

namespace untilt::cli {
namespace {

using namespace test_help;

// `p` (gray or RGB) with its samples spread into `format`: widened to 16
// bits, given an opaque alpha, or as CMYK of K only.
io::page in_format(const io::page& p, int32_t format) {
    // A page already in the wanted format comes back as it is, so the CMYK branch below runs only
    // on gray or RGB input.
    if (format == p.format) return p;
    // Counted on `p` before the conversion, because the CMYK loop reads its samples from `p`, not
    // from `out`.
    const int colours = channels(p);
    io::page out = io::convert_page(p, format);
    if (format == UNTILT_PAGE_FMT_CMYK8)  // ink from gray, no colour ink: measured alike
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x) {
                // The cast comes before the multiplication, so the row offset is worked out in
                // size_t; each CMYK pixel then takes 4 bytes.
                uint8_t* at = out.pixels.data() + static_cast<size_t>(y) * out.stride + 4 * x;
                at[0] = at[1] = at[2] = 0;
                // K is the inverse of lightness: a white sample of 255 gives 0 ink, a black 0
                // gives 255. An RGB page is judged by its green sample alone, a gray one by its
                // only sample.
                at[3] = static_cast<uint8_t>(255 - sample(p, x, y, colours == 3 ? 1 : 0));
            }
    return out;
}

// The page as a file with orientation 6 stores it: turned a quarter
// anticlockwise, so that turning it clockwise shows `p`.
io::page stored_for_orientation_6(const io::page& p) {
    // Copying first carries over the format and the metadata; only the size, stride and samples
    // are replaced below.
    io::page out = p;
    out.width = p.height;
    out.height = p.width;
    // Bytes per pixel, got from the stride so that it works for other formats too. The division is
    // exact for unpadded rows, and the new stride is unpadded as well.
    const size_t pixel = static_cast<size_t>(p.stride / p.width);
    out.stride = static_cast<int32_t>(out.width * pixel);
    out.pixels.assign(static_cast<size_t>(out.stride) * out.height, 0);
    // Stored pixel (sx, sy) comes from column width - 1 - sy, row sx of `p`. With `p` 3 wide and 2
    // high, the stored page is 2 wide and 3 high: its top left is p's top right (2, 0), and its
    // bottom left (0, 2) is p's top left (0, 0).
    for (int32_t sy = 0; sy < out.height; ++sy)
        for (int32_t sx = 0; sx < out.width; ++sx)
            std::memcpy(
                out.pixels.data() + sy * out.stride + sx * pixel,
                p.pixels.data() + static_cast<size_t>(sx) * p.stride + (p.width - 1 - sy) * pixel,
                pixel);
    return out;
}

// Serves both to build inputs and to give the expected block, so the tests can compare EXIF byte
// for byte.
std::vector<uint8_t> exif_with(uint16_t orientation) {
    return test_metadata::exif_block(true, orientation);
}

// The terminating null is not part of the result.
std::vector<uint8_t> bytes_of(const char* text) { return {text, text + std::strlen(text)}; }

TEST(CliFaithful, FilesKeepWhatTheyCarry) {
    const std::vector<uint8_t> xmp = bytes_of("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    struct row {
        const char* name;
        const char* in_name;
        const char* out_name;
        int32_t format;  // of the page in the file
        io::write_options writing;
        io::metadata meta;
        // Differs from `format` only where the output type cannot hold the input's samples, as
        // with alpha going into JPEG.
        int32_t expect_format;
    };
    io::write_options lzw;
    lzw.compression = io::tiff_compression::lzw;
    io::write_options q85;
    q85.jpeg_quality = 85;
    io::metadata png_meta;
    png_meta.icc = test_metadata::icc_profile("RGB ");
    png_meta.text = {{"Title", "A page", "", "", false, false}};
    png_meta.exif = exif_with(1);
    io::metadata tiff_meta;
    tiff_meta.tiff_text = {{271, "Acme"}, {305, "scanner 2.1"}};
    tiff_meta.xmp = xmp;
    tiff_meta.iptc = test_metadata::iptc_record();
    io::metadata jpeg_meta;
    jpeg_meta.icc = test_metadata::icc_profile("RGB ");
    jpeg_meta.exif = exif_with(1);
    jpeg_meta.iptc = test_metadata::iptc_record();
    // Same EXIF and IPTC as the RGB JPEG, but with a profile made for CMYK, to suit the samples it
    // is stored with.
    io::metadata cmyk_meta = jpeg_meta;
    cmyk_meta.icc = test_metadata::icc_profile("CMYK");
    const row rows[] = {
        {"RGBA PNG with a profile, text and EXIF",
         "in.png",
         "out.png",
         UNTILT_PAGE_FMT_RGBA8,
         {},
         png_meta,
         UNTILT_PAGE_FMT_RGBA8},
        {"16-bit gray TIFF, LZW, with tags and XMP", "in.tif", "out.tif", UNTILT_PAGE_FMT_GRAY16,
         lzw, tiff_meta, UNTILT_PAGE_FMT_GRAY16},
        {"CMYK JPEG at 85 with a profile", "in.jpg", "out.jpg", UNTILT_PAGE_FMT_CMYK8, q85,
         cmyk_meta, UNTILT_PAGE_FMT_CMYK8},
        {"JPEG's profile and EXIF into PNG", "in.jpg", "out.png", FMT_RGB24, q85, jpeg_meta,
         FMT_RGB24},
        {"RGBA PNG into JPEG: alpha dropped",
         "in.png",
         "out.jpg",
         UNTILT_PAGE_FMT_RGBA8,
         {},
         png_meta,
         FMT_RGB24},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row, since names such as in.png and out.jpg recur.
        temp_dir dir;
        const io::page base = drawn(r.format == UNTILT_PAGE_FMT_GRAY16 ? FMT_GRAY8 : FMT_RGB24, 3);
        io::page page = in_format(base, r.format);
        // Set after the conversion, so the file gets exactly the row's metadata whatever in_format
        // did.
        page.meta = r.meta;
        const std::string in = dir / r.in_name, out = dir / r.out_name;
        ASSERT_EQ(io::write_image(in, io::format_from_extension(in), {page}, r.writing), "");
        // The input is read back, and most checks compare with this instead of the row, so they
        // measure what the tool changed and not what writing the input did.
        const io::page before = read_page(in);
        const outcome o = run_cli({"--report", "-", in, out});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(json::parse(o.out)["status"], "straightened");
        const io::page after = read_page(out);
        EXPECT_EQ(after.format, r.expect_format);
        EXPECT_LT(after.width, before.width);  // cut to the sheet
        const io::file_format out_format = io::format_from_extension(out);
        // Shows that the input really carries the profile; without this, the next check would also
        // pass with both profiles lost.
        EXPECT_EQ(before.meta.icc, r.meta.icc);
        EXPECT_EQ(after.meta.icc, before.meta.icc);
        EXPECT_EQ(after.meta.exif, before.meta.exif);
        EXPECT_EQ(after.meta.xmp, before.meta.xmp);
        if (out_format != io::file_format::png) EXPECT_EQ(after.meta.iptc, before.meta.iptc);
        // Text entries and compression settings belong to one file type, so they are compared only
        // when input and output share it. Of `text`, only the number of entries is compared.
        if (out_format == io::format_from_extension(in)) {
            EXPECT_EQ(after.meta.text.size(), before.meta.text.size());
            EXPECT_EQ(after.meta.tiff_text, before.meta.tiff_text);
            EXPECT_EQ(after.stored.tiff_compression, before.stored.tiff_compression);
            EXPECT_EQ(after.stored.tiff_predictor, before.stored.tiff_predictor);
            EXPECT_EQ(after.stored.jpeg_quality, before.stored.jpeg_quality);
            EXPECT_EQ(after.stored.jpeg_transform, before.stored.jpeg_transform);
            EXPECT_EQ(after.stored.jpeg_cmyk_h_sampling, before.stored.jpeg_cmyk_h_sampling);
        }
        if (io::format_has_alpha(r.expect_format)) {
            // The page is opaque; the corner the turn uncovered, transparent.
            EXPECT_EQ(after.pixels[static_cast<size_t>(after.height / 2) * after.stride +
                                   4 * (after.width / 2) + 3],
                      255);
            // Runs again over the same output, this time without cutting to the sheet, so the
            // uncovered corners stay in the picture. The last byte of the last row is the alpha of
            // the bottom right pixel.
            ASSERT_EQ(run_cli({"--keep-size", in, out}).status, 0);
            const io::page whole = read_page(out);
            EXPECT_EQ(whole.pixels[static_cast<size_t>(whole.height) * whole.stride - 1], 0);
        }
        // Only the RGBA to JPEG row gets here. The loss is reported on the error stream of the
        // first run, which still ended with status 0.
        if (io::format_has_alpha(r.format) && !io::format_has_alpha(r.expect_format))
            EXPECT_NE(o.err.find("alpha channel dropped in JPEG"), std::string::npos) << o.err;
    }
}

// A page stored turned, with its orientation saying so, is measured and
// straightened upright: as the page stored upright is, and written with
// orientation 1.
TEST(CliFaithful, OrientationIsTurnedUprightFirst) {
    temp_dir dir;
    const io::page upright = drawn(FMT_RGB24, 3);
    io::page turned = stored_for_orientation_6(upright);
    turned.meta.exif = exif_with(6);
    io::page plain = upright;
    plain.meta.exif = exif_with(1);
    // Top quality keeps JPEG loss small: the two files hold the same picture turned differently,
    // so their losses differ slightly. That is also why the angle and size below are compared with
    // a tolerance.
    io::write_options best;
    best.jpeg_quality = 100;
    const std::string a = dir / "turned.jpg", b = dir / "plain.jpg";
    ASSERT_EQ(io::write_image(a, io::file_format::jpeg, {turned}, best), "");
    ASSERT_EQ(io::write_image(b, io::file_format::jpeg, {plain}, best), "");
    const outcome oa = run_cli({"--report", "-", a, dir / "a.png"});
    const outcome ob = run_cli({"--report", "-", b, dir / "b.png"});
    ASSERT_EQ(oa.status, 0) << oa.err;
    ASSERT_EQ(ob.status, 0) << ob.err;
    const json ra = json::parse(oa.out), rb = json::parse(ob.out);
    EXPECT_NEAR(ra["angle_deg"].get<double>(), rb["angle_deg"].get<double>(), 0.05);
    const io::page pa = read_page(dir / "a.png"), pb = read_page(dir / "b.png");
    EXPECT_NEAR(pa.width, pb.width, 2);
    EXPECT_NEAR(pa.height, pb.height, 2);
    // The whole block must match, so the orientation went from 6 to 1 and nothing else in it
    // changed. Had the 6 stayed, viewers would turn the upright page once more.
    EXPECT_EQ(pa.meta.exif, exif_with(1));
    EXPECT_EQ(pa.meta.orientation, 1);
}

}  // namespace
}  // namespace untilt::cli
