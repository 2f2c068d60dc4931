// What the tool says of itself: --help, --list-options and --version,
// from the options' table.
#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "untilt/option_table.h"
#include "untilt/options.h"

namespace untilt::cli {

namespace {

// Printed verbatim, line breaks included. The blank line at its end sets the first section heading
// apart from this text.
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
    // Six spaces stand in for "  -o, ", so the long names line up whether or not an option has a
    // letter.
    std::string out = known.letter ? std::string("  -") + known.letter + ", " : "      ";
    out += std::string("--") + known.name;
    if (known.takes_value()) out += std::string(" ") + known.value;
    return out;
}

// A heading is written whenever the section differs from the previous entry's, so entries of one
// section must stand together in OPTIONS, or its heading appears twice.
std::string options_help() {
    constexpr size_t COLUMN = 23;  // where each option's help begins
    std::string out;
    const char* section = nullptr;
    for (const known_option& known : OPTIONS) {
        // Compares the text, since equal literals need not share an address.
        if (!section || std::strcmp(section, known.section) != 0) {
            if (section) out += "\n";
            section = known.section;
            out += std::string(section) + ":\n";
        }
        std::string line = shown_names(known);
        // At least two spaces follow the names: "  -o, --output DIR" is 18 characters and is
        // padded to 23, while names of 30 push their help out to column 32.
        line.resize(std::max(line.size() + 2, COLUMN), ' ');
        // A line break in the help text continues under the help column, not at the left margin.
        for (const char* c = known.help; *c; ++c)
            line += *c == '\n' ? "\n" + std::string(COLUMN, ' ') : std::string(1, *c);
        out += line + "\n";
    }
    return out + "\n";
}

}  // namespace

// Built on the first call and kept in a static, so the returned pointer stays valid after the
// return.
const char* help_text() {
    static const std::string text = HELP_HEAD + options_help() + HELP_TAIL;
    return text.c_str();
}

std::string options_json() {
    // The ordered type prints keys in the order they are added here; plain json would sort them.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const known_option& known : OPTIONS) {
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        if (known.letter) names.push_back(std::string("-") + known.letter);
        names.push_back(std::string("--") + known.name);
        // A braced list of pairs that each start with a string becomes an object, not an array.
        nlohmann::ordered_json o = {{"names", names}, {"takes_value", known.takes_value()}};
        if (known.takes_value()) {
            o["value"] = known.value;
            // Indexed by the enumerator's value, so KIND_NAMES must follow the order of kind.
            o["kind"] = KIND_NAMES[static_cast<int>(known.type)];
        }
        // The choices come from the same text that --help shows as the option's value.
        if (known.type == kind::choice) o["choices"] = words_of(known.value);
        if (known.type == kind::integer) {
            o["min"] = known.min;
            o["max"] = known.max;
            if (const auto words = integer_words(known); !words.empty()) o["words"] = words;
        }
        // Decimal bounds have fields of their own, low and high, apart from the integers' min and
        // max.
        if (known.type == kind::decimal) {
            o["min"] = known.low;
            o["max"] = known.high;
        }
        // The fallback is parsed as JSON, so a text default needs its own quotes inside the
        // string; malformed text throws. An option without a value defaults to false.
        o["default"] = known.takes_value() ? nlohmann::ordered_json::parse(known.fallback)
                                           : nlohmann::ordered_json(false);
        // The line breaks only serve the --help layout, so each becomes a space here.
        std::string help = known.help;
        std::replace(help.begin(), help.end(), '\n', ' ');
        o["help"] = help;
        all.push_back(std::move(o));
    }
    return all.dump(2) + "\n";
}

// Joined by the compiler, so UNTILT_VERSION must be a macro for a string literal.
const char* version_text() { return "untilt " UNTILT_VERSION "\n"; }

}  // namespace untilt::cli
