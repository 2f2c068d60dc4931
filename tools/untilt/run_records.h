// The run's records, which every part of it hands on: one input's job as
// planned, what became of it, and the settings each file is done with.
// Apart so that planning, doing and telling share them without each
// other's code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imageio/image_io.h"
#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/process.h"

namespace untilt::cli {

// Who each place the run touches belongs to, by place key: an input, or
// the input a file is written for.
struct place_use {
    std::string input;
    bool is_input = false;
};
using place_map = std::map<std::string, place_use>;

// One input and the files it leads to.
struct file_job {
    std::string input;
    std::string output;     // empty when measuring; STANDARD_STREAM for standard output
    written_format format;  // the output's; unknown: the input's own (in place)
    std::string overlay;    // empty when none; in a folder, a one-page file's
    written_format overlay_format;
    // In a folder, FOLDER/NAME, to which a page of several adds -p001-overlay.png.
    std::string overlay_pages;
    // A PDF's pages as images: FOLDER/NAME, to which page K adds -pKKK and
    // the format's extension. `output` is then empty.
    std::string output_pages;
    std::string refusal;      // why it must not be done, found while planning
    bool up_to_date = false;  // --skip-existing: the output is newer than the input
};

// What became of one input, for the main thread to print.
struct file_done {
    std::vector<std::string> lines;     // page lines and their details, or a dry run's
    std::vector<std::string> messages;  // failures
    std::vector<std::string> warnings;  // shown unless -q
    std::vector<nlohmann::ordered_json> reports;
    std::vector<page_outcome> outcomes;  // of the pages done
    staged_file image;                   // the finished image for standard output; fd -1 when none
    bool failed = false;
    bool abandoned = false;  // stopped by a signal before it was done
    bool skipped = false;    // its output was up to date
};

// The folders a run writes into (-o's, the overlays'), made when its first
// file is staged, so that a run that writes nothing leaves no folder.
class run_folders {
public:
    explicit run_folders(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    // "" once they exist, or why one cannot be made (said to every caller).
    std::string make();

private:
    std::mutex lock_;
    std::vector<std::string> folders_;
    bool tried_ = false;
    std::string error_;
};

struct run_settings {
    page_settings page;
    io::read_limits limits;
    uint64_t max_input_bytes = UINT64_MAX;  // of standard input
    io::write_options writing;
    std::optional<double> dpi;
    bool dpi_force = false;
    bool in_place = false;
    bool verbose = false;
    bool dry_run = false;
    std::vector<page_range> pages;  // of PDF inputs; empty: all
    pdf_turn turn_pdf = pdf_turn::automatic;
    size_t page_threads = 1;  // the pages of one PDF straightened at a time
    place_map places;         // from the plan; only read once the workers run
    std::shared_ptr<run_folders> folders =
        std::make_shared<run_folders>(std::vector<std::string>{});
};

inline std::string message(const std::string& subject, const std::string& reason) {
    return "untilt: " + subject + ": " + reason;
}

inline std::string shown(const std::string& output) {
    return output == STANDARD_STREAM ? "standard output" : output;
}

inline double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace untilt::cli
