// What the run says as it goes: each file's lines, warnings and failures,
// its report records and its image for standard output, in the order the
// files were given, and the progress bar between them. Apart from the
// work, which only fills in records for it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "untilt/cli.h"
#include "untilt/report.h"
#include "untilt/run_records.h"
#include "untilt/streams.h"

namespace untilt::cli {

// A one-line bar on a terminal: "[#####.....] 12/40", redrawn in place.
struct progress {
    std::ostream* err = nullptr;  // null: not shown
    size_t total = 0;

    void draw(size_t done) const;
    void clear() const;
};

// Tells the files as they come to it, and counts them for the run's end.
class teller {
public:
    // Lines go to `said`; `report` takes the records.
    teller(const console& con, std::ostream& said, bool quiet, report_sink& report);

    // Says what became of a file; an image it holds goes to standard output.
    void tell(file_done& d);

    // What was said and written so far, flushed.
    void flush();

    // A failure of the run's own, not of a file: said, and failing the run.
    void fail_run(const std::string& line);

    std::ostream& said;
    run_counts counts;
    size_t done_files = 0, abandoned = 0;
    bool any_failed = false;

private:
    // What standard output could not take is said once, and fails the run.
    void lose_out(const std::string& reason);
    // Flushes what was written to standard output since errno was last
    // cleared: a failed write leaves its errno, and the stream failed.
    void flush_out();

    const console& con_;
    const bool quiet_;
    report_sink& report_;
    bool out_lost_ = false;
};

}  // namespace untilt::cli
