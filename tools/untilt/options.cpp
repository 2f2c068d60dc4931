// The command line: a table of options, their values, and the combinations
// that make no sense.
#include "untilt/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The values of --format's and --compression's words, in the table's order.
constexpr written_format FORMATS[] = {
    {io::file_format::png},
    {io::file_format::tiff},
    {io::file_format::jpeg},
    {io::file_format::unknown, true},
    {io::file_format::unknown, false, true},
};

constexpr io::tiff_compression COMPRESSIONS[] = {
    io::tiff_compression::none,     io::tiff_compression::lzw,  io::tiff_compression::deflate,
    io::tiff_compression::packbits, io::tiff_compression::jpeg, io::tiff_compression::g4,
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
    orient,
    planar,
    jobs,
    max_pixels,
    max_total_pixels,
    max_input_bytes,
    method,
    max_text_angle,
    format,
    pages,
    pdf_turn,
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
    version,
    list_options
};

// What an option's value is, which says how it is checked.
enum class kind { flag, path, integer, decimal, choice, pages };

struct known_option {
    opt id;
    const char* name;     // long name without the dashes
    char letter;          // short name, 0 for none
    const char* section;  // --help's heading
    kind type;
    // The value as --help shows it; of a choice, its words ("paper|black"),
    // and of an integer, the words it takes besides numbers ("N|auto").
    const char* value;
    const char* help;
    uint64_t min = 0, max = 0;      // of an integer
    double low = 0, high = 0;       // of a decimal
    const char* fallback = "null";  // the default, as JSON; a flag's is false
    bool takes_value() const { return type != kind::flag; }
};

constexpr const char* KIND_NAMES[] = {"flag", "path", "integer", "decimal", "choice", "pages"};

// The options, in --help's order: the parser, --help and --list-options all
// read this one table. A help text breaks where --help breaks its line.
constexpr known_option OPTIONS[] = {
    {opt::output, "output", 'o', "Output", kind::path, "DIR",
     "write each result into DIR under its input's name\n"
     "(DIR is created when missing)"},
    {opt::in_place, "in-place", 0, "Output", kind::flag, nullptr,
     "replace each input with its result; a file whose\n"
     "pages would come out as they are is left untouched"},
    {opt::measure, "measure", 0, "Output", kind::flag, nullptr, "measure only; write no images"},
    {opt::format, "format", 0, "Output", kind::choice, "png|tiff|jpeg|pnm|pdf",
     "the output's format, whatever its name;\n"
     "with -o, the names take its extension; pdf\n"
     "writes PDF inputs as PDFs (to - as well)"},
    {opt::skip_existing, "skip-existing", 0, "Output", kind::flag, nullptr,
     "leave alone each output newer than its input"},
    {opt::dry_run, "dry-run", 0, "Output", kind::flag, nullptr,
     "say what would be written, and write nothing;\n"
     "with --report -, as one JSON object a file"},
    {opt::pages, "pages", 0, "Output", kind::pages, "LIST",
     "the pages of PDF inputs to straighten, as 1-3,7 or 5-;\n"
     "a PDF output keeps the others as they were, images\n"
     "of the pages leave them out"},
    {opt::pdf_turn, "pdf-turn", 0, "Output", kind::choice, "pixels|transform",
     "how PDF pages are straightened: new pixels in the\n"
     "scan's place, or the whole content turned (scan, text\n"
     "layer and drawings together; no stream changed); by\n"
     "default pixels, and a turn where text or drawings lie\n"
     "over the scan"},
    {opt::keep_size, "keep-size", 0, "Output", kind::flag, nullptr,
     "keep the input's size instead of cutting to the page"},
    {opt::overlay, "overlay", 0, "Output", kind::path, "PATH",
     "also write the input with the borders found drawn on\n"
     "it: kept lines green, dropped lines red, the page blue;\n"
     "PATH is a file, or a folder (a name with no extension\n"
     "is one, created when missing) for NAME-overlay.png\n"
     "files, NAME-p001-overlay.png for page 1 of several"},
    {opt::report, "report", 0, "Output", kind::path, "FILE",
     "write one JSON object per page (JSON Lines) to FILE,\n"
     "or to standard output for -"},
    {opt::quiet, "quiet", 'q', "Output", kind::flag, nullptr,
     "print no line per page and no warning"},
    {opt::verbose, "verbose", 'v', "Output", kind::flag, nullptr,
     "print each page's threshold, both measurements, the\n"
     "decision and its times, and the counts at the end"},

    {opt::compression, "compression", 0, "Writing", kind::choice,
     "none|lzw|deflate|packbits|jpeg|g4",
     "for TIFF outputs\n"
     "(default: the input's, else G4 for 1-bit, else Deflate)"},
    {opt::quality, "quality", 0, "Writing", kind::integer, "N",
     "JPEG quality, 1 to 100, also for JPEG in TIFF\n"
     "(default: the input's, else 92)",
     1, 100},
    {opt::png_level, "png-level", 0, "Writing", kind::integer, "N", "PNG compression level, 0 to 9",
     0, 9},
    {opt::dpi, "dpi", 0, "Writing", kind::decimal, "N", "the resolution of pages that carry none",
     0, 0, 1, 100000},
    {opt::dpi_force, "dpi-force", 0, "Writing", kind::flag, nullptr,
     "--dpi for every page, whatever it carries"},

    {opt::method, "method", 0, "Measuring", kind::choice, "auto|border|text",
     "how the angle is found: by the sheet's\n"
     "borders, by the text's lines, or (auto, the default)\n"
     "by whichever of the two checks out on the page",
     0, 0, 0, 0, "\"auto\""},
    {opt::max_text_angle, "max-text-angle", 0, "Measuring", kind::decimal, "DEG",
     "the text is looked for within +-DEG, 1 to 45\n"
     "(45, the default, looks as far as it goes)",
     0, 0, 1, 45, "45"},
    {opt::threshold, "threshold", 0, "Measuring", kind::integer, "N|auto",
     "paper threshold, 0 to 255, compared with samples;\n"
     "auto (the default) chooses one per page from its\n"
     "histogram; 1-bit pages need none",
     0, 255, 0, 0, "\"auto\""},
    {opt::dark_paper, "dark-paper", 0, "Measuring", kind::flag, nullptr,
     "the sheet is darker than the background (gray and\n"
     "colour pages)"},
    {opt::no_end_runs, "no-end-runs", 0, "Measuring", kind::flag, nullptr,
     "skip the analysis of the top border's ends"},
    {opt::max_angle, "max-angle", 0, "Measuring", kind::decimal, "DEG",
     "leave pages measured as more skewed than DEG as they are", 0, 0, 0, 90},
    {opt::min_angle, "min-angle", 0, "Measuring", kind::decimal, "DEG",
     "cut pages measured as straighter than DEG to their\n"
     "sheet, unrotated",
     0, 0, 0, 90},
    {opt::angle, "angle", 0, "Measuring", kind::decimal, "DEG",
     "turn every page by DEG about its centre, measuring\n"
     "nothing; positive turns a top border that descends to\n"
     "the right back to level",
     0, 0, -360, 360},

    {opt::interpolate, "interpolate", 0, "The straightened image", kind::flag, nullptr,
     "bilinear sampling instead of the nearest pixel"},
    {opt::fill, "fill", 0, "The straightened image", kind::choice, "paper|black",
     "what the page does not cover: the paper's tone\n"
     "(the default), or black; given, alpha there is opaque",
     0, 0, 0, 0, "\"paper\""},
    {opt::crop_only, "crop-only", 0, "The straightened image", kind::flag, nullptr,
     "cut the page out without turning it"},
    {opt::orient, "orient", 0, "The straightened image", kind::flag, nullptr,
     "turn pages lying sideways or upside down upright,\n"
     "by the quarter turns their text tells, pixel for\n"
     "pixel; pages whose text does not tell stay as they lie"},
    {opt::planar, "planar", 0, "The straightened image", kind::flag, nullptr,
     "straighten colour pages in the planar layout"},

    {opt::jobs, "jobs", 'j', "Running", kind::integer, "N",
     "straighten N files at a time, or the pages of one PDF\n"
     "(default: one per core)",
     1, 1024},
    {opt::max_pixels, "max-pixels", 0, "Running", kind::integer, "N",
     "refuse pages of more than N pixels (default 400000000)", 1, UINT64_MAX, 0, 0, "400000000"},
    {opt::max_total_pixels, "max-total-pixels", 0, "Running", kind::integer, "N",
     "refuse files whose pages hold more than N pixels\n"
     "in all (default 4000000000)",
     1, UINT64_MAX, 0, 0, "4000000000"},
    {opt::max_input_bytes, "max-input-bytes", 0, "Running", kind::integer, "N",
     "refuse standard input once it passes N bytes\n"
     "(default 536870912, 512 MiB); an input named\n"
     "must be a regular file, not a FIFO or a device",
     1, UINT64_MAX, 0, 0, "536870912"},
    {opt::files_from, "files-from", 0, "Running", kind::path, "LIST",
     "take the inputs from LIST, one a line, or from\n"
     "standard input for -; each file is done as its line\n"
     "comes, as if it were the only input; with --report -\n"
     "an empty line ends each file's records"},
    {opt::help, "help", 'h', "Running", kind::flag, nullptr, "show this help"},
    {opt::version, "version", 0, "Running", kind::flag, nullptr, "show the version"},
    {opt::list_options, "list-options", 0, "Running", kind::flag, nullptr,
     "print these options as one JSON array: each one's\n"
     "names, value, default and help"},
};

constexpr size_t word_count(const char* words) {
    size_t n = 1;
    for (; *words; ++words) n += *words == '|';
    return n;
}

constexpr const known_option& option_of(opt id) {
    for (const known_option& o : OPTIONS)
        if (o.id == id) return o;
    return OPTIONS[0];
}

static_assert(word_count(option_of(opt::format).value) == std::size(FORMATS));
static_assert(word_count(option_of(opt::compression).value) == std::size(COMPRESSIONS));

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

// The words of "a|b|c", in order.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= text.size();) {
        size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) bar = text.size();
        out.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

// An integer's words besides numbers: "N|auto" takes auto.
std::vector<std::string_view> integer_words(const known_option& known) {
    std::vector<std::string_view> words = words_of(known.value);
    words.erase(words.begin());
    return words;
}

// "a, b or c".
std::string listed(const std::vector<std::string_view>& words) {
    std::string out;
    for (size_t k = 0; k < words.size(); ++k) {
        if (k > 0) out += k + 1 == words.size() ? " or " : ", ";
        out += words[k];
    }
    return out;
}

// What a value that does not parse should have been, from the table.
std::string expected_value(const known_option& known) {
    switch (known.type) {
        case kind::integer: {
            if (known.max == UINT64_MAX) return "a positive count";
            std::string text = std::to_string(known.min) + " to " + std::to_string(known.max);
            if (const auto words = integer_words(known); !words.empty())
                text += " or " + listed(words);
            return text;
        }
        case kind::decimal:
            return std::string(std::string_view(known.value) == "DEG" ? "degrees, " : "") +
                   shown_number(known.low) + " to " + shown_number(known.high);
        case kind::choice: return listed(words_of(known.value));
        case kind::pages: return "pages such as 1-3,7 or 5-";
        case kind::flag:
        case kind::path: break;
    }
    return "";
}

// A value as read by its kind: the number, or the word's place among the
// choices (-1: a number, not a word).
struct parsed_value {
    uint64_t n = 0;
    double d = 0;
    int word = -1;
    std::vector<page_range> pages;
};

// Checks a value against its option's kind and limits; returns a usage
// error or "".
std::string parse_value(const known_option& known, const std::string& shown,
                        const std::string& value, parsed_value& v) {
    const auto bad_value = [&] {
        return "invalid value '" + value + "' for " + shown + " (expected " +
               expected_value(known) + ")";
    };
    const auto word_of = [&](const std::vector<std::string_view>& words) {
        const auto at = std::find(words.begin(), words.end(), value);
        return at == words.end() ? -1 : static_cast<int>(at - words.begin());
    };
    switch (known.type) {
        case kind::flag: break;
        case kind::path:
            if (value.empty())
                return std::string("empty ") + (known.id == opt::output ? "folder" : "file") +
                       " name for " + shown;
            break;
        case kind::integer:
            v.word = word_of(integer_words(known));
            if (v.word < 0 && !parse_integer(value, known.min, known.max, v.n)) return bad_value();
            break;
        case kind::decimal:
            if (!parse_decimal(value, known.low, known.high, v.d)) return bad_value();
            break;
        case kind::choice:
            v.word = word_of(words_of(known.value));
            if (v.word < 0) return bad_value();
            break;
        case kind::pages:
            if (!parse_pages(value, v.pages)) return bad_value();
            break;
    }
    return "";
}

// What is written where and how, and the run's own switches; the value
// already checked.
void apply_output(opt id, const std::string& value, parsed_value& v, options& out) {
    switch (id) {
        case opt::output:
            out.output = value;
            out.output_folder = true;
            break;
        case opt::in_place: out.in_place = true; break;
        case opt::measure: out.measure = true; break;
        case opt::keep_size: out.keep_size = true; break;
        case opt::overlay: out.overlay = value; break;
        case opt::report: out.report = value; break;
        case opt::quiet: out.quiet = true; break;
        case opt::format: out.format = FORMATS[v.word]; break;
        case opt::pages: out.pages = std::move(v.pages); break;
        case opt::pdf_turn:
            out.turn_pdf = v.word == 0 ? pdf_turn::pixels : pdf_turn::transform;
            break;
        case opt::compression: out.writing.compression = COMPRESSIONS[v.word]; break;
        case opt::quality: out.writing.jpeg_quality = static_cast<int>(v.n); break;
        case opt::png_level: out.writing.png_level = static_cast<int>(v.n); break;
        case opt::dpi: out.dpi = v.d; break;
        case opt::dpi_force: out.dpi_force = true; break;
        case opt::skip_existing: out.skip_existing = true; break;
        case opt::dry_run: out.dry_run = true; break;
        case opt::files_from: out.files_from = value; break;
        case opt::verbose: out.verbose = true; break;
        case opt::help: out.help = true; break;
        case opt::version: out.version = true; break;
        case opt::list_options: out.list_options = true; break;
        default: break;
    }
}

// The options of the page's measuring and straightening, and the limits;
// the value already checked.
void apply_page(opt id, const std::string& value, parsed_value& v, options& out) {
    switch (id) {
        case opt::threshold:
            if (v.word >= 0)
                out.threshold.reset();
            else
                out.threshold = static_cast<int32_t>(v.n);
            break;
        case opt::dark_paper: out.mode |= MODE_DARK_PAPER; break;
        case opt::no_end_runs: out.mode |= MODE_NO_END_RUNS; break;
        case opt::interpolate: out.mode |= MODE_INTERPOLATE; break;
        case opt::fill:
            out.fill_given = true;
            if (value == "paper")
                out.mode |= MODE_PAPER_FILL;
            else
                out.mode &= ~MODE_PAPER_FILL;
            break;
        case opt::crop_only: out.mode |= MODE_CROP_ONLY; break;
        case opt::planar: out.planar = true; break;
        case opt::orient: out.orient = true; break;
        case opt::max_angle: out.max_angle = v.d; break;
        case opt::min_angle: out.min_angle = v.d; break;
        case opt::angle: out.angle = v.d; break;
        case opt::jobs: out.jobs = static_cast<int>(v.n); break;
        case opt::max_pixels: out.max_pixels = v.n; break;
        case opt::max_total_pixels: out.max_total_pixels = v.n; break;
        case opt::max_input_bytes: out.max_input_bytes = v.n; break;
        case opt::method:
            if (value == "auto") {
                out.method = UNTILT_PAGE_METHOD_AUTO;
            } else if (value == "border") {
                out.method = UNTILT_PAGE_METHOD_BORDER;
            } else if (value == "text") {
                out.method = UNTILT_PAGE_METHOD_TEXT;
            }
            break;
        case opt::max_text_angle: out.max_text_angle = v.d; break;
        default: apply_output(id, value, v, out);
    }
}

// Applies one option; returns a usage error or "".
std::string apply(const known_option& known, const std::string& shown, const std::string& value,
                  options& out) {
    parsed_value v;
    if (std::string e = parse_value(known, shown, value, v); !e.empty()) return e;
    apply_page(known.id, value, v, out);
    return "";
}

// Combinations that contradict each other, and the count of names.
std::string check_combination(options& o) {
    if (o.help || o.version || o.list_options) return "";
    const int outputs = int{o.output_folder} + int{o.in_place} + int{o.measure};
    if (outputs > 1) return "choose one of -o, --in-place and --measure";
    if (o.angle) {
        if (o.measure) return "--angle turns pages without measuring; --measure has nothing to do";
        if (o.mode & MODE_CROP_ONLY) return "--angle cannot be combined with --crop-only";
        if (o.max_angle || o.min_angle)
            return "--angle cannot be combined with --max-angle or --min-angle";
        if (!o.overlay.empty()) return "--angle measures nothing to draw with --overlay";
        if (o.orient) return "--angle measures nothing, so no orientation to turn by for --orient";
    }
    if (o.orient && o.measure)
        return "--orient turns the pages written; --measure writes none (the report gives the "
               "orientation)";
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
        if (!o.format) return "- as OUTPUT needs --format png, tiff, jpeg, pnm or pdf";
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
        if (known->takes_value() && !has_value) {
            if (i + 1 >= argc) return shown + " needs a value";
            value = argv[++i];
        } else if (!known->takes_value() && has_value) {
            return shown + " takes no value, and was given '" + value + "'";
        }
        if (std::string e = apply(*known, shown, value, out); !e.empty()) return e;
    }
    return check_combination(out);
}

namespace {

constexpr const char* HELP_HEAD = R"(Usage: untilt [OPTIONS] INPUT OUTPUT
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

)";

constexpr const char* HELP_TAIL = R"(Examples:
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

// "  -o, --output DIR", as --help names an option and its value.
std::string shown_names(const known_option& known) {
    std::string out = known.letter ? std::string("  -") + known.letter + ", " : "      ";
    out += std::string("--") + known.name;
    if (known.takes_value()) out += std::string(" ") + known.value;
    return out;
}

std::string options_help() {
    constexpr size_t COLUMN = 23;  // where each option's help begins
    std::string out;
    const char* section = nullptr;
    for (const known_option& known : OPTIONS) {
        if (!section || std::strcmp(section, known.section) != 0) {
            if (section) out += "\n";
            section = known.section;
            out += std::string(section) + ":\n";
        }
        std::string line = shown_names(known);
        line.resize(std::max(line.size() + 2, COLUMN), ' ');
        for (const char* c = known.help; *c; ++c)
            line += *c == '\n' ? "\n" + std::string(COLUMN, ' ') : std::string(1, *c);
        out += line + "\n";
    }
    return out + "\n";
}

}  // namespace

const char* help_text() {
    static const std::string text = HELP_HEAD + options_help() + HELP_TAIL;
    return text.c_str();
}

std::string options_json() {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const known_option& known : OPTIONS) {
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        if (known.letter) names.push_back(std::string("-") + known.letter);
        names.push_back(std::string("--") + known.name);
        nlohmann::ordered_json o = {{"names", names}, {"takes_value", known.takes_value()}};
        if (known.takes_value()) {
            o["value"] = known.value;
            o["kind"] = KIND_NAMES[static_cast<int>(known.type)];
        }
        if (known.type == kind::choice) o["choices"] = words_of(known.value);
        if (known.type == kind::integer) {
            o["min"] = known.min;
            o["max"] = known.max;
            if (const auto words = integer_words(known); !words.empty()) o["words"] = words;
        }
        if (known.type == kind::decimal) {
            o["min"] = known.low;
            o["max"] = known.high;
        }
        o["default"] = known.takes_value() ? nlohmann::ordered_json::parse(known.fallback)
                                           : nlohmann::ordered_json(false);
        std::string help = known.help;
        std::replace(help.begin(), help.end(), '\n', ' ');
        o["help"] = help;
        all.push_back(std::move(o));
    }
    return all.dump(2) + "\n";
}

const char* version_text() { return "untilt " UNTILT_VERSION "\n"; }

}  // namespace untilt::cli
