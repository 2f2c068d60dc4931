// The tool on scanned PDF files: PDF in and PDF out with every page's image
// straightened in its place, the pages chosen, pages that cannot be taken
// left alone and said so, pages as images, the report's objects, and a
// stopped run. The files are made with qpdf from the fixtures' sheets.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include <qpdf/QPDF.hh>

#include "cli_test_util.h"
#include "pdf/pdf_fixtures.h"
#ifdef UNTILT_TEXT_FIXTURES
#include "text_fixtures/text_fixtures.h"
#endif

namespace untilt::cli {
namespace {

using namespace test_help;
namespace fx = pdf_fixtures;

constexpr double TILT = 3.0;  // degrees every sheet is turned by

// An OCR text layer drawn over the scan: straightening the image alone
// would leave the words where they were.
const char* const TEXT_LAYER = "BT /F1 12 Tf 3 Tr 72 400 Td (OCR words) Tj ET";

fx::page scan_page(const fx::image& img) {
    fx::page p;
    p.images = {img};
    return p;
}

// A gray sheet stored with Flate, small enough for many of them.
fx::image gray_scan(double angle = TILT) {
    return fx::flate_image(fx::sheet_page(FMT_GRAY8, angle, 400, 500));
}

void write_pdf(const std::string& path, const std::vector<fx::page>& pages) {
    const fx::bytes b = fx::make_pdf(pages);
    write_bytes(path, std::string(b.begin(), b.end()));
}

// qpdf's own check of a file, where qpdf is at hand.
void expect_qpdf_check(const std::string& path) {
#ifdef UNTILT_QPDF
    const std::string command =
        std::string(UNTILT_QPDF) + " --check '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "qpdf --check " << path;
#else
    (void)path;
#endif
}

// Each page's report object, by page number, as the tool measures the file.
std::map<int, json> measured(const std::string& path) {
    const outcome o = run_cli({"--measure", "--report", "-", "-q", path});
    EXPECT_EQ(o.status, 0) << o.err;
    std::map<int, json> pages;
    for (const json& j : json_lines(o.out)) pages[j["page"].get<int>()] = j;
    return pages;
}

bool level(const json& page) {
    return page["status"] == "straightened" && std::fabs(page["angle_deg"].get<double>()) < 0.3;
}

bool tilted(const json& page) {
    return page["status"] == "straightened" &&
           std::fabs(page["angle_deg"].get<double>() - TILT) < 0.3;
}

// ---------------------------------------------------------------------------

// One page and many, in each coding scanners use: each comes out level,
// in a file qpdf finds sound, with one report object per page that says
// what was found and how it is written.
TEST(CliPdf, StraightensEveryPageInPlaceOfItsImage) {
    struct row {
        const char* name;
        std::vector<fx::image> images;  // one page each
        std::vector<std::string> filters;
    };
    const row rows[] = {
        {"one gray page", {gray_scan()}, {"FlateDecode"}},
        {"Group 4, JPEG and RGB Flate",
         {fx::g4_image(fx::sheet_page(FMT_BILEVEL, TILT, 400, 500)),
          fx::jpeg_image(fx::sheet_page(FMT_GRAY8, TILT, 400, 500)),
          fx::flate_image(fx::sheet_page(FMT_RGB24, TILT, 400, 500))},
         {"CCITTFaxDecode", "DCTDecode", "FlateDecode"}},
    };
    for (const row& r : rows) {
        temp_dir dir;
        std::vector<fx::page> pages;
        for (const fx::image& img : r.images) pages.push_back(scan_page(img));
        write_pdf(dir / "scan.pdf", pages);
        const std::size_t count = pages.size();
        for (const auto& [page, j] : measured(dir / "scan.pdf"))
            EXPECT_TRUE(tilted(j))
                << r.name << ", page " << page << " as drawn: " << j["angle_deg"];

        const outcome o =
            run_cli({"--report", dir / "report.jsonl", dir / "scan.pdf", dir / "out.pdf"});
        ASSERT_EQ(o.status, 0) << r.name << ": " << o.err;
        EXPECT_EQ(lines_of(o.out).size(), count) << r.name << ": " << o.out;
        expect_qpdf_check(dir / "out.pdf");

        const std::vector<json> report = json_lines(read_text(dir / "report.jsonl"));
        ASSERT_EQ(report.size(), count) << r.name;
        for (std::size_t k = 0; k < count; ++k) {
            const json& j = report[k];
            EXPECT_EQ(j["page"], k + 1) << r.name;
            EXPECT_EQ(j["pages"], count) << r.name;
            EXPECT_EQ(j["status"], "straightened") << r.name;
            EXPECT_EQ(j["output"], dir / "out.pdf") << r.name;
            EXPECT_EQ(j["pdf"]["image"]["filter"], r.filters[k]) << r.name;
            EXPECT_EQ(j["pdf"]["image"]["width"], 400) << r.name;
            EXPECT_NEAR(j["pdf"]["image"]["dpi_x"].get<double>(), 100, 0.01) << r.name;
            EXPECT_EQ(j["pdf"]["replaced"], true) << r.name;
            EXPECT_FALSE(j["pdf"]["written_as"].is_null()) << r.name;
            // The image keeps its size: it fills the same place on the page.
            EXPECT_EQ(j["output_size"]["width"], 400) << r.name;
            EXPECT_EQ(j["output_size"]["height"], 500) << r.name;
        }
        const std::map<int, json> after = measured(dir / "out.pdf");
        ASSERT_EQ(after.size(), count) << r.name;
        for (const auto& [page, j] : after)
            EXPECT_TRUE(level(j)) << r.name << ", page " << page << ": " << j["angle_deg"];
    }
}

// -o keeps the name, --in-place replaces the file; an input is never
// written over without it.
TEST(CliPdf, OutputNamesFollowTheInput) {
    temp_dir dir;
    write_pdf(dir / "scan.pdf", {scan_page(gray_scan())});
    const std::string original = read_text(dir / "scan.pdf");

    ASSERT_EQ(run_cli({"-o", dir / "out", dir / "scan.pdf"}).status, 0);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"scan.pdf"});
    EXPECT_EQ(read_text(dir / "scan.pdf"), original);

    EXPECT_EQ(run_cli({dir / "scan.pdf", dir / "scan.pdf"}).status, 1);
    EXPECT_EQ(read_text(dir / "scan.pdf"), original);

    const outcome o = run_cli({"--in-place", dir / "scan.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_text(dir / "scan.pdf"), read_text(dir / "out/scan.pdf"));
    expect_qpdf_check(dir / "scan.pdf");
    // Straight now: a second run leaves the file as it is.
    const std::string once = read_text(dir / "scan.pdf");
    ASSERT_EQ(run_cli({"--in-place", "--min-angle", "0.5", dir / "scan.pdf"}).status, 0);
    EXPECT_EQ(read_text(dir / "scan.pdf"), once);
    EXPECT_EQ(listing(dir.path.string()), (std::vector<std::string>{"out", "scan.pdf"}));
}

// --pages straightens the pages named; a PDF output carries the others
// over as they were, and the report speaks of the chosen ones alone.
TEST(CliPdf, PagesChooseWhatIsStraightened) {
    temp_dir dir;
    write_pdf(dir / "scan.pdf", std::vector<fx::page>(5, scan_page(gray_scan())));
    const outcome o = run_cli(
        {"--pages", "2-3,5", "--report", dir / "report.jsonl", dir / "scan.pdf", dir / "out.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<int> reported;
    for (const json& j : json_lines(read_text(dir / "report.jsonl"))) reported.push_back(j["page"]);
    EXPECT_EQ(reported, (std::vector<int>{2, 3, 5}));

    const std::map<int, json> after = measured(dir / "out.pdf");
    ASSERT_EQ(after.size(), 5u);
    for (const auto& [page, j] : after)
        EXPECT_TRUE(page == 1 || page == 4 ? tilted(j) : level(j)) << "page " << page;

    // Pages the file does not have, and --pages where no PDF is read.
    for (const char* pages : {"6", "4-9"}) {
        const outcome bad = run_cli({"--pages", pages, dir / "scan.pdf", dir / "bad.pdf"});
        EXPECT_EQ(bad.status, 1) << pages;
        EXPECT_NE(bad.err.find("has 5 pages"), std::string::npos) << bad.err;
    }
    write_pages(dir / "scan.png", {drawn(FMT_GRAY8, TILT)});
    EXPECT_EQ(run_cli({"--pages", "1", dir / "scan.png", dir / "bad.png"}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "bad.pdf"));
    EXPECT_FALSE(fs::exists(dir / "bad.png"));
    for (const char* pages : {"0", "3-2", "1,", "a", "-2"})
        EXPECT_EQ(run_cli({"--pages", pages, dir / "scan.pdf", dir / "bad.pdf"}).status, 2)
            << pages;
}

#ifdef UNTILT_TEXT_FIXTURES
// The centre of a page's ink, in inches from its top-left corner, as
// poppler renders it (gray, 100 dpi).
struct point_in {
    double x, y;
};
point_in ink_centre(const temp_dir& dir, const std::string& pdf) {
    const std::string stem = dir / "rendered";
    const std::string command =
        "pdftoppm -r 100 -gray -singlefile '" + pdf + "' '" + stem + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const io::page p = read_page(stem + ".pgm");
    double sx = 0, sy = 0, n = 0;
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
            if (sample(p, x, y) < 128) sx += x + 0.5, sy += y + 0.5, ++n;
    EXPECT_GT(n, 0) << pdf;
    return {sx / n / 100, sy / n / 100};
}

// A page straightened in a PDF is its scan turned about its own centre at
// its own size: the ink stays where it was on the page, whichever
// measurement turned it.
TEST(CliPdf, APageIsTurnedInItsPlace) {
    text_fixtures::page layout;
    layout.dpi = 100;
    const text_fixtures::design text = text_fixtures::lay_out(layout);
    text_fixtures::shot shot;
    shot.angle_deg = -1.5;
    struct row {
        const char* name;
        fx::image scan;
        const char* source;
    };
    const row rows[] = {
        {"by its border", gray_scan(), "border"},
        {"by its text", fx::flate_image(as_page(text_fixtures::shoot(text, shot))), "text"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        write_pdf(dir / "scan.pdf", {scan_page(r.scan)});
        const outcome o = run_cli({"--report", "-", "-q", dir / "scan.pdf", dir / "out.pdf"});
        ASSERT_EQ(o.status, 0) << r.name << ": " << o.err;
        const json report = json::parse(o.out);
        EXPECT_EQ(report["source"], r.source) << r.name;
        // The scan keeps its size.
        EXPECT_EQ(report["output_size"]["width"], report["image"]["width"]) << r.name;
        EXPECT_EQ(report["output_size"]["height"], report["image"]["height"]) << r.name;
        const point_in before = ink_centre(dir, dir / "scan.pdf");
        const point_in after = ink_centre(dir, dir / "out.pdf");
        EXPECT_NEAR(after.x, before.x, 0.02) << r.name;
        EXPECT_NEAR(after.y, before.y, 0.02) << r.name;
        const std::map<int, json> again = measured(dir / "out.pdf");
        const json& angle = again.at(1)["angle_deg"];
        EXPECT_LT(std::fabs(angle.is_null() ? 0.0 : angle.get<double>()), 0.1) << r.name;
    }
}
#endif

// An image the content matrix draws turned or mirrored is measured as the
// page shows it, and stored back in its own orientation: the page as shown
// comes out level. Each of the eight ways, from a sheet shown at TILT.
TEST(CliPdf, ImagesDrawnTurnedOrMirroredComeOutLevelAsShown) {
    const io::page shown = fx::sheet_page(FMT_GRAY8, TILT, 400, 500);
    const double w = shown.width * 72.0 / 100, h = shown.height * 72.0 / 100;
    const auto n = [](double v) { return std::to_string(v); };
    // The matrix that shows stored pixels as EXIF's orientation says.
    const std::string matrices[9] = {
        "",
        n(w) + " 0 0 " + n(h) + " 0 0",
        n(-w) + " 0 0 " + n(h) + " " + n(w) + " 0",
        n(-w) + " 0 0 " + n(-h) + " " + n(w) + " " + n(h),
        n(w) + " 0 0 " + n(-h) + " 0 " + n(h),
        "0 " + n(-h) + " " + n(-w) + " 0 " + n(w) + " " + n(h),
        "0 " + n(-h) + " " + n(w) + " 0 0 " + n(h),
        "0 " + n(h) + " " + n(w) + " 0 0 0",
        "0 " + n(h) + " " + n(-w) + " 0 " + n(w) + " 0",
    };
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        temp_dir dir;
        io::page stored = shown;
        io::show_as(stored, io::undoing(o));
        fx::page pg = scan_page(fx::flate_image(stored));
        pg.width_pt = w;
        pg.height_pt = h;
        pg.image_matrix = matrices[o];
        write_pdf(dir / "scan.pdf", {pg});
        const std::map<int, json> before = measured(dir / "scan.pdf");
        EXPECT_EQ(before.at(1)["pdf"]["image"]["orientation"], o);
        EXPECT_TRUE(tilted(before.at(1))) << before.at(1).dump();
        ASSERT_EQ(run_cli({"-q", dir / "scan.pdf", dir / "out.pdf"}).status, 0);
        // As poppler shows it.
        const std::string command = "pdftoppm -r 100 -gray -singlefile '" + dir / "out.pdf" +
                                    "' '" + dir / "shown" + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const outcome again = run_cli({"--measure", "--report", "-", "-q", dir / "shown.pgm"});
        const json page = json::parse(again.out);
        EXPECT_LT(std::fabs(page["angle_deg"].is_null() ? 0.0 : page["angle_deg"].get<double>()),
                  0.15)
            << page.dump();
    }
}

// A damaged file's warnings come before the error they explain.
TEST(CliPdf, WarningsComeBeforeTheirError) {
    temp_dir dir;
    // No cross-reference table, and no page once qpdf has rebuilt one.
    write_bytes(dir / "broken.pdf",
                "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    const outcome o = run_cli({"--measure", dir / "broken.pdf"});
    EXPECT_EQ(o.status, 1);
    const std::vector<std::string> lines = lines_of(o.err);
    ASSERT_GE(lines.size(), 2u) << o.err;
    EXPECT_NE(lines.front().find("warning: PDF file:"), std::string::npos) << o.err;
    EXPECT_NE(lines.back().find("PDF file without pages"), std::string::npos) << o.err;
}

// --format pdf writes a PDF input to standard output, as it writes it to a
// file; an image input it refuses.
TEST(CliPdf, FormatPdfWritesToStandardOutput) {
    temp_dir dir;
    write_pdf(dir / "scan.pdf", {scan_page(gray_scan())});
    ASSERT_EQ(run_cli({dir / "scan.pdf", dir / "file.pdf"}).status, 0);
    const std::string file = read_text(dir / "file.pdf");
    ASSERT_FALSE(file.empty());
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const row rows[] = {
        {"named", {"--format", "pdf", dir / "scan.pdf", "-"}, ""},
        {"from standard input", {"--format", "pdf", "-", "-"}, dir / "scan.pdf"},
    };
    for (const row& r : rows) {
        const outcome o = run_binary(r.args, dir, r.input);
        EXPECT_EQ(o.status, 0) << r.name << ": " << o.err;
        EXPECT_TRUE(o.out == file) << r.name;
    }
    write_pages(dir / "scan.png", {drawn(FMT_GRAY8, TILT)});
    const outcome image = run_cli({"--format", "pdf", dir / "scan.png", "-"});
    EXPECT_EQ(image.status, 2);
    EXPECT_NE(image.err.find("--format pdf writes PDF inputs only"), std::string::npos)
        << image.err;
}

// A page with an OCR text layer, or without a scan to take, stays as it
// was: a warning says why, the report and the summary count it, and the
// other pages are straightened.
TEST(CliPdf, PagesThatCannotBeTakenAreLeftAndSaid) {
    temp_dir dir;
    fx::page ocr = scan_page(gray_scan());
    ocr.after = TEXT_LAYER;
    fx::page small = scan_page(gray_scan());
    small.drawn_width = 0.5;
    write_pdf(dir / "scan.pdf", {scan_page(gray_scan()), ocr, small});

    const outcome o = run_cli({"-v", "--pdf-turn", "pixels", "--report", dir / "report.jsonl",
                               dir / "scan.pdf", dir / "out.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("scan.pdf: warning: page 2 left unchanged: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("scan.pdf: warning: page 3 left unchanged: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("1 page straightened, 0 left as they were, 2 pages left unchanged"),
              std::string::npos)
        << o.err;
    const std::vector<json> report = json_lines(read_text(dir / "report.jsonl"));
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0]["status"], "straightened");
    for (const json& j : {report[1], report[2]}) {
        EXPECT_EQ(j["status"], "unchanged");
        EXPECT_FALSE(j["reason"].get<std::string>().empty());
        EXPECT_EQ(j["pdf"]["replaced"], false);
    }
    expect_qpdf_check(dir / "out.pdf");
    const std::map<int, json> after = measured(dir / "out.pdf");
    EXPECT_TRUE(level(after.at(1)));
    // Measured, the page under its text layer is read as any scan is (and
    // is still turned); the page without a scan has nothing to measure.
    EXPECT_TRUE(tilted(after.at(2)));
    EXPECT_EQ(after.at(3)["status"], "unchanged");
}

// The raw bytes of every image stream in the file, sorted.
std::vector<std::string> image_streams(const std::string& path) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<std::string> out;
    for (QPDFObjectHandle o : q.getAllObjects())
        if (o.isStream() && o.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
            const std::shared_ptr<Buffer> b = o.getRawStreamData();
            out.emplace_back(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The centre of the first word pdftotext finds, in points from the page's
// top-left corner.
std::optional<std::pair<double, double>> word_centre(const temp_dir& dir, const std::string& pdf) {
    const std::string html = dir / "words.html";
    const std::string command = "pdftotext -bbox '" + pdf + "' '" + html + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    const std::string text = read_text(html);
    const size_t at = text.find("<word ");
    if (at == std::string::npos) return std::nullopt;
    const auto value = [&](const char* name) {
        const size_t v = text.find(std::string(name) + "=\"", at);
        return std::stod(text.substr(v + std::strlen(name) + 2));
    };
    return std::pair{(value("xMin") + value("xMax")) / 2, (value("yMin") + value("yMax")) / 2};
}

// A page whose scan carries a text layer is straightened by turning its
// whole content: the image stream stays as it was, the words turn with the
// scan, the page shows level, and a second run turns nothing more.
// --pdf-turn chooses one way for every page.
TEST(CliPdf, PagesUnderATextLayerTurnTheirContent) {
    temp_dir dir;
    fx::page ocr = scan_page(gray_scan());
    ocr.after = "BT /F1 12 Tf 3 Tr 100 120 Td (OCR words) Tj ET";  // on the page, off its centre
    write_pdf(dir / "ocr.pdf", {ocr});
    write_pdf(dir / "bare.pdf", {scan_page(gray_scan())});

    const outcome o = run_cli({"--report", "-", "-q", dir / "ocr.pdf", dir / "out.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json report = json::parse(o.out);
    EXPECT_EQ(report["pdf"]["transformed"], true);
    EXPECT_EQ(report["pdf"]["replaced"], false);
    expect_qpdf_check(dir / "out.pdf");
    EXPECT_EQ(image_streams(dir / "out.pdf"), image_streams(dir / "ocr.pdf"));
    // The word turned about the page's centre, as the scan was.
    const auto before = word_centre(dir, dir / "ocr.pdf"),
               after = word_centre(dir, dir / "out.pdf");
    ASSERT_TRUE(before && after);
    const double angle = report["angle_deg"].get<double>() * 3.14159265358979323846 / 180;
    const double w = 400 * 0.72, h = 500 * 0.72, dx = before->first - w / 2,
                 dy = before->second - h / 2;
    // Shown with y down, content turned back counter-clockwise.
    EXPECT_NEAR(after->first, w / 2 + dx * std::cos(angle) + dy * std::sin(angle), 1.0);
    EXPECT_NEAR(after->second, h / 2 - dx * std::sin(angle) + dy * std::cos(angle), 1.0);
    // Shown level, and so left by a second run.
    const std::string command = "pdftoppm -r 100 -gray -singlefile '" + dir / "out.pdf" + "' '" +
                                dir / "shown" + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const json shown =
        json::parse(run_cli({"--measure", "--report", "-", "-q", dir / "shown.pgm"}).out);
    EXPECT_LT(std::fabs(shown["text"]["angle_deg"].get<double>()), 0.05) << shown.dump();
    const outcome again = run_cli({"--report", "-", "-q", dir / "out.pdf", dir / "again.pdf"});
    EXPECT_EQ(json::parse(again.out)["pdf"]["transformed"], false) << again.out;

    struct row {
        const char* turn;
        const char* file;
        bool transformed, replaced;
    };
    const row rows[] = {
        {"transform", "bare.pdf", true, false},
        {"pixels", "bare.pdf", false, true},
        {"pixels", "ocr.pdf", false, false},  // left as it was, as before
    };
    for (const row& r : rows) {
        const outcome chosen = run_cli(
            {"--pdf-turn", r.turn, "--report", "-", "-q", dir / r.file, dir / "chosen.pdf"});
        ASSERT_EQ(chosen.status, 0) << chosen.err;
        const json j = json::parse(chosen.out);
        EXPECT_EQ(j["pdf"]["transformed"], r.transformed) << r.turn << " " << r.file;
        EXPECT_EQ(j["pdf"]["replaced"], r.replaced) << r.turn << " " << r.file;
    }
}

// A PDF's pages as images: a folder of PNGs (named with a slash, or by
// --format), or one multi-page TIFF; pages left out by --pages are not
// written, and the overlay is drawn per page.
TEST(CliPdf, PagesAsImages) {
    temp_dir dir;
    write_pdf(dir / "scan.pdf", std::vector<fx::page>(3, scan_page(gray_scan())));

    outcome o = run_cli({"--overlay", dir / "overlays", dir / "scan.pdf", dir / "pages/"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(listing(dir / "pages"),
              (std::vector<std::string>{"scan-p001.png", "scan-p002.png", "scan-p003.png"}));
    EXPECT_EQ(listing(dir / "overlays"),
              (std::vector<std::string>{"scan-p001-overlay.png", "scan-p002-overlay.png",
                                        "scan-p003-overlay.png"}));
    const io::page first = read_page(dir / "pages/scan-p001.png");
    EXPECT_EQ(first.format, FMT_GRAY8);
    EXPECT_NEAR(first.dpi_x, 100, 0.5);
    // Cut to the sheet, as an image output of any input is.
    EXPECT_LT(first.width, 400);

    o = run_cli({"--pages", "1,3", "--format", "tiff", "-o", dir / "tiffs", dir / "scan.pdf"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_doc(dir / "tiffs/scan.tif").pages.size(), 2u);

    o = run_cli({"--pages", "2", "--format", "jpeg", dir / "scan.pdf", dir / "jpegs"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(listing(dir / "jpegs"), std::vector<std::string>{"scan-p002.jpg"});

    // Several pages in a file that holds one.
    o = run_cli({dir / "scan.pdf", dir / "one.png"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("3 pages need a TIFF file"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / "one.png"));
    // A PDF only from a PDF: a usage error for a file, a failure for
    // standard input, known only once it is read.
    write_pages(dir / "scan.png", {drawn(FMT_GRAY8, TILT)});
    EXPECT_EQ(run_cli({dir / "scan.png", dir / "scan-out.pdf"}).status, 2);
    EXPECT_EQ(run_binary({"-", dir / "scan-out.pdf"}, dir, dir / "scan.png").status, 1);
    EXPECT_FALSE(fs::exists(dir / "scan-out.pdf"));
}

// Waits into the clock's next second. Unless told to make the file's ID
// from its content, the PDF writer seeds it with the time in seconds: two
// runs within one second would give the same ID either way.
void wait_for_the_next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The last /ID entry of a PDF file's bytes; empty without one.
std::string trailer_id(const std::string& pdf) {
    const std::size_t at = pdf.rfind("/ID");
    if (at == std::string::npos) return {};
    const std::size_t end = pdf.find(']', at);
    return pdf.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The pages of one file straightened four at a time give the very bytes
// one at a time gives, for a PDF and for a TIFF of its pages, in another
// second too: the PDF's ID is the same.
TEST(CliPdf, PagesInParallelGiveTheSameBytes) {
    temp_dir dir;
    std::vector<fx::page> pages;
    for (int k = 0; k < 8; ++k) pages.push_back(scan_page(gray_scan(TILT - 0.5 * k)));
    write_pdf(dir / "scan.pdf", pages);
    for (const char* name : {"out.pdf", "out.tif"}) {
        const std::string one = dir / (std::string("one-") + name);
        const std::string four = dir / (std::string("four-") + name);
        ASSERT_EQ(run_cli({"-j", "1", dir / "scan.pdf", one}).status, 0);
        if (std::string(name) == "out.pdf") wait_for_the_next_second();
        const outcome o = run_cli({"-j", "4", dir / "scan.pdf", four});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string a = read_text(one), b = read_text(four);
        EXPECT_EQ(trailer_id(a), trailer_id(b)) << name;
        EXPECT_TRUE(a == b) << name << ": the files differ";
        // The lines come in page order.
        const std::vector<std::string> lines = lines_of(o.out);
        ASSERT_EQ(lines.size(), 8u);
        for (std::size_t k = 0; k < 8; ++k)
            EXPECT_EQ(lines[k].rfind("scan.pdf page " + std::to_string(k + 1) + "/8: "),
                      lines[k].find("scan.pdf page "))
                << lines[k];
    }
}

// A run stopped while its PDFs are written leaves every output whole or
// absent, and no temporary.
TEST(CliPdf, AStoppedRunLeavesNoPartialFile) {
    constexpr int FILES = 8;
    temp_dir dir;
    std::vector<fx::page> pages;
    for (int k = 0; k < 3; ++k)
        pages.push_back(
            scan_page(fx::flate_image(fx::sheet_page(FMT_GRAY8, TILT, 1600, 2000, 200))));
    write_pdf(dir / "original.pdf", pages);
    ASSERT_EQ(run_cli({"-j", "1", dir / "original.pdf", dir / "want.pdf"}).status, 0);
    const std::string want = read_text(dir / "want.pdf");

    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    std::vector<std::string> args = {"-j", "1", "-o", dir / "out"};
    for (int k = 0; k < FILES; ++k) {
        const std::string path = dir / ("in/s" + std::to_string(k) + ".pdf");
        fs::copy_file(dir / "original.pdf", path);
        args.push_back(path);
    }
    const pid_t pid = start_binary(args, dir);
    ASSERT_NE(pid, 0);
    const auto started = [&] {
        for (const std::string& n : listing(dir / "out"))
            if (n[0] != '.') return true;
        return false;
    };
    for (int waited = 0; waited < 60000 && !started(); ++waited) ::usleep(1000);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << read_text(dir / "stderr.txt");
    const std::vector<std::string> written = listing(dir / "out");
    EXPECT_LT(written.size(), std::size_t{FILES}) << "stopped too late";
    for (const std::string& n : written) {
        EXPECT_NE(n[0], '.') << "left " << n;
        EXPECT_TRUE(read_text(dir / ("out/" + n)) == want) << n << " is not whole";
    }
}

}  // namespace
}  // namespace untilt::cli
