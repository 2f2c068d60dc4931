// The tool's run: plan every file before touching any, straighten them on a
// pool of workers (one library state each), and say what happened in the
// order the files were given, whatever order they finish in.
#include "untilt/cli.h"

#include <fcntl.h>
#include <limits.h>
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
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pdf/pdf.h"
#include "untilt/files.h"
#include "untilt/options.h"
#include "untilt/overlay.h"
#include "untilt/process.h"
#include "untilt/report.h"

namespace untilt::cli {

std::string make_folder(const std::string& path);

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
    uint64_t max_input_bytes = UINT64_MAX;  // of standard input
    io::write_options writing;
    std::optional<double> dpi;
    bool dpi_force = false;
    bool in_place = false;
    bool verbose = false;
    bool dry_run = false;
    std::vector<page_range> pages;  // of PDF inputs; empty: all
    size_t page_threads = 1;        // the pages of one PDF straightened at a time
    place_map places;               // from the plan; only read once the workers run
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
    const std::string extension = std::filesystem::path(path).extension();
    if (::strcasecmp(extension.c_str(), ".pnm") == 0) return {io::file_format::unknown, true};
    if (::strcasecmp(extension.c_str(), ".pdf") == 0)
        return {io::file_format::unknown, false, true};
    return {io::format_from_extension(path)};
}

const char* extension_of(const written_format& f) {
    if (f.netpbm) return ".pnm";
    if (f.pdf) return ".pdf";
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
           "PBM, PGM or PPM (.pbm, .pgm, .ppm, or .pnm for whichever the page needs), PDF "
           "(.pdf, from a PDF input); give one of these extensions or --format";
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

// Whether the open file is a regular one that starts as a PDF. A pipe read
// here would be read no more by the image reader.
bool starts_as_pdf(int fd) {
    struct stat st;
    uint8_t head[1024];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return n > 0 && pdf::looks_like_pdf(head, static_cast<size_t>(n));
}

// Whether `path` names a file that is not a PDF: none is written from it.
bool known_not_pdf(const std::string& path) {
    if (path == STANDARD_STREAM) return false;
    int fd = -1;
    if (!io::open_regular_file(path, fd).empty()) return false;  // said when it is read
    const bool not_pdf = !starts_as_pdf(fd);
    ::close(fd);
    return not_pdf;
}

// Standard input, which can be read only once, read whole into `bytes`
// whatever it holds, up to `limit` bytes; a regular file only when it is a
// PDF, which qpdf reads from memory. Other files are left to the image
// reader, which opens them as carefully: only a regular file is read.
std::string read_input(const std::string& input, uint64_t limit, std::vector<uint8_t>& bytes,
                       bool& is_pdf) {
    is_pdf = false;
    if (input == STANDARD_STREAM) {
        if (::isatty(STDIN_FILENO)) return "will not read an image from a terminal";
        if (std::string e = read_all(STDIN_FILENO, bytes, limit, &stop_signal); !e.empty())
            return e;
        is_pdf = pdf::looks_like_pdf(bytes.data(), bytes.size());
        return "";
    }
    int fd = -1;
    if (std::string e = io::open_regular_file(input, fd); !e.empty()) return e;
    std::string error;
    is_pdf = starts_as_pdf(fd);
    if (is_pdf) error = read_all(fd, bytes);
    ::close(fd);
    return error;
}

// The image input: a file, or standard input already in `bytes`, which must
// outlive the reader.
std::string open_input(const std::string& input, const io::read_limits& limits,
                       const std::vector<uint8_t>& bytes, io::page_reader& reader) {
    if (input != STANDARD_STREAM) return reader.open(input, limits);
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

// page K of a PDF written as an image of its own: NAME-p001.png and so on.
std::string page_file_name(const file_job& job, size_t page) {
    char number[24];
    std::snprintf(number, sizeof number, "-p%03zu", page);
    return job.output_pages + number + extension_of(job.format);
}

// What a dry run says of a file: each file it would write, for the pages
// numbered `pages`.
std::vector<std::string> planned_lines(const file_job& job, const std::vector<size_t>& pages,
                                       bool overlay_per_page, bool in_place) {
    std::vector<std::string> lines;
    const std::string from = job.input + " -> ";
    const size_t count = pages.size();
    if (in_place)
        lines.push_back(from + job.input + " (" + count_of(count) + ", in place)");
    else if (!job.output.empty())
        lines.push_back(from + shown(job.output) + " (" + count_of(count) + ")");
    if (!job.output_pages.empty())
        for (const size_t k : pages)
            lines.push_back(from + page_file_name(job, k) + " (page " + std::to_string(k) + ")");
    if (overlay_per_page)
        for (const size_t k : pages)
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

// A file that failed says only why: nothing of what it did is kept.
file_done& failed_with(file_done& d, const std::string& input, const std::string& reason) {
    d.lines.clear();
    d.outcomes.clear();
    d.reports = {error_report(input, reason)};
    d.messages.push_back(message(input, reason));
    d.failed = true;
    return d;
}

// What an output's format could not hold, said once a file.
void note_writer_warnings(const image_output& out, const std::string& target,
                          std::vector<std::string>& warnings) {
    for (const std::string& w : out.writer.warnings()) {
        const std::string line = message(target, "warning: " + w);
        if (std::find(warnings.begin(), warnings.end(), line) == warnings.end())
            warnings.push_back(line);
    }
}

// One page as a file of its own, whose name is known only now: checked
// against the run's places, and listed in `placed` to be removed unless
// the file it comes from is done.
std::string write_page_file(const std::string& name, io::file_format format, const io::page& p,
                            const io::write_options& options, const place_map& places,
                            placed_files& placed, std::vector<std::string>& warnings) {
    if (std::string e = check_late_target(name, places); !e.empty()) return e;
    image_output out;
    std::string e = begin_image(name, format, {io::shape_of(p)}, options, out);
    if (e.empty()) e = add_image_page(out, p);
    if (e.empty()) note_writer_warnings(out, name, warnings);
    if (e.empty()) e = finish_image(out, std::nullopt);
    if (e.empty()) placed.paths.push_back(name);
    return e;
}

// ---- PDF inputs ----

// The pages --pages names, as indices in order, each once; every page when
// it names none.
std::string choose_pages(const std::vector<page_range>& ranges, int count, std::vector<int>& out) {
    std::vector<bool> chosen(static_cast<size_t>(count), ranges.empty());
    for (const page_range& r : ranges) {
        const bool open_ended = r.last == INT32_MAX;
        if (r.first > count || (!open_ended && r.last > count))
            return "has " + count_of(static_cast<size_t>(count)) + ", and --pages names page " +
                   std::to_string(r.first > count ? r.first : r.last);
        for (int p = r.first; p <= std::min(r.last, count); ++p) chosen[p - 1] = true;
    }
    out.clear();
    for (int k = 0; k < count; ++k)
        if (chosen[k]) out.push_back(k);
    return "";
}

// What every page of one PDF shares while its pages are done.
struct pdf_run {
    const file_job& job;
    const run_settings& rs;
    pdf::document& doc;
    page_settings settings;
    bool into_pdf = false;     // the straightened images replace the page's
    bool into_images = false;  // the pages are written as images
    bool overlay = false;
};

// One page's work, done on any thread, for the file's thread to say and
// write in page order.
struct pdf_page_done {
    std::string error;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    nlohmann::ordered_json report;
    page_outcome outcome = page_outcome::unchanged;
    bool replaced = false;  // in the PDF written
    io::page image;         // for image outputs
    io::page drawn;         // the overlay
};

std::string pdf_page_output(const pdf_run& run, int index) {
    if (!run.job.output_pages.empty()) return page_file_name(run.job, index + 1);
    return run.into_pdf || run.into_images ? run.job.output : "";
}

pdf_page_done straighten_pdf_page(const pdf_run& run, int index, untilt_page_ctx& engine) {
    pdf_page_done d;
    const pdf::page_image_info& found = run.doc.info(index);
    const page_place place = {run.job.input, index + 1, run.doc.page_count(),
                              pdf_page_output(run, index)};
    const std::string page = "page " + std::to_string(index + 1);
    if (!found.straightenable) {
        d.warnings.push_back(
            message(run.job.input, "warning: " + page + " left unchanged: " + found.why_not));
        d.report = unchanged_report(place, found,
                                    run.into_pdf ? std::optional<bool>(false) : std::nullopt);
        return d;
    }
    page_times times;
    auto start = std::chrono::steady_clock::now();
    io::page in;
    if (std::string e = run.doc.decode(index, in); !e.empty()) {
        d.error = page + ": " + e;
        return d;
    }
    apply_dpi(in, run.rs);
    times.reading = milliseconds_since(start);
    page_result r;
    if (std::string e = straighten_page(engine, in, run.settings, r); !e.empty()) {
        d.error = page + ": " + e;
        return d;
    }
    times.straightening = r.milliseconds;
    start = std::chrono::steady_clock::now();
    // A page that comes out as it went in keeps its image as stored: coding
    // it again could only lose. Nor is a page too slightly turned cut out
    // unrotated: at the page's size that would only move it.
    d.replaced =
        run.into_pdf && r.outcome != page_outcome::under_min_angle && !same_pixels(in, r.image);
    if (d.replaced)
        if (std::string e = run.doc.replace(index, r.image, run.rs.writing); !e.empty()) {
            d.error = page + ": " + e;
            return d;
        }
    times.writing = milliseconds_since(start);
    d.lines.push_back(summary_line(place, r, run.settings));
    d.report = page_report(place, in, r, run.settings);
    d.report["pdf"] =
        pdf_image_report(found, run.into_pdf ? std::optional<bool>(d.replaced) : std::nullopt);
    d.outcome = r.outcome;
    if (run.overlay) d.drawn = draw_overlay(in, r);
    if (run.rs.verbose)
        for (std::string& l : detail_lines(r, run.settings, times)) d.lines.push_back(std::move(l));
    if (run.into_images) d.image = std::move(r.image);
    return d;
}

pdf_page_done straighten_pdf_page_guarded(const pdf_run& run, int index, untilt_page_ctx& engine) {
    pdf_page_done d;
    try {
        return straighten_pdf_page(run, index, engine);
    } catch (const std::bad_alloc&) {
        d.error = "out of memory";
    } catch (const std::exception& e) {
        d.error = e.what();
    }
    d.error = "page " + std::to_string(index + 1) + ": " + d.error;
    return d;
}

// The pages of one PDF straightened on several threads and handed over in
// page order. The file's own thread works too while the page it waits for
// is not done; no thread runs further ahead of the writing than `window`
// pages, so that the images waiting to be written stay few.
class pdf_pages {
public:
    pdf_pages(const pdf_run& run, const std::vector<int>& chosen, size_t threads)
        : run_(run), chosen_(chosen), slots_(chosen.size()), window_(2 * threads) {
        for (size_t t = 1; t < threads; ++t)
            helpers_.emplace_back([this] {
                untilt_page_ctx engine;  // each thread its own
                std::unique_lock<std::mutex> hold(lock_);
                for (;;) {
                    changed_.wait_for(hold, std::chrono::milliseconds(50),
                                      [this] { return halted_ || may_take(); });
                    if (halted_ || stop_signal || next_ >= chosen_.size()) return;
                    if (may_take()) work(hold, engine);
                }
            });
    }
    ~pdf_pages() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            halted_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : helpers_) t.join();
    }
    pdf_pages(const pdf_pages&) = delete;
    pdf_pages& operator=(const pdf_pages&) = delete;

    // The k-th chosen page's work, k counted up from 0; none once a signal
    // asked to stop.
    std::optional<pdf_page_done> take(size_t k, untilt_page_ctx& engine) {
        std::unique_lock<std::mutex> hold(lock_);
        written_ = k;
        changed_.notify_all();
        while (!slots_[k] && !stop_signal) {
            if (may_take())
                work(hold, engine);
            else
                changed_.wait_for(hold, std::chrono::milliseconds(50));
        }
        if (!slots_[k]) return std::nullopt;
        std::optional<pdf_page_done> done = std::move(slots_[k]);
        slots_[k].reset();
        return done;
    }

private:
    bool may_take() const {
        return !stop_signal && next_ < chosen_.size() && next_ < written_ + window_;
    }
    void work(std::unique_lock<std::mutex>& hold, untilt_page_ctx& engine) {
        const size_t k = next_++;
        hold.unlock();
        pdf_page_done done = straighten_pdf_page_guarded(run_, chosen_[k], engine);
        hold.lock();
        slots_[k] = std::move(done);
        changed_.notify_all();
    }

    const pdf_run& run_;
    const std::vector<int>& chosen_;
    std::vector<std::optional<pdf_page_done>> slots_;
    const size_t window_;
    size_t next_ = 0, written_ = 0;
    bool halted_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::thread> helpers_;
};

// A PDF input: its pages straightened in parallel and put back into the
// file, or written as images, in page order.
file_done process_pdf(const file_job& job, const run_settings& rs, untilt_page_ctx& engine,
                      const std::vector<uint8_t>& bytes) {
    file_done d;
    pdf::document doc;
    image_output output, overlay;
    placed_files placed;  // page images and the pages' overlays
    staged_file saved;
    const auto take_warnings = [&] {
        for (const std::string& w : doc.take_warnings())
            d.warnings.push_back(message(job.input, "warning: " + w));
    };
    const auto fail = [&](const std::string& reason) {
        drop_image(output);
        drop_image(overlay);
        discard(saved);
        discard(d.image);
        take_warnings();
        return failed_with(d, job.input, reason);
    };
    if (std::string e = doc.open(bytes.data(), bytes.size(), rs.limits, &stop_signal); !e.empty()) {
        if (!stop_signal) return fail(e);
        d = file_done{};
        d.abandoned = true;
        return d;
    }
    const int count = doc.page_count();
    if (count == 0) return fail("no page in the file");
    std::vector<int> chosen;
    if (std::string e = choose_pages(rs.pages, count, chosen); !e.empty()) return fail(e);

    pdf_run run = {job, rs, doc, rs.page};
    // In place, a name that says no format keeps the input's: PDF.
    run.into_pdf = !job.output.empty() && (job.format.pdf || !job.format.known());
    run.into_images = !job.output_pages.empty() || (!job.output.empty() && !run.into_pdf);
    run.overlay = !job.overlay.empty();
    if (run.into_pdf) {
        // The image keeps its place and size on the page, and nothing
        // behind it may show through what the turned scan leaves bare.
        run.settings.keep_size = true;
        run.settings.opaque_fill = true;
    }
    const bool overlay_per_page = !job.overlay_pages.empty() && chosen.size() > 1;
    const io::file_format overlay_format =
        page_format(job.overlay_format, io::file_format::png, FMT_RGB24);
    const bool one_file = run.into_images && job.output_pages.empty();
    if (one_file)
        if (std::string e = check_page_count(
                job.output, page_format(job.format, io::file_format::png, FMT_GRAY8),
                chosen.size());
            !e.empty())
            return fail(e);
    if (run.overlay && !overlay_per_page)
        if (std::string e = check_page_count(job.overlay, overlay_format, chosen.size());
            !e.empty())
            return fail(e);
    if (rs.dry_run) {
        take_warnings();
        std::vector<size_t> numbers;
        for (const int k : chosen) numbers.push_back(static_cast<size_t>(k) + 1);
        d.lines = planned_lines(job, numbers, overlay_per_page, rs.in_place);
        return d;
    }
    // Sizes as stored: what is written is never larger.
    std::vector<io::page_shape> planned;
    for (const int k : chosen) planned.push_back({doc.info(k).width, doc.info(k).height, 0});
    if (run.overlay && !overlay_per_page) {
        std::vector<io::page_shape> drawn = planned;
        for (io::page_shape& p : drawn) p.format = FMT_RGB24;
        if (std::string e = begin_image(job.overlay, overlay_format, drawn, {}, overlay);
            !e.empty())
            return fail(e);
    }
    if (!job.output_pages.empty())
        if (std::string e = make_folder(folder_of(job.output_pages)); !e.empty()) return fail(e);

    size_t replaced = 0, written = 0;
    std::string error;
    bool stopped = false;
    {
        pdf_pages pages(run, chosen, std::max<size_t>(1, std::min(rs.page_threads, chosen.size())));
        for (size_t k = 0; k < chosen.size() && error.empty(); ++k) {
            std::optional<pdf_page_done> page = pages.take(k, engine);
            if (!page) {
                stopped = true;
                break;
            }
            for (std::string& w : page->warnings) d.warnings.push_back(std::move(w));
            if (!page->error.empty()) {
                error = page->error;
                break;
            }
            for (std::string& l : page->lines) d.lines.push_back(std::move(l));
            d.reports.push_back(std::move(page->report));
            d.outcomes.push_back(page->outcome);
            if (page->outcome == page_outcome::unchanged) continue;
            replaced += page->replaced;
            const size_t number = static_cast<size_t>(chosen[k]) + 1;
            if (overlay_per_page)
                error = write_page_file(overlay_page_name(job, number), overlay_format, page->drawn,
                                        {}, rs.places, placed, d.warnings);
            else if (run.overlay)
                error = add_image_page(overlay, page->drawn);
            if (!error.empty() || !run.into_images) continue;
            const io::file_format f =
                page_format(job.format, io::file_format::png, page->image.format);
            if (!one_file) {
                error = write_page_file(page_file_name(job, number), f, page->image, rs.writing,
                                        rs.places, placed, d.warnings);
                continue;
            }
            if (written == 0) error = begin_image(job.output, f, planned, rs.writing, output);
            if (error.empty()) error = add_image_page(output, page->image);
            if (error.empty()) note_writer_warnings(output, job.output, d.warnings);
            ++written;
        }
    }
    if (stopped) {
        drop_image(output);
        drop_image(overlay);
        d = file_done{};
        d.abandoned = true;
        return d;
    }
    if (!error.empty()) return fail(error);
    if (one_file && written == 0) return fail("none of the pages chosen could be taken");

    if (one_file) {
        if (std::string e = job.output == STANDARD_STREAM ? finish_unnamed(output, d.image)
                                                          : finish_image(output, std::nullopt);
            !e.empty())
            return fail(e);
    } else if (run.into_pdf && rs.in_place && replaced == 0) {
        if (rs.verbose) d.lines.push_back("  " + job.input + " left untouched: nothing changed");
    } else if (run.into_pdf) {
        const bool to_stream = job.output == STANDARD_STREAM;
        staged_file& file = to_stream ? d.image : saved;
        if (std::string e = to_stream ? stage_unnamed(file) : stage(job.output, file); !e.empty())
            return fail(e);
        if (std::string e = naming_target(file.target, doc.save(file.fd)); !e.empty())
            return fail(e);
        // Replacing the input keeps its permissions; a new file gets the umask's.
        std::optional<mode_t> mode;
        if (rs.in_place)
            if (const auto id = identify(job.input)) mode = id->mode;
        if (!to_stream)
            if (std::string e = commit(file, mode); !e.empty()) return fail(e);
    }
    if (run.overlay && !overlay_per_page)
        if (std::string e = finish_image(overlay, std::nullopt); !e.empty()) return fail(e);
    placed.keep = true;
    take_warnings();
    return d;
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
        return failed_with(d, job.input, reason);
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    if (job.up_to_date) {
        d.skipped = true;
        d.lines.push_back(job.input + ": " + job.output + " is newer, left alone");
        d.reports.push_back(skipped_report(job.input, job.output));
        return d;
    }
    const auto opened = std::chrono::steady_clock::now();
    bool is_pdf = false;
    if (std::string e = read_input(job.input, rs.max_input_bytes, bytes, is_pdf); !e.empty()) {
        if (!stop_signal) return fail(e);
        d = file_done{};
        d.abandoned = true;
        return d;
    }
    if (is_pdf) return process_pdf(job, rs, engine, bytes);
    if (job.format.pdf) return fail("not a PDF file: a PDF is written only from a PDF input");
    if (!job.output_pages.empty()) return fail("not a PDF file");
    if (!rs.pages.empty()) return fail("--pages chooses pages of PDF inputs, and this is none");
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
        std::vector<size_t> numbers(count);
        for (size_t k = 0; k < count; ++k) numbers[k] = k + 1;
        d.lines = planned_lines(job, numbers, overlay_per_page, rs.in_place);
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
    const bool rewrite_asked =
        w.compression != io::tiff_compression::keep || w.jpeg_quality > 0 || w.png_level >= 0;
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
            if (std::string e =
                    write_page_file(overlay_page_name(job, i + 1), overlay_format,
                                    draw_overlay(in, r), {}, rs.places, page_overlays, d.warnings);
                !e.empty())
                return fail(e);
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
            note_writer_warnings(output, job.output, d.warnings);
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

bool is_pdf_name(const std::string& path) {
    return ::strcasecmp(std::filesystem::path(path).extension().c_str(), ".pdf") == 0;
}

// Whether a PDF input's pages are written as images of their own into the
// folder named: OUTPUT that is a folder, ends in a slash, or has no
// extension and --format; or -o with a format other than TIFF's, which
// holds the pages in one file.
bool pages_as_images(const options& o) {
    if (o.in_place || o.measure || o.output == STANDARD_STREAM) return false;
    if (o.output_folder) return o.format && o.format->format != io::file_format::tiff;
    return is_folder(o.output) || o.output.back() == '/' ||
           (o.format && std::filesystem::path(o.output).extension().empty());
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
        return "--overlay needs a folder when there are several inputs, not the file " + o.overlay;
    written_format overlay_format = {io::file_format::png};
    if (!o.overlay.empty() && !overlay_folder) {
        overlay_format = format_of_name(o.overlay);
        if (!overlay_format.known()) return "--overlay " + unknown_format(o.overlay);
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
        } else if (is_pdf_name(job.input) && pages_as_images(o)) {
            job.output_pages = join(o.output, stem_of(job.input));
            job.format = o.format ? *o.format : written_format{io::file_format::png};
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
            if (!job.format.known() || (job.format.pdf && known_not_pdf(job.input)))
                return unknown_format(job.output);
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
                if (input_keys[i] != key || (own_allowed && input_keys[i] == input_keys[k]))
                    continue;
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
            if ((job.output.empty() && job.output_pages.empty()) || job.format.netpbm) continue;
            // In place, a name that says no format keeps the input's, which may be any.
            if (!job.format.known() || job.format.format == kind) return true;
        }
        return false;
    };
    const io::write_options& w = o.writing;
    const bool tiff_may_hold_jpeg =
        w.compression == io::tiff_compression::keep || w.compression == io::tiff_compression::jpeg;
    if (w.compression != io::tiff_compression::keep && !writes(io::file_format::tiff))
        return "--compression is for TIFF outputs, and none is written";
    const bool writes_pdf = std::any_of(jobs.begin(), jobs.end(), [](const file_job& job) {
        return !job.output.empty() && job.format.pdf;
    });
    if (w.jpeg_quality > 0 && !writes(io::file_format::jpeg) && !writes_pdf &&
        !(tiff_may_hold_jpeg && writes(io::file_format::tiff)))
        return "--quality is for JPEG outputs, JPEG in TIFF and PDF, and none is written";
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
        // A FIFO's open would wait for its reader through any signal (the
        // handlers restart it): it is tried without waiting until the
        // reader comes or the run is stopped.
        for (;;) {
            sink.fd = ::open(o.report.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (sink.fd >= 0 || errno != ENXIO || stop_signal) break;
            ::usleep(50'000);
        }
        if (sink.fd < 0)
            return stop_signal ? "stopped before the report had a reader"
                               : "cannot write the report: " + errno_text(errno);
        const int flags = ::fcntl(sink.fd, F_GETFL);
        if (flags >= 0) ::fcntl(sink.fd, F_SETFL, flags & ~O_NONBLOCK);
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
        int error = sink.error;
        // A device may take the last bytes only as it is closed.
        if (::close(sink.fd) != 0 && error == 0 && errno != EINTR) error = errno;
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
    ~name_list() {
        if (owned) ::close(fd);
    }

    std::string open(const std::string& path) {
        if (path == STANDARD_STREAM) {
            fd = STDIN_FILENO;
            return "";
        }
        if (is_folder(path)) return "cannot read the list of inputs: is a directory";
        const auto refused = [](const struct stat& st) {
            return "cannot read the list of inputs: not a regular file or a FIFO (" +
                   std::string(io::file_kind(st.st_mode)) + ")";
        };
        const auto taken = [](const struct stat& st) {
            return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
        };
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !taken(st)) return refused(st);
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return "cannot read the list of inputs: " + errno_text(errno);
        owned = true;
        if (::fstat(fd, &st) != 0) return "cannot read the list of inputs: " + errno_text(errno);
        if (!taken(st)) return refused(st);
        return "";
    }

    // The next name, without its line's end (a carriage return too); empty
    // lines are passed over. False at the list's end, after a failed read
    // or a line longer than any path (an endless stream without a line's
    // end is not kept whole), and once a stop signal came.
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
            if (buffer.size() >= PATH_MAX) {
                error = ENAMETOOLONG;
                ended = true;
                buffer.clear();
                return false;
            }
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

// -o's folder and the overlays', made when missing. Returns "" or why not,
// naming the folder.
std::string make_folder(const std::string& path) {
    if (is_folder(path)) return "";
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? path + ": cannot create the folder: " + ec.message() : "";
}

int run(int argc, const char* const argv[], const console& con) {
    const auto started = std::chrono::steady_clock::now();
    options o;
    const auto usage_error = [&](const std::string& e) {
        con.err << "untilt: " << e << " (see untilt --help)\n";
        return 2;
    };
    if (std::string e = parse_options(argc, argv, o); !e.empty()) return usage_error(e);
    if (o.help || o.version) {
        errno = 0;
        con.out << (o.help ? help_text() : version_text()) << std::flush;
        if (con.out) return 0;
        con.err << "untilt: " << stream_failure(errno) << "\n";
        return 1;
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
                con.err << "untilt: " << e << "\n";
                return 1;
            }
    }
    const stop_handlers handlers;
    report_sink report;
    if (!o.dry_run)
        if (std::string e = open_report(o, con.out, report); !e.empty()) {
            con.err << message(o.report, e) << "\n";
            return stop_signal ? 128 + stop_signal : 1;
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
    rs.max_input_bytes = o.max_input_bytes;
    rs.writing = o.writing;
    rs.dpi = o.dpi;
    rs.dpi_force = o.dpi_force;
    rs.in_place = o.in_place;
    rs.verbose = o.verbose;
    rs.dry_run = o.dry_run;
    rs.pages = o.pages;
    // Standard output carrying data takes nothing else.
    const bool stdout_taken = !o.dry_run && (image_to_stdout || o.report == STANDARD_STREAM);
    std::ostream& said = stdout_taken ? con.err : con.out;

    bool any_failed = false;
    // What standard output could not take is said once, and fails the run.
    bool out_lost = false;
    const auto lose_out = [&](const std::string& reason) {
        any_failed = true;
        if (!std::exchange(out_lost, true)) con.err << "untilt: " << reason << "\n";
    };
    // Flushes what was written to standard output since errno was last
    // cleared: a failed write leaves its errno, and the stream failed.
    const auto flush_out = [&] {
        con.out.flush();
        if (!con.out) lose_out(stream_failure(errno));
    };
    run_counts counts;
    size_t done_files = 0, abandoned = 0;
    // Says what became of a file, in the order the files were given.
    const auto tell = [&](file_done& d) {
        if (d.abandoned) {
            ++abandoned;
            return;
        }
        ++done_files;
        errno = 0;
        for (const std::string& m : d.messages) con.err << m << "\n";
        if (!o.quiet)
            for (const std::string& w : d.warnings) con.err << w << "\n";
        if (!o.quiet)
            for (const std::string& l : d.lines) said << l << "\n";
        if (d.image.fd >= 0 && out_lost) {
            discard(d.image);
            d.failed = true;
        } else if (d.image.fd >= 0) {
            if (std::string e = copy_out(d.image, con.out); !e.empty()) {
                if (con.out)
                    con.err << message(shown(STANDARD_STREAM), e) << "\n";
                else
                    lose_out(e);
                d.failed = true;
            }
            errno = 0;
        }
        if (report.stream || report.fd >= 0)
            for (const nlohmann::ordered_json& j : d.reports) report.write(json_line(j));
        flush_out();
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
            if (done && report.stream) {
                errno = 0;
                report.write("\n");
            }
            said.flush();
            flush_out();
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
    // What -j leaves over when there are fewer files goes to a PDF's pages.
    rs.page_threads = std::max<size_t>(1, wanted / std::max<size_t>(1, workers));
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
        flush_out();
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

    errno = 0;
    if (o.dry_run && !o.report.empty()) said << "report -> " << shown(o.report) << "\n";
    said.flush();
    flush_out();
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
