// What the tool says about each page: one line for people, one JSON object
// for programs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "imageio/image_io.h"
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

// The report object of a file that failed.
nlohmann::ordered_json error_report(const std::string& file, const std::string& reason);

// One JSON Lines line, newline included. Bytes that are not UTF-8 (file
// names may hold any) are replaced rather than thrown over.
std::string json_line(const nlohmann::ordered_json& object);

}  // namespace untilt::cli
