// The command-line tool as a library: tests drive it without a process.
#pragma once

#include <ostream>

namespace untilt::cli {

// Where the tool talks. The progress bar is drawn only on a terminal.
struct console {
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal = false;
    bool out_is_terminal = false;  // image data is not written to one
};

// The whole tool: parses argv, straightens the files, prints and reports.
// Returns the exit status: 0 done, 1 some file failed, 2 usage error.
int run(int argc, const char* const argv[], const console& con);

}  // namespace untilt::cli
