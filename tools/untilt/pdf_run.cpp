// PDF inputs: the pages --pages chooses, straightened on several threads
// and put back into the file, or written as images, in page order. Apart
// from image files, which are read a page at a time on one thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "pdf/pdf.h"
#include "untilt/file_runs.h"
#include "untilt/inputs.h"
#include "untilt/naming.h"
#include "untilt/overlay.h"
#include "untilt/plan.h"
#include "untilt/process.h"
#include "untilt/report.h"
#include "untilt/stop.h"

namespace untilt::cli {

namespace {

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
    bool replaced = false;     // in the PDF written
    bool transformed = false;  // its content turned instead
    bool turned = false;       // its /Rotate set to show it upright
    io::page image;            // for image outputs
    io::page drawn;            // the overlay
};

std::string pdf_page_output(const pdf_run& run, int index) {
    if (!run.job.output_pages.empty()) return page_file_name(run.job, index + 1);
    return run.into_pdf || run.into_images ? run.job.output : "";
}

// A text angle under this is level: turning the content by it would change
// nothing one could see.
constexpr double LEVEL_DEG = 0.05;

// Whether the page is straightened by turning its content rather than by
// new pixels: as asked, or where pixels would part from what is drawn over
// the scan.
bool turns_content(const pdf_run& run, const pdf::page_image_info& found) {
    if (!run.into_pdf || !found.readable) return false;
    switch (run.rs.turn_pdf) {
        case pdf_turn::transform: return true;
        case pdf_turn::pixels: return false;
        case pdf_turn::automatic: break;
    }
    return !found.straightenable;
}

pdf_page_done straighten_pdf_page(const pdf_run& run, int index, untilt_page_ctx& engine) {
    pdf_page_done d;
    const pdf::page_image_info& found = run.doc.info(index);
    const page_place place = {run.job.input, index + 1, run.doc.page_count(),
                              pdf_page_output(run, index)};
    const std::string page = "page " + std::to_string(index + 1);
    // Into a PDF a page's image must be replaced, or its content turned;
    // measured, or written as an image, it need only be read, whatever is
    // drawn over it.
    const bool transform = turns_content(run, found);
    if (run.into_pdf && !transform ? !found.straightenable : !found.readable) {
        d.warnings.push_back(
            message(run.job.input, "warning: " + page + " left unchanged: " + found.why_not));
        d.report = unchanged_report(place, found,
                                    run.into_pdf ? std::optional<bool>(false) : std::nullopt);
        if (run.into_pdf) d.report["pdf"]["transformed"] = false;
        return d;
    }
    page_times times;
    auto start = std::chrono::steady_clock::now();
    io::page in;
    if (std::string e = run.doc.decode(index, in); !e.empty()) {
        d.error = page + ": " + e;
        return d;
    }
    // Measured and straightened as the page shows it; stored back as it was.
    io::show_as(in, found.orientation);
    apply_dpi(in, run.rs);
    times.reading = milliseconds_since(start);
    page_result r;
    page_settings settings = run.settings;
    settings.measure = settings.measure || transform;  // a turned content needs no pixels
    if (std::string e = straighten_page(engine, in, settings, r); !e.empty()) {
        d.error = page + ": " + e;
        return d;
    }
    times.straightening = r.milliseconds;
    start = std::chrono::steady_clock::now();
    if (transform) {
        // The scan as shown is its pixels' angle and the turn it is drawn
        // with: a content turned before is level now.
        const double shown = r.engine.angle_deg + found.drawn_turn_deg;
        d.transformed = r.outcome == page_outcome::straightened && std::fabs(shown) >= LEVEL_DEG;
        if (d.transformed)
            if (std::string e = run.doc.turn_content(index, shown); !e.empty()) {
                d.error = page + ": " + e;
                return d;
            }
    }
    // A page that comes out as it went in keeps its image as stored: coding
    // it again could only lose. Nor is a page too slightly turned cut out
    // unrotated: at the page's size that would only move it.
    d.replaced = run.into_pdf && !transform && r.outcome != page_outcome::under_min_angle &&
                 !same_pixels(in, r.image);
    if (d.replaced) {
        io::page turned_back;
        const io::page* stored = &r.image;
        if (found.orientation != 1) {
            turned_back = r.image;
            io::show_as(turned_back, io::undoing(found.orientation));
            stored = &turned_back;
        }
        if (std::string e = run.doc.replace(index, *stored, run.rs.writing); !e.empty()) {
            d.error = page + ": " + e;
            return d;
        }
    }
    // Turned upright by the page's /Rotate, whether or not its image was
    // replaced: the image stays as it lies in the file.
    if (run.into_pdf && run.settings.orient && r.engine.orientation_deg >= 0) {
        int turned = 0;
        if (std::string e = run.doc.turn_upright(index, r.engine.orientation_deg, turned);
            !e.empty())
            d.warnings.push_back(
                message(run.job.input, "warning: " + page + " not turned upright: " + e));
        r.upright_deg = turned;
        d.turned = turned != 0;
    }
    times.writing = milliseconds_since(start);
    d.lines.push_back(summary_line(place, r, run.settings));
    d.report = page_report(place, in, r, run.settings);
    d.report["pdf"] =
        pdf_image_report(found, run.into_pdf ? std::optional<bool>(d.replaced) : std::nullopt);
    if (run.into_pdf) d.report["pdf"]["transformed"] = d.transformed;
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
                engine_context engine;  // each thread its own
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

// What the pages are written to, for the PDF being done.
pdf_run run_for(const file_job& job, const run_settings& rs, pdf::document& doc) {
    pdf_run run = {job, rs, doc, rs.page};
    // In place, a name that says no format keeps the input's: PDF.
    run.into_pdf = !job.output.empty() && (job.format.pdf || !job.format.known());
    run.into_images = !job.output_pages.empty() || (!job.output.empty() && !run.into_pdf);
    run.overlay = !job.overlay.empty();
    if (run.into_pdf) {
        // The scan keeps its place and size on the page, turned about its
        // own centre: nothing cut, nothing moved. Nothing behind it may
        // show through what the turned scan leaves bare.
        run.settings.keep_size = true;
        run.settings.turn_in_place = true;
        run.settings.opaque_fill = true;
        run.settings.orient_by_rotate = true;
    }
    return run;
}

// What became of the chosen pages once they were taken in order.
struct pages_taken {
    std::string error;
    bool stopped = false;
    size_t replaced = 0;  // in the PDF
    size_t turned = 0;    // their /Rotate set
    size_t written = 0;   // to the one image output
};

// Takes the chosen pages' work in page order and writes each: its record,
// its overlay and its image, into the one output (`one_file`, begun as
// `planned`) or a file of its own.
pages_taken write_pages(const pdf_run& run, file_outputs& outs, const std::vector<int>& chosen,
                        const std::vector<io::page_shape>& planned, bool one_file,
                        untilt_page_ctx& engine) {
    const file_job& job = run.job;
    file_done& d = outs.done;
    pages_taken got;
    std::string& error = got.error;
    pdf_pages pages(run, chosen, std::max<size_t>(1, std::min(run.rs.page_threads, chosen.size())));
    for (size_t k = 0; k < chosen.size() && error.empty(); ++k) {
        std::optional<pdf_page_done> page = pages.take(k, engine);
        if (!page) {
            got.stopped = true;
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
        got.replaced += page->replaced;
        got.turned += page->turned;
        const size_t number = static_cast<size_t>(chosen[k]) + 1;
        error = outs.add_overlay(number, page->drawn);
        if (!error.empty() || !run.into_images) continue;
        const io::file_format f =
            page_file_format(job.format, io::file_format::png, page->image.format);
        if (!one_file) {
            error =
                outs.write_page_file(page_file_name(job, number), f, page->image, run.rs.writing);
            continue;
        }
        error = outs.add_output_page(got.written == 0, f, planned, page->image);
        ++got.written;
    }
    return got;
}

// The PDF with its pages replaced, saved to its output or held for
// standard output.
std::string save_pdf(file_outputs& outs, pdf::document& doc) {
    const bool to_stream = outs.job.output == STANDARD_STREAM;
    staged_file& file = to_stream ? outs.done.image : outs.saved;
    if (std::string e = outs.rs.folders->make(); !e.empty()) return e;
    if (std::string e = to_stream ? stage_unnamed(file) : stage(outs.job.output, file); !e.empty())
        return e;
    if (std::string e = naming_target(file.target, doc.save(file.fd)); !e.empty()) return e;
    const std::optional<mode_t> mode = outs.kept_mode();
    return to_stream ? "" : commit(file, mode);
}

}  // namespace

file_done process_pdf(file_outputs& outs, untilt_page_ctx& engine,
                      const std::vector<uint8_t>& bytes) {
    const file_job& job = outs.job;
    const run_settings& rs = outs.rs;
    pdf::document doc;
    const auto fail = [&](const std::string& reason) {
        return outs.fail(reason, doc.take_warnings());
    };
    if (std::string e = doc.open(bytes.data(), bytes.size(), rs.limits, &stop_signal); !e.empty())
        return stop_signal ? outs.abandon() : fail(e);
    const int count = doc.page_count();
    if (count == 0) return fail("no page in the file");
    std::vector<int> chosen;
    if (std::string e = choose_pages(rs.pages, count, chosen); !e.empty()) return fail(e);

    const pdf_run run = run_for(job, rs, doc);
    const bool one_file = run.into_images && job.output_pages.empty();
    if (std::string e = outs.check_pages(
            chosen.size(), one_file, page_file_format(job.format, io::file_format::png, FMT_GRAY8));
        !e.empty())
        return fail(e);
    if (rs.dry_run) {
        std::vector<size_t> numbers;
        for (const int k : chosen) numbers.push_back(static_cast<size_t>(k) + 1);
        return outs.planned(numbers, doc.take_warnings());
    }
    // Sizes as stored: what is written is never larger.
    std::vector<io::page_shape> planned;
    for (const int k : chosen) planned.push_back({doc.info(k).width, doc.info(k).height, 0});
    if (std::string e = outs.begin_overlay(planned); !e.empty()) return fail(e);
    if (!job.output_pages.empty())
        if (std::string e = make_folder(folder_of(job.output_pages)); !e.empty()) return fail(e);

    const pages_taken got = write_pages(run, outs, chosen, planned, one_file, engine);
    if (got.stopped) return outs.abandon();
    if (!got.error.empty()) return fail(got.error);
    if (one_file && got.written == 0) return fail("none of the pages chosen could be taken");

    std::string e;
    if (one_file)
        e = outs.finish_output(outs.kept_mode());
    else if (run.into_pdf && rs.in_place && got.replaced == 0 && got.turned == 0)
        outs.leave_untouched();
    else if (run.into_pdf)
        e = save_pdf(outs, doc);
    return outs.finish(e, doc.take_warnings());
}

}  // namespace untilt::cli
