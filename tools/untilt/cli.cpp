// The tool's run: plan every file before touching any, straighten them on a
// pool of workers (one library state each), and say what happened in the
// order the files were given, whatever order they finish in.
#include "untilt/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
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
    bool abandoned = false;  // stopped by a signal before it was done
};

// The signal that asked the run to stop, 0 while none has. A lock-free
// atomic is safe to set from a handler.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal lets the pages under way finish; a second one means
// leave now, and only the hidden temporaries need removing.
extern "C" void on_stop_signal(int signal) {
    if (stop_signal.exchange(signal) != 0) {
        remove_temporaries_from_handler();
        ::_exit(128 + signal);
    }
}

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

// The tool's handlers for the run's length; the caller's come back after,
// as run() is also called inside other programs' processes (the tests).
struct stop_handlers {
    struct sigaction previous[3];
    stop_handlers() {
        stop_signal = 0;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &action, &previous[i]);
    }
    ~stop_handlers() {
        for (int i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
    }
};

const char* signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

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

// One file, a page at a time: each page is read, straightened, written and
// freed before the next, so a long TIFF takes the memory of one page.
file_done process_file(const file_job& job, const run_settings& rs, untilt_page_ctx& engine) {
    file_done d;
    io::page_reader reader;
    image_output output, overlay;
    const auto take_warnings = [&] {
        for (const std::string& w : reader.warnings())
            d.messages.push_back(message(job.input, "warning: " + w));
    };
    const auto fail = [&](const std::string& reason) {
        drop_image(output);
        drop_image(overlay);
        take_warnings();
        d.lines.clear();
        d.reports = {error_report(job.input, reason)};
        d.messages.push_back(message(job.input, reason));
        d.failed = true;
        return d;
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    if (is_folder(job.input)) return fail("is a directory");
    if (std::string e = reader.open(job.input, rs.limits); !e.empty()) return fail(e);
    const std::vector<io::page_shape>& shapes = reader.shapes();
    if (shapes.empty()) return fail("no page in the file");

    const size_t count = shapes.size();
    const io::file_format out_format = output_format(job.output, reader.format());
    const io::file_format overlay_format = output_format(job.overlay, io::file_format::png);
    if (!job.output.empty())
        if (std::string e = check_page_count(job.output, out_format, count); !e.empty())
            return fail(e);
    if (!job.overlay.empty())
        if (std::string e = check_page_count(job.overlay, overlay_format, count); !e.empty())
            return fail(e);
    if (!job.output.empty())
        if (std::string e = begin_image(job.output, out_format, shapes, output); !e.empty())
            return fail(e);
    if (!job.overlay.empty()) {
        std::vector<io::page_shape> drawn = shapes;
        for (io::page_shape& p : drawn) p.format = FMT_RGB24;
        if (std::string e = begin_image(job.overlay, overlay_format, drawn, overlay); !e.empty())
            return fail(e);
    }

    for (size_t i = 0; i < count; ++i) {
        if (stop_signal) {
            drop_image(output);
            drop_image(overlay);
            d = file_done{};
            d.abandoned = true;
            return d;
        }
        io::page in;
        if (std::string e = reader.next(in); !e.empty()) return fail(e);
        page_result r;
        if (std::string e = straighten_page(engine, in, rs.page, r); !e.empty())
            return fail(count > 1 ? "page " + std::to_string(i + 1) + ": " + e : e);
        const page_place place = {job.input, static_cast<int>(i + 1), static_cast<int>(count),
                                  job.output};
        d.lines.push_back(summary_line(place, r, rs.page));
        d.reports.push_back(page_report(place, in, r, rs.page));
        if (!job.overlay.empty())
            if (std::string e = add_image_page(overlay, draw_overlay(in, r)); !e.empty())
                return fail(e);
        if (!job.output.empty())
            if (std::string e = add_image_page(output, r.image); !e.empty()) return fail(e);
    }

    if (!job.output.empty()) {
        // Replacing the input keeps its permissions; a new file gets the umask's.
        std::optional<mode_t> mode;
        if (rs.in_place)
            if (const auto id = identify(job.input)) mode = id->mode;
        if (std::string e = finish_image(output, mode); !e.empty()) return fail(e);
    }
    if (!job.overlay.empty())
        if (std::string e = finish_image(overlay, std::nullopt); !e.empty()) return fail(e);
    take_warnings();
    return d;
}

file_done process_guarded(const file_job& job, const run_settings& rs, untilt_page_ctx& engine) {
    std::string reason;
    try {
        return process_file(job, rs, engine);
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
// overwrite an input (their own only with --in-place) or what another job
// writes, and a repeated input where anything is written. Paths are
// compared by where they lead, not by how they are spelled. Returns a
// usage error, or "".
std::string plan(const options& o, std::vector<file_job>& jobs) {
    const bool into_folder = o.output_folder || (!o.in_place && !o.measure && is_folder(o.output));
    const bool overlay_folder = !o.overlay.empty() && is_folder(o.overlay);
    if (!o.overlay.empty() && !overlay_folder && o.inputs.size() > 1)
        return "--overlay needs a folder when there are several inputs";
    const bool writes = !o.measure || !o.overlay.empty();

    std::vector<std::string> input_keys;
    for (const std::string& in : o.inputs) input_keys.push_back(place_key(in));
    std::map<std::string, size_t> first_given;   // input key -> its first job
    std::map<std::string, std::string> claimed;  // place key -> the input it is written for
    for (size_t k = 0; k < o.inputs.size(); ++k) {
        file_job job;
        job.input = o.inputs[k];
        if (o.measure)
            job.output.clear();
        else if (o.in_place)
            // Through a symbolic link, the file it names is replaced, so the
            // link and every other name of that file see the result.
            job.output = resolved(job.input);
        else if (into_folder)
            job.output = join(o.output, base_name(job.input));
        else
            job.output = o.output;
        if (overlay_folder)
            job.overlay = join(o.overlay, stem_of(job.input) + "-overlay.png");
        else
            job.overlay = o.overlay;

        const auto [first, fresh_input] = first_given.emplace(input_keys[k], k);
        if (!fresh_input && writes) {
            const std::string& earlier = o.inputs[first->second];
            job.refusal = "the same input is given twice";
            if (earlier != job.input) job.refusal += " (also as " + earlier + ")";
        }
        for (const std::string* target : {&job.output, &job.overlay}) {
            if (target->empty() || !job.refusal.empty()) continue;
            const bool own_allowed = o.in_place && target == &job.output;
            const std::string key = place_key(*target);
            for (size_t i = 0; i < o.inputs.size() && job.refusal.empty(); ++i) {
                // Its own input may be given again: that job is refused.
                if (input_keys[i] != key || (own_allowed && input_keys[i] == input_keys[k])) continue;
                job.refusal = o.inputs[i] == job.input
                                  ? "will not overwrite the input (use --in-place to replace it)"
                                  : "will not overwrite the input " + o.inputs[i];
            }
            if (!job.refusal.empty()) continue;
            const auto [at, fresh] = claimed.emplace(key, job.input);
            if (!fresh) job.refusal = *target + " is written for " + at->second + " already";
        }
        jobs.push_back(std::move(job));
    }
    return "";
}

// The report must land on no input and on nothing a job writes.
std::string check_report(const options& o, const std::vector<file_job>& jobs) {
    if (o.report.empty() || o.report == "-") return "";
    const std::string key = place_key(o.report);
    for (const std::string& in : o.inputs)
        if (place_key(in) == key) return "will not overwrite the input " + in;
    for (const file_job& job : jobs) {
        if (!job.refusal.empty()) continue;
        if (!job.output.empty() && place_key(job.output) == key)
            return "the report would overwrite the output for " + job.input;
        if (!job.overlay.empty() && place_key(job.overlay) == key)
            return "the report would overwrite the overlay for " + job.input;
    }
    return "";
}

// The report's destination: standard output, or a file staged like the
// images and put in place when the run ends. A device or a pipe named as
// the report is written straight into.
struct report_sink {
    std::ostream* stream = nullptr;  // standard output
    staged_file staged;
    int fd = -1;          // the file written: the staged one, or a device
    bool direct = false;  // fd is the named file itself
    int error = 0;        // the first failed write's errno

    void write(const std::string& text) {
        if (stream) {
            *stream << text;
            return;
        }
        for (size_t done = 0; done < text.size() && error == 0;) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
};

std::string open_report(const options& o, std::ostream& out, report_sink& sink) {
    if (o.report.empty()) return "";
    if (o.report == "-") {
        sink.stream = &out;
        return "";
    }
    struct stat st;
    const bool exists = ::stat(o.report.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return "cannot write the report: is a directory";
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        sink.fd = ::open(o.report.c_str(), O_WRONLY | O_CLOEXEC);
        if (sink.fd < 0) return "cannot write the report: " + errno_text(errno);
        sink.direct = true;
        return "";
    }
    if (std::string e = stage(o.report, sink.staged); !e.empty()) return e;
    sink.fd = sink.staged.fd;
    return "";
}

std::string close_report(report_sink& sink) {
    if (sink.fd < 0) return "";
    if (sink.direct) {
        const int error = sink.error;
        ::close(sink.fd);
        sink.fd = -1;
        return error ? "cannot write the report: " + errno_text(error) : "";
    }
    if (sink.error) {
        discard(sink.staged);
        sink.fd = -1;
        return "cannot write the report: " + errno_text(sink.error);
    }
    sink.fd = -1;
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
    if (std::string e = check_report(o, jobs); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return 1;
    }
    if (o.output_folder && !is_folder(o.output)) {
        std::error_code ec;
        std::filesystem::create_directories(o.output, ec);
        if (ec) {
            con.err << message(o.output, "cannot create the folder: " + ec.message()) << "\n";
            return 1;
        }
    }
    const stop_handlers handlers;
    report_sink report;
    if (std::string e = open_report(o, con.out, report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return 1;
    }

    run_settings rs;
    rs.page = {.mode = o.mode,
               .method = o.method,
               .max_text_angle = o.max_text_angle,
               .planar = o.planar,
               .keep_size = o.keep_size,
               .measure = o.measure,
               .threshold = o.threshold,
               .max_angle = o.max_angle,
               .min_angle = o.min_angle,
               .angle = o.angle};
    rs.limits.max_pixels = o.max_pixels;
    rs.limits.max_total_pixels = o.max_total_pixels;
    rs.in_place = o.in_place;
    const bool print_lines = !o.quiet && o.report != "-";

    std::vector<std::optional<file_done>> results(jobs.size());
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t finished = 0, workers_done = 0;
    const auto worker = [&] {
        untilt_page_ctx engine;  // the engine's context, this thread's own
        // After a stop signal no file is begun.
        for (size_t k; !stop_signal && (k = next++) < jobs.size();) {
            file_done d = process_guarded(jobs[k], rs, engine);
            const std::lock_guard<std::mutex> hold(lock);
            results[k] = std::move(d);
            ++finished;
            changed.notify_one();
        }
        const std::lock_guard<std::mutex> hold(lock);
        ++workers_done;
        changed.notify_one();
    };
    std::vector<std::thread> pool;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = o.jobs > 0 ? static_cast<size_t>(o.jobs) : cores;
    const size_t workers = std::max<size_t>(1, std::min(jobs.size(), wanted));
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);

    const progress bar = {con.err_is_terminal && jobs.size() > 1 ? &con.err : nullptr, jobs.size()};
    bool any_failed = false;
    size_t printed = 0, drawn = 0, done_files = 0, abandoned = 0;
    bar.draw(0);  // at once, so even a batch that finishes quickly shows it
    std::unique_lock<std::mutex> hold(lock);
    while (printed < jobs.size()) {
        // A handler cannot wake this thread, so a stop is looked for now
        // and then.
        changed.wait_for(hold, std::chrono::milliseconds(50), [&] {
            return results[printed].has_value() || finished != drawn || workers_done == workers;
        });
        std::vector<file_done> ready;
        for (; printed < jobs.size() && results[printed]; ++printed)
            ready.push_back(std::move(*results[printed]));
        const size_t done = finished;
        // Once every worker has left, what was begun has its result.
        const bool over = workers_done == workers;
        hold.unlock();
        if (!ready.empty()) bar.clear();
        for (const file_done& d : ready) {
            if (d.abandoned) {
                ++abandoned;
                continue;
            }
            ++done_files;
            for (const std::string& m : d.messages) con.err << m << "\n";
            if (print_lines)
                for (const std::string& l : d.lines) con.out << l << "\n";
            if (report.stream || report.fd >= 0)
                for (const nlohmann::ordered_json& j : d.reports) report.write(json_line(j));
            any_failed = any_failed || d.failed;
        }
        con.out.flush();
        if (over && printed < jobs.size()) {
            hold.lock();
            break;
        }
        if (printed < jobs.size()) bar.draw(done);
        drawn = done;
        hold.lock();
    }
    hold.unlock();
    for (std::thread& t : pool) t.join();
    bar.clear();

    const int signal = stop_signal;
    if (signal != 0) {
        // What was done stays done, and the report says so; nothing begun
        // and abandoned is left behind.
        const size_t not_started = jobs.size() - done_files - abandoned;
        con.err << "untilt: stopped by " << signal_name(signal) << ": " << done_files << " of "
                << jobs.size() << " files done, " << abandoned << " abandoned, " << not_started
                << " not started\n";
    }
    if (std::string e = close_report(report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return signal != 0 ? 128 + signal : 1;
    }
    if (signal != 0) return 128 + signal;
    return any_failed ? 1 : 0;
}

}  // namespace untilt::cli
