// What the tool says about each page: one line for people, one JSON object
// for programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imageio/image_io.h"
#include "pdf/pdf.h"
#include "untilt/process.h"

namespace untilt::cli {

// Where a page came from and where it went.
struct page_place {
    std::string file;  // the input as given
    int page = 1;      // counted from 1
    int pages = 1;
    std::string output;  // empty when nothing is written
};

// "scan01.png: 1.84 deg, page 2410x3390 at (35,52)", and the like for the
// other outcomes. No newline.
std::string summary_line(const page_place& place, const page_result& r, const page_settings& s);

// The report object of one page: where it came from and went, the outcome,
// the angle, the threshold, the region, and every line and vote of the call.
nlohmann::ordered_json page_report(const page_place& place, const io::page& in,
                                   const page_result& r, const page_settings& s);

// A PDF page's scanned image as found, and whether the output replaced it
// (null when no PDF is written): the `pdf` entry of the page's object.
nlohmann::ordered_json pdf_image_report(const pdf::page_image_info& found,
                                        std::optional<bool> replaced);

// The report object of a PDF page left unchanged, and why; `replaced` as
// for pdf_image_report.
nlohmann::ordered_json unchanged_report(const page_place& place, const pdf::page_image_info& found,
                                        std::optional<bool> replaced);

// The report object of a file that failed.
nlohmann::ordered_json error_report(const std::string& file, const std::string& reason);

// The report object of a file left alone, its output being newer.
nlohmann::ordered_json skipped_report(const std::string& file, const std::string& output);

// Where a page's time went, in milliseconds.
struct page_times {
    double reading = 0;
    double straightening = 0;  // the engine and the cut, as the report's milliseconds
    double writing = 0;        // the output's page and the overlay's
};

// -v: what was measured and decided, one line each, indented under the
// page's line. No newlines.
std::vector<std::string> detail_lines(const page_result& r, const page_settings& s,
                                      const page_times& t);

// The counts the run ends with.
struct run_counts {
    size_t pages[PAGE_OUTCOMES] = {};  // by page_outcome
    size_t failed = 0;                 // files
    size_t skipped = 0;                // files whose output was newer
};

// "untilt: 12 pages straightened, 2 left as they were; 1 file failed;
// 3.20 s", and the like with --measure and --skip-existing. No newline.
std::string summary_text(const run_counts& c, bool measure, bool skipping, double seconds);

// One JSON Lines line, newline included. Bytes that are not UTF-8 (file
// names may hold any) are replaced rather than thrown over.
std::string json_line(const nlohmann::ordered_json& object);

}  // namespace untilt::cli
