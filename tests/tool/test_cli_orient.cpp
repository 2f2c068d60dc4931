// --orient: pages lying sideways or upside down come out upright, turned
// pixel for pixel by the quarter turns their text tells; pages whose text
// does not tell come out as they would without it.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "cli_test_util.h"
#include "pdf/pdf_fixtures.h"

#ifdef UNTILT_TEXT_FIXTURES
#include "text_fixtures/text_fixtures.h"
#endif

namespace untilt::cli {
namespace {

using namespace test_help;

#ifdef UNTILT_TEXT_FIXTURES
// A page of real text at 100 dpi, A4 or a square 6 inches wide, lying
// turned clockwise by `quarters` quarter turns and `angle` degrees, its
// resolution different across and down so that a quarter turn shows in it.
io::page lying(int quarters, double angle, int32_t format, bool square = false) {
    const text_fixtures::design& a4 = a4_text_at_100_dpi();
    static const text_fixtures::design six = [] {
        text_fixtures::page p;
        p.dpi = 100;
        p.width_in = p.height_in = 6;
        return text_fixtures::lay_out(p);
    }();
    const text_fixtures::design& page = square ? six : a4;
    text_fixtures::shot shot;
    shot.angle_deg = angle;
    shot.quarter_turns = quarters;
    shot.format = format;
    io::page p = as_page(text_fixtures::shoot(page, shot));
    p.dpi_x = 100;
    p.dpi_y = 101;
    return p;
}

// Where pixel (x, y) of the page turned back by `deg` comes from in `p`.
void source_of(const io::page& p, int deg, int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    sx = deg == 90 ? p.width - 1 - y : deg == 180 ? p.width - 1 - x : deg == 270 ? y : x;
    sy = deg == 90 ? x : deg == 180 ? p.height - 1 - y : deg == 270 ? p.height - 1 - x : y;
}

// Each page of a TIFF comes out upright by its own orientation: 1-bit,
// gray and colour pages, and a page without text, which stays as it lies.
// A page lying upside down comes out as it would without --orient, turned
// back pixel for pixel; one lying a quarter turn is straightened by its
// text too, and comes out level.
TEST(CliOrient, EachPageIsTurnedUprightByItsText) {
    struct row {
        const char* name;
        io::page page;
        int deg;  // the orientation told, -1 for none
    };
    const row rows[] = {
        {"gray, a quarter turn", lying(1, 1.5, FMT_GRAY8), 90},
        {"1-bit, upside down", lying(2, -2, FMT_BILEVEL), 180},
        {"colour, three quarters", lying(3, -1, FMT_RGB24), 270},
        {"upright", lying(0, 0.5, FMT_GRAY8), 0},
        {"no text", drawn(FMT_GRAY8, 2), -1},
    };
    temp_dir dir;
    std::vector<io::page> pages;
    for (const row& r : rows) pages.push_back(r.page);
    write_pages(dir / "in.tif", pages);
    const outcome plain =
        run_cli({"--report", dir / "plain.json", dir / "in.tif", dir / "plain.tif"});
    const outcome oriented =
        run_cli({"--orient", "--report", "-", dir / "in.tif", dir / "out.tif"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(oriented.status, 0) << oriented.err;
    const std::vector<json> reports = json_lines(oriented.out);
    const io::document as_they_lie = read_doc(dir / "plain.tif"),
                       upright = read_doc(dir / "out.tif");
    const outcome again = run_cli({"--measure", "--report", "-", dir / "out.tif"});
    const std::vector<json> measured = json_lines(again.out);
    ASSERT_EQ(reports.size(), std::size(rows));
    ASSERT_EQ(upright.pages.size(), std::size(rows));
    ASSERT_EQ(measured.size(), std::size(rows));
    for (size_t k = 0; k < std::size(rows); ++k) {
        const row& r = rows[k];
        const json& o = reports[k]["orientation"];
        EXPECT_EQ(o["deg"], r.deg < 0 ? json(nullptr) : json(r.deg)) << r.name;
        EXPECT_EQ(o["turned_upright"], r.deg > 0) << r.name;
        const io::page &before = as_they_lie.pages[k], &after = upright.pages[k];
        ASSERT_EQ(after.format, r.page.format) << r.name;
        if (r.deg == 90 || r.deg == 270) {
            // Upright and level, its sides and resolution swapped.
            EXPECT_EQ(measured[k]["orientation"]["deg"], 0) << r.name;
            if (measured[k]["angle_deg"].is_number()) {
                EXPECT_NEAR(measured[k]["angle_deg"].get<double>(), 0, 0.05) << r.name;
            }
            EXPECT_EQ(reports[k]["source"], "text") << r.name;
            EXPECT_NEAR(reports[k]["angle_deg"].get<double>(), r.deg == 90 ? 1.5 : -1, 0.05)
                << r.name;
            EXPECT_EQ(after.width, reports[k]["region"]["height"]) << r.name;
            EXPECT_EQ(after.height, reports[k]["region"]["width"]) << r.name;
            EXPECT_EQ(after.dpi_x, r.page.dpi_y) << r.name;
            EXPECT_EQ(after.dpi_y, r.page.dpi_x) << r.name;
            continue;
        }
        const int deg = std::max(r.deg, 0);
        ASSERT_EQ(after.width, before.width) << r.name;
        ASSERT_EQ(after.height, before.height) << r.name;
        int32_t wrong = 0;
        for (int32_t y = 0; y < after.height; ++y)
            for (int32_t x = 0; x < after.width; ++x) {
                int32_t sx, sy;
                source_of(before, deg, x, y, sx, sy);
                for (int c = 0; c < channels(after); ++c)
                    wrong += sample(after, x, y, c) != sample(before, sx, sy, c);
            }
        EXPECT_EQ(wrong, 0) << r.name;
    }
    EXPECT_NE(oriented.err.find("page 1/5: 1.50 deg by its text"), std::string::npos)
        << oriented.err;
    EXPECT_NE(oriented.err.find(", turned upright from 90 deg"), std::string::npos) << oriented.err;
}

// Into a PDF, a page is shown upright by its /Rotate, its image kept as it
// lies: by how its text lies in the image, how the page's content draws
// the image and how the page was shown before.
TEST(CliOrient, PdfPagesAreShownUprightByTheirRotate) {
    namespace fx = pdf_fixtures;
    struct row {
        const char* name;
        io::page image;
        int rotate = 0;           // the page's /Rotate before
        const char* before = "";  // content before the image's: a turn of the page's own
        int shown = 0;            // how far the page was shown turned clockwise
    };
    const row rows[] = {
        {"lying a quarter turn", lying(1, 0, FMT_GRAY8), 0, "", 90},
        {"upright, shown a quarter turn", lying(0, 0, FMT_GRAY8), 90, "", 90},
        {"upside down, shown turned back", lying(2, 0, FMT_GRAY8), 180, "", 0},
        // 432 pt: the square page's side; the image drawn turned clockwise.
        {"upright, drawn a quarter turn", lying(0, 0, FMT_GRAY8, true), 0, "0 -1 1 0 0 432 cm", 90},
        {"no text", fx::sheet_page(FMT_GRAY8, 2, 400, 500), 0, "", 0},
    };
    temp_dir dir;
    std::vector<fx::page> pages;
    for (const row& r : rows) {
        fx::page p;
        p.images = {fx::flate_image(r.image)};
        p.rotate = r.rotate;
        p.before = r.before;
        pages.push_back(p);
    }
    const fx::bytes file = fx::make_pdf(pages);
    write_bytes(dir / "in.pdf", std::string(file.begin(), file.end()));
    const outcome o = run_cli({"--orient", "--report", "-", dir / "in.pdf", dir / "out.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<json> reports = json_lines(o.out);
    ASSERT_EQ(reports.size(), std::size(rows));
    QPDF out;
    out.processFile((dir / "out.pdf").c_str());
    std::vector<QPDFPageObjectHelper> written = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(written.size(), std::size(rows));
    for (size_t k = 0; k < std::size(rows); ++k) {
        const row& r = rows[k];
        QPDFObjectHandle rotate = written[k].getAttribute("/Rotate", false);
        const int now = rotate.isInteger() ? static_cast<int>(rotate.getIntValue()) : 0;
        EXPECT_EQ(now, ((r.rotate - r.shown) % 360 + 360) % 360) << r.name;
        EXPECT_EQ(reports[k]["orientation"]["turned_upright"], r.shown != 0) << r.name;
        EXPECT_EQ(reports[k]["pdf"]["image"]["width"], r.image.width) << r.name;
    }
}
#endif

}  // namespace
}  // namespace untilt::cli
