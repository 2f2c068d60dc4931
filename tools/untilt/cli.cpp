// The tool's run: plan every file before touching any, straighten them on a
// pool of workers (one library state each), and say what happened in the
// order the files were given, whatever order they finish in.
#include "untilt/cli.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/overlay.h"
#include "untilt/process.h"
#include "untilt/report.h"

namespace untilt::cli {

namespace {

// One input and the files it leads to.
struct file_job {
    std::string input;
    std::string output;   // empty when measuring
    std::string overlay;  // empty when none
    std::string refusal;  // why it must not be done, found while planning
};

// What became of one input, for the main thread to print.
struct file_done {
    std::vector<std::string> lines;     // standard output
    std::vector<std::string> messages;  // standard error
    std::vector<nlohmann::ordered_json> reports;
    bool failed = false;
};

struct run_settings {
    page_settings page;
    io::read_limits limits;
    bool in_place = false;
};

std::string message(const std::string& subject, const std::string& reason) {
    return "untilt: " + subject + ": " + reason;
}

// The output's format from its name, else the input's own.
io::file_format output_format(const std::string& path, io::file_format fallback) {
    const io::file_format f = io::format_from_extension(path);
    return f == io::file_format::unknown ? fallback : f;
}

std::string check_page_count(const std::string& path, io::file_format format, size_t pages) {
    if (pages <= 1 || format == io::file_format::tiff) return "";
    return std::to_string(pages) + " pages need a TIFF file, not " + path;
}

file_done process_file(const file_job& job, const run_settings& rs, untilt_state& st) {
    file_done d;
    const auto fail = [&](const std::string& reason) {
        d.lines.clear();
        d.reports = {error_report(job.input, reason)};
        d.messages.push_back(message(job.input, reason));
        d.failed = true;
        return d;
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    if (is_folder(job.input)) return fail("is a directory");
    io::document doc;
    if (std::string e = io::read_image(job.input, rs.limits, doc); !e.empty()) return fail(e);
    for (const std::string& w : doc.warnings)
        d.messages.push_back(message(job.input, "warning: " + w));
    if (doc.pages.empty()) return fail("no page in the file");

    const size_t count = doc.pages.size();
    const io::file_format out_format = output_format(job.output, doc.format);
    const io::file_format overlay_format = output_format(job.overlay, io::file_format::png);
    if (!job.output.empty())
        if (std::string e = check_page_count(job.output, out_format, count); !e.empty())
            return fail(e);
    if (!job.overlay.empty())
        if (std::string e = check_page_count(job.overlay, overlay_format, count); !e.empty())
            return fail(e);

    std::vector<io::page> outputs, overlays;
    for (size_t i = 0; i < count; ++i) {
        io::page& in = doc.pages[i];
        page_result r;
        if (std::string e = straighten_page(st, in, rs.page, r); !e.empty())
            return fail(count > 1 ? "page " + std::to_string(i + 1) + ": " + e : e);
        const page_place place = {job.input, static_cast<int>(i + 1), static_cast<int>(count),
                                  job.output};
        d.lines.push_back(summary_line(place, r, rs.page));
        d.reports.push_back(page_report(place, in, r, rs.page));
        if (!job.overlay.empty()) overlays.push_back(draw_overlay(in, r));
        if (!job.output.empty()) outputs.push_back(std::move(r.image));
        in.pixels = {};  // done with it: a long TIFF need not stay in memory twice
    }

    if (!job.output.empty()) {
        // Replacing the input keeps its permissions; a new file gets the umask's.
        std::optional<mode_t> mode;
        if (rs.in_place)
            if (const auto id = identify(job.input)) mode = id->mode;
        if (std::string e = write_image_file(job.output, out_format, outputs, mode); !e.empty())
            return fail(e);
    }
    if (!job.overlay.empty())
        if (std::string e = write_image_file(job.overlay, overlay_format, overlays, std::nullopt);
            !e.empty())
            return fail(e);
    return d;
}

file_done process_guarded(const file_job& job, const run_settings& rs, untilt_state& st) {
    std::string reason;
    try {
        return process_file(job, rs, st);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    file_done d;
    d.failed = true;
    d.messages.push_back(message(job.input, reason));
    d.reports.push_back(error_report(job.input, reason));
    return d;
}

// Fills in every job's output and overlay and refuses the ones that would
// overwrite an input (their own only with --in-place) or another job's
// output. Returns a usage error, or "".
std::string plan(const options& o, std::vector<file_job>& jobs) {
    const bool into_folder = o.output_folder || (!o.in_place && !o.measure && is_folder(o.output));
    const bool overlay_folder = !o.overlay.empty() && is_folder(o.overlay);
    if (!o.overlay.empty() && !overlay_folder && o.inputs.size() > 1)
        return "--overlay needs a folder when there are several inputs";

    std::vector<std::optional<file_id>> inputs;
    for (const std::string& in : o.inputs) inputs.push_back(identify(in));
    // Whether `path` is an input other than job k's own (any input when
    // `own_allowed` is false); returns that input's name.
    const auto overwritten_input = [&](const std::string& path, size_t k,
                                       bool own_allowed) -> const std::string* {
        const auto id = identify(path);
        if (!id) return nullptr;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i] && *inputs[i] == *id && !(own_allowed && i == k)) return &o.inputs[i];
        return nullptr;
    };

    std::map<std::string, std::string> claimed;  // output name -> the input that claimed it
    for (size_t k = 0; k < o.inputs.size(); ++k) {
        file_job job;
        job.input = o.inputs[k];
        if (o.measure)
            job.output.clear();
        else if (o.in_place)
            job.output = job.input;
        else if (into_folder)
            job.output = join(o.output, base_name(job.input));
        else
            job.output = o.output;
        if (overlay_folder)
            job.overlay = join(o.overlay, stem_of(job.input) + "-overlay.png");
        else
            job.overlay = o.overlay;

        for (const std::string* target : {&job.output, &job.overlay}) {
            if (target->empty() || !job.refusal.empty()) continue;
            const bool own_allowed = o.in_place && target == &job.output;
            if (const std::string* in = overwritten_input(*target, k, own_allowed)) {
                job.refusal = *in == job.input
                                  ? "will not overwrite the input (use --in-place to replace it)"
                                  : "will not overwrite the input " + *in;
                continue;
            }
            const std::string key = std::filesystem::path(*target).lexically_normal().string();
            const auto [at, fresh] = claimed.emplace(key, job.input);
            if (!fresh) job.refusal = *target + " is written for " + at->second + " already";
        }
        jobs.push_back(std::move(job));
    }
    return "";
}

// The report's destination: standard output, or a file written under a
// temporary name and renamed when the run ends.
struct report_sink {
    std::ostream* stream = nullptr;
    std::ofstream file;
    staged_file staged;
};

std::string open_report(const options& o, std::ostream& out, report_sink& sink) {
    if (o.report.empty()) return "";
    if (o.report == "-") {
        sink.stream = &out;
        return "";
    }
    const auto id = identify(o.report);
    for (const std::string& in : o.inputs)
        if (id && identify(in) == id) return "will not overwrite the input " + in;
    if (std::string e = stage(o.report, sink.staged); !e.empty()) return e;
    sink.file.open(sink.staged.temp, std::ios::binary | std::ios::trunc);
    if (!sink.file) {
        discard(sink.staged);
        return "cannot write " + o.report;
    }
    sink.stream = &sink.file;
    return "";
}

std::string close_report(report_sink& sink) {
    if (sink.staged.temp.empty()) return "";
    sink.file.close();
    if (!sink.file) {
        discard(sink.staged);
        return "cannot write " + sink.staged.target;
    }
    return commit(sink.staged, std::nullopt);
}

// A one-line bar on a terminal: "[#####.....] 12/40", redrawn in place.
struct progress {
    std::ostream* err = nullptr;  // null: not shown
    size_t total = 0;

    void draw(size_t done) const {
        if (!err) return;
        constexpr size_t WIDTH = 30;
        const size_t filled = total ? done * WIDTH / total : WIDTH;
        *err << "\r[" << std::string(filled, '#') << std::string(WIDTH - filled, '.') << "] "
             << done << "/" << total << std::flush;
    }
    void clear() const {
        if (err) *err << "\r\033[K" << std::flush;
    }
};

}  // namespace

int run(int argc, const char* const argv[], const console& con) {
    options o;
    if (std::string e = parse_options(argc, argv, o); !e.empty()) {
        con.err << "untilt: " << e << " (see untilt --help)\n";
        return 2;
    }
    if (o.help) {
        con.out << help_text();
        return 0;
    }
    if (o.version) {
        con.out << version_text();
        return 0;
    }

    std::vector<file_job> jobs;
    if (std::string e = plan(o, jobs); !e.empty()) {
        con.err << "untilt: " << e << " (see untilt --help)\n";
        return 2;
    }
    if (o.output_folder && !is_folder(o.output)) {
        std::error_code ec;
        std::filesystem::create_directories(o.output, ec);
        if (ec) {
            con.err << message(o.output, "cannot create the folder: " + ec.message()) << "\n";
            return 1;
        }
    }
    report_sink report;
    if (std::string e = open_report(o, con.out, report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return 1;
    }

    run_settings rs;
    rs.page = {.mode = o.mode,
               .planar = o.planar,
               .keep_size = o.keep_size,
               .measure = o.measure,
               .threshold = o.threshold,
               .max_angle = o.max_angle,
               .min_angle = o.min_angle,
               .angle = o.angle};
    rs.limits.max_pixels = o.max_pixels;
    rs.in_place = o.in_place;
    const bool print_lines = !o.quiet && o.report != "-";

    std::vector<std::optional<file_done>> results(jobs.size());
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t finished = 0;
    const auto worker = [&] {
        untilt_state st;  // the library's state, this thread's own
        for (size_t k; (k = next++) < jobs.size();) {
            file_done d = process_guarded(jobs[k], rs, st);
            const std::lock_guard<std::mutex> hold(lock);
            results[k] = std::move(d);
            ++finished;
            changed.notify_one();
        }
    };
    std::vector<std::thread> pool;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = o.jobs > 0 ? static_cast<size_t>(o.jobs) : cores;
    const size_t workers = std::max<size_t>(1, std::min(jobs.size(), wanted));
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);

    const progress bar = {con.err_is_terminal && jobs.size() > 1 ? &con.err : nullptr, jobs.size()};
    bool any_failed = false;
    size_t printed = 0, drawn = 0;
    bar.draw(0);  // at once, so even a batch that finishes quickly shows it
    std::unique_lock<std::mutex> hold(lock);
    while (printed < jobs.size()) {
        changed.wait(hold, [&] { return results[printed].has_value() || finished != drawn; });
        std::vector<file_done> ready;
        for (; printed < jobs.size() && results[printed]; ++printed)
            ready.push_back(std::move(*results[printed]));
        const size_t done = finished;
        hold.unlock();
        if (!ready.empty()) bar.clear();
        for (const file_done& d : ready) {
            for (const std::string& m : d.messages) con.err << m << "\n";
            if (print_lines)
                for (const std::string& l : d.lines) con.out << l << "\n";
            if (report.stream)
                for (const nlohmann::ordered_json& j : d.reports) *report.stream << json_line(j);
            any_failed = any_failed || d.failed;
        }
        con.out.flush();
        if (printed < jobs.size()) bar.draw(done);
        drawn = done;
        hold.lock();
    }
    hold.unlock();
    for (std::thread& t : pool) t.join();
    bar.clear();

    if (std::string e = close_report(report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return 1;
    }
    return any_failed ? 1 : 0;
}

}  // namespace untilt::cli
