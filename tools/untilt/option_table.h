// The tool's options in one table, which the parser, --help and
// --list-options all read: each option's names, value, section and help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace untilt::cli {

// These ids need not follow the table's order (format stands far down here and fourth there), as
// option_of compares ids and does not index by them. A new option needs an id here, a row in
// OPTIONS and a case in apply_page or apply_output; without a case its value is checked and then
// dropped.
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

// The rows of OPTIONS fill these fields by position, so moving a field means changing the rows.
// The last five have defaults and may be left off, but not skipped: a decimal row writes 0, 0 for
// min and max before its own limits. The tail 0, 0, 1, 45, "45" of --max-text-angle thus means low
// 1, high 45 and fallback 45.
struct known_option {
    opt id;
    // Compared whole with what was typed after the two dashes, so a shortened name is not found.
    const char* name;     // long name without the dashes
    char letter;          // short name, 0 for none
    const char* section;  // --help's heading
    // Settles which of the fields below count: parse_value reads min and max for an integer, low
    // and high for a decimal, and the words in value for a choice or an integer.
    kind type;
    // The value as --help shows it; of a choice, its words ("paper|black"),
    // and of an integer, the words it takes besides numbers ("N|auto").
    const char* value;
    const char* help;
    // Both ends are allowed. A max of UINT64_MAX means no upper limit, and expected_value then
    // says "a positive count", which fits as those rows start at 1.
    uint64_t min = 0, max = 0;      // of an integer
    // Both ends are allowed here as well, and low may be negative, as the -360 of --angle is.
    double low = 0, high = 0;       // of a decimal
    // This is JSON text, so a word brings its own quotes ("\"auto\"") and a number has none
    // ("45"). Parsing does not read it: the defaults in force are those of a fresh options object,
    // and a change to one must be made to the other. Options whose default depends on the input,
    // such as --quality, keep null.
    const char* fallback = "null";  // the default, as JSON; a flag's is false
    // Tells parse_options whether to take the next argument as the value, or to refuse one joined
    // to the option by "=" or straight after its letter.
    bool takes_value() const { return type != kind::flag; }
};

// The names stand in the order of kind's members, so that a kind's number finds its name: decimal
// is 3, and so is "decimal" here. A kind added or moved there must be added or moved here too.
inline constexpr const char* KIND_NAMES[] = {"flag",    "path",   "integer",
                                             "decimal", "choice", "pages"};

// The options, in --help's order: the parser, --help and --list-options all
// read this one table. A help text breaks where --help breaks its line.
inline constexpr known_option OPTIONS[] = {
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

// One more than the bars: "paper|black" gives 2, and an empty text still gives 1, as words_of
// would. It is constexpr so that a static_assert can hold a table of values to the words of its
// option. The text must not be null, so it is not for flags, whose value is.
constexpr size_t word_count(const char* words) {
    size_t n = 1;
    for (; *words; ++words) n += *words == '|';
    return n;
}

// A plain search by id, usable while compiling. The reference is to a row of the table, which
// lasts as long as the program.
constexpr const known_option& option_of(opt id) {
    for (const known_option& o : OPTIONS)
        if (o.id == id) return o;
    // Reached just for an id that has no row, and gives the table's first one, --output. Each id
    // therefore needs its row.
    return OPTIONS[0];
}

// The words of "a|b|c", in order.
inline std::vector<std::string_view> words_of(std::string_view text) {
    // The pieces are views into `text`, with nothing copied. The table's literals outlast them;
    // views of a temporary string would dangle.
    std::vector<std::string_view> out;
    // The <= lets an empty text, or one that ends in a bar, still give its empty last word. For
    // "N|auto", of 6 characters, start goes 0, 2, 7: the first pass takes "N", the second "auto",
    // and 7 ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t bar = text.find('|', start);
        // Without this the last word would set start to npos + 1, which wraps to 0, and the loop
        // would begin again without end.
        if (bar == std::string_view::npos) bar = text.size();
        out.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

// An integer's words besides numbers: "N|auto" takes auto.
inline std::vector<std::string_view> integer_words(const known_option& known) {
    // The first word is the N that stands for the number itself. words_of gives at least one word,
    // so there is one to erase; a plain "N" leaves the list empty. The value must not be null, so
    // call this for integers and not for flags.
    std::vector<std::string_view> words = words_of(known.value);
    words.erase(words.begin());
    return words;
}

}  // namespace untilt::cli
