// The command line: a table of options, their values, and the combinations
// that make no sense.
#include "untilt/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "untilt.h"
#include "untilt/files.h"

namespace untilt::cli {

namespace {

// Digits only, the whole text, within [lo, hi].
bool parse_integer(std::string_view text, uint64_t lo, uint64_t hi, uint64_t& out) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// A finite decimal number within [lo, hi]; from_chars takes no "inf" with a
// sign but does take "inf" and "nan" bare, hence the isfinite test.
bool parse_decimal(std::string_view text, double lo, double hi, double& out) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    if (!std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A number as the user would have written it: 2.5, not 2.500000.
std::string shown_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

bool parse_degrees(std::string_view text, double limit, double& out) {
    return parse_decimal(text, -limit, limit, out);
}

// "1-3,7,10-": pages and ranges of pages, each counted from 1, in any order.
bool parse_pages(std::string_view text, std::vector<page_range>& out) {
    out.clear();
    constexpr uint64_t MOST = INT32_MAX;
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        const size_t dash = item.find('-');
        uint64_t first = 0, last = 0;
        if (!parse_integer(item.substr(0, dash), 1, MOST, first)) return false;
        if (dash == std::string_view::npos)
            last = first;
        else if (dash + 1 == item.size())
            last = MOST;
        else if (!parse_integer(item.substr(dash + 1), first, MOST, last))
            return false;
        out.push_back({static_cast<int>(first), static_cast<int>(last)});
        start = comma + 1;
    }
    return true;
}

// A value named by a word, from a table of the words.
template <typename T>
struct choice {
    const char* name;
    T value;
};

template <typename T, size_t N>
bool parse_choice(std::string_view text, const choice<T> (&table)[N], T& out) {
    for (const choice<T>& c : table)
        if (text == c.name) {
            out = c.value;
            return true;
        }
    return false;
}

constexpr choice<written_format> FORMATS[] = {
    {"png", {io::file_format::png}},
    {"tiff", {io::file_format::tiff}},
    {"jpeg", {io::file_format::jpeg}},
    {"pnm", {io::file_format::unknown, true}},
};

constexpr choice<io::tiff_compression> COMPRESSIONS[] = {
    {"none", io::tiff_compression::none},       {"lzw", io::tiff_compression::lzw},
    {"deflate", io::tiff_compression::deflate}, {"packbits", io::tiff_compression::packbits},
    {"jpeg", io::tiff_compression::jpeg},       {"g4", io::tiff_compression::g4},
};

enum class opt {
    output,
    in_place,
    measure,
    keep_size,
    overlay,
    report,
    quiet,
    threshold,
    dark_paper,
    no_end_runs,
    max_angle,
    min_angle,
    angle,
    interpolate,
    fill,
    crop_only,
    planar,
    jobs,
    max_pixels,
    max_total_pixels,
    max_input_bytes,
    method,
    max_text_angle,
    format,
    pages,
    compression,
    quality,
    png_level,
    dpi,
    dpi_force,
    skip_existing,
    dry_run,
    files_from,
    verbose,
    help,
    version
};

struct known_option {
    const char* name;  // long name without the dashes
    char letter;       // short name, 0 for none
    bool takes_value;
    opt id;
};

constexpr known_option OPTIONS[] = {
    {"output", 'o', true, opt::output},
    {"in-place", 0, false, opt::in_place},
    {"measure", 0, false, opt::measure},
    {"keep-size", 0, false, opt::keep_size},
    {"overlay", 0, true, opt::overlay},
    {"report", 0, true, opt::report},
    {"quiet", 'q', false, opt::quiet},
    {"threshold", 0, true, opt::threshold},
    {"dark-paper", 0, false, opt::dark_paper},
    {"no-end-runs", 0, false, opt::no_end_runs},
    {"max-angle", 0, true, opt::max_angle},
    {"min-angle", 0, true, opt::min_angle},
    {"angle", 0, true, opt::angle},
    {"interpolate", 0, false, opt::interpolate},
    {"fill", 0, true, opt::fill},
    {"crop-only", 0, false, opt::crop_only},
    {"planar", 0, false, opt::planar},
    {"jobs", 'j', true, opt::jobs},
    {"max-pixels", 0, true, opt::max_pixels},
    {"max-total-pixels", 0, true, opt::max_total_pixels},
    {"max-input-bytes", 0, true, opt::max_input_bytes},
    {"method", 0, true, opt::method},
    {"max-text-angle", 0, true, opt::max_text_angle},
    {"format", 0, true, opt::format},
    {"pages", 0, true, opt::pages},
    {"compression", 0, true, opt::compression},
    {"quality", 0, true, opt::quality},
    {"png-level", 0, true, opt::png_level},
    {"dpi", 0, true, opt::dpi},
    {"dpi-force", 0, false, opt::dpi_force},
    {"skip-existing", 0, false, opt::skip_existing},
    {"dry-run", 0, false, opt::dry_run},
    {"files-from", 0, true, opt::files_from},
    {"verbose", 'v', false, opt::verbose},
    {"help", 'h', false, opt::help},
    {"version", 0, false, opt::version},
};

const known_option* find_long(std::string_view name) {
    for (const known_option& o : OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

const known_option* find_short(char letter) {
    for (const known_option& o : OPTIONS)
        if (o.letter != 0 && o.letter == letter) return &o;
    return nullptr;
}

// Applies one option; returns a usage error or "".
std::string apply(const known_option& known, const std::string& shown, const std::string& value,
                  options& out) {
    const auto bad_value = [&](const char* expected) {
        return "invalid value '" + value + "' for " + shown + " (expected " + expected + ")";
    };
    uint64_t n = 0;
    double d = 0;
    switch (known.id) {
        case opt::output:
            if (value.empty()) return "empty folder name for " + shown;
            out.output = value;
            out.output_folder = true;
            break;
        case opt::in_place: out.in_place = true; break;
        case opt::measure: out.measure = true; break;
        case opt::keep_size: out.keep_size = true; break;
        case opt::overlay:
            if (value.empty()) return "empty file name for " + shown;
            out.overlay = value;
            break;
        case opt::report:
            if (value.empty()) return "empty file name for " + shown;
            out.report = value;
            break;
        case opt::quiet: out.quiet = true; break;
        case opt::threshold:
            if (value == "auto") {
                out.threshold.reset();
                break;
            }
            if (!parse_integer(value, 0, 255, n)) return bad_value("0 to 255 or auto");
            out.threshold = static_cast<int32_t>(n);
            break;
        case opt::dark_paper: out.mode |= MODE_DARK_PAPER; break;
        case opt::no_end_runs: out.mode |= MODE_NO_END_RUNS; break;
        case opt::interpolate: out.mode |= MODE_INTERPOLATE; break;
        case opt::fill:
            out.fill_given = true;
            if (value == "paper") {
                out.mode |= MODE_PAPER_FILL;
            } else if (value == "black") {
                out.mode &= ~MODE_PAPER_FILL;
            } else {
                return bad_value("paper or black");
            }
            break;
        case opt::crop_only: out.mode |= MODE_CROP_ONLY; break;
        case opt::planar: out.planar = true; break;
        case opt::max_angle:
            if (!parse_degrees(value, 90, d) || d < 0) return bad_value("degrees, 0 to 90");
            out.max_angle = d;
            break;
        case opt::min_angle:
            if (!parse_degrees(value, 90, d) || d < 0) return bad_value("degrees, 0 to 90");
            out.min_angle = d;
            break;
        case opt::angle:
            if (!parse_degrees(value, 360, d)) return bad_value("degrees, -360 to 360");
            out.angle = d;
            break;
        case opt::jobs:
            if (!parse_integer(value, 1, 1024, n)) return bad_value("1 to 1024");
            out.jobs = static_cast<int>(n);
            break;
        case opt::max_pixels:
            if (!parse_integer(value, 1, UINT64_MAX, n)) return bad_value("a positive count");
            out.max_pixels = n;
            break;
        case opt::max_total_pixels:
            if (!parse_integer(value, 1, UINT64_MAX, n)) return bad_value("a positive count");
            out.max_total_pixels = n;
            break;
        case opt::max_input_bytes:
            if (!parse_integer(value, 1, UINT64_MAX, n)) return bad_value("a positive count");
            out.max_input_bytes = n;
            break;
        case opt::method:
            if (value == "auto") {
                out.method = UNTILT_PAGE_METHOD_AUTO;
            } else if (value == "border") {
                out.method = UNTILT_PAGE_METHOD_BORDER;
            } else if (value == "text") {
                out.method = UNTILT_PAGE_METHOD_TEXT;
            } else {
                return bad_value("auto, border or text");
            }
            break;
        case opt::max_text_angle:
            if (!parse_degrees(value, 45, d) || d < 1) return bad_value("degrees, 1 to 45");
            out.max_text_angle = d;
            break;
        case opt::format: {
            written_format f;
            if (!parse_choice(value, FORMATS, f)) return bad_value("png, tiff, jpeg or pnm");
            out.format = f;
            break;
        }
        case opt::pages:
            if (!parse_pages(value, out.pages)) return bad_value("pages such as 1-3,7 or 5-");
            break;
        case opt::compression:
            if (!parse_choice(value, COMPRESSIONS, out.writing.compression))
                return bad_value("none, lzw, deflate, packbits, jpeg or g4");
            break;
        case opt::quality:
            if (!parse_integer(value, 1, 100, n)) return bad_value("1 to 100");
            out.writing.jpeg_quality = static_cast<int>(n);
            break;
        case opt::png_level:
            if (!parse_integer(value, 0, 9, n)) return bad_value("0 to 9");
            out.writing.png_level = static_cast<int>(n);
            break;
        case opt::dpi:
            if (!parse_decimal(value, 1, 100000, d)) return bad_value("1 to 100000");
            out.dpi = d;
            break;
        case opt::dpi_force: out.dpi_force = true; break;
        case opt::skip_existing: out.skip_existing = true; break;
        case opt::dry_run: out.dry_run = true; break;
        case opt::files_from:
            if (value.empty()) return "empty file name for " + shown;
            out.files_from = value;
            break;
        case opt::verbose: out.verbose = true; break;
        case opt::help: out.help = true; break;
        case opt::version: out.version = true; break;
    }
    return "";
}

// Combinations that contradict each other, and the count of names.
std::string check_combination(options& o) {
    if (o.help || o.version) return "";
    const int outputs = int{o.output_folder} + int{o.in_place} + int{o.measure};
    if (outputs > 1) return "choose one of -o, --in-place and --measure";
    if (o.angle) {
        if (o.measure) return "--angle turns pages without measuring; --measure has nothing to do";
        if (o.mode & MODE_CROP_ONLY) return "--angle cannot be combined with --crop-only";
        if (o.max_angle || o.min_angle)
            return "--angle cannot be combined with --max-angle or --min-angle";
        if (!o.overlay.empty()) return "--angle measures nothing to draw with --overlay";
    }
    if (o.min_angle && o.max_angle && *o.min_angle > *o.max_angle)
        return "--min-angle " + shown_number(*o.min_angle) + " is larger than --max-angle " +
               shown_number(*o.max_angle);
    if (o.planar && (o.mode & MODE_DARK_PAPER))
        return "--dark-paper cannot be combined with --planar";
    if (o.quiet && o.verbose) return "choose one of -q and -v";
    if (o.dpi_force && !o.dpi) return "--dpi-force needs --dpi";
    // Replacing a file keeps its name, so the name must still say its format.
    if (o.format && o.in_place) return "--format cannot be combined with --in-place";
    if (o.format && o.measure) return "--format has nothing to write with --measure";
    if (o.skip_existing && (o.in_place || o.measure))
        return "--skip-existing needs outputs apart from the inputs: not --in-place or --measure";
    if (o.output_folder && o.output == STANDARD_STREAM)
        return "-o takes a folder; for standard output give - as OUTPUT";
    if (!o.files_from.empty()) {
        // Each name is done alone as it comes: there is no batch to plan
        // or to share out, and no one output for them all.
        if (!o.inputs.empty())
            return "--files-from gives the inputs; name none besides, not " + o.inputs[0];
        if (outputs == 0) return "--files-from needs -o DIR, --in-place or --measure";
        if (o.jobs > 0) return "--files-from does one file at a time, as its name comes; no -j";
    } else if (o.inputs.empty()) {
        return "no input file";
    }
    if (outputs == 0) {
        // The plain form: one input, one output.
        if (o.inputs.size() != 2)
            return "expected INPUT OUTPUT, or -o DIR, --in-place or --measure with the inputs";
        o.output = o.inputs.back();
        o.inputs.pop_back();
    }
    if (o.output == STANDARD_STREAM && !o.output_folder) {
        if (!o.format) return "- as OUTPUT needs --format png, tiff, jpeg or pnm";
        if (o.report == STANDARD_STREAM)
            return "standard output cannot take both the image and the report (--report -)";
        if (o.skip_existing) return "--skip-existing has nothing to compare on standard output";
    }
    const bool from_stream =
        std::find(o.inputs.begin(), o.inputs.end(), STANDARD_STREAM) != o.inputs.end();
    if (o.in_place && from_stream) return "--in-place cannot replace standard input";
    return "";
}

}  // namespace

std::string parse_options(int argc, const char* const argv[], options& out) {
    out = options{};
    bool only_names = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (only_names || arg.size() < 2 || arg[0] != '-') {
            out.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_names = true;
            continue;
        }
        const known_option* known = nullptr;
        std::string shown, value;
        bool has_value = false;
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            shown = arg.substr(0, eq);
            known = find_long(std::string_view(shown).substr(2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                has_value = true;
            }
        } else {
            shown = arg.substr(0, 2);
            known = find_short(arg[1]);
            if (arg.size() > 2) {
                value = arg.substr(2);
                has_value = true;
            }
        }
        if (!known) return "unknown option " + shown;
        if (known->takes_value && !has_value) {
            if (i + 1 >= argc) return shown + " needs a value";
            value = argv[++i];
        } else if (!known->takes_value && has_value) {
            return shown + " takes no value, and was given '" + value + "'";
        }
        if (std::string e = apply(*known, shown, value, out); !e.empty()) return e;
    }
    return check_combination(out);
}

const char* help_text() {
    return R"(Usage: untilt [OPTIONS] INPUT OUTPUT
       untilt [OPTIONS] -o DIR INPUT...
       untilt [OPTIONS] --in-place INPUT...
       untilt [OPTIONS] --measure INPUT...
       untilt [OPTIONS] -o DIR|--in-place|--measure --files-from LIST

Straightens scanned pages. untilt finds the borders of a sheet scanned
against a background of contrasting tone, measures the skew, and writes the
page turned straight and cut to the sheet. It reads PNG, TIFF (every page),
JPEG, PBM, PGM, PPM and scanned PDF files; the output's format follows its
file name (.png, .tif, .tiff, .jpg, .jpeg, .pbm, .pgm, .ppm, or .pnm for
whichever of the last three the page needs; .pdf from a PDF input). A PDF
gives a PDF with each page's scanned image straightened in its place, or
its pages as images: OUTPUT a folder (an existing one, a name ending in /,
or with --format a name with no extension) for NAME-p001.png and so on, or
a TIFF file. - as INPUT is standard input, - as OUTPUT
standard output (with --format).

Output:
  -o, --output DIR     write each result into DIR under its input's name
                       (DIR is created when missing)
      --in-place       replace each input with its result; a file whose
                       pages would come out as they are is left untouched
      --measure        measure only; write no images
      --format png|tiff|jpeg|pnm  the output's format, whatever its name;
                       with -o, the names take its extension
      --skip-existing  leave alone each output newer than its input
      --dry-run        say what would be written, and write nothing
      --pages LIST     the pages of PDF inputs to straighten, as 1-3,7 or 5-;
                       a PDF output keeps the others as they were, images
                       of the pages leave them out
      --keep-size      keep the input's size instead of cutting to the page
      --overlay PATH   also write the input with the borders found drawn on
                       it: kept lines green, dropped lines red, the page blue;
                       PATH is a file, or a folder (a name with no extension
                       is one, created when missing) for NAME-overlay.png
                       files, NAME-pK-overlay.png for page K of several
      --report FILE    write one JSON object per page (JSON Lines) to FILE,
                       or to standard output for -
  -q, --quiet          print no line per page and no warning
  -v, --verbose        print each page's threshold, both measurements, the
                       decision and its times, and the counts at the end

Writing:
      --compression none|lzw|deflate|packbits|jpeg|g4  for TIFF outputs
                       (default: the input's, else G4 for 1-bit, else Deflate)
      --quality N      JPEG quality, 1 to 100, also for JPEG in TIFF
                       (default: the input's, else 92)
      --png-level N    PNG compression level, 0 to 9
      --dpi N          the resolution of pages that carry none
      --dpi-force      --dpi for every page, whatever it carries

Measuring:
      --method auto|border|text  how the angle is found: by the sheet's
                       borders, by the text's lines, or (auto, the default)
                       by whichever of the two checks out on the page
      --max-text-angle DEG  the text is looked for within +-DEG (default
                       15, at most 45)
      --threshold N|auto  paper threshold, 0 to 255, compared with samples;
                       auto (the default) chooses one per page from its
                       histogram; 1-bit pages need none
      --dark-paper     the sheet is darker than the background (gray and
                       colour pages)
      --no-end-runs    skip the analysis of the top border's ends
      --max-angle DEG  leave pages measured as more skewed than DEG as they are
      --min-angle DEG  cut pages measured as straighter than DEG out
                       unrotated, as --crop-only does
      --angle DEG      turn every page by DEG about its centre, measuring
                       nothing; positive turns a top border that descends to
                       the right back to level

The straightened image:
      --interpolate    bilinear sampling instead of the nearest pixel
      --fill paper|black  what the page does not cover: the paper's tone
                       (the default), or black; given, alpha there is opaque
      --crop-only      cut the page out without turning it
      --planar         straighten colour pages in the planar layout

Running:
  -j, --jobs N         straighten N files at a time, or the pages of one PDF
                       (default: one per core)
      --max-pixels N   refuse pages of more than N pixels (default 400000000)
      --max-total-pixels N  refuse files whose pages hold more than N pixels
                       in all (default 4000000000)
      --max-input-bytes N  refuse standard input once it passes N bytes
                       (default 536870912, 512 MiB); an input named
                       must be a regular file, not a FIFO or a device
      --files-from LIST  take the inputs from LIST, one a line, or from
                       standard input for -; each file is done as its line
                       comes, as if it were the only input; with --report -
                       an empty line ends each file's records
  -h, --help           show this help
      --version        show the version

Examples:
  untilt scan01.png straight01.png
  untilt -o straight/ --max-angle 10 -j 4 scans/*.tif
  untilt --measure --report - scan01.png
  untilt --overlay check.png scan01.png straight01.png
  untilt --format png - - < scan01.png > straight01.png
  untilt --pages 1-3,7 scans.pdf straight.pdf
  untilt scans.pdf pages/

When standard output carries an image or the report, page lines go to
standard error.

Exit status: 0 when every file was done (a page with no angle found counts),
1 when any file failed, 2 for a usage error; 129, 130 or 143 when stopped by
SIGHUP, SIGINT or SIGTERM (the files begun are finished or abandoned, and no
temporary file is left).
)";
}

const char* version_text() { return "untilt " UNTILT_VERSION "\n"; }

}  // namespace untilt::cli
