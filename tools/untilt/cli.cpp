// The tool's run: plan every file before touching any, straighten them on a
// pool of workers (one library state each), and say what happened in the
// order the files were given, whatever order they finish in.
#include "untilt/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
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
#include <utility>
#include <vector>

#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/overlay.h"
#include "untilt/process.h"
#include "untilt/report.h"

namespace untilt::cli {

namespace {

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
    // In a folder, FOLDER/NAME, to which a page of several adds -pK-overlay.png.
    std::string overlay_pages;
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
    staged_file image;  // the finished image for standard output; fd -1 when none
    bool failed = false;
    bool abandoned = false;  // stopped by a signal before it was done
    bool skipped = false;    // its output was up to date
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
    io::write_options writing;
    std::optional<double> dpi;
    bool dpi_force = false;
    bool in_place = false;
    bool verbose = false;
    bool dry_run = false;
    place_map places;  // from the plan; only read once the workers run
};

std::string message(const std::string& subject, const std::string& reason) {
    return "untilt: " + subject + ": " + reason;
}

std::string shown(const std::string& output) {
    return output == STANDARD_STREAM ? "standard output" : output;
}

// The format a name says: its extension's, or PBM/PGM/PPM by the page for
// .pnm, which the image layer does not know as it names no one format.
written_format format_of_name(const std::string& path) {
    if (::strcasecmp(std::filesystem::path(path).extension().c_str(), ".pnm") == 0)
        return {io::file_format::unknown, true};
    return {io::format_from_extension(path)};
}

const char* extension_of(const written_format& f) {
    if (f.netpbm) return ".pnm";
    switch (f.format) {
        case io::file_format::tiff: return ".tif";
        case io::file_format::jpeg: return ".jpg";
        case io::file_format::pbm: return ".pbm";
        case io::file_format::pgm: return ".pgm";
        case io::file_format::ppm: return ".ppm";
        default: return ".png";
    }
}

std::string unknown_format(const std::string& path) {
    return path +
           " names no format untilt writes: PNG (.png), TIFF (.tif, .tiff), JPEG (.jpg, .jpeg), "
           "PBM, PGM or PPM (.pbm, .pgm, .ppm, or .pnm for whichever the page needs); give one "
           "of these extensions or --format";
}

// The format a page is written in: the one asked for, PBM/PGM/PPM as the
// page needs, or the input's own.
io::file_format page_format(const written_format& w, io::file_format input, int32_t format) {
    if (w.netpbm) {
        if (format == FMT_BILEVEL) return io::file_format::pbm;
        return io::format_channels(format) <= 2 ? io::file_format::pgm : io::file_format::ppm;
    }
    return w.format != io::file_format::unknown ? w.format : input;
}

std::string check_page_count(const std::string& path, io::file_format format, size_t pages) {
    if (pages <= 1 || format == io::file_format::tiff) return "";
    return std::to_string(pages) + " pages need a TIFF file, not " + shown(path);
}

// A name found only once the pages are counted must still not land on an
// input or on what another file is written for. By then another job may
// have made or replaced the file there, so its name counts as well.
std::string check_late_target(const std::string& path, const place_map& places) {
    for (const std::string& key : {place_key(path), name_key(path)}) {
        const auto at = places.find(key);
        if (at == places.end()) continue;
        if (at->second.is_input) return "will not overwrite the input " + at->second.input;
        return path + " is written for " + at->second.input + " already";
    }
    return "";
}

std::string overlay_page_name(const file_job& job, size_t page) {
    return job.overlay_pages + "-p" + std::to_string(page) + "-overlay.png";
}

// The input: a file, or standard input read whole into `bytes`, which must
// outlive the reader.
std::string open_input(const std::string& input, const io::read_limits& limits,
                       std::vector<uint8_t>& bytes, io::page_reader& reader) {
    if (input != STANDARD_STREAM) {
        if (is_folder(input)) return "is a directory";
        return reader.open(input, limits);
    }
    if (::isatty(STDIN_FILENO)) return "will not read an image from a terminal";
    if (std::string e = read_all(STDIN_FILENO, bytes); !e.empty()) return e;
    return reader.open_memory(bytes.data(), bytes.size(), limits);
}

// --dpi for a page that carries no resolution, or with --dpi-force for any.
// True when it changed the page.
bool apply_dpi(io::page& p, const run_settings& rs) {
    if (!rs.dpi || (!rs.dpi_force && (p.dpi_x > 0 || p.dpi_y > 0))) return false;
    if (p.dpi_x == *rs.dpi && p.dpi_y == *rs.dpi) return false;
    p.dpi_x = p.dpi_y = *rs.dpi;
    return true;
}

bool same_pixels(const io::page& a, const io::page& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           a.stride == b.stride && a.pixels == b.pixels;
}

// Overlays already put in place for a file still under way: removed unless
// the file is done, also when an exception passes, so that nothing of a
// file that fails or is abandoned is left.
struct placed_files {
    std::vector<std::string> paths;
    bool keep = false;
    placed_files() = default;
    placed_files(const placed_files&) = delete;
    placed_files& operator=(const placed_files&) = delete;
    ~placed_files() {
        if (!keep)
            for (const std::string& p : paths) ::unlink(p.c_str());
    }
};

std::string count_of(size_t pages) {
    return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

// What a dry run says of a file: each file it would write.
std::vector<std::string> planned_lines(const file_job& job, size_t count, bool overlay_per_page,
                                       bool in_place) {
    std::vector<std::string> lines;
    const std::string from = job.input + " -> ";
    if (in_place)
        lines.push_back(from + job.input + " (" + count_of(count) + ", in place)");
    else if (!job.output.empty())
        lines.push_back(from + shown(job.output) + " (" + count_of(count) + ")");
    if (overlay_per_page)
        for (size_t k = 1; k <= count; ++k)
            lines.push_back(from + overlay_page_name(job, k) + " (overlay of page " +
                            std::to_string(k) + ")");
    else if (!job.overlay.empty())
        lines.push_back(from + job.overlay + " (overlay, " + count_of(count) + ")");
    if (lines.empty()) lines.push_back(job.input + ": " + count_of(count) + ", nothing written");
    return lines;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// One file, a page at a time: each page is read, straightened, written and
// freed before the next, so a long TIFF takes the memory of one page.
file_done process_file(const file_job& job, const run_settings& rs, untilt_page_ctx& engine) {
    file_done d;
    std::vector<uint8_t> bytes;  // standard input's, for the reader
    io::page_reader reader;
    image_output output, overlay;
    placed_files page_overlays;
    const auto take_warnings = [&] {
        for (const std::string& w : reader.warnings())
            d.warnings.push_back(message(job.input, "warning: " + w));
    };
    const auto drop_all = [&] {
        drop_image(output);
        drop_image(overlay);
        discard(d.image);
    };
    const auto fail = [&](const std::string& reason) {
        drop_all();
        take_warnings();
        d.lines.clear();
        d.outcomes.clear();
        d.reports = {error_report(job.input, reason)};
        d.messages.push_back(message(job.input, reason));
        d.failed = true;
        return d;
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    if (job.up_to_date) {
        d.skipped = true;
        d.lines.push_back(job.input + ": " + job.output + " is newer, left alone");
        d.reports.push_back(skipped_report(job.input, job.output));
        return d;
    }
    const auto opened = std::chrono::steady_clock::now();
    if (std::string e = open_input(job.input, rs.limits, bytes, reader); !e.empty()) return fail(e);
    // A one-page file is decoded as it is opened: the first page's reading.
    double opening = milliseconds_since(opened);
    const std::vector<io::page_shape>& shapes = reader.shapes();
    if (shapes.empty()) return fail("no page in the file");

    const size_t count = shapes.size();
    const bool overlay_per_page = !job.overlay_pages.empty() && count > 1;
    const io::file_format overlay_format =
        page_format(job.overlay_format, io::file_format::png, FMT_RGB24);
    if (!job.output.empty()) {
        const io::file_format f = page_format(job.format, reader.format(), shapes[0].format);
        if (std::string e = check_page_count(job.output, f, count); !e.empty()) return fail(e);
    }
    if (!job.overlay.empty() && !overlay_per_page)
        if (std::string e = check_page_count(job.overlay, overlay_format, count); !e.empty())
            return fail(e);
    if (rs.dry_run) {
        take_warnings();
        d.lines = planned_lines(job, count, overlay_per_page, rs.in_place);
        return d;
    }
    if (!job.overlay.empty() && !overlay_per_page) {
        std::vector<io::page_shape> drawn = shapes;
        for (io::page_shape& p : drawn) p.format = FMT_RGB24;
        if (std::string e = begin_image(job.overlay, overlay_format, drawn, {}, overlay);
            !e.empty())
            return fail(e);
    }

    // In place, a file whose every page comes out as it went in is left
    // untouched: not even a lossless format's bytes are sure to come back
    // the same from another encoder's run, and JPEG's never are.
    const io::write_options& w = rs.writing;
    const bool rewrite_asked = w.compression != io::tiff_compression::keep || w.jpeg_quality > 0 ||
                               w.png_level >= 0;
    bool unchanged = rs.in_place && !rewrite_asked;
    for (size_t i = 0; i < count; ++i) {
        if (stop_signal) {
            drop_all();
            d = file_done{};
            d.abandoned = true;
            return d;
        }
        page_times times;
        auto start = std::chrono::steady_clock::now();
        io::page in;
        if (std::string e = reader.next(in); !e.empty()) return fail(e);
        times.reading = milliseconds_since(start) + std::exchange(opening, 0);
        if (apply_dpi(in, rs)) unchanged = false;
        page_result r;
        if (std::string e = straighten_page(engine, in, rs.page, r); !e.empty())
            return fail(count > 1 ? "page " + std::to_string(i + 1) + ": " + e : e);
        times.straightening = r.milliseconds;
        const page_place place = {job.input, static_cast<int>(i + 1), static_cast<int>(count),
                                  job.output};
        d.lines.push_back(summary_line(place, r, rs.page));
        d.reports.push_back(page_report(place, in, r, rs.page));
        d.outcomes.push_back(r.outcome);

        start = std::chrono::steady_clock::now();
        if (overlay_per_page) {
            const std::string name = overlay_page_name(job, i + 1);
            if (std::string e = check_late_target(name, rs.places); !e.empty()) return fail(e);
            const io::page drawn = draw_overlay(in, r);
            std::string e = begin_image(name, overlay_format, {io::shape_of(drawn)}, {}, overlay);
            if (e.empty()) e = add_image_page(overlay, drawn);
            if (e.empty()) e = finish_image(overlay, std::nullopt);
            if (!e.empty()) return fail(e);
            page_overlays.paths.push_back(name);
        } else if (!job.overlay.empty()) {
            if (std::string e = add_image_page(overlay, draw_overlay(in, r)); !e.empty())
                return fail(e);
        }
        if (!job.output.empty()) {
            // Begun with the first page, whose format PBM/PGM/PPM follow.
            const io::file_format f = page_format(job.format, reader.format(), r.image.format);
            if (i == 0)
                if (std::string e = begin_image(job.output, f, shapes, rs.writing, output);
                    !e.empty())
                    return fail(e);
            unchanged = unchanged && f == reader.format() && same_pixels(in, r.image);
            if (std::string e = add_image_page(output, r.image); !e.empty()) return fail(e);
            // What the output's format could not hold, said once a file.
            for (const std::string& w : output.writer.warnings()) {
                const std::string line = message(job.output, "warning: " + w);
                if (std::find(d.warnings.begin(), d.warnings.end(), line) == d.warnings.end())
                    d.warnings.push_back(line);
            }
        }
        times.writing = milliseconds_since(start);
        if (rs.verbose)
            for (std::string& l : detail_lines(r, rs.page, times)) d.lines.push_back(std::move(l));
    }

    if (job.output == STANDARD_STREAM) {
        if (std::string e = finish_unnamed(output, d.image); !e.empty()) return fail(e);
    } else if (unchanged) {
        drop_image(output);
        if (rs.verbose) d.lines.push_back("  " + job.input + " left untouched: nothing changed");
    } else if (!job.output.empty()) {
        // Replacing the input keeps its permissions; a new file gets the umask's.
        std::optional<mode_t> mode;
        if (rs.in_place)
            if (const auto id = identify(job.input)) mode = id->mode;
        if (std::string e = finish_image(output, mode); !e.empty()) return fail(e);
    }
    if (!job.overlay.empty() && !overlay_per_page)
        if (std::string e = finish_image(overlay, std::nullopt); !e.empty()) return fail(e);
    page_overlays.keep = true;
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

// Where reading or writing `path` lands; "-" is a standard stream.
std::string key_of(const std::string& path, int stream) {
    return path == STANDARD_STREAM ? stream_key(stream) : place_key(path);
}

// A path names the overlays' folder when it is one, ends in a slash, or has
// no extension to say a format by (it is created when missing).
bool names_folder(const std::string& path) {
    return is_folder(path) || path.back() == '/' || std::filesystem::path(path).extension().empty();
}

// Fills in every job's output, its format and its overlay, and refuses the
// ones that would overwrite an input (their own only with --in-place) or
// what another job writes, and a repeated input where anything is written.
// Paths are compared by where they lead, not by how they are spelled.
// `places` gets every input and every name claimed. Returns a usage error,
// or "".
std::string plan(const options& o, std::vector<file_job>& jobs, place_map& places) {
    const bool named_output = !o.output_folder && !o.in_place && !o.measure;
    const bool into_folder =
        o.output_folder || (named_output && o.output != STANDARD_STREAM && is_folder(o.output));
    if (o.overlay == STANDARD_STREAM) return "--overlay cannot write to standard output";
    const bool overlay_folder = !o.overlay.empty() && names_folder(o.overlay);
    if (!o.overlay.empty() && !overlay_folder && (o.inputs.size() > 1 || !o.files_from.empty()))
        return "--overlay needs a folder when there are several inputs";
    written_format overlay_format = {io::file_format::png};
    if (!o.overlay.empty() && !overlay_folder) {
        overlay_format = format_of_name(o.overlay);
        if (!overlay_format.known()) return unknown_format(o.overlay);
    }
    const bool writes = !o.measure || !o.overlay.empty();

    std::vector<std::string> input_keys;
    for (const std::string& in : o.inputs) input_keys.push_back(key_of(in, STDIN_FILENO));
    std::map<std::string, size_t> first_given;  // input key -> its first job
    for (size_t k = 0; k < o.inputs.size(); ++k) {
        file_job job;
        job.input = o.inputs[k];
        const bool from_stream = job.input == STANDARD_STREAM;
        if (o.measure) {
            job.output.clear();
        } else if (o.in_place) {
            // Through a symbolic link, the file it names is replaced, so the
            // link and every other name of that file see the result.
            job.output = resolved(job.input);
            job.format = format_of_name(job.input);
        } else {
            if (into_folder) {
                if (from_stream)
                    return "standard input has no name to write it under in " + o.output +
                           "; give - OUTPUT instead";
                // --format renames, so that the name still says the format.
                job.output = join(o.output, o.format ? stem_of(job.input) + extension_of(*o.format)
                                                     : base_name(job.input));
            } else {
                job.output = o.output;
            }
            job.format = o.format ? *o.format : format_of_name(job.output);
            if (!job.format.known()) return unknown_format(job.output);
        }
        if (overlay_folder) {
            if (from_stream)
                return "standard input has no name for its overlay in " + o.overlay +
                       "; name the overlay file";
            job.overlay_pages = join(o.overlay, stem_of(job.input));
            job.overlay = job.overlay_pages + "-overlay.png";
        } else {
            job.overlay = o.overlay;
        }
        job.overlay_format = overlay_format;

        const auto [first, fresh_input] = first_given.emplace(input_keys[k], k);
        if (!fresh_input && writes) {
            const std::string& earlier = o.inputs[first->second];
            job.refusal = "the same input is given twice";
            if (earlier != job.input) job.refusal += " (also as " + earlier + ")";
        }
        for (const std::string* target : {&job.output, &job.overlay}) {
            if (target->empty() || !job.refusal.empty()) continue;
            const bool own_allowed = o.in_place && target == &job.output;
            const std::string key = key_of(*target, STDOUT_FILENO);
            for (size_t i = 0; i < o.inputs.size() && job.refusal.empty(); ++i) {
                // Its own input may be given again: that job is refused.
                if (input_keys[i] != key || (own_allowed && input_keys[i] == input_keys[k])) continue;
                job.refusal = o.inputs[i] == job.input
                                  ? "will not overwrite the input (use --in-place to replace it)"
                                  : "will not overwrite the input " + o.inputs[i];
            }
            if (!job.refusal.empty()) continue;
            const auto [at, fresh] = places.emplace(key, place_use{job.input});
            if (!fresh)
                job.refusal = shown(*target) + " is written for " + at->second.input + " already";
            else if (*target != STANDARD_STREAM)
                places.emplace(name_key(*target), place_use{job.input});
        }
        if (o.skip_existing && job.refusal.empty() && !from_stream)
            job.up_to_date = is_newer(job.output, job.input);
        jobs.push_back(std::move(job));
    }
    for (size_t k = 0; k < o.inputs.size(); ++k) {
        places.insert_or_assign(input_keys[k], place_use{o.inputs[k], true});
        if (o.inputs[k] != STANDARD_STREAM)
            places.insert_or_assign(name_key(o.inputs[k]), place_use{o.inputs[k], true});
    }
    return "";
}

// An option for one kind of output needs an output of that kind.
std::string check_writer_options(const options& o, const std::vector<file_job>& jobs) {
    const auto writes = [&](io::file_format kind) {
        // Names yet to come may bring any format but the one --format says.
        if (!o.files_from.empty() && !o.measure)
            return !o.format || (!o.format->netpbm && o.format->format == kind);
        for (const file_job& job : jobs) {
            if (job.output.empty() || job.format.netpbm) continue;
            // In place, a name that says no format keeps the input's, which may be any.
            if (!job.format.known() || job.format.format == kind) return true;
        }
        return false;
    };
    const io::write_options& w = o.writing;
    const bool tiff_may_hold_jpeg = w.compression == io::tiff_compression::keep ||
                                    w.compression == io::tiff_compression::jpeg;
    if (w.compression != io::tiff_compression::keep && !writes(io::file_format::tiff))
        return "--compression is for TIFF outputs, and none is written";
    if (w.jpeg_quality > 0 && !writes(io::file_format::jpeg) &&
        !(tiff_may_hold_jpeg && writes(io::file_format::tiff)))
        return "--quality is for JPEG outputs and JPEG in TIFF, and none is written";
    if (w.png_level >= 0 && !writes(io::file_format::png))
        return "--png-level is for PNG outputs, and none is written";
    return "";
}

// The report must land on no input and on nothing a job writes.
std::string check_report(const options& o, const std::vector<file_job>& jobs) {
    if (o.report.empty() || o.report == "-") return "";
    const std::string key = place_key(o.report);
    for (const std::string& in : o.inputs)
        if (place_key(in) == key) return "will not overwrite the input " + in;
    if (!o.files_from.empty() && o.files_from != STANDARD_STREAM && place_key(o.files_from) == key)
        return "will not overwrite the list of inputs " + o.files_from;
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

// The names --files-from gives, a line at a time as they come: the list may
// be a pipe whose writer sends the next name only once it has the last
// file's records.
struct name_list {
    int fd = -1;
    bool owned = false;
    bool ended = false;
    int error = 0;  // a failed read's errno
    std::string buffer;

    name_list() = default;
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;
    ~name_list() {
        if (owned) ::close(fd);
    }

    std::string open(const std::string& path) {
        if (path == STANDARD_STREAM) {
            fd = STDIN_FILENO;
            return "";
        }
        if (is_folder(path)) return "cannot read the list of inputs: is a directory";
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "cannot read the list of inputs: " + errno_text(errno);
        owned = true;
        return "";
    }

    // The next name, without its line's end (a carriage return too); empty
    // lines are passed over. False at the list's end, after a failed read,
    // and once a stop signal came.
    bool next(std::string& name) {
        for (;;) {
            const size_t end = buffer.find('\n');
            if (end != std::string::npos || (ended && !buffer.empty())) {
                name = buffer.substr(0, end);
                buffer.erase(0, end == std::string::npos ? end : end + 1);
                if (!name.empty() && name.back() == '\r') name.pop_back();
                if (!name.empty()) return true;
                continue;
            }
            if (ended || stop_signal) return false;
            // The handlers restart a read that a signal interrupts, so the
            // wait is in poll, which wakes now and then to look for a stop.
            pollfd ready = {fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
            } else if (n == 0) {
                ended = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                error = errno;
                ended = true;
                buffer.clear();
            }
        }
    }
};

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

// -o's folder and the overlays', made when missing. Returns "" or a message.
std::string make_folder(const std::string& path) {
    if (is_folder(path)) return "";
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? message(path, "cannot create the folder: " + ec.message()) : "";
}

int run(int argc, const char* const argv[], const console& con) {
    const auto started = std::chrono::steady_clock::now();
    options o;
    const auto usage_error = [&](const std::string& e) {
        con.err << "untilt: " << e << " (see untilt --help)\n";
        return 2;
    };
    if (std::string e = parse_options(argc, argv, o); !e.empty()) return usage_error(e);
    if (o.help) {
        con.out << help_text();
        return 0;
    }
    if (o.version) {
        con.out << version_text();
        return 0;
    }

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
    if (!o.dry_run) {
        std::vector<std::string> folders;
        if (o.output_folder) folders.push_back(o.output);
        if (streamed ? !o.overlay.empty() : !jobs.empty() && !jobs[0].overlay_pages.empty())
            folders.push_back(o.overlay);
        for (const std::string& folder : folders)
            if (std::string e = make_folder(folder); !e.empty()) {
                con.err << e << "\n";
                return 1;
            }
    }
    const stop_handlers handlers;
    report_sink report;
    if (!o.dry_run)
        if (std::string e = open_report(o, con.out, report); !e.empty()) {
            con.err << message(o.report, e) << "\n";
            return 1;
        }

    rs.page = {.mode = o.mode,
               .method = o.method,
               .max_text_angle = o.max_text_angle,
               .planar = o.planar,
               .keep_size = o.keep_size,
               .opaque_fill = o.fill_given,
               .measure = o.measure,
               .threshold = o.threshold,
               .max_angle = o.max_angle,
               .min_angle = o.min_angle,
               .angle = o.angle};
    rs.limits.max_pixels = o.max_pixels;
    rs.limits.max_total_pixels = o.max_total_pixels;
    rs.writing = o.writing;
    rs.dpi = o.dpi;
    rs.dpi_force = o.dpi_force;
    rs.in_place = o.in_place;
    rs.verbose = o.verbose;
    rs.dry_run = o.dry_run;
    // Standard output carrying data takes nothing else.
    const bool stdout_taken = !o.dry_run && (image_to_stdout || o.report == STANDARD_STREAM);
    std::ostream& said = stdout_taken ? con.err : con.out;

    bool any_failed = false;
    run_counts counts;
    size_t done_files = 0, abandoned = 0;
    // Says what became of a file, in the order the files were given.
    const auto tell = [&](file_done& d) {
        if (d.abandoned) {
            ++abandoned;
            return;
        }
        ++done_files;
        for (const std::string& m : d.messages) con.err << m << "\n";
        if (!o.quiet)
            for (const std::string& w : d.warnings) con.err << w << "\n";
        if (!o.quiet)
            for (const std::string& l : d.lines) said << l << "\n";
        if (d.image.fd >= 0)
            if (std::string e = copy_out(d.image, con.out); !e.empty()) {
                con.err << message(shown(STANDARD_STREAM), e) << "\n";
                d.failed = true;
            }
        if (report.stream || report.fd >= 0)
            for (const nlohmann::ordered_json& j : d.reports) report.write(json_line(j));
        for (const page_outcome p : d.outcomes) ++counts.pages[static_cast<int>(p)];
        counts.failed += d.failed;
        counts.skipped += d.skipped;
        any_failed = any_failed || d.failed;
    };

    size_t taken = 0;  // the names --files-from gave
    if (streamed) {
        untilt_page_ctx engine;
        for (std::string name; !stop_signal && names.next(name);) {
            ++taken;
            options one = o;
            one.inputs = {name};
            std::vector<file_job> planned;
            rs.places.clear();
            // Standard input is the list here, not an image.
            std::string e = o.files_from == STANDARD_STREAM && name == STANDARD_STREAM
                                ? "standard input carries the list of inputs"
                                : plan(one, planned, rs.places);
            if (e.empty()) e = check_report(one, planned);
            if (!e.empty()) {
                planned.assign(1, file_job{});
                planned[0].input = name;
                planned[0].refusal = e;
            }
            file_done d = process_guarded(planned[0], rs, engine);
            const bool done = !d.abandoned;
            tell(d);
            // So that a caller reading the report knows when a file is over.
            if (done && report.stream) report.write("\n");
            said.flush();
            con.out.flush();
        }
        if (names.error != 0) {
            con.err << message(o.files_from == STANDARD_STREAM ? "standard input" : o.files_from,
                               "cannot read the list of inputs: " + errno_text(names.error))
                    << "\n";
            any_failed = true;
        }
    }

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
    const size_t workers = std::min(jobs.size(), wanted);
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);

    const progress bar = {con.err_is_terminal && jobs.size() > 1 ? &con.err : nullptr, jobs.size()};
    size_t printed = 0, drawn = 0;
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
        for (file_done& d : ready) tell(d);
        said.flush();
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

    if (o.dry_run && !o.report.empty()) said << "report -> " << shown(o.report) << "\n";
    const int signal = stop_signal;
    const size_t files = streamed ? taken : jobs.size();
    if (signal != 0) {
        // What was done stays done, and the report says so; nothing begun
        // and abandoned is left behind.
        const size_t not_started = files - done_files - abandoned;
        con.err << "untilt: stopped by " << signal_name(signal) << ": " << done_files << " of "
                << files << " files done, " << abandoned << " abandoned, " << not_started
                << " not started\n";
    }
    if (!o.quiet && !o.dry_run && (o.verbose || (con.err_is_terminal && files > 1)))
        con.err << summary_text(counts, o.measure, o.skip_existing,
                                milliseconds_since(started) / 1000)
                << "\n";
    if (std::string e = close_report(report); !e.empty()) {
        con.err << message(o.report, e) << "\n";
        return signal != 0 ? 128 + signal : 1;
    }
    if (signal != 0) return 128 + signal;
    return any_failed ? 1 : 0;
}

}  // namespace untilt::cli
