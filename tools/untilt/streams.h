// The run's streams beside the images: the report it writes as the files
// are told, and the --files-from list it reads the inputs from. Apart, as
// both wait on pipes and FIFOs in ways a stop signal must still end.
#pragma once

#include <ostream>
#include <string>

#include "untilt/files.h"
#include "untilt/options.h"

namespace untilt::cli {

// The report's destination: standard output, or a file staged like the
// images and put in place when the run ends. A device or a pipe named as
// the report is written straight into.
struct report_sink {
    std::ostream* stream = nullptr;  // standard output
    staged_file staged;
    int fd = -1;          // the file written: the staged one, or a device
    bool direct = false;  // fd is the named file itself
    int error = 0;        // the first failed write's errno

    void write(const std::string& text);
};

// --report's sink, none when it is not given; `out` is standard output.
std::string open_report(const options& o, std::ostream& out, report_sink& sink);

// The report put in place, or why it could not be.
std::string close_report(report_sink& sink);

// The names --files-from gives, a line at a time as they come: the list may
// be a pipe or a FIFO whose writer sends the next name only once it has
// the last file's records. A FIFO is opened without waiting for its
// writer, and waited on in poll like a pipe, so that a signal still stops
// the run; a device is refused, as it may give bytes without end.
struct name_list {
    int fd = -1;
    bool owned = false;
    bool ended = false;
    int error = 0;  // a failed read's errno
    std::string buffer;

    name_list() = default;
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;
    ~name_list();

    std::string open(const std::string& path);

    // The next name, without its line's end (a carriage return too); empty
    // lines are passed over. False at the list's end, after a failed read
    // or a line longer than any path (an endless stream without a line's
    // end is not kept whole), and once a stop signal came.
    bool next(std::string& name);
};

}  // namespace untilt::cli
