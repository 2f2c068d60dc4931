// The command-line tool: files through the tool compared with the library's
// own answer, the options that change what is written, reports, overlays,
// and every way a file can fail. Most cases call the tool's run() in this
// process; the error cases run the built binary, for real exit statuses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "estimate/driver.h"
#include "fixtures/fixtures.h"
#ifdef UNTILT_TEXT_FIXTURES
#include "text_fixtures/text_fixtures.h"
#endif
#include "cli_test_util.h"
#include "imageio/image_io.h"
#include "threshold/threshold.h"
#include "untilt/cli.h"
#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/overlay.h"
#include "untilt/process.h"
#include "untilt_page.h"

namespace untilt::cli {
namespace {

using namespace test_help;

constexpr double PI = 3.14159265358979323846;

// The library's own straightened page for `in`: its output buffer's
// top-left region (the whole buffer with keep_size).
io::page library_page(const io::page& in, int32_t mode, int32_t threshold, bool keep_size) {
    untilt_state st;
    st.s_mode = mode;
    std::vector<uint8_t> buffer(in.pixels.size());
    straighten(st, in.pixels.data(), buffer.data(), in.stride, in.width, in.height, in.format,
               threshold);
    io::page out = in;
    out.pixels = buffer;
    if (!keep_size) {
        out.width = std::min(st.s_info.width, in.width);
        out.height = std::min(st.s_info.height, in.height);
    }
    return out;
}

// Same size and the same samples, pixel by pixel (bits past a 1-bit row's
// width are no pixels).
void expect_same_pixels(const io::page& got, const io::page& want, const std::string& what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    ASSERT_EQ(got.format, want.format) << what;
    for (int32_t r = 0; r < got.height; ++r)
        for (int32_t c = 0; c < got.width; ++c)
            for (int k = 0; k < channels(got); ++k)
                ASSERT_EQ(sample(got, c, r, k), sample(want, c, r, k))
                    << what << " at (" << c << "," << r << ") channel " << k;
}

// `got` is the rectangle of `in` at (x, y), smaller than it, and every
// pixel of `in` outside it is background: no paper was cut off.
void expect_cut_out(const io::page& got, const io::page& in, int32_t x, int32_t y) {
    ASSERT_LT(got.width, in.width);
    ASSERT_LT(got.height, in.height);
    ASSERT_LE(x + got.width, in.width);
    ASSERT_LE(y + got.height, in.height);
    for (int32_t r = 0; r < in.height; ++r)
        for (int32_t c = 0; c < in.width; ++c) {
            const bool inside = c >= x && c < x + got.width && r >= y && r < y + got.height;
            if (inside) {
                ASSERT_EQ(sample(got, c - x, r - y), sample(in, c, r)) << c << "," << r;
            } else {
                ASSERT_LT(sample(in, c, r), 128) << "paper cut off at " << c << "," << r;
            }
        }
}

double mean_difference(const io::page& a, const io::page& b) {
    double total = 0;
    for (int32_t r = 0; r < a.height; ++r)
        for (int32_t c = 0; c < a.width; ++c)
            for (int k = 0; k < channels(a); ++k)
                total += std::abs(sample(a, c, r, k) - sample(b, c, r, k));
    return total / (static_cast<double>(a.width) * a.height * channels(a));
}

double measured_degrees(const io::page& p, int32_t mode = 0) {
    engine_context engine;
    page_settings s;
    s.mode = mode;
    s.measure = true;
    page_result r;
    EXPECT_EQ(straighten_page(engine, p, s, r), "");
    return degrees(r.engine.page.slant);
}

// ---------------------------------------------------------------------------
// Round trips

// Every file format and page format: the tool's output file holds exactly
// what the library writes for the pixels the input file holds (JPEG: close
// to it, being lossy on the way out).
TEST(CliRoundTrip, EachFormatHoldsTheLibrarysPage) {
    struct row {
        const char* name;
        int32_t format;
        bool lossy;
    };
    const row rows[] = {
        {"gray.png", FMT_GRAY8, false},      {"rgb.png", FMT_RGB24, false},
        {"bilevel.png", FMT_BILEVEL, false}, {"gray.tif", FMT_GRAY8, false},
        {"rgb.tif", FMT_RGB24, false},       {"bilevel.tif", FMT_BILEVEL, false},
        {"gray.pgm", FMT_GRAY8, false},      {"rgb.ppm", FMT_RGB24, false},
        {"bilevel.pbm", FMT_BILEVEL, false}, {"gray.jpg", FMT_GRAY8, true},
        {"rgb.jpg", FMT_RGB24, true},
    };
    temp_dir dir;
    for (const row& r : rows) {
        const std::string in = dir / r.name, out = dir / (std::string("out-") + r.name);
        write_pages(in, {drawn(r.format, 2.5)});
        const outcome o = run_cli({"--threshold", "128", in, out});
        ASSERT_EQ(o.status, 0) << r.name << ": " << o.err;
        EXPECT_NE(o.out.find(" 2.5"), std::string::npos) << o.out;  // 2.5x deg
        // The pixels the tool read are what this reads; JPEG too.
        const io::page want = library_page(read_page(in), MODE_PAPER_FILL, 128, false);
        const io::page got = read_page(out);
        if (!r.lossy) {
            expect_same_pixels(got, want, r.name);
        } else {
            ASSERT_EQ(got.width, want.width) << r.name;
            ASSERT_EQ(got.height, want.height) << r.name;
            EXPECT_LT(mean_difference(got, want), 4.0) << r.name;
        }
    }
}

// Each option for a mode bit reaches the library, and --keep-size and
// --planar change only the layout of the work.
TEST(CliRoundTrip, OptionsSetTheModeBits) {
    struct row {
        std::vector<std::string> args;
        int32_t format;
        bool dark;
        int32_t mode;
        bool keep_size;
    };
    // The paper fill is the default: a black corner is an edge the next
    // measurement could take for a sheet.
    constexpr int32_t FILL = MODE_PAPER_FILL;
    const row rows[] = {
        {{}, FMT_GRAY8, false, FILL, false},
        {{"--fill", "black"}, FMT_GRAY8, false, 0, false},
        {{"--interpolate"}, FMT_GRAY8, false, FILL | MODE_INTERPOLATE, false},
        {{"--fill", "paper", "--keep-size"}, FMT_GRAY8, false, FILL, true},
        {{"--no-end-runs"}, FMT_GRAY8, false, FILL | MODE_NO_END_RUNS, false},
        {{"--crop-only"}, FMT_GRAY8, false, FILL | MODE_CROP_ONLY, false},
        {{"--dark-paper"}, FMT_GRAY8, true, FILL | MODE_DARK_PAPER, false},
        {{"--dark-paper", "--interpolate", "--fill", "black"},
         FMT_RGB24,
         true,
         MODE_DARK_PAPER | MODE_INTERPOLATE,
         false},
        {{"--keep-size"}, FMT_BILEVEL, false, FILL, true},
        // Planar is a layout only: the same page as interleaved colour.
        {{"--planar", "--interpolate"}, FMT_RGB24, false, FILL | MODE_INTERPOLATE, false},
    };
    temp_dir dir;
    for (const row& r : rows) {
        std::string label;
        for (const std::string& a : r.args) label += a + " ";
        const io::page page = drawn(r.format, -3, r.dark);
        const std::string in = dir / "in.png", out = dir / "out.png";
        write_pages(in, {page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--threshold", "128", in, out});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << label << o.err;
        expect_same_pixels(read_page(out), library_page(page, r.mode, 128, r.keep_size), label);
    }
}

TEST(CliRoundTrip, MultiPageTiffStraightensEveryPage) {
    temp_dir dir;
    const double angles[] = {-2, 1, 3.5};
    const std::vector<io::page> pages = {drawn(FMT_GRAY8, angles[0]), drawn(FMT_RGB24, angles[1]),
                                         drawn(FMT_BILEVEL, angles[2])};
    const std::string in = dir / "book.tif", out = dir / "straight.tif";
    write_pages(in, pages);
    const outcome o = run_cli({"--report", "-", in, out});
    ASSERT_EQ(o.status, 0) << o.err;

    const io::document doc = read_doc(out);
    ASSERT_EQ(doc.pages.size(), 3u);
    const std::vector<json> report = json_lines(o.out);
    ASSERT_EQ(report.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(report[k]["page"], k + 1);
        EXPECT_EQ(report[k]["pages"], 3);
        EXPECT_NEAR(report[k]["angle_deg"].get<double>(), angles[k], 0.15) << k;
        EXPECT_EQ(doc.pages[k].format, pages[k].format) << k;
        // The paper fill's region keeps a few pixels inside the sheet.
        EXPECT_NEAR(doc.pages[k].width, 300, 8) << k;
        EXPECT_NEAR(doc.pages[k].height, 360, 8) << k;
    }
}

// The resolution goes from input to output, either axis on its own.
TEST(CliRoundTrip, KeepsTheResolution) {
    struct row {
        const char* name;
        double dpi_x, dpi_y;
    };
    const row rows[] = {{"a.png", 300, 300}, {"b.tif", 200, 100}, {"c.jpg", 150, 150}};
    temp_dir dir;
    for (const row& r : rows) {
        io::page p = drawn(FMT_GRAY8, 1);
        p.dpi_x = r.dpi_x;
        p.dpi_y = r.dpi_y;
        const std::string in = dir / r.name, out = dir / (std::string("out-") + r.name);
        write_pages(in, {p});
        ASSERT_EQ(run_cli({in, out}).status, 0) << r.name;
        const io::page got = read_page(out);
        EXPECT_NEAR(got.dpi_x, r.dpi_x, 0.01) << r.name;
        EXPECT_NEAR(got.dpi_y, r.dpi_y, 0.01) << r.name;
    }
}

// Workers share nothing: four at a time give the bytes and lines of one.
TEST(CliRoundTrip, FourJobsWriteWhatOneWrites) {
    temp_dir dir;
    fs::create_directory(dir / "in");
    std::vector<std::string> inputs;
    const int32_t formats[] = {FMT_GRAY8, FMT_RGB24, FMT_BILEVEL};
    for (int k = 0; k < 6; ++k) {
        inputs.push_back(dir / ("in/scan" + std::to_string(k) + ".png"));
        write_pages(inputs.back(), {drawn(formats[k % 3], -4 + 1.5 * k, false, k + 1)});
    }
    std::map<std::string, outcome> runs;
    for (const char* jobs : {"1", "4"}) {
        std::vector<std::string> args = {"-j", jobs, "-o", dir / (std::string("out") + jobs)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        runs[jobs] = run_cli(args);
        ASSERT_EQ(runs[jobs].status, 0) << runs[jobs].err;
    }
    EXPECT_EQ(runs["1"].out, runs["4"].out);
    ASSERT_EQ(listing(dir / "out1"), listing(dir / "out4"));
    for (const std::string& name : listing(dir / "out1"))
        EXPECT_EQ(read_text(dir / ("out1/" + name)), read_text(dir / ("out4/" + name))) << name;
}

TEST(CliRoundTrip, InPlaceReplacesTheInputAndKeepsItsPermissions) {
    temp_dir dir;
    const std::string in = dir / "scan.png";
    write_pages(in, {drawn(FMT_GRAY8, 2)});
    fs::permissions(in, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(run_cli({"--in-place", in}).status, 0);
    EXPECT_NEAR(read_page(in).width, 300, 8);
    EXPECT_EQ(fs::status(in).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(listing(dir.path.string()), std::vector<std::string>{"scan.png"});
}

// ---------------------------------------------------------------------------
// Angles

// Over --max-angle a page is left as it was; under --min-angle it is cut out
// unrotated: the background off, none of the sheet, the region's corner the
// report's.
TEST(CliAngles, LimitsLeaveOrCutPages) {
    enum class expect { as_read, straightened, cut_out };
    struct row {
        std::vector<std::string> args;
        const char* status;
        expect result;
    };
    const row rows[] = {
        {{"--max-angle", "3"}, "over_max_angle", expect::as_read},
        {{"--max-angle", "5"}, "straightened", expect::straightened},
        {{"--min-angle", "5"}, "under_min_angle", expect::cut_out},
        {{"--min-angle", "3"}, "straightened", expect::straightened},
        {{"--min-angle", "1", "--max-angle", "4.5"}, "straightened", expect::straightened},
    };
    temp_dir dir;
    const io::page page = drawn(FMT_GRAY8, 4);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_pages(in, {page});
    const json measured = json::parse(run_cli({"--measure", "--report", "-", in}).out);
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--report", "-", in, out});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << r.args[0] << ": " << o.err;
        const json report = json::parse(o.out);
        EXPECT_EQ(report["status"], r.status) << r.args[0];
        // Whatever is done with it, the angle reported is the one measured.
        EXPECT_EQ(report["angle_deg"], measured["angle_deg"]) << r.args[0];
        const io::page got = read_page(out);
        switch (r.result) {
            case expect::as_read: expect_same_pixels(got, page, r.args[0]); break;
            case expect::cut_out:
                expect_cut_out(got, page, report["region"]["x"], report["region"]["y"]);
                break;
            case expect::straightened: EXPECT_NEAR(got.width, 300, 8) << r.args[0]; break;
        }
    }
}

// --angle turns the way the library measures: a sheet drawn at +DEG comes
// out level when turned by +DEG. The image keeps its size, and the corners
// the turn uncovers take the fill.
TEST(CliAngles, GivenAngleTurnsTheWholeImage) {
    struct row {
        int32_t format;
        std::vector<std::string> args;
        uint8_t corner;
    };
    const row rows[] = {
        {FMT_GRAY8, {}, 255},
        {FMT_GRAY8, {"--fill", "black"}, 0},
        {FMT_GRAY8, {"--fill", "paper", "--interpolate"}, 255},
        {FMT_GRAY8, {"--fill", "paper", "--dark-paper"}, 0},
        {FMT_RGB24, {"--fill", "paper"}, 255},
        {FMT_RGB24, {"--planar", "--fill", "black"}, 0},
        {FMT_BILEVEL, {"--fill", "paper"}, 255},
        {FMT_BILEVEL, {"--interpolate", "--fill", "black"}, 0},
    };
    temp_dir dir;
    for (const row& r : rows) {
        std::string label = std::to_string(r.format);
        for (const std::string& a : r.args) label += " " + a;
        // A light background shows the fill in the corners, whatever it is.
        io::page page = drawn(r.format, 6);
        const std::string in = dir / "in.png", out = dir / "out.png";
        write_pages(in, {page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--angle", "6", in, out});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << label << ": " << o.err;
        const io::page got = read_page(out);
        ASSERT_EQ(got.width, page.width) << label;
        ASSERT_EQ(got.height, page.height) << label;
        EXPECT_EQ(sample(got, 0, 0), r.corner) << label;
        EXPECT_EQ(sample(got, got.width - 1, got.height - 1), r.corner) << label;
        EXPECT_NEAR(measured_degrees(got), 0, 0.3) << label;
    }
}

TEST(CliAngles, MeasureWritesNothing) {
    temp_dir dir;
    const std::string in = dir / "scan.png";
    write_pages(in, {drawn(FMT_GRAY8, -1.5)});
    const outcome o = run_cli({"--measure", in});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(in + ": -1.", 0), 0u) << o.out;
    EXPECT_EQ(listing(dir.path.string()), std::vector<std::string>{"scan.png"});
}

// "<angle>" and "<region>" in a line, from the page's report object: the
// line shows the report's numbers, rounded.
std::string fill_line(std::string line, const json& report) {
    char angle[32] = "";
    if (report["angle_deg"].is_number())
        std::snprintf(angle, sizeof angle, "%.2f", report["angle_deg"].get<double>());
    const json& g = report["region"];
    const std::string region =
        std::to_string(g["width"].get<int>()) + "x" + std::to_string(g["height"].get<int>()) +
        " at (" + std::to_string(g["x"].get<int>()) + "," + std::to_string(g["y"].get<int>()) + ")";
    for (const auto& [mark, text] :
         {std::pair{std::string("<angle>"), std::string(angle)}, {"<region>", region}})
        for (size_t at; (at = line.find(mark)) != std::string::npos;)
            line.replace(at, mark.size(), text);
    return line;
}

// The line people read, for each outcome.
TEST(CliAngles, SummaryLines) {
    struct row {
        std::vector<std::string> args;
        io::page page;
        const char* line;  // after "FILE: "
    };
    const io::page tilted = drawn(FMT_GRAY8, 1.8);
    const io::page blank = as_page(fixtures::blank(400, 480, FMT_GRAY8, 25));
    const row rows[] = {
        {{}, tilted, "<angle> deg, page <region>"},
        {{"--crop-only"}, tilted, "<angle> deg, page <region>, cut out unrotated"},
        {{}, blank, "no angle found, region 400x480 at (0,0)"},
        {{"--max-angle", "1"}, tilted, "<angle> deg, over --max-angle 1, left as it was"},
        {{"--min-angle", "2.5"},
         tilted,
         "<angle> deg, under --min-angle 2.5, page <region> cut out unrotated"},
        {{"--measure", "--min-angle", "2.5"}, tilted, "<angle> deg, under --min-angle 2.5"},
        {{"--angle", "-2"}, tilted, "turned by -2.00 deg as given"},
    };
    temp_dir dir;
    const std::string in = dir / "in.png", out = dir / "out.png", report = dir / "report.json";
    for (const row& r : rows) {
        write_pages(in, {r.page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--report", report, in});
        if (args[0] != "--measure") args.push_back(out);
        const outcome o = run_cli(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, in + ": " + fill_line(r.line, json::parse(read_text(report))) + "\n");
    }
}

// ---------------------------------------------------------------------------
// Reports

TEST(CliReport, OneObjectPerPageWithTheCallsDetails) {
    temp_dir dir;
    const std::string a = dir / "a.png", b = dir / "b.png", missing = dir / "missing.png";
    const std::string report = dir / "report.jsonl";
    write_pages(a, {drawn(FMT_GRAY8, 2)});
    write_pages(b, {drawn(FMT_BILEVEL, -1)});
    fs::create_directory(dir / "out");
    const outcome o =
        run_cli({"--report", report, "--threshold", "90", "-o", dir / "out", a, missing, b});
    EXPECT_EQ(o.status, 1);

    const std::vector<json> lines = json_lines(read_text(report));
    ASSERT_EQ(lines.size(), 3u);
    const json& first = lines[0];
    EXPECT_EQ(first["file"], a);
    EXPECT_EQ(first["output"], dir / "out/a.png");
    EXPECT_EQ(first["status"], "straightened");
    EXPECT_NEAR(first["angle_deg"].get<double>(), 2, 0.15);
    EXPECT_NEAR(first["angle_rad"].get<double>(), 2 * PI / 180, 0.003);
    EXPECT_EQ(first["rotated"], true);
    EXPECT_EQ(first["threshold"], 90);
    EXPECT_EQ(first["threshold_auto"], false);
    EXPECT_EQ(first["image"]["format"], "gray8");
    EXPECT_EQ(first["output_size"]["width"], first["region"]["width"]);
    for (const char* key : {"x", "y", "width", "height"}) {
        EXPECT_TRUE(first["region"][key].is_number_integer()) << key;
        EXPECT_TRUE(first["work"][key].is_number_integer()) << key;
    }
    for (const char* side : {"top", "left", "right", "bottom"}) {
        const json& line = first["lines"][side];
        ASSERT_EQ(line["found"], true) << side;
        EXPECT_EQ(line["kept"], true) << side;
        EXPECT_NEAR(line["angle_deg"].get<double>(), 2, 0.5) << side;
        EXPECT_GT(line["run_length"].get<int>(), 0) << side;
        EXPECT_TRUE(first["vote"]["candidates"].contains(side)) << side;
    }
    EXPECT_EQ(first["vote"]["votes"], 4);
    EXPECT_TRUE(first["vote"]["winner"].is_string());
    EXPECT_TRUE(first["anchors"]["source"]["x"].is_number_integer());
    EXPECT_GE(first["milliseconds"].get<double>(), 0.0);
    // Both measurements, and what the decision made of them.
    EXPECT_EQ(first["method"], "auto");
    EXPECT_EQ(first["source"], "border");
    EXPECT_TRUE(first["reason"].is_string());
    EXPECT_EQ(first["border"]["found"], true);
    EXPECT_EQ(first["border"]["sides_kept"], 4);
    EXPECT_EQ(first["border"]["angle_deg"], first["angle_deg"]);
    EXPECT_LT(first["border"]["spread_deg"].get<double>(), 0.25);
    EXPECT_TRUE(first["text"]["clarity"].is_number());
    EXPECT_TRUE(first["text"]["halves_deg"].contains("left"));

    EXPECT_EQ(lines[1]["file"], missing);
    EXPECT_EQ(lines[1]["status"], "error");
    EXPECT_TRUE(lines[1]["error"].is_string());

    // A 1-bit page has no use for the threshold; it is reported as given.
    EXPECT_EQ(lines[2]["image"]["format"], "bilevel");
    EXPECT_EQ(lines[2]["threshold"], 90);
    EXPECT_NEAR(lines[2]["angle_deg"].get<double>(), -1, 0.15);
}

TEST(CliReport, StandardOutputTakesOnlyTheReport) {
    temp_dir dir;
    const std::string in = dir / "a.png";
    write_pages(in, {drawn(FMT_BILEVEL, 0.5)});
    const outcome o = run_cli({"--measure", "--report", "-", in});
    ASSERT_EQ(o.status, 0);
    const json j = json::parse(o.out);  // one object and nothing else
    EXPECT_EQ(j["threshold"], 0);       // auto on a 1-bit page
    EXPECT_EQ(j["threshold_auto"], true);
    EXPECT_TRUE(j["output"].is_null());
    EXPECT_TRUE(j["output_size"].is_null());
    EXPECT_EQ(j["rotated"], false);
}

TEST(CliReport, NoAngleHasNullAngles) {
    temp_dir dir;
    const std::string in = dir / "blank.png";
    write_pages(in, {as_page(fixtures::blank(300, 300, FMT_GRAY8, 20))});
    const outcome o = run_cli({"--measure", "--report", "-", in});
    ASSERT_EQ(o.status, 0);
    const json j = json::parse(o.out);
    EXPECT_EQ(j["status"], "no_angle");
    EXPECT_TRUE(j["angle_deg"].is_null());
    EXPECT_TRUE(j["vote"]["winner"].is_null());
}

// ---------------------------------------------------------------------------
// Overlays

colour pixel_colour(const io::page& p, int32_t col, int32_t row) {
    return {sample(p, col, row, 0), sample(p, col, row, 1), sample(p, col, row, 2)};
}

bool same_colour(colour a, colour b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Lines by how the vote treated them, the region's outline, the picture
// elsewhere untouched.
TEST(CliOverlay, DrawsKeptAndDroppedLinesAndTheRegion) {
    const io::page source = as_page(fixtures::blank(200, 100, FMT_GRAY8, 128));
    page_result r;
    r.engine.sides[UNTILT_PAGE_SIDE_TOP] = {1, 1, 20, 0, 0, 10, 0, 0, 0, 0};
    r.engine.sides[UNTILT_PAGE_SIDE_LEFT] = {1, 0, 30, 0, 0, 10, 0, 0, 0, 0};  // found, not kept
    r.engine.page = {0, 50, 40, 60, 30};                                       // an upright region
    // Level text, and of its halves only the top one measured.
    r.engine.text_found = 1;
    r.engine.text_angle_deg = 0;
    for (double& half : r.engine.text_halves_deg) half = NAN;
    r.engine.text_halves_deg[2] = 0;
    const io::page img = draw_overlay(source, r);
    ASSERT_EQ(img.format, FMT_RGB24);
    ASSERT_EQ(img.width, 200);
    struct probe {
        int32_t col, row;
        colour want;
    };
    const probe probes[] = {
        {150, 20, KEPT_LINE},      {30, 90, DROPPED_LINE}, {80, 40, PAGE_OUTLINE},
        {110, 55, PAGE_OUTLINE},   {80, 70, PAGE_OUTLINE}, {5, 5, {128, 128, 128}},
        {80, 55, {128, 128, 128}}, {180, 50, TEXT_LINE},   {100, 25, HALF_LINE},
        {50, 25, {128, 128, 128}},
    };
    for (const probe& p : probes) {
        const colour got = pixel_colour(img, p.col, p.row);
        EXPECT_TRUE(same_colour(got, p.want))
            << "(" << p.col << "," << p.row << ") is " << int(got.r) << "," << int(got.g) << ","
            << int(got.b);
    }
}

// Where the text tells the page's orientation, an arrow points from the
// centre to the page's top; elsewhere there is none.
TEST(CliOverlay, AnArrowPointsUpWhereTheTextTellsIt) {
    const io::page source = as_page(fixtures::blank(200, 120, FMT_GRAY8, 128));
    const colour gray = {128, 128, 128};
    struct row {
        int deg, reason;
        int32_t col, row;  // on the arrow's shaft, if there is one
    };
    const row rows[] = {
        {0, UNTILT_PAGE_ORIENT_TOLD, 100, 50},     {90, UNTILT_PAGE_ORIENT_TOLD, 110, 60},
        {180, UNTILT_PAGE_ORIENT_TOLD, 100, 70},   {270, UNTILT_PAGE_ORIENT_TOLD, 90, 60},
        {-1, UNTILT_PAGE_ORIENT_NO_LEAN, 100, 50},
    };
    for (const row& r : rows) {
        page_result result;
        result.engine.orientation_deg = r.deg;
        result.engine.orientation_reason = r.reason;
        const io::page img = draw_overlay(source, result);
        const bool arrow = r.reason == UNTILT_PAGE_ORIENT_TOLD;
        EXPECT_TRUE(same_colour(pixel_colour(img, r.col, r.row), arrow ? UP_ARROW : gray)) << r.deg;
        // Nothing the other way from the centre.
        EXPECT_TRUE(same_colour(pixel_colour(img, 200 - r.col, 120 - r.row), gray)) << r.deg;
    }
}

// The outline's corners, turned back into the source, sit on the drawn
// sheet's corners: the overlay shows where the page really was.
TEST(CliOverlay, RegionCornersLandOnTheSheet) {
    for (double angle : {-5.0, 0.0, 2.5}) {
        engine_context engine;
        page_result r;
        page_settings s;
        s.measure = true;
        ASSERT_EQ(straighten_page(engine, drawn(FMT_GRAY8, angle), s, r), "");
        const double a = angle * PI / 180;
        for (const auto [u, v] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
            const point got =
                page_corner_in_source(r, u * r.engine.page.width, v * r.engine.page.height);
            // The corner of the drawn 300 x 360 sheet about (200, 240).
            const double dx = (u - 0.5) * 300, dy = (v - 0.5) * 360;
            EXPECT_NEAR(got.x, 200 + dx * std::cos(a) - dy * std::sin(a), 3) << angle;
            EXPECT_NEAR(got.y, 240 + dx * std::sin(a) + dy * std::cos(a), 3) << angle;
        }
    }
}

TEST(CliOverlay, FileOrFolder) {
    temp_dir dir;
    const std::string a = dir / "a.png", b = dir / "b.tif";
    write_pages(a, {drawn(FMT_BILEVEL, 1)});
    write_pages(b, {drawn(FMT_GRAY8, 2), drawn(FMT_GRAY8, 3)});
    ASSERT_EQ(run_cli({"--measure", "--overlay", dir / "one.png", a}).status, 0);
    const io::page one = read_page(dir / "one.png");
    EXPECT_EQ(one.format, FMT_RGB24);
    EXPECT_EQ(one.width, 400);

    // A folder, made when missing, gets one overlay for each page of several.
    const outcome o = run_cli({"--measure", "--overlay", dir / "overlays", a, b});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        listing(dir / "overlays"),
        (std::vector<std::string>{"a-overlay.png", "b-p001-overlay.png", "b-p002-overlay.png"}));
    for (const char* name : {"b-p001-overlay.png", "b-p002-overlay.png"})
        EXPECT_EQ(read_page(dir / (std::string("overlays/") + name)).format, FMT_RGB24) << name;
}

// ---------------------------------------------------------------------------
// The automatic threshold

// The engine's threshold as the tool gets it, through the public interface.
int32_t auto_threshold(const io::page& p, bool dark_paper) {
    const untilt_page_image image = {p.pixels.data(), p.format, p.width, p.height, p.stride, 0};
    int32_t t = -2;
    EXPECT_EQ(untilt_page_auto_threshold(&image, dark_paper, &t), UNTILT_PAGE_OK);
    return t;
}

TEST(CliThreshold, OtsuSplitsBetweenTheTones) {
    struct row {
        std::vector<std::pair<int, uint64_t>> levels;  // level, count
        int32_t lo, hi;                                // the answer lies in [lo, hi]
    };
    const row rows[] = {
        {{{25, 1000}, {230, 3000}}, 25, 229},
        {{{10, 500}, {20, 500}, {200, 2000}, {210, 2000}}, 20, 199},
        {{{0, 1}, {255, 1}}, 0, 254},
        {{{100, 5}}, -1, -1},  // one level: no split
        {{}, -1, -1},
    };
    for (const row& r : rows) {
        uint64_t histogram[256] = {};
        for (const auto [level, count] : r.levels) histogram[level] = count;
        const int32_t t = page::otsu_level(histogram);
        EXPECT_GE(t, r.lo);
        EXPECT_LE(t, r.hi);
    }
}

// Paper passes the chosen threshold and the background does not, in either
// polarity, down to tones one level apart; a page of one tone lets nothing
// pass.
TEST(CliThreshold, AutoSeparatesPaperFromBackground) {
    const auto two_tones = [](uint8_t left, uint8_t right) {
        fixtures::image img = fixtures::blank(2, 1, FMT_GRAY8, left);
        fixtures::set(img, 1, 0, right);
        return as_page(img);
    };
    // Dark paper two levels below the background: the split falls on the
    // paper's own tone, which dark paper has to stay below.
    fixtures::sheet faint;
    faint.width = 400;
    faint.height = 480;
    faint.dark_paper = true;
    faint.paper = 50;
    faint.background = 52;
    faint.angle_deg = 2;
    faint.sheet_width = 300;
    faint.sheet_height = 360;
    faint.centre_x = 200;
    faint.centre_y = 240;
    struct row {
        const char* name;
        io::page page;
        bool dark;
        int32_t paper_col, paper_row, background_col, background_row;
    };
    const row rows[] = {
        {"gray", drawn(FMT_GRAY8, 2, false), false, 200, 240 - 170, 2, 2},
        {"rgb", drawn(FMT_RGB24, 2, false), false, 200, 240 - 170, 2, 2},
        {"gray dark", drawn(FMT_GRAY8, 2, true), true, 200, 240 - 170, 2, 2},
        {"rgb dark", drawn(FMT_RGB24, 2, true), true, 200, 240 - 170, 2, 2},
        {"faint dark sheet", as_page(fixtures::draw(faint)), true, 200, 240 - 170, 2, 2},
        // One level apart the threshold has one place: 50 for light paper, 51 for dark.
        {"50 under paper of 51", two_tones(50, 51), false, 1, 0, 0, 0},
        {"dark paper of 50 under 51", two_tones(50, 51), true, 0, 0, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const io::page& p = r.page;
        const int32_t t = auto_threshold(p, r.dark);
        // The channel the library's test turns on: any channel passing passes.
        const auto extreme = [&](int32_t col, int32_t row) {
            int v = sample(p, col, row);
            for (int k = 1; k < channels(p); ++k)
                v = r.dark ? std::min<int>(v, sample(p, col, row, k))
                           : std::max<int>(v, sample(p, col, row, k));
            return v;
        };
        const int paper = extreme(r.paper_col, r.paper_row),
                  background = extreme(r.background_col, r.background_row);
        if (r.dark) {
            EXPECT_LT(paper, t);
            EXPECT_GE(background, t);
        } else {
            EXPECT_GT(paper, t);
            EXPECT_LE(background, t);
        }
        const io::page flat = as_page(fixtures::blank(50, 50, p.format, 90));
        const int32_t ft = auto_threshold(flat, r.dark);
        EXPECT_FALSE(r.dark ? 90 < ft : 90 > ft);
    }
}

// ---------------------------------------------------------------------------
// Terminal output and the command line

TEST(CliConsole, ProgressOnlyOnATerminalForSeveralFiles) {
    temp_dir dir;
    const std::string a = dir / "a.png", b = dir / "b.png";
    write_pages(a, {drawn(FMT_GRAY8, 1)});
    write_pages(b, {drawn(FMT_GRAY8, 2)});
    struct row {
        std::vector<std::string> inputs;
        bool terminal;
        bool bar;
    };
    const row rows[] = {{{a, b}, true, true}, {{a}, true, false}, {{a, b}, false, false}};
    for (const row& r : rows) {
        std::vector<std::string> args = {"--measure"};
        args.insert(args.end(), r.inputs.begin(), r.inputs.end());
        const outcome o = run_cli(args, r.terminal);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err.find("\r[") != std::string::npos, r.bar) << o.err;
        EXPECT_EQ(o.err.empty(), !r.bar);
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), r.inputs.size());
    }
}

TEST(CliConsole, HelpAndVersion) {
    const outcome help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: untilt", 0), 0u);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    const outcome version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("untilt ", 0), 0u);
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

// --list-options describes, as JSON, every option --help shows, and what it
// says a value may be the parser takes: each choice, each word, the
// limits of a number and nothing past them.
TEST(CliConsole, ListOptionsDescribesEveryOptionHelpShows) {
    const outcome listed = run_cli({"--list-options"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json all = nlohmann::json::parse(listed.out);
    ASSERT_TRUE(all.is_array());
    std::vector<std::string> names, helped;
    for (const auto& o : all)
        for (const auto& name : o["names"]) names.push_back(name);
    std::istringstream help(run_cli({"--help"}).out);
    for (std::string line; std::getline(help, line);) {
        // "  -o, --output DIR  ..." and "      --in-place  ...": an option's first line.
        const bool short_too = line.size() > 6 && line.compare(0, 3, "  -") == 0 && line[4] == ',';
        if (!short_too && line.compare(0, 8, "      --") != 0) continue;
        if (short_too) helped.push_back(line.substr(2, 2));
        const size_t from = line.find("--");
        helped.push_back(line.substr(from, line.find(' ', from) - from));
    }
    std::sort(names.begin(), names.end());
    std::sort(helped.begin(), helped.end());
    EXPECT_EQ(names, helped);

    const auto refusal = [](const std::string& name, const std::string& value) {
        const char* argv[] = {"untilt", name.c_str(), value.c_str(), "in.png", "out.png"};
        cli::options o;
        return cli::parse_options(5, argv, o);
    };
    for (const auto& o : all) {
        const std::string name = o["names"].back();
        ASSERT_TRUE(o.contains("help") && o.contains("default")) << name;
        if (!o["takes_value"]) continue;
        for (const char* words : {"choices", "words"})
            if (o.contains(words))
                for (const std::string word : o[words])
                    EXPECT_EQ(refusal(name, word), "") << name << " " << word;
        if (o["kind"] != "integer" && o["kind"] != "decimal") continue;
        const nlohmann::json& low = o["min"];
        const nlohmann::json& high = o["max"];
        EXPECT_EQ(refusal(name, low.dump()), "") << name;
        EXPECT_EQ(refusal(name, high.dump()), "") << name;
        const bool integer = o["kind"] == "integer";
        const std::string below = integer ? std::to_string(low.get<int64_t>() - 1)
                                          : std::to_string(low.get<double>() - 0.5);
        EXPECT_EQ(refusal(name, below).rfind("invalid value", 0), 0u) << name << " " << below;
        if (!integer || high.get<uint64_t>() < UINT64_MAX) {
            const std::string above = integer ? std::to_string(high.get<uint64_t>() + 1)
                                              : std::to_string(high.get<double>() + 0.5);
            EXPECT_EQ(refusal(name, above).rfind("invalid value", 0), 0u) << name << " " << above;
        }
    }
}

// ---------------------------------------------------------------------------
// Failures, through the built binary

// "<in>" and "<out>" in a case, for the folders made at run time.
std::string expand(std::string s, const std::string& in, const std::string& out) {
    for (const auto& [mark, folder] : {std::pair{std::string("<in>"), in}, {"<out>", out}})
        for (size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), folder);
    return s;
}

// A folder nobody can create files in: without write permission, or for
// root, which writes through permissions, with a read-only file system
// mounted over it. make() is false, and the case is skipped, only where
// root cannot mount.
struct read_only_folder {
    std::string path;
    bool mounted = false;
    bool make(const std::string& folder) {
        path = folder;
        if (geteuid() != 0) {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            return true;
        }
        const std::string command = "mount -t tmpfs -o ro,size=64k untilt-test '" + path + "'";
        mounted = std::system(command.c_str()) == 0;
        if (!mounted) std::printf("cannot mount a read-only folder as root: case skipped\n");
        return mounted;
    }
    void undo() {
        if (mounted) EXPECT_EQ(std::system(("umount '" + path + "'").c_str()), 0);
        mounted = false;
        if (!path.empty()) fs::permissions(path, fs::perms::owner_all);
    }
    ~read_only_folder() { undo(); }
};

// Each way a file or a command line can fail: the exit status, one line on
// standard error naming what failed, and nothing left behind in the output
// folder (no partial file, no temporary file) but what other inputs made.
TEST(CliErrors, OneLineAndNothingLeftBehind) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Each line of standard error: "untilt: SUBJECT: ..." holding the
        // fragment; a null subject for usage errors, which name no file.
        std::vector<std::pair<const char*, const char*>> messages;
        std::vector<std::string> left;  // what the output folder holds after
        bool writable_out = true;
        const char* folder_in_out = nullptr;  // made in the output folder first
    };
    const row rows[] = {
        {"missing file", {"<in>/missing.png", "<out>/x.png"}, 1, {{"<in>/missing.png", ""}}, {}},
        {"corrupt file", {"<in>/bad.png", "<out>/x.png"}, 1, {{"<in>/bad.png", ""}}, {}},
        {"zero-byte file", {"<in>/empty.png", "<out>/x.png"}, 1, {{"<in>/empty.png", ""}}, {}},
        {"directory",
         {"<in>/folder.png", "<out>/x.png"},
         1,
         {{"<in>/folder.png", "is a directory"}},
         {}},
        {"over --max-pixels",
         {"--max-pixels", "1000", "<in>/good.png", "<out>/x.png"},
         1,
         {{"<in>/good.png", "max-pixels"}},
         {}},
        {"own input",
         {"<in>/good.png", "<in>/good.png"},
         1,
         {{"<in>/good.png", "will not overwrite the input (use --in-place"}},
         {}},
        {"into the input's folder",
         {"-o", "<in>", "<in>/good.png"},
         1,
         {{"<in>/good.png", "will not overwrite the input"}},
         {}},
        {"another input",
         {"-o", "<in>/sub", "<in>/good.png", "<in>/sub/good.png"},
         1,
         {{"<in>/good.png", "will not overwrite the input <in>/sub/good.png"},
          {"<in>/sub/good.png", "will not overwrite the input (use --in-place"}},
         {}},
        {"unwritable folder",
         {"-o", "<out>", "<in>/good.png"},
         1,
         {{"<in>/good.png", "cannot create a file in"}},
         {},
         false},
        {"output folder is a file",
         {"<in>/good.png", "<in>/bad.png/x.png"},
         1,
         {{"<in>/good.png", "cannot create a file in <in>/bad.png"}},
         {}},
        {"a folder where the output goes",
         {"-o", "<out>", "<in>/good.png"},
         1,
         {{"<in>/good.png", "cannot write <out>/good.png"}},
         {"good.png"},
         true,
         "good.png"},
        {"report over an output",
         {"--report", "<out>/x.png", "<in>/good.png", "<out>/x.png"},
         1,
         {{"<out>/x.png", "the report would overwrite the output for <in>/good.png"}},
         {}},
        {"report over an overlay",
         {"--overlay", "<out>/o.png", "--report", "<out>/./o.png", "<in>/good.png", "<out>/x.png"},
         1,
         {{"<out>/./o.png", "the report would overwrite the overlay for <in>/good.png"}},
         {}},
        {"report is a folder",
         {"--report", "<out>/report.json", "<in>/good.png", "<out>/x.png"},
         1,
         {{"<out>/report.json", "is a directory"}},
         {"report.json"},
         true,
         "report.json"},
        {"report on a full disk",
         {"--report", "/dev/full", "<in>/good.png", "<out>/x.png"},
         1,
         {{"/dev/full", "cannot write the report: No space left on device"}},
         {"x.png"}},
        {"overlay over the output",
         {"--overlay", "<out>/x.png", "<in>/good.png", "<out>/x.png"},
         1,
         {{"<in>/good.png", "is written for <in>/good.png already"}},
         {}},
        {"one input twice in place",
         {"--in-place", "<in>/twice.png", "<in>/twice.png"},
         1,
         {{"<in>/twice.png", "the same input is given twice"}},
         {}},
        {"one input twice by two names",
         {"-o", "<out>", "<in>/good.png", "<in>/sub/../good.png"},
         1,
         {{"<in>/sub/../good.png", "the same input is given twice (also as <in>/good.png)"}},
         {"good.png"}},
        {"no such output folder",
         {"<in>/good.png", "<out>/none/x.png"},
         1,
         {{"<in>/good.png", "cannot create a file in"}},
         {}},
        // The folder is made when the first file is written into it.
        {"folder under a file",
         {"-o", "<in>/good.png/sub", "<in>/good.png"},
         1,
         {{"<in>/good.png", "good.png/sub: cannot create the folder"}},
         {}},
        {"failing encoder", {"<in>/colour.png", "<out>/x.pgm"}, 1, {{"<in>/colour.png", ""}}, {}},
        {"pages for one image",
         {"<in>/book.tif", "<out>/x.png"},
         1,
         {{"<in>/book.tif", "2 pages need a TIFF file"}},
         {}},
        {"dark 1-bit",
         {"--dark-paper", "<in>/bilevel.png", "<out>/x.png"},
         1,
         {{"<in>/bilevel.png", "--dark-paper needs a gray or colour page"}},
         {}},
        {"one name twice",
         {"-o", "<out>", "<in>/good.png", "<in>/sub/good.png"},
         1,
         {{"<in>/sub/good.png", "is written for <in>/good.png already"}},
         {"good.png"}},
        {"batch goes on",
         {"-o", "<out>", "<in>/missing.png", "<in>/colour.png"},
         1,
         {{"<in>/missing.png", ""}},
         {"colour.png"}},
        {"unknown option",
         {"--frobnicate", "<in>/good.png", "<out>/x.png"},
         2,
         {{nullptr, "unknown option --frobnicate"}},
         {}},
        {"no input", {}, 2, {{nullptr, "no input file"}}, {}},
        {"no output", {"<in>/good.png"}, 2, {{nullptr, "expected INPUT OUTPUT"}}, {}},
        {"bad threshold",
         {"--threshold", "300", "<in>/good.png", "<out>/x.png"},
         2,
         {{nullptr, "--threshold"}},
         {}},
        {"bad jobs", {"-j", "0", "<in>/good.png", "<out>/x.png"}, 2, {{nullptr, "-j"}}, {}},
        {"missing value",
         {"<in>/good.png", "<out>/x.png", "--max-angle"},
         2,
         {{nullptr, "--max-angle needs a value"}},
         {}},
        {"contradiction",
         {"--angle", "2", "--measure", "<in>/good.png"},
         2,
         {{nullptr, "--angle"}},
         {}},
        {"overlay file for a batch",
         {"--overlay", "<out>/o.png", "-o", "<out>", "<in>/good.png", "<in>/colour.png"},
         2,
         {{nullptr, "--overlay needs a folder"}},
         {}},
    };

    temp_dir dir;
    const std::string in = dir / "in";
    fs::create_directories(in + "/sub");
    fs::create_directory(in + "/folder.png");
    write_pages(in + "/good.png", {drawn(FMT_GRAY8, 2)});
    write_pages(in + "/sub/good.png", {drawn(FMT_GRAY8, 1)});
    write_pages(in + "/colour.png", {drawn(FMT_RGB24, -1)});
    write_pages(in + "/bilevel.png", {drawn(FMT_BILEVEL, -1)});
    write_pages(in + "/book.tif", {drawn(FMT_GRAY8, 1), drawn(FMT_GRAY8, 2)});
    write_bytes(in + "/bad.png", "\x89PNG\r\n\x1a\n and then nothing a PNG needs");
    write_bytes(in + "/empty.png", "");
    write_pages(in + "/twice.png", {drawn(FMT_GRAY8, 2)});
    const std::vector<std::string> inputs = listing(in);

    int k = 0;
    for (const row& r : rows) {
        if (std::find(r.args.begin(), r.args.end(), "/dev/full") != r.args.end() &&
            !fs::exists("/dev/full"))
            continue;
        const std::string out = dir / ("out" + std::to_string(k++));
        fs::create_directory(out);
        if (r.folder_in_out) fs::create_directory(out + "/" + r.folder_in_out);
        // Root writes through any permission, but not into a read-only mount.
        read_only_folder locked;
        if (!r.writable_out && !locked.make(out)) continue;
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(expand(a, in, out));
        const outcome o = run_binary(args, dir);

        EXPECT_EQ(o.status, r.status) << r.name << ": " << o.err;
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), r.messages.size()) << r.name << ": " << o.err;
        for (size_t m = 0; m < lines.size(); ++m) {
            const auto [subject, fragment] = r.messages[m];
            const std::string head =
                subject ? "untilt: " + expand(subject, in, out) + ": " : std::string("untilt: ");
            EXPECT_EQ(lines[m].rfind(head, 0), 0u) << r.name << ": " << lines[m];
            EXPECT_GT(lines[m].size(), head.size()) << r.name << ": no reason given";
            EXPECT_NE(lines[m].find(expand(fragment, in, out)), std::string::npos)
                << r.name << ": " << lines[m];
            if (!subject) {
                EXPECT_NE(lines[m].find("untilt --help"), std::string::npos) << r.name;
            }
        }
        EXPECT_TRUE(r.status != 2 || o.out.empty()) << r.name;

        locked.undo();
        EXPECT_EQ(listing(out), r.left) << r.name;
        EXPECT_EQ(listing(in), inputs) << r.name;
    }
}

// ---------------------------------------------------------------------------
// Files kept whole

// A little-endian gray TIFF whose pages all point at one uncompressed
// strip: it claims far more pixels than it holds.
std::string shared_strip_tiff(uint32_t width, uint32_t height, int pages) {
    std::string file = "II*";
    file += '\0';
    const auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) file += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const uint32_t strip = width * height;
    put(8 + strip, 4);  // the first directory, right after the strip
    file += std::string(strip, '\xC8');
    constexpr int ENTRIES = 9;
    const uint32_t directory_size = 2 + ENTRIES * 12 + 4;
    for (int k = 0; k < pages; ++k) {
        const uint32_t here = static_cast<uint32_t>(file.size());
        put(ENTRIES, 2);
        const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
            put(tag, 2);
            put(type, 2);
            put(1, 4);
            put(value, 4);
        };
        constexpr uint16_t SHORT = 3, LONG = 4;
        entry(256, LONG, width);
        entry(257, LONG, height);
        entry(258, SHORT, 8);
        entry(259, SHORT, 1);  // no compression
        entry(262, SHORT, 1);  // black is zero
        entry(273, LONG, 8);   // every page's strip is the same
        entry(277, SHORT, 1);
        entry(278, LONG, height);
        entry(279, LONG, strip);
        put(k + 1 < pages ? here + directory_size : 0, 4);
    }
    return file;
}

// A file's pages together are held to --max-total-pixels, however little
// data they share; below it every page is measured.
// The output and overlay folders are made when the first file is written
// into them: a run whose inputs all fail leaves no empty folder behind.
TEST(CliFiles, AFolderIsMadeOnlyForWhatIsWrittenInIt) {
    temp_dir dir;
    write_pages(dir / "good.png", {drawn(FMT_GRAY8, 2)});
    std::ofstream(dir / "bad.png") << "not an image";
    struct row {
        std::vector<std::string> args;
        const char* folder;
        bool made;
    };
    const row rows[] = {
        {{"-o", dir / "out/", dir / "bad.png"}, "out", false},
        {{"--measure", "--overlay", dir / "ov/", dir / "bad.png"}, "ov", false},
        {{"-o", dir / "made/", dir / "good.png"}, "made", true},
        {{"--measure", "--overlay", dir / "drawn/", dir / "good.png", dir / "bad.png"},
         "drawn",
         true},
    };
    for (const row& r : rows) {
        run_cli(r.args);
        EXPECT_EQ(fs::exists(dir / r.folder), r.made) << r.folder;
    }
}

TEST(CliFiles, TotalPixelsOfAFileAreLimited) {
    temp_dir dir;
    const std::string book = dir / "book.tif";
    write_bytes(book, shared_strip_tiff(300, 200, 40));  // 2.4 million pixels in all
    struct row {
        std::vector<std::string> limit;
        int status;
        size_t lines;
        const char* message;
    };
    const row rows[] = {
        {{}, 0, 40, ""},
        {{"--max-total-pixels", "2400000"}, 0, 40, ""},
        {{"--max-total-pixels", "2399999"}, 1, 0, "exceed --max-total-pixels"},
        {{"--max-pixels", "59999"}, 1, 0, "exceeds --max-pixels"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.limit;
        args.insert(args.end(), {"--measure", book});
        const outcome o = run_cli(args);
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(lines_of(o.out).size(), r.lines);
        EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
    }
}

// Replacing a file through a symbolic link replaces the file it names: the
// link stays a link and shows the result.
TEST(CliFiles, InPlaceThroughASymlinkReplacesItsTarget) {
    temp_dir dir;
    fs::create_directory(dir / "pages");
    const std::string target = dir / "pages/real.png", link = dir / "link.png";
    write_pages(target, {drawn(FMT_GRAY8, 3)});
    write_pages(dir / "copy.png", {drawn(FMT_GRAY8, 3)});
    fs::create_symlink("pages/real.png", link);
    ASSERT_EQ(run_cli({dir / "copy.png", dir / "want.png"}).status, 0);

    const outcome o = run_cli({"--in-place", link});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target), read_text(dir / "want.png"));
    EXPECT_EQ(listing(dir / "pages"), std::vector<std::string>{"real.png"});
}

// A batch stopped by a signal: every output is whole or absent, every input
// untouched or wholly replaced, no temporary left; a stop the tool can
// catch ends with 128 + the signal and says what was done.
TEST(CliSignals, AStoppedBatchLeavesNoTemporary) {
    struct row {
        int signal;
        bool in_place;
    };
    const row rows[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false},
                        {SIGINT, true},  {SIGKILL, false}, {SIGKILL, true}};
    constexpr int FILES = 16;

    temp_dir dir;
    const std::string original = dir / "original.png", want = dir / "want.png";
    write_pages(original, {large_page()});
    ASSERT_EQ(run_cli({"--interpolate", original, want}).status, 0);
    const std::string original_bytes = read_text(original), want_bytes = read_text(want);

    for (const row& r : rows) {
        const std::string name =
            std::string(strsignal(r.signal)) + (r.in_place ? ", in place" : "");
        const std::string in = dir / "in", out = dir / "out";
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        fs::create_directories(out);
        if (r.signal == SIGKILL) {
            // Only unnamed temporaries survive a SIGKILL untold.
            const int fd = ::open(out.c_str(), O_TMPFILE | O_RDWR, 0600);
            if (fd < 0) {
                std::printf("no unnamed files here: %s skipped\n", name.c_str());
                continue;
            }
            ::close(fd);
        }
        std::vector<std::string> args = {"--interpolate", "-j", "1"};
        args.insert(args.end(), r.in_place ? std::initializer_list<std::string>{"--in-place"}
                                           : std::initializer_list<std::string>{"-o", out});
        std::map<std::string, ino_t> inodes;
        for (int k = 0; k < FILES; ++k) {
            const std::string path = in + "/p" + std::to_string(k) + ".png";
            fs::copy_file(original, path);
            args.push_back(path);
            inodes[path] = identify(path)->inode;
        }
        // Some file is done: the batch is under way.
        const auto started = [&] {
            if (!r.in_place) {
                const std::vector<std::string> names = listing(out);
                return std::any_of(names.begin(), names.end(),
                                   [](const std::string& n) { return n[0] != '.'; });
            }
            for (const auto& [path, inode] : inodes)
                if (identify(path) && identify(path)->inode != inode) return true;
            return false;
        };

        const pid_t pid = start_binary(args, dir);
        ASSERT_NE(pid, 0);
        const std::string err_path = dir / "stderr.txt";
        for (int waited = 0; waited < 60000 && !started(); ++waited) ::usleep(1000);
        ::kill(pid, r.signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        if (r.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status)) << name;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << name;
            EXPECT_EQ(WEXITSTATUS(status), 128 + r.signal) << name << ": " << read_text(err_path);
            EXPECT_NE(read_text(err_path).find(std::string("stopped by SIG")), std::string::npos)
                << name << ": " << read_text(err_path);
        }
        for (const std::string& folder : {in, out})
            for (const std::string& n : listing(folder)) {
                EXPECT_NE(n[0], '.') << name << ": left " << folder << "/" << n;
                const std::string bytes = read_text(folder + "/" + n);
                if (folder == in)
                    EXPECT_TRUE(bytes == original_bytes || (r.in_place && bytes == want_bytes))
                        << name << ": " << n << " is neither the input nor its straightened page";
                else
                    EXPECT_TRUE(bytes == want_bytes) << name << ": " << n << " is not whole";
            }
        if (!r.in_place)
            EXPECT_LT(listing(out).size(), size_t{FILES}) << name << ": stopped too late";
    }
}

#ifdef UNTILT_TEXT_FIXTURES
// ---------------------------------------------------------------------------
// Measuring by the text

// A page of real text that fills the image, as a flatbed with a white lid
// gives it: no sheet edge shows.
// With a margin, the sheet lies on a dark background and its borders show.
io::page text_page(double angle, int32_t format = FMT_GRAY8, int32_t margin = 0) {
    const text_fixtures::design& page = a4_text_at_100_dpi();
    text_fixtures::shot shot;
    shot.angle_deg = angle;
    shot.format = format;
    shot.margin = margin;
    if (margin > 0) shot.background = 25;
    return as_page(text_fixtures::shoot(page, shot));
}

// Each method on a page with no sheet edge and on a sheet with one: auto
// takes whichever holds, border and text take theirs or none.
TEST(CliMethods, EachMethodOnEachKindOfPage) {
    struct row {
        const char* page;
        const char* method;
        const char* status;
        const char* source;
        double angle;                 // expected within 0.05 degree; NAN for none
        const char* sweep = nullptr;  // --max-text-angle
    };
    const row rows[] = {
        {"text", "auto", "straightened", "text", -1.4},
        {"text", "text", "straightened", "text", -1.4},
        {"text", "border", "no_angle", "none", NAN},
        {"sheet", "auto", "straightened", "border", 2.0},
        {"sheet", "border", "straightened", "border", 2.0},
        // The default sweep reaches steep text; beyond a narrower one, the
        // text is not taken.
        {"steep", "auto", "straightened", "text", 18.0},
        {"steep", "auto", "no_angle", "none", NAN, "15"},
    };
    temp_dir dir;
    write_pages(dir / "text.png", {text_page(-1.4)});
    write_pages(dir / "sheet.png", {drawn(FMT_GRAY8, 2)});
    write_pages(dir / "steep.png", {text_page(18)});
    for (const row& r : rows) {
        const std::string name = std::string(r.page) + " by " + r.method;
        std::vector<std::string> args = {"--method", r.method};
        if (r.sweep) args.insert(args.end(), {"--max-text-angle", r.sweep});
        args.insert(args.end(),
                    {"--report", "-", dir / (std::string(r.page) + ".png"), dir / "out.png"});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << name << ": " << o.err;
        const json report = json::parse(o.out);
        EXPECT_EQ(report["status"], r.status) << name;
        EXPECT_EQ(report["source"], r.source) << name;
        EXPECT_EQ(report["method"], r.method) << name;
        if (std::isnan(r.angle)) {
            EXPECT_TRUE(report["angle_deg"].is_null()) << name;
        } else {
            EXPECT_NEAR(report["angle_deg"].get<double>(), r.angle, 0.05) << name;
        }
    }
    const outcome line = run_cli({"--measure", dir / "text.png"});
    EXPECT_NE(line.out.find("deg by its text"), std::string::npos) << line.out;
}

// The tool's output, measured again, is level: nothing the turn left (the
// fill, the page's new edges) reads as a slant of its own.
TEST(CliMethods, OutputMeasuredAgainIsLevel) {
    struct row {
        const char* name;
        io::page page;
        std::vector<std::string> args;
        const char* source;  // what set the first turn
    };
    const row rows[] = {
        {"text, gray", text_page(2.5), {}, "text"},
        {"text, 1-bit", text_page(-3, FMT_BILEVEL), {}, "text"},
        {"text, colour, black fill", text_page(4, FMT_RGB24), {"--fill", "black"}, "text"},
        {"sheet", text_page(-3, FMT_GRAY8, 60), {}, "border"},
        {"sheet, interpolated", text_page(5, FMT_RGB24, 60), {"--interpolate"}, "border"},
    };
    temp_dir dir;
    for (const row& r : rows) {
        const std::string in = dir / "in.png", once = dir / "once.png";
        write_pages(in, {r.page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--report", "-", in, once});
        const outcome first = run_cli(args);
        ASSERT_EQ(first.status, 0) << r.name;
        EXPECT_EQ(json::parse(first.out)["source"], r.source) << r.name;
        const outcome again = run_cli({"--measure", "--report", "-", once});
        ASSERT_EQ(again.status, 0) << r.name;
        const json report = json::parse(again.out);
        if (report["angle_deg"].is_number()) {
            EXPECT_NEAR(report["angle_deg"].get<double>(), 0, 0.05)
                << r.name << ": " << report["source"];
        }
    }
}
#endif

}  // namespace
}  // namespace untilt::cli
