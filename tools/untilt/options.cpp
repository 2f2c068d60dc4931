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
#include "untilt/option_table.h"

namespace untilt::cli {

namespace {

// Digits only, the whole text, within [lo, hi].
bool parse_integer(std::string_view text, uint64_t lo, uint64_t hi, uint64_t& out) {
    // Reads into a local, so `out` keeps its old value when the text is refused.
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number too large for 64 bits sets ec, and the test of end refuses text left over, such as
    // the x of "12x". Signs and leading spaces are refused as well, since from_chars takes neither
    // for an unsigned number.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// A finite decimal number within [lo, hi]; from_chars takes no "inf" with a
// sign but does take "inf" and "nan" bare, hence the isfinite test.
bool parse_decimal(std::string_view text, double lo, double hi, double& out) {
    // Takes a leading minus, as --angle needs, and an exponent, so 1e2 reads as 100; a leading
    // plus is refused. `out` is set on success alone.
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    // NaN compares false with both limits, so the range test by itself would let it through.
    if (!std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A number as the user would have written it: 2.5, not 2.500000.
std::string shown_number(double v) {
    // %g keeps six significant digits, enough to print the table's largest decimal limit, 100000,
    // in full; a million would come out as 1e+06.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// "1-3,7,10-": pages and ranges of pages, each counted from 1, in any order.
bool parse_pages(std::string_view text, std::vector<page_range>& out) {
    // "1-3,7,10-" becomes {1, 3}, {7, 7} and {10, 2147483647}. Ranges stay in the order given, and
    // repeated or overlapping ones are kept as they are. After a failure `out` may hold the items
    // before the bad one, so don't use it then.
    out.clear();
    // The ends are stored as int, so this is both the largest page number taken and the end given
    // to an open range.
    constexpr uint64_t MOST = INT32_MAX;
    // With <= a comma at the end gives one more, empty item, which parse_integer refuses. "1-3,"
    // and an empty list are therefore errors.
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        const size_t dash = item.find('-');
        uint64_t first = 0, last = 0;
        // With no dash, substr up to npos is the whole item. An item that starts with a dash, such
        // as "-5", has an empty first part and is refused.
        if (!parse_integer(item.substr(0, dash), 1, MOST, first)) return false;
        // Three shapes: "7" is a range of one page, "5-" runs to MOST, and "1-3" reads its second
        // number with the first as lower limit, so that "5-3" is refused.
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

// Indexed by the word's place in --compression's "none|lzw|deflate|packbits|jpeg|g4": g4 is word 5
// and so the sixth entry. Change the two together.
constexpr io::tiff_compression COMPRESSIONS[] = {
    io::tiff_compression::none,     io::tiff_compression::lzw,  io::tiff_compression::deflate,
    io::tiff_compression::packbits, io::tiff_compression::jpeg, io::tiff_compression::g4,
};

// These compare counts alone. Swapping two words in the table would still compile and pick the
// wrong entry, so the order has to be kept by hand.
static_assert(word_count(option_of(opt::format).value) == std::size(FORMATS));
static_assert(word_count(option_of(opt::compression).value) == std::size(COMPRESSIONS));

// Takes the name without its dashes. The pointer is into the table, or null when no long name
// matches exactly.
const known_option* find_long(std::string_view name) {
    for (const known_option& o : OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

// A row without a short name holds 0 there, which must not count as a letter that matches.
const known_option* find_short(char letter) {
    for (const known_option& o : OPTIONS)
        if (o.letter != 0 && o.letter == letter) return &o;
    return nullptr;
}

// "a, b or c".
std::string listed(const std::vector<std::string_view>& words) {
    std::string out;
    for (size_t k = 0; k < words.size(); ++k) {
        // The last word is joined by "or" and the others by commas; a single word gets neither.
        if (k > 0) out += k + 1 == words.size() ? " or " : ", ";
        out += words[k];
    }
    return out;
}

// What a value that does not parse should have been, from the table.
std::string expected_value(const known_option& known) {
    // Builds the text inside "(expected ...)" from the same limits parse_value checks, so the two
    // can't drift apart. For --threshold it gives "0 to 255 or auto", for --max-angle "degrees, 0
    // to 90".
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
        // A flag has no value and an empty path gets a message of its own in parse_value, so
        // neither asks for this text.
        case kind::flag:
        case kind::path: break;
    }
    return "";
}

// A value as read by its kind: the number, or the word's place among the
// choices (-1: a number, not a word).
struct parsed_value {
    // parse_value fills the fields of the option's kind and leaves the rest as they start here. A
    // path uses none of them: it is passed on as the text itself.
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
        // The match is exact, case included, so "PNG" is no word of --format. The place returned
        // is the index used for FORMATS and COMPRESSIONS.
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
            // Words are tried before digits: "auto" for --threshold gives word 0 and leaves n at
            // 0, while "120" gives word -1 and n 120. An integer without words gets -1 here and
            // must parse as a number.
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
    // Called from apply_page for the ids that it does not handle itself. An id unknown here as
    // well is passed over without an error.
    switch (id) {
        case opt::output:
            // The flag goes with the name, because the plain INPUT OUTPUT form also ends up in
            // out.output. check_combination tells the two apart by the flag.
            out.output = value;
            out.output_folder = true;
            break;
        case opt::in_place: out.in_place = true; break;
        case opt::measure: out.measure = true; break;
        case opt::keep_size: out.keep_size = true; break;
        case opt::overlay: out.overlay = value; break;
        case opt::report: out.report = value; break;
        case opt::quiet: out.quiet = true; break;
        // The index is in range: parse_value has refused text that is none of the words, and the
        // static_assert above matches their number to this table.
        case opt::format: out.format = FORMATS[v.word]; break;
        // Moved out, as the parsed value serves this one option and is then dropped. A second
        // --pages replaces the first list and does not add to it.
        case opt::pages: out.pages = std::move(v.pages); break;
        case opt::pdf_turn:
            out.turn_pdf = v.word == 0 ? pdf_turn::pixels : pdf_turn::transform;
            break;
        case opt::compression: out.writing.compression = COMPRESSIONS[v.word]; break;
        // Fits an int, as the table holds the value to 1 to 100.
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
    // The first of two switches: what is not about the page or the limits falls through its
    // default to apply_output.
    switch (id) {
        case opt::threshold:
            // A word here can be just "auto", which empties the setting. With --threshold given
            // twice the later one counts, so "120" and then "auto" ends as auto.
            if (v.word >= 0)
                out.threshold.reset();
            else
                out.threshold = static_cast<int32_t>(v.n);
            break;
        case opt::dark_paper: out.mode |= MODE_DARK_PAPER; break;
        case opt::no_end_runs: out.mode |= MODE_NO_END_RUNS; break;
        case opt::interpolate: out.mode |= MODE_INTERPOLATE; break;
        case opt::fill:
            // Kept apart from the mode bit, which alone can't tell a paper tone that was asked for
            // from the default. The help text gives the two different results where there is
            // alpha.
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
    // A fresh value for each option, so nothing is carried over from the one before. `out` is not
    // touched until the value has passed its check.
    parsed_value v;
    if (std::string e = parse_value(known, shown, value, v); !e.empty()) return e;
    apply_page(known.id, value, v, out);
    return "";
}

// Combinations that contradict each other, and the count of names.
std::string check_combination(options& o) {
    // These three need no inputs, so they skip the rules below, even the one that asks for a file.
    // A malformed option still fails earlier, while it is parsed.
    if (o.help || o.version || o.list_options) return "";
    // Counts how many ways of writing were named. Two or more contradict each other, and none
    // means the plain INPUT OUTPUT form, which is handled further down.
    const int outputs = int{o.output_folder} + int{o.in_place} + int{o.measure};
    if (outputs > 1) return "choose one of -o, --in-place and --measure";
    // Tests whether an angle was given, not its value, so "--angle 0" comes under these rules too.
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
    // Equal limits are allowed: --min-angle 2 with --max-angle 2 passes, 3 with 2 does not.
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
    // Asked of -o alone. In the plain form the output is not known yet, and there "-" is allowed.
    if (o.output_folder && o.output == STANDARD_STREAM)
        return "-o takes a folder; for standard output give - as OUTPUT";
    if (!o.files_from.empty()) {
        // Each name is done alone as it comes: there is no batch to plan
        // or to share out, and no one output for them all.
        if (!o.inputs.empty())
            return "--files-from gives the inputs; name none besides, not " + o.inputs[0];
        if (outputs == 0) return "--files-from needs -o DIR, --in-place or --measure";
        // The table's least value for -j is 1, so anything above 0 means that it was given.
        if (o.jobs > 0) return "--files-from does one file at a time, as its name comes; no -j";
    } else if (o.inputs.empty()) {
        return "no input file";
    }
    // A single name passes the test for no input and is refused here. With two, the last moves to
    // o.output and one input is left, so code after this can take o.inputs as inputs alone.
    if (outputs == 0) {
        // The plain form: one input, one output.
        if (o.inputs.size() != 2)
            return "expected INPUT OUTPUT, or -o DIR, --in-place or --measure with the inputs";
        o.output = o.inputs.back();
        o.inputs.pop_back();
    }
    // Has to follow the step above, which puts the plain form's OUTPUT into o.output. Standard
    // output has no extension to tell a format by, so the format must be given.
    if (o.output == STANDARD_STREAM && !o.output_folder) {
        if (!o.format) return "- as OUTPUT needs --format png, tiff, jpeg, pnm or pdf";
        if (o.report == STANDARD_STREAM)
            return "standard output cannot take both the image and the report (--report -)";
        if (o.skip_existing) return "--skip-existing has nothing to compare on standard output";
    }
    const bool from_stream =
        std::find(o.inputs.begin(), o.inputs.end(), STANDARD_STREAM) != o.inputs.end();
    // An in-place run has no OUTPUT among its names, so a "-" there can mean just standard input,
    // which has no file to put a result in.
    if (o.in_place && from_stream) return "--in-place cannot replace standard input";
    return "";
}

}  // namespace

// Reads the arguments from left to right and returns the first error, or "" when the whole line is
// good. After an error `out` holds what was applied up to then and should not be used.
std::string parse_options(int argc, const char* const argv[], options& out) {
    // Starts again from the defaults, so an object used before brings no old settings or inputs
    // along.
    out = options{};
    bool only_names = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is one character long and so counts as a name, the one for a standard stream.
        // After "--" everything is a name, even what starts with a dash.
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
            // Just the first "=" splits, so a value may hold more of them. Without one, find gives
            // npos and substr keeps the whole argument as the name.
            const size_t eq = arg.find('=');
            shown = arg.substr(0, eq);
            known = find_long(std::string_view(shown).substr(2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                // Set even for an empty value: "--report=" then fails as an empty file name and
                // does not take the next argument instead.
                has_value = true;
            }
        } else {
            shown = arg.substr(0, 2);
            known = find_short(arg[1]);
            // What follows the letter is its value: "-j4" is -j with 4. Letters can't be run
            // together, so "-qv" is refused, as -q takes no value.
            if (arg.size() > 2) {
                value = arg.substr(2);
                has_value = true;
            }
        }
        if (!known) return "unknown option " + shown;
        if (known->takes_value() && !has_value) {
            if (i + 1 >= argc) return shown + " needs a value";
            // Takes the next argument whatever it looks like, which lets "--angle -5" and
            // "--report -" work. The step of i keeps it from being read again as an option or a
            // name.
            value = argv[++i];
        } else if (!known->takes_value() && has_value) {
            return shown + " takes no value, and was given '" + value + "'";
        }
        if (std::string e = apply(*known, shown, value, out); !e.empty()) return e;
    }
    // Left to the end, since the rules need every option in whatever order they came. It also
    // changes `out`, splitting OUTPUT from the inputs, so it must run once.
    return check_combination(out);
}

}  // namespace untilt::cli
