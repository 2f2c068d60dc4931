// The command line's conventions: standard input and output, output names
// and --format, what -v, -q and --dry-run show, the summary, --skip-existing,
// reruns in place, overlays of multi-page files, --dpi and the writers'
// options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.h"
#ifdef UNTILT_TEXT_FIXTURES
#include "text_fixtures/text_fixtures.h"
#endif
#include "untilt/files.h"

namespace untilt::cli {
namespace {

using namespace test_help;

// The pages the cases start from, in a folder of their own.
struct inputs {
    temp_dir dir;
    std::string in, out;
    inputs() : in(dir / "in"), out(dir / "out") {
        fs::create_directories(in);
        fs::create_directories(out);
        write_pages(in + "/gray.png", {drawn(FMT_GRAY8, 2)});
        write_pages(in + "/rgb.png", {drawn(FMT_RGB24, -1.5)});
        write_pages(in + "/bilevel.png", {drawn(FMT_BILEVEL, 1)});
        write_pages(in + "/blank.png", {as_page(fixtures::blank(400, 480, FMT_GRAY8, 25))});
        write_pages(in + "/book.tif",
                    {drawn(FMT_GRAY8, 1), drawn(FMT_RGB24, -2), drawn(FMT_BILEVEL, 3)});
    }
    std::string operator()(const std::string& name) const { return in + "/" + name; }
};

// "<in>" and "<out>" in a case, for the folders made at run time.
std::string expand(std::string s, const inputs& files) {
    for (const auto& [mark, folder] :
         {std::pair{std::string("<in>"), files.in}, {"<out>", files.out}})
        for (size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, mark.size(), folder);
    return s;
}

std::vector<std::string> expand_all(const std::vector<std::string>& args, const inputs& files) {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(expand(a, files));
    return out;
}

struct timespec modified(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets a file's time `seconds` into the past.
void age(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// Sets a file's access and modification times to `t`, to the nanosecond.
void set_time(const std::string& path, const struct timespec& t) {
    const struct timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0) << path;
}

// ---------------------------------------------------------------------------
// Standard input and output

// An image through standard input and output is the one a file run writes,
// byte for byte, a TIFF too, into a pipe that no writer can seek in. The
// page lines go to standard error then, so that standard output holds the
// image alone.
TEST(CliStreams, StandardStreamsCarryWhatFilesWould) {
    struct row {
        const char* input;
        bool from_stdin;
        std::vector<std::string> format;
        const char* want;  // the same input written to a file of this name
        size_t pages;
    };
    const row rows[] = {
        {"gray.png", true, {"--format", "png"}, "want.png", 1},
        {"book.tif", true, {"--format", "tiff"}, "want.tif", 3},
        {"rgb.png", false, {"--format", "jpeg"}, "want.jpg", 1},
        {"gray.png", false, {"--format", "pnm"}, "want.pgm", 1},
        {"bilevel.png", true, {"--format", "pnm"}, "want.pbm", 1},
        {"rgb.png", false, {"--format=pnm"}, "want.ppm", 1},
    };
    const inputs files;
    for (const row& r : rows) {
        const std::string name = std::string(r.input) + " as " + r.want;
        const std::string in = files(r.input), want = files.out + "/" + r.want;
        ASSERT_EQ(run_cli({in, want}).status, 0) << name;
        std::vector<std::string> args = r.format;
        args.insert(args.end(), {r.from_stdin ? STANDARD_STREAM : in, STANDARD_STREAM});
        const outcome o = run_binary(args, files.dir, r.from_stdin ? in : "", true);
        EXPECT_EQ(o.status, 0) << name << ": " << o.err;
        EXPECT_TRUE(o.out == read_text(want)) << name << ": " << o.out.size() << " bytes";
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), r.pages) << name << ": " << o.err;
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind((r.from_stdin ? "-" : in) + (r.pages > 1 ? " page " : ": "), 0),
                      0u)
                << name << ": " << line;
    }

    // A report on standard output leaves the page lines to standard error.
    const outcome report =
        run_binary({"--measure", "--report", "-", "-"}, files.dir, files("gray.png"), true);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(json::parse(report.out)["file"], "-");
    EXPECT_EQ(report.err.rfind("-: 2.", 0), 0u) << report.err;

    // Image data is not written to a terminal.
    std::ostringstream out, err;
    const std::vector<std::string> args = {"--format", "png", files("gray.png"), "-"};
    const std::vector<const char*> argv = argv_of(args);  // points into args
    EXPECT_EQ(run(static_cast<int>(argv.size()) - 1, argv.data(), {out, err, false, true}), 2);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("terminal"), std::string::npos) << err.str();
}

// ---------------------------------------------------------------------------
// Output names and formats

// Each command line that cannot be done as it stands: exit status 2, one
// line saying the rule, and nothing written anywhere, no file named "-"
// either.
TEST(CliNames, UsageErrorsSayTheRule) {
    struct row {
        std::vector<std::string> args;
        const char* fragment;
    };
    const char* const formats =
        "names no format untilt writes: PNG (.png), TIFF (.tif, .tiff), "
        "JPEG (.jpg, .jpeg), PBM, PGM or PPM (.pbm, .pgm, .ppm, or .pnm";
    const row rows[] = {
        {{"<in>/gray.png", "-"}, "- as OUTPUT needs --format png, tiff, jpeg, pnm or pdf"},
        {{"--format", "png", "--report", "-", "<in>/gray.png", "-"},
         "standard output cannot take both the image and the report (--report -)"},
        {{"--format", "png", "-o", "-", "<in>/gray.png"}, "-o takes a folder"},
        {{"-o", "<out>", "-"}, "standard input has no name to write it under in <out>"},
        {{"--overlay", "<out>", "-", "<out>/x.png"}, "standard input has no name for its overlay"},
        {{"--in-place", "-"}, "--in-place cannot replace standard input"},
        {{"--format", "webp", "<in>/gray.png", "<out>/x.webp"},
         "invalid value 'webp' for --format (expected png, tiff, jpeg, pnm or pdf)"},
        {{"<in>/gray.png", "<out>/x.pdf"}, "<out>/x.pdf "},
        {{"<in>/gray.png", "<out>/x.webp"}, "<out>/x.webp "},
        {{"<in>/gray.png", "<out>/x.bmp"}, "<out>/x.bmp "},
        {{"<in>/gray.png", "<out>/x"}, "<out>/x "},
        {{"-o", "<out>", "<in>/gray.png", "<in>/noext"}, "<out>/noext "},
        {{"--overlay", "<out>/o.webp", "<in>/gray.png", "<out>/x.png"}, "--overlay <out>/o.webp "},
        {{"--overlay", "-", "<in>/gray.png", "<out>/x.png"}, "--overlay cannot write to standard"},
        {{"--format", "tiff", "--in-place", "<in>/gray.png"},
         "--format cannot be combined with --in-place"},
        {{"--compression", "zip", "<in>/gray.png", "<out>/x.tif"},
         "invalid value 'zip' for --compression (expected none, lzw, deflate, packbits, jpeg or "
         "g4)"},
        {{"--compression", "lzw", "<in>/gray.png", "<out>/x.png"},
         "--compression is for TIFF outputs"},
        {{"--compression", "lzw", "--format", "png", "-o", "<out>", "<in>/book.tif"},
         "--compression is for TIFF outputs"},
        {{"--quality", "101", "<in>/gray.png", "<out>/x.jpg"}, "--quality (expected 1 to 100)"},
        {{"--quality", "80", "<in>/gray.png", "<out>/x.png"}, "--quality is for JPEG outputs"},
        {{"--quality", "80", "--compression", "lzw", "<in>/gray.png", "<out>/x.tif"},
         "--quality is for JPEG outputs"},
        {{"--png-level", "10", "<in>/gray.png", "<out>/x.png"}, "--png-level (expected 0 to 9)"},
        {{"--png-level", "6", "<in>/gray.png", "<out>/x.jpg"}, "--png-level is for PNG outputs"},
        {{"--dpi-force", "<in>/gray.png", "<out>/x.png"}, "--dpi-force needs --dpi"},
        {{"--dpi", "0", "<in>/gray.png", "<out>/x.png"}, "--dpi (expected 1 to 100000)"},
        {{"--dpi", "-300", "<in>/gray.png", "<out>/x.png"},
         "invalid value '-300' for --dpi (expected 1 to 100000)"},
        {{"--dpi=nan", "<in>/gray.png", "<out>/x.png"},
         "invalid value 'nan' for --dpi (expected 1 to 100000)"},
        {{"--dpi", "inf", "<in>/gray.png", "<out>/x.png"}, "invalid value 'inf' for --dpi"},
        {{"--max-input-bytes", "0", "-", "<out>/x.png"},
         "invalid value '0' for --max-input-bytes (expected a positive count)"},
        {{"--max-input-bytes", "1G", "-", "<out>/x.png"},
         "invalid value '1G' for --max-input-bytes"},
        {{"-qv", "<in>/gray.png", "<out>/x.png"}, "-q takes no value, and was given 'v'"},
        {{"--dry-run=yes", "<in>/gray.png", "<out>/x.png"},
         "--dry-run takes no value, and was given 'yes'"},
        {{"--min-angle", "5", "--max-angle", "2.5", "<in>/gray.png", "<out>/x.png"},
         "--min-angle 5 is larger than --max-angle 2.5"},
        {{"--overlay", "<out>/o.png", "-o", "<out>", "<in>/gray.png", "<in>/rgb.png"},
         "--overlay needs a folder when there are several inputs, not the file <out>/o.png"},
        {{"-q", "-v", "<in>/gray.png", "<out>/x.png"}, "choose one of -q and -v"},
        {{"--orient", "--measure", "<in>/gray.png"}, "--orient turns the pages written"},
        {{"--orient", "--angle", "2", "<in>/gray.png", "<out>/x.png"},
         "--angle measures nothing, so no orientation to turn by for --orient"},
        {{"--skip-existing", "--in-place", "<in>/gray.png"}, "--skip-existing needs outputs"},
        {{"--skip-existing", "--format", "png", "<in>/gray.png", "-"},
         "--skip-existing has nothing to compare on standard output"},
    };
    const inputs files;
    fs::copy_file(files("gray.png"), files("noext"));
    const std::vector<std::string> before = listing(files.in);
    // The binary runs in this process's folder, where a stray "-" would land.
    const bool dash_before = fs::exists("-");
    for (const row& r : rows) {
        const std::vector<std::string> args = expand_all(r.args, files);
        std::string name;
        for (const std::string& a : r.args) name += a + " ";
        const outcome o = run_binary(args, files.dir);
        EXPECT_EQ(o.status, 2) << name << ": " << o.err;
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), 1u) << name << ": " << o.err;
        EXPECT_EQ(lines[0].rfind("untilt: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(expand(r.fragment, files)), std::string::npos) << lines[0];
        if (std::string(r.fragment).back() == ' ')  // an unknown extension's
            EXPECT_NE(lines[0].find(formats), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("(see untilt --help)"), std::string::npos) << lines[0];
        EXPECT_TRUE(o.out.empty()) << name;
        EXPECT_TRUE(listing(files.out).empty()) << name;
        EXPECT_EQ(listing(files.in), before) << name;
        EXPECT_EQ(fs::exists("-"), dash_before) << name;
    }
}

// The output's format is its name's, or --format's, which -o's names then
// take as their extension; .pnm and --format pnm are PBM, PGM or PPM as the
// page needs.
TEST(CliNames, FormatFollowsTheNameOrFormat) {
    struct row {
        std::vector<std::string> args;
        const char* written;  // in the output folder
        io::file_format format;
    };
    const row rows[] = {
        {{"<in>/gray.png", "<out>/x.dat", "--format", "tiff"}, "x.dat", io::file_format::tiff},
        {{"<in>/gray.png", "<out>/x.TIF"}, "x.TIF", io::file_format::tiff},
        {{"-o", "<out>", "--format", "jpeg", "<in>/gray.png"}, "gray.jpg", io::file_format::jpeg},
        {{"-o", "<out>", "--format", "pnm", "<in>/bilevel.png"},
         "bilevel.pnm",
         io::file_format::pbm},
        {{"<in>/gray.png", "<out>/x.pnm"}, "x.pnm", io::file_format::pgm},
        {{"<in>/rgb.png", "<out>/x.pnm"}, "x.pnm", io::file_format::ppm},
        {{"<in>/book.tif", "<out>/x.png", "--format", "tiff"}, "x.png", io::file_format::tiff},
    };
    for (const row& r : rows) {
        const inputs files;
        const outcome o = run_cli(expand_all(r.args, files));
        EXPECT_EQ(o.status, 0) << r.written << ": " << o.err;
        EXPECT_EQ(listing(files.out), std::vector<std::string>{r.written});
        EXPECT_EQ(read_doc(files.out + "/" + r.written).format, r.format) << r.written;
    }
}

// ---------------------------------------------------------------------------
// What is said

// The figures -v shows are the report's, rounded, and the decision is the
// engine's.
TEST(CliSaying, VerboseShowsBothMeasurementsAndTheDecision) {
    const auto figure = [](const json& v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v.get<double>());
        return std::string(text);
    };
    // The lines between the page's and the time's, from its report object.
    const auto details = [&](const json& j) -> std::vector<std::string> {
        if (j["status"] == "turned") return {"  nothing measured: turned as given"};
        const json &b = j["border"], &t = j["text"], &o = j["orientation"];
        return {
            "  threshold " + std::to_string(j["threshold"].get<int>()) + ", chosen from the page",
            b["found"] ? "  border: " + figure(b["angle_deg"]) + " deg, " +
                             std::to_string(b["sides_found"].get<int>()) + " sides found, " +
                             std::to_string(b["sides_kept"].get<int>()) + " kept, within " +
                             figure(b["spread_deg"]) + " deg"
                       : "  border: none found (" + std::to_string(b["sides_found"].get<int>()) +
                             " sides found)",
            t["found"]
                ? "  text: " + figure(t["angle_deg"]) + " deg, clarity " + figure(t["clarity"]) +
                      ", halves within " + figure(t["spread_deg"]) + " deg"
                : "  text: no lines found",
            "  decision: " + j["source"].get<std::string>() + ", " + j["reason"].get<std::string>(),
            "  orientation: " +
                (o["deg"].is_null() ? std::string("unsure")
                                    : std::to_string(o["deg"].get<int>()) + " deg") +
                ", confidence " + figure(o["confidence"]) + ", " + o["reason"].get<std::string>()};
    };
    struct row {
        const char* input;
        std::vector<std::string> args;
    };
    const row rows[] = {{"gray.png", {}}, {"blank.png", {}}, {"gray.png", {"--angle", "1"}}};
    const inputs files;
    const std::string report = files.out + "/report.json";
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-v", "--report", report, files(r.input), files.out + "/x.png"});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << r.input << ": " << o.err;
        const std::vector<std::string> want = details(json::parse(read_text(report)));
        const std::vector<std::string> lines = lines_of(o.out);
        ASSERT_EQ(lines.size(), want.size() + 2) << o.out;
        EXPECT_EQ(lines[0].rfind(files(r.input) + ": ", 0), 0u) << lines[0];
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(lines[k + 1], want[k]);
        EXPECT_EQ(lines.back().rfind("  time: ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(" ms straightening, "), std::string::npos) << lines.back();
        // -v ends with the summary.
        EXPECT_NE(o.err.find("; 0 files failed; "), std::string::npos) << o.err;
    }
}

// -q leaves warnings out with the page lines; a failure is still said.
TEST(CliSaying, QuietHidesWarnings) {
    const inputs files;
    // Samples up to 100: the reader scales them and warns.
    const io::page page = drawn(FMT_GRAY8, 2);
    std::string pgm = "P5\n400 480\n100\n";
    for (const uint8_t v : page.pixels) pgm += static_cast<char>(v * 100 / 255);
    write_bytes(files("low.pgm"), pgm);
    struct row {
        std::vector<std::string> args;
        bool said;
    };
    const row rows[] = {{{}, true}, {{"-q"}, false}, {{"--quiet"}, false}};
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--measure", files("low.pgm"), files("missing.png")});
        const outcome o = run_cli(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.find("warning: samples scaled") != std::string::npos, r.said) << o.err;
        EXPECT_EQ(o.out.empty(), !r.said) << o.out;
        EXPECT_NE(o.err.find(files("missing.png") + ": "), std::string::npos) << o.err;
    }
}

// A dry run says what each file would become and touches nothing: no
// folder, no output, no overlay, no report, no input replaced.
TEST(CliSaying, DryRunWritesNothing) {
    const inputs files;
    const std::string fresh = files.dir / "fresh";
    const std::string gray = files("gray.png"), book = files("book.tif"),
                      missing = files("missing.png");
    const outcome o = run_cli({"--dry-run", "-o", fresh + "/out", "--overlay", fresh + "/ov",
                               "--report", fresh + "/report.json", gray, missing, book});
    EXPECT_EQ(o.status, 1);  // as the run itself would end
    EXPECT_FALSE(fs::exists(fresh));
    const std::vector<std::string> want = {
        gray + " -> " + fresh + "/out/gray.png (1 page)",
        gray + " -> " + fresh + "/ov/gray-overlay.png (overlay, 1 page)",
        book + " -> " + fresh + "/out/book.tif (3 pages)",
        book + " -> " + fresh + "/ov/book-p001-overlay.png (overlay of page 1)",
        book + " -> " + fresh + "/ov/book-p002-overlay.png (overlay of page 2)",
        book + " -> " + fresh + "/ov/book-p003-overlay.png (overlay of page 3)",
        "report -> " + fresh + "/report.json",
    };
    EXPECT_EQ(lines_of(o.out), want);
    EXPECT_EQ(o.err.rfind("untilt: " + missing + ": ", 0), 0u) << o.err;

    const std::string bytes = read_text(gray);
    const struct timespec time = modified(gray);
    const outcome in_place = run_cli({"--dry-run", "--in-place", gray});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.out, gray + " -> " + gray + " (1 page, in place)\n");
    EXPECT_EQ(read_text(gray), bytes);
    EXPECT_TRUE(same_time(modified(gray), time));
}

// With --report -, a dry run gives each file's record on standard output,
// as a program planning a batch reads them, and its lines on standard
// error: what it would write, what it would leave alone, what it refuses.
TEST(CliSaying, DryRunReportsEachFileOnStandardOutput) {
    const inputs files;
    const std::string gray = files("gray.png"), book = files("book.tif"), rgb = files("rgb.png");
    fs::create_directories(files.dir / "again");
    const std::string again = files.dir / "again/gray.png";
    fs::copy_file(gray, again);
    write_bytes(files.out + "/rgb.png", "done");
    age(rgb, 3600);
    const outcome o = run_cli({"--dry-run", "--skip-existing", "--report", "-", "-o", files.out,
                               gray, book, rgb, again, files("missing.png")});
    EXPECT_EQ(o.status, 1);
    std::vector<json> records;
    for (const std::string& line : lines_of(o.out)) records.push_back(json::parse(line));
    ASSERT_EQ(records.size(), 5u) << o.out;
    EXPECT_EQ(records[0],
              json::parse(R"({"file": ")" + gray + R"(", "pages": 1, "output": ")" + files.out +
                          R"(/gray.png", "status": "planned", "in_place": false,
                                          "writes": [")" +
                          files.out + R"(/gray.png"]})"));
    EXPECT_EQ(records[1]["pages"], 3);
    EXPECT_EQ(records[2]["status"], "skipped");
    EXPECT_EQ(records[2]["output"], files.out + "/rgb.png");
    EXPECT_EQ(records[3]["status"], "error");
    EXPECT_EQ(records[3]["error"], files.out + "/gray.png is written for " + gray + " already");
    EXPECT_EQ(records[4]["status"], "error");
    EXPECT_NE(o.err.find(gray + " -> " + files.out + "/gray.png (1 page)\n"), std::string::npos)
        << o.err;
    EXPECT_EQ(read_text(files.out + "/rgb.png"), "done");
    EXPECT_FALSE(fs::exists(files.out + "/gray.png"));
}

// The last line of standard error that a progress bar's clearing leaves.
std::string last_line(const std::string& err) {
    const std::vector<std::string> lines = lines_of(err);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const size_t cleared = line->rfind("\033[K");
        const std::string text = cleared == std::string::npos ? *line : line->substr(cleared + 3);
        if (!text.empty()) return text;
    }
    return "";
}

// A batch ends with its counts on a terminal or with -v, never with -q.
TEST(CliSaying, SummaryCountsTheBatch) {
    struct row {
        std::vector<std::string> args;
        bool terminal;
        const char* summary;  // its start; null: none
    };
    const char* const writing = "untilt: 1 page straightened, 1 left as it was; 1 file failed; ";
    const row rows[] = {
        {{"-o", "<out>"}, true, writing},
        {{"-o", "<out>", "-v"}, false, writing},
        {{"-o", "<out>"}, false, nullptr},
        {{"-o", "<out>", "-q"}, true, nullptr},
        {{"--measure"}, true, "untilt: 2 pages measured, 1 with an angle; 1 file failed; "},
    };
    for (const row& r : rows) {
        const inputs files;
        std::vector<std::string> args = expand_all(r.args, files);
        args.insert(args.end(), {files("gray.png"), files("blank.png"), files("missing.png")});
        const outcome o = run_cli(args, r.terminal);
        EXPECT_EQ(o.status, 1);
        const std::string last = last_line(o.err);
        if (!r.summary) {
            EXPECT_EQ(last.rfind("untilt: " + files("missing.png"), 0), 0u) << last;
            continue;
        }
        EXPECT_EQ(last.rfind(r.summary, 0), 0u) << last;
        EXPECT_EQ(last.substr(last.size() - 2), " s") << last;
    }
}

// ---------------------------------------------------------------------------
// --skip-existing

// Only an output newer than its input is left alone, be it by a nanosecond;
// one as old, older, or none, is written, and the report says which was
// which.
TEST(CliSkip, OnlyANewerOutputIsLeftAlone) {
    constexpr int64_t none = INT64_MIN, hour = int64_t{3600} * 1000000000;
    struct row {
        const char* name;
        int64_t output_after_ns;  // the output's time less the input's
        bool left_alone;
    };
    const row rows[] = {
        {"no output", none, false},      {"an hour newer", hour, true},
        {"an hour older", -hour, false}, {"as old", 0, false},
        {"a nanosecond newer", 1, true}, {"a nanosecond older", -1, false},
    };
    for (const row& r : rows) {
        const inputs files;
        const std::string in = files("gray.png"), out = files.out + "/gray.png";
        // Two hours back, half way through a second: a nanosecond either way
        // stays in it.
        const struct timespec input_time = {::time(nullptr) - 7200, 500000000};
        set_time(in, input_time);
        if (r.output_after_ns != none) {
            write_bytes(out, "stale");
            const int64_t ns = input_time.tv_nsec + r.output_after_ns % 1000000000;
            set_time(out, {input_time.tv_sec + r.output_after_ns / 1000000000, ns});
        }
        const outcome o = run_cli({"--skip-existing", "--report", "-", "-o", files.out, in});
        ASSERT_EQ(o.status, 0) << r.name << ": " << o.err;
        const json report = json::parse(o.out);
        EXPECT_EQ(report["status"], r.left_alone ? "skipped" : "straightened") << r.name;
        EXPECT_EQ(report["output"], out) << r.name;
        EXPECT_EQ(read_text(out) == "stale", r.left_alone) << r.name;
        if (r.left_alone) EXPECT_EQ(o.err, in + ": " + out + " is newer, left alone\n") << r.name;
    }
}

// A batch stopped part way is finished by a second run, which writes only
// what the first did not: what was done keeps its file and its time.
TEST(CliSkip, SecondRunFinishesAStoppedBatch) {
    constexpr int FILES = 12;
    temp_dir dir;
    const std::string in = dir / "in", out = dir / "out", want = dir / "want.png";
    fs::create_directories(in);
    write_pages(in + "/p0.png", {large_page()});
    ASSERT_EQ(run_cli({in + "/p0.png", want}).status, 0);
    std::vector<std::string> args = {"--skip-existing", "-j", "1", "-o", out};
    for (int k = 0; k < FILES; ++k) {
        const std::string path = in + "/p" + std::to_string(k) + ".png";
        if (k > 0) fs::copy_file(in + "/p0.png", path);
        // Older than anything written, whatever the clock's grain.
        age(path, 3600);
        args.push_back(path);
    }
    // The outputs in place, not a hidden temporary on its way.
    const auto written = [&] {
        std::vector<std::string> names;
        if (fs::exists(out))
            for (const std::string& n : listing(out))
                if (n[0] != '.') names.push_back(n);
        return names;
    };
    const pid_t pid = start_binary(args, dir);
    ASSERT_NE(pid, 0);
    for (int waited = 0; waited < 60000 && written().empty(); ++waited) ::usleep(1000);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 128 + SIGINT) << read_text(dir / "stderr.txt");

    std::map<std::string, std::pair<ino_t, struct timespec>> done;
    for (const std::string& name : written())
        done[name] = {identify(out + "/" + name)->inode, modified(out + "/" + name)};
    ASSERT_GT(done.size(), 0u);
    ASSERT_LT(done.size(), size_t{FILES}) << "stopped too late";

    args.insert(args.end(), {"-v", "--report", dir / "report.json"});
    const outcome again = run_cli(args);
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(listing(out).size(), size_t{FILES});
    for (const std::string& name : listing(out)) {
        EXPECT_EQ(read_text(out + "/" + name), read_text(want)) << name;
        const auto was = done.find(name);
        if (was == done.end()) continue;
        EXPECT_EQ(identify(out + "/" + name)->inode, was->second.first) << name;
        EXPECT_TRUE(same_time(modified(out + "/" + name), was->second.second)) << name;
    }
    size_t skipped = 0;
    for (const json& j : json_lines(read_text(dir / "report.json")))
        skipped += j["status"] == "skipped";
    EXPECT_EQ(skipped, done.size());
    const std::string counted = ", " + std::to_string(done.size()) + " skipped as up to date";
    EXPECT_NE(last_line(again.err).find(counted), std::string::npos) << again.err;
}

// ---------------------------------------------------------------------------
// Reruns in place

#ifdef UNTILT_TEXT_FIXTURES
// A page of text whose sheet falls short of the scan along some sides
// (the top and the left unless said), where a dark background shows:
// turned by its text, cut to its sheet. A fade over the top band's last
// rows leaves what passes for paper there to the threshold.
io::page short_sheet(double angle, int32_t format,
                     text_fixtures::shot::sides bands = {40, 0, 30, 0}, int32_t fade = 0) {
    const text_fixtures::design& page = a4_text_at_100_dpi();
    text_fixtures::shot shot;
    shot.angle_deg = angle;
    shot.format = format;
    shot.background = 25;
    shot.short_by = bands;
    fixtures::image img = text_fixtures::shoot(page, shot);
    for (int32_t y = 0; y < fade; ++y)
        for (int32_t x = bands.left; x < img.width - bands.right; ++x)
            fixtures::set(img, x, bands.top - fade + y, static_cast<uint8_t>(25 + 210 * y / fade));
    return as_page(img);
}
#endif

// A page straightened once comes out of a second run as it went in, and
// the file is then left untouched: the same bytes, inode and time, JPEG's
// too, which no second encoding would keep, and a page cut to its sheet by
// its text is cut no more. A writer's option asked for is a reason to write
// the file again.
TEST(CliInPlace, RerunOverStraightPagesChangesNothing) {
    struct row {
        const char* name;
        io::page page;
        std::vector<std::string> args;
        bool untouched;
        bool cut = false;  // the first run cuts the page down
    };
    const row rows[] = {
        {"gray.png", drawn(FMT_GRAY8, 2.5), {}, true},
        {"rgb.tif", drawn(FMT_RGB24, -2), {}, true},
        {"bilevel.pbm", drawn(FMT_BILEVEL, 1.5), {}, true},
        {"gray.jpg", drawn(FMT_GRAY8, 3), {}, true},
        {"rgb.jpg", drawn(FMT_RGB24, -1), {}, true},
        {"large.png", large_page(), {}, true},
        {"level.png", drawn(FMT_GRAY8, 2.5), {"--png-level", "9"}, false},
#ifdef UNTILT_TEXT_FIXTURES
        {"text.png", short_sheet(2.5, FMT_GRAY8), {}, true, true},
        {"text.tif", short_sheet(-1.5, FMT_BILEVEL), {}, true, true},
        {"text, level.png", short_sheet(0, FMT_RGB24), {}, true, true},
        {"text, colour.png", short_sheet(-3, FMT_RGB24), {}, true, true},
        // Background all round: the border would take it, unless told not to.
        {"text, fading edge.png",
         short_sheet(0, FMT_GRAY8, {95, 95, 95, 95}, 85),
         {"--method", "text"},
         true,
         true},
        {"text, smooth.png", short_sheet(-2, FMT_GRAY8), {"--interpolate"}, true, true},
#endif
    };
    temp_dir dir;
    for (const row& r : rows) {
        const std::string path = dir / r.name;
        write_pages(path, {r.page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--in-place", path});
        ASSERT_EQ(run_cli(args).status, 0) << r.name;
        if (r.cut) {
            const io::page once = read_page(path);
            EXPECT_LT(once.width, r.page.width) << r.name;
            EXPECT_LT(once.height, r.page.height) << r.name;
        }
        const std::string bytes = read_text(path);
        const ino_t inode = identify(path)->inode;
        const struct timespec time = modified(path);
        const outcome again = run_cli(args);
        ASSERT_EQ(again.status, 0) << r.name << ": " << again.err;
        EXPECT_TRUE(read_text(path) == bytes) << r.name << ": " << again.out;
        EXPECT_EQ(identify(path)->inode == inode && same_time(modified(path), time), r.untouched)
            << r.name << ": " << again.out;
    }
}

// ---------------------------------------------------------------------------
// Overlays of multi-page files

// A file that fails part way leaves none of its pages' overlays, and a
// page's overlay may not take a name another input's overlay has.
TEST(CliOverlay, PagesOfAFailedFileLeaveNoOverlay) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        const char* message;
        std::vector<std::string> left;  // in the overlays' folder
    };
    const row rows[] = {
        {"a 1-bit third page",
         {"--dark-paper", "<in>/book.tif"},
         "page 3: --dark-paper needs a gray or colour page",
         {}},
        {"a page's name taken",
         {"<in>/book.tif", "<in>/book-p002.png"},
         "<out>/ov/book-p002-overlay.png is written for <in>/book-p002.png already",
         {"book-p002-overlay.png"}},
    };
    for (const row& r : rows) {
        const inputs files;
        fs::copy_file(files("gray.png"), files("book-p002.png"));
        std::vector<std::string> args = {"--measure", "--overlay", files.out + "/ov"};
        for (const std::string& a : r.args) args.push_back(expand(a, files));
        const outcome o = run_cli(args);
        EXPECT_EQ(o.status, 1) << r.name;
        EXPECT_NE(o.err.find(files("book.tif") + ": " + expand(r.message, files)),
                  std::string::npos)
            << r.name << ": " << o.err;
        EXPECT_EQ(listing(files.out + "/ov"), r.left) << r.name;
    }
}

// ---------------------------------------------------------------------------
// Resolution and the writers

// --dpi gives a page that carries no resolution one, --dpi-force any page;
// the output carries it, and the engine measures the text by it.
TEST(CliWriting, GivenResolutionReachesOutputAndEngine) {
    struct row {
        double file_dpi;  // 0: none
        std::vector<std::string> args;
        double dpi;       // written, 0 for none
        double work_dpi;  // the text's measurement's
    };
    // A 480-pixel page is guessed at 100 dpi; 150 and 200 are plausible
    // for it, and measured as they are.
    const row rows[] = {
        {0, {}, 0, 100},
        {0, {"--dpi", "150"}, 150, 150},
        {200, {"--dpi", "150"}, 200, 200},
        {200, {"--dpi=150", "--dpi-force"}, 150, 150},
    };
    temp_dir dir;
    for (const row& r : rows) {
        std::string label = std::to_string(r.file_dpi);
        for (const std::string& a : r.args) label += " " + a;
        io::page page = drawn(FMT_GRAY8, 2);
        page.dpi_x = page.dpi_y = r.file_dpi;
        write_pages(dir / "in.png", {page});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--report", "-", dir / "in.png", dir / "out.png"});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << label << ": " << o.err;
        const json report = json::parse(o.out);
        EXPECT_NEAR(report["image"]["dpi_x"].get<double>(), r.dpi, 0.01) << label;
        EXPECT_NEAR(report["text"]["work_dpi"].get<double>(), r.work_dpi, 0.01) << label;
        const io::page got = read_page(dir / "out.png");
        EXPECT_NEAR(got.dpi_x, r.dpi, 0.05) << label;
        EXPECT_NEAR(got.dpi_y, r.dpi, 0.05) << label;
    }
}

// The writers' options reach the image layer: a page the tool writes as it
// read it (over --max-angle) is byte for byte what the layer writes of it
// with those options.
TEST(CliWriting, OptionsReachTheWriter) {
    struct row {
        std::vector<std::string> args;
        const char* output;
        int32_t format;
        io::write_options options;
    };
    using io::tiff_compression;
    const row rows[] = {
        {{"--quality", "30"}, "x.jpg", FMT_RGB24, {.jpeg_quality = 30}},
        {{"--quality", "95"}, "x.jpg", FMT_GRAY8, {.jpeg_quality = 95}},
        {{"--compression", "lzw"}, "x.tif", FMT_GRAY8, {.compression = tiff_compression::lzw}},
        {{"--compression", "none"}, "x.tif", FMT_RGB24, {.compression = tiff_compression::none}},
        {{"--compression", "packbits"},
         "x.tif",
         FMT_BILEVEL,
         {.compression = tiff_compression::packbits}},
        {{"--compression", "deflate"},
         "x.tif",
         FMT_BILEVEL,
         {.compression = tiff_compression::deflate}},
        {{"--compression", "g4"}, "x.tif", FMT_BILEVEL, {.compression = tiff_compression::g4}},
        {{"--compression", "jpeg", "--quality", "40"},
         "x.tif",
         FMT_RGB24,
         {.jpeg_quality = 40, .compression = tiff_compression::jpeg}},
        {{"--png-level", "0"}, "x.png", FMT_GRAY8, {.png_level = 0}},
        {{"--png-level", "9"}, "x.png", FMT_RGB24, {.png_level = 9}},
    };
    temp_dir dir;
    for (const row& r : rows) {
        std::string label = r.output;
        for (const std::string& a : r.args) label += " " + a;
        const std::string in = dir / "in.png", out = dir / r.output, want = dir / "want";
        write_pages(in, {drawn(r.format, 3)});
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--max-angle", "0", in, out});
        const outcome o = run_cli(args);
        ASSERT_EQ(o.status, 0) << label << ": " << o.err;
        ASSERT_EQ(io::write_image(want, io::format_from_extension(out), {read_page(in)}, r.options),
                  "")
            << label;
        EXPECT_TRUE(read_text(out) == read_text(want)) << label;
    }
}

}  // namespace
}  // namespace untilt::cli
