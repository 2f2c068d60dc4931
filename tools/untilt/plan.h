// Planning a run before any file is touched: every input's outputs named,
// and what would overwrite an input or another's output refused. Apart
// from the run, which plans each --files-from name again as it comes.
#pragma once

#include <string>
#include <vector>

#include "untilt/options.h"
#include "untilt/run_records.h"

namespace untilt::cli {

// Fills in every job's output, its format and its overlay, and refuses the
// ones that would overwrite an input (their own only with --in-place) or
// what another job writes, and a repeated input where anything is written.
// Paths are compared by where they lead, not by how they are spelled.
// `places` gets every input and every name claimed. Returns a usage error,
// or "".
std::string plan(const options& o, std::vector<file_job>& jobs, place_map& places);

// An option for one kind of output needs an output of that kind.
std::string check_writer_options(const options& o, const std::vector<file_job>& jobs);

// The report must land on no input and on nothing a job writes.
std::string check_report(const options& o, const std::vector<file_job>& jobs);

// -o's folder and the overlays', made when missing. Returns "" or why not,
// naming the folder.
std::string make_folder(const std::string& path);

}  // namespace untilt::cli
