// The tool's run: plan every file before touching any, straighten them on a
// pool of workers (one library state each), and say what happened in the
// order the files were given, whatever order they finish in. Each step
// has a file of its own; this one only takes them in turn.
#include "untilt/cli.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "untilt/batch.h"
#include "untilt/console.h"
#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/plan.h"
#include "untilt/run_records.h"
#include "untilt/stop.h"
#include "untilt/streams.h"

namespace untilt::cli {

namespace {

int show_help(const options& o, const console& con) {
    errno = 0;
    con.out << (o.help           ? help_text()
                : o.list_options ? options_json()
                                 : version_text())
            << std::flush;
    if (con.out) return 0;
    con.err << "untilt: " << stream_failure(errno) << "\n";
    return 1;
}

// The folders the run writes into, made when its first file is staged.
std::vector<std::string> run_folder_list(const options& o, const std::vector<file_job>& jobs) {
    std::vector<std::string> folders;
    if (o.output_folder) folders.push_back(o.output);
    const bool streamed = !o.files_from.empty();
    if (streamed ? !o.overlay.empty() : !jobs.empty() && !jobs[0].overlay_pages.empty())
        folders.push_back(o.overlay);
    return folders;
}

void take_settings(const options& o, run_settings& rs) {
    rs.page = {.mode = o.mode,
               .method = o.method,
               .max_text_angle = o.max_text_angle,
               .planar = o.planar,
               .keep_size = o.keep_size,
               .orient = o.orient,
               .opaque_fill = o.fill_given,
               .measure = o.measure,
               .threshold = o.threshold,
               .max_angle = o.max_angle,
               .min_angle = o.min_angle,
               .angle = o.angle};
    rs.limits.max_pixels = o.max_pixels;
    rs.limits.max_total_pixels = o.max_total_pixels;
    rs.max_input_bytes = o.max_input_bytes;
    rs.writing = o.writing;
    rs.dpi = o.dpi;
    rs.dpi_force = o.dpi_force;
    rs.in_place = o.in_place;
    rs.verbose = o.verbose;
    rs.dry_run = o.dry_run;
    rs.pages = o.pages;
    rs.turn_pdf = o.turn_pdf;
}

// The run's last words: how a stop left it, the counts, the report put in
// place. Returns the exit status.
int end_run(const options& o, const console& con, teller& t, report_sink& report, size_t files,
            std::chrono::steady_clock::time_point started) {
    errno = 0;
    // A dry run writes its records to standard output only: a file would be
    // something written.
    if (o.dry_run && !o.report.empty() && o.report != STANDARD_STREAM)
        t.said << "report -> " << o.report << "\n";
    t.flush();
    const int signal = stop_signal;
    if (signal != 0) {
        // What was done stays done, and the report says so; nothing begun
        // and abandoned is left behind.
        const size_t not_started = files - t.done_files - t.abandoned;
        con.err << "untilt: stopped by " << signal_name(signal) << ": " << t.done_files << " of "
                << files << " files done, " << t.abandoned << " abandoned, " << not_started
                << " not started\n";
    }
    if (!o.quiet && !o.dry_run && (o.verbose || (con.err_is_terminal && files > 1)))
        con.err << summary_text(t.counts, o.measure, o.skip_existing,
                                milliseconds_since(started) / 1000)
                << "\n";
    if (std::string e = close_report(report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return signal != 0 ? 128 + signal : 1;
    }
    if (signal != 0) return 128 + signal;
    return t.any_failed ? 1 : 0;
}

}  // namespace

int run(int argc, const char* const argv[], const console& con) {
    const auto started = std::chrono::steady_clock::now();
    options o;
    const auto usage_error = [&](const std::string& e) {
        con.err << "untilt: " << e << " (see untilt --help)\n";
        return 2;
    };
    if (std::string e = parse_options(argc, argv, o); !e.empty()) return usage_error(e);
    if (o.help || o.version || o.list_options) return show_help(o, con);

    // With --files-from, no input is named yet: the plan checks what does
    // not depend on them, and each name is planned alone as it comes.
    const bool streamed = !o.files_from.empty();
    run_settings rs;
    std::vector<file_job> jobs;
    if (std::string e = plan(o, jobs, rs.places); !e.empty()) return usage_error(e);
    if (std::string e = check_writer_options(o, jobs); !e.empty()) return usage_error(e);
    const bool image_to_stdout = o.output == STANDARD_STREAM && !o.output_folder;
    if (image_to_stdout && con.out_is_terminal && !o.dry_run)
        return usage_error("will not write image data to a terminal; redirect standard output");
    if (std::string e = check_report(o, jobs); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return 1;
    }
    name_list names;
    if (streamed)
        if (std::string e = names.open(o.files_from); !e.empty()) {
            con.err << message(o.files_from, e) << "\n";
            return 1;
        }
    rs.folders = std::make_shared<run_folders>(run_folder_list(o, jobs));
    const stop_handlers handlers;
    report_sink report;
    if (!o.dry_run || o.report == STANDARD_STREAM)
        if (std::string e = open_report(o, con.out, report); !e.empty()) {
            con.err << message(o.report, e) << "\n";
            return stop_signal ? 128 + stop_signal : 1;
        }

    take_settings(o, rs);
    // Standard output carrying data takes nothing else.
    const bool stdout_taken = (!o.dry_run && image_to_stdout) || o.report == STANDARD_STREAM;
    teller t(con, stdout_taken ? con.err : con.out, o.quiet, report);
    size_t files = jobs.size();
    if (streamed)
        files = run_listed(o, names, rs, t, report);
    else
        run_given(o, jobs, rs, t, con);
    return end_run(o, con, t, report, files, started);
}

}  // namespace untilt::cli
