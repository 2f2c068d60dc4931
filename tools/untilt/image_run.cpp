// Image inputs: one file a page at a time, each page read, straightened,
// written and freed before the next, so that a long TIFF takes the memory
// of one page. The input is first told from a PDF, which is done apart.
#include <chrono>
#include <new>
#include <utility>

#include "untilt/file_runs.h"
#include "untilt/inputs.h"
#include "untilt/naming.h"
#include "untilt/overlay.h"
#include "untilt/report.h"
#include "untilt/stop.h"

namespace untilt::cli {

namespace {

// Straightens and writes every page the reader holds. `unchanged` stays
// true while each page comes out as it went in; `stopped` says a signal
// came between pages. `opening` is the time the reader took to open the
// file, which is the first page's reading.
std::string write_image_pages(file_outputs& outs, io::page_reader& reader, untilt_page_ctx& engine,
                              double opening, bool& unchanged, bool& stopped) {
    const file_job& job = outs.job;
    const run_settings& rs = outs.rs;
    file_done& d = outs.done;
    const std::vector<io::page_shape>& shapes = reader.shapes();
    const size_t count = shapes.size();
    for (size_t i = 0; i < count; ++i) {
        if (stop_signal) {
            stopped = true;
            return "";
        }
        page_times times;
        auto start = std::chrono::steady_clock::now();
        io::page in;
        if (std::string e = reader.next(in); !e.empty()) return e;
        times.reading = milliseconds_since(start) + std::exchange(opening, 0);
        if (apply_dpi(in, rs)) unchanged = false;
        page_result r;
        if (std::string e = straighten_page(engine, in, rs.page, r); !e.empty())
            return count > 1 ? "page " + std::to_string(i + 1) + ": " + e : e;
        times.straightening = r.milliseconds;
        const page_place place = {job.input, static_cast<int>(i + 1), static_cast<int>(count),
                                  job.output};
        d.lines.push_back(summary_line(place, r, rs.page));
        d.reports.push_back(page_report(place, in, r, rs.page));
        d.outcomes.push_back(r.outcome);

        start = std::chrono::steady_clock::now();
        if (!job.overlay.empty())
            if (std::string e = outs.add_overlay(i + 1, draw_overlay(in, r)); !e.empty()) return e;
        if (!job.output.empty()) {
            // Begun with the first page, whose format PBM/PGM/PPM follow.
            const io::file_format f = page_file_format(job.format, reader.format(), r.image.format);
            unchanged = unchanged && f == reader.format() && same_pixels(in, r.image);
            if (std::string e = outs.add_output_page(i == 0, f, shapes, r.image); !e.empty())
                return e;
        }
        times.writing = milliseconds_since(start);
        if (rs.verbose)
            for (std::string& l : detail_lines(r, rs.page, times)) d.lines.push_back(std::move(l));
    }
    return "";
}

file_done process_file(const file_job& job, const run_settings& rs, untilt_page_ctx& engine) {
    file_outputs outs(job, rs);
    std::vector<uint8_t> bytes;  // standard input's, for the reader
    io::page_reader reader;
    const auto fail = [&](const std::string& reason) {
        return outs.fail(reason, reader.warnings());
    };
    if (!job.refusal.empty()) return fail(job.refusal);
    if (job.up_to_date) {
        outs.done.skipped = true;
        outs.done.lines.push_back(job.input + ": " + job.output + " is newer, left alone");
        outs.done.reports.push_back(skipped_report(job.input, job.output));
        return std::move(outs.done);
    }
    const auto opened = std::chrono::steady_clock::now();
    bool is_pdf = false;
    if (std::string e = read_input(job.input, rs.max_input_bytes, bytes, is_pdf); !e.empty())
        return stop_signal ? outs.abandon() : fail(e);
    if (is_pdf) return process_pdf(outs, engine, bytes);
    if (job.format.pdf) return fail("not a PDF file: a PDF is written only from a PDF input");
    if (!job.output_pages.empty()) return fail("not a PDF file");
    if (!rs.pages.empty()) return fail("--pages chooses pages of PDF inputs, and this is none");
    if (std::string e = open_input(job.input, rs.limits, bytes, reader); !e.empty()) return fail(e);
    // A one-page file is decoded as it is opened: the first page's reading.
    const double opening = milliseconds_since(opened);
    const std::vector<io::page_shape>& shapes = reader.shapes();
    if (shapes.empty()) return fail("no page in the file");

    const size_t count = shapes.size();
    if (std::string e =
            outs.check_pages(count, !job.output.empty(),
                             page_file_format(job.format, reader.format(), shapes[0].format));
        !e.empty())
        return fail(e);
    if (rs.dry_run) {
        std::vector<size_t> numbers(count);
        for (size_t k = 0; k < count; ++k) numbers[k] = k + 1;
        return outs.planned(numbers, reader.warnings());
    }
    if (std::string e = outs.begin_overlay(shapes); !e.empty()) return fail(e);

    // In place, a file whose every page comes out as it went in is left
    // untouched: not even a lossless format's bytes are sure to come back
    // the same from another encoder's run, and JPEG's never are.
    const io::write_options& w = rs.writing;
    const bool rewrite_asked =
        w.compression != io::tiff_compression::keep || w.jpeg_quality > 0 || w.png_level >= 0;
    bool unchanged = rs.in_place && !rewrite_asked;
    bool stopped = false;
    std::string e = write_image_pages(outs, reader, engine, opening, unchanged, stopped);
    if (stopped) return outs.abandon();
    if (!e.empty()) return fail(e);

    if (unchanged)
        outs.leave_untouched();
    else if (!job.output.empty())
        e = outs.finish_output(outs.kept_mode());
    return outs.finish(e, reader.warnings());
}

}  // namespace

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
    return failed_with(d, job.input, reason);
}

}  // namespace untilt::cli
