// The run's console: what is said of each file, and the progress bar.
#include "untilt/console.h"

#include <cerrno>
#include <utility>

#include "untilt/files.h"

namespace untilt::cli {

// Turns finished file records into console output, standard output data, report records and the
// counts behind the exit status. Output goes through tell one file at a time, so the caller sets
// the order. Once standard output fails, the loss is remembered: it is reported once, and later
// images are discarded.
void progress::draw(size_t done) const {
    if (!err) return;
    constexpr size_t WIDTH = 30;
    // Integer division rounds down: 12 of 40 fills 12 * 30 / 40 = 9 cells. A zero total shows a
    // full bar instead of dividing by zero.
    const size_t filled = total ? done * WIDTH / total : WIDTH;
    *err << "\r[" << std::string(filled, '#') << std::string(WIDTH - filled, '.') << "] " << done
         << "/" << total << std::flush;
}

void progress::clear() const {
    if (err) *err << "\r\033[K" << std::flush;
}

teller::teller(const console& con, std::ostream& said, bool quiet, report_sink& report)
    : said(said), con_(con), quiet_(quiet), report_(report) {}

void teller::tell(file_done& d) {
    // Counted apart from done_files, since end_run subtracts both to find the files not started.
    if (d.abandoned) {
        ++abandoned;
        return;
    }
    ++done_files;
    errno = 0;
    // The warnings first: they explain the error that follows them.
    if (!quiet_)
        for (const std::string& w : d.warnings) con_.err << w << "\n";
    for (const std::string& m : d.messages) con_.err << m << "\n";
    if (!quiet_)
        for (const std::string& l : d.lines) said << l << "\n";
    if (d.image.fd >= 0 && out_lost_) {
        discard(d.image);
        d.failed = true;
    } else if (d.image.fd >= 0) {
        if (std::string e = copy_out(d.image, con_.out); !e.empty()) {
            // With the stream still good, the failure belongs to this file alone; otherwise
            // standard output is lost for the run.
            if (con_.out)
                con_.err << message(shown(STANDARD_STREAM), e) << "\n";
            else
                lose_out(e);
            d.failed = true;
        }
        errno = 0;
    }
    if (report_.stream || report_.fd >= 0)
        for (const nlohmann::ordered_json& j : d.reports) report_.write(json_line(j));
    flush_out();
    for (const page_outcome p : d.outcomes) ++counts.pages[static_cast<int>(p)];
    counts.failed += d.failed;
    counts.skipped += d.skipped;
    any_failed = any_failed || d.failed;
}

void teller::flush() {
    said.flush();
    flush_out();
}

void teller::fail_run(const std::string& line) {
    con_.err << line << "\n";
    any_failed = true;
}

void teller::lose_out(const std::string& reason) {
    any_failed = true;
    if (!std::exchange(out_lost_, true)) con_.err << "untilt: " << reason << "\n";
}

void teller::flush_out() {
    con_.out.flush();
    // A stream's failed state persists, so later flushes land here again; out_lost_ keeps them
    // silent.
    if (!con_.out) lose_out(stream_failure(errno));
}

}  // namespace untilt::cli
