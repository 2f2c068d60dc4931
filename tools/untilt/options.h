// The tool's command line: what the user asked for, checked for sense before
// any file is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "untilt.h"
#include "untilt/process.h"

namespace untilt::cli {

// A format the tool writes: one of the image layer's, PBM, PGM or PPM as
// each page needs (--format pnm, a .pnm name), or PDF (from a PDF input
// alone). None: the input's own.
struct written_format {
    io::file_format format = io::file_format::unknown;
    bool netpbm = false;  // PBM for a 1-bit page, PGM for gray, PPM for colour
    bool pdf = false;     // the input PDF with its scanned images replaced
    bool known() const { return netpbm || pdf || format != io::file_format::unknown; }
};

// Pages first to last, counted from 1; --pages 5- runs to the end.
struct page_range {
    int first = 1;
    int last = 1;
};

enum class pdf_turn { automatic, pixels, transform };

struct options {
    std::vector<std::string> inputs;
    std::string files_from;      // --files-from: the inputs' list, one a line; "-": standard input
    std::string output;          // the output file, or with output_folder the folder
    bool output_folder = false;  // -o DIR
    bool in_place = false;
    bool measure = false;
    // The library's mode bits. What the page does not cover takes the
    // paper's tone unless asked: a black corner is an edge the next
    // measurement could take for a sheet.
    int32_t mode = MODE_PAPER_FILL;
    untilt_page_method method = UNTILT_PAGE_METHOD_AUTO;
    double max_text_angle = 45;  // degrees the text sweep covers
    bool planar = false;
    bool keep_size = false;
    bool orient = false;               // pages turned upright by their text
    bool fill_given = false;           // --fill: alpha outside the page opaque too
    std::optional<int32_t> threshold;  // none: chosen per page (auto)
    std::optional<double> max_angle;   // degrees
    std::optional<double> min_angle;
    std::optional<double> angle;
    std::string report;                    // empty: none; "-": standard output
    std::string overlay;                   // empty: none
    std::optional<written_format> format;  // --format: what OUTPUT's name does not say
    std::vector<page_range> pages;         // --pages, of PDF inputs; empty: every page
    // --pdf-turn: how a PDF page is straightened. Automatic: new pixels for
    // a bare scan, a turn of the whole content where pixels would part
    // from what is drawn over them (a text layer, drawings).
    pdf_turn turn_pdf = pdf_turn::automatic;
    io::write_options writing;  // as the inputs were, unless asked
    std::optional<double> dpi;  // for pages that carry none
    bool dpi_force = false;     // for every page
    bool skip_existing = false;
    bool dry_run = false;
    int jobs = 0;                               // 0: one per core
    uint64_t max_pixels = 400'000'000;          // per page
    uint64_t max_total_pixels = 4'000'000'000;  // per file, all pages together
    // Of standard input, which is read whole and may not end: room for an
    // uncompressed gray page of --max-pixels' default (400 MB as PGM),
    // while an endless pipe is refused within about half a gigabyte.
    uint64_t max_input_bytes = 512ull << 20;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    bool list_options = false;
};

// Parses argv[1..argc-1]. Returns an empty string, or a one-line usage error.
std::string parse_options(int argc, const char* const argv[], options& out);

const char* help_text();
const char* version_text();

// --list-options: every option as --help gives it, for programs, as one
// JSON array.
std::string options_json();

}  // namespace untilt::cli
