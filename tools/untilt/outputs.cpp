// The outputs of one file: begun, written a page at a time and put in
// place, or all removed when the file fails or is abandoned.
#include "untilt/outputs.h"

#include <algorithm>

#include "untilt/naming.h"
#include "untilt/report.h"

namespace untilt::cli {

namespace {

// A page file's name is known only once the pages are counted, so it is looked up here under both
// of its keys. The first entry found decides the message, and an empty string means the name is
// free.
std::string check_late_target(const std::string& path, const place_map& places) {
    for (const std::string& key : {place_key(path), name_key(path)}) {
        const auto at = places.find(key);
        if (at == places.end()) continue;
        if (at->second.is_input) return "will not overwrite the input " + at->second.input;
        return path + " is written for " + at->second.input + " already";
    }
    return "";
}

// Lists what would be written in the order output, page files, overlays. `pages` holds page
// numbers counted from 1, not positions: with pages 2 and 5 chosen the lines say page 2 and page
// 5, while the count says two.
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
    // A job with neither output nor overlay, such as one that only measures, still gets its one
    // line.
    if (lines.empty()) lines.push_back(job.input + ": " + count_of(count) + ", nothing written");
    return lines;
}

// A dry run's record of a file for the report: what it would write, every
// file named, in the order of its lines.
nlohmann::ordered_json planned_report(const file_job& job, const std::vector<size_t>& pages,
                                      bool overlay_per_page, bool in_place) {
    nlohmann::ordered_json writes = nlohmann::ordered_json::array();
    if (!job.output.empty()) writes.push_back(shown(job.output));
    if (!job.output_pages.empty())
        for (const size_t k : pages) writes.push_back(page_file_name(job, k));
    if (overlay_per_page)
        for (const size_t k : pages) writes.push_back(overlay_page_name(job, k));
    else if (!job.overlay.empty())
        writes.push_back(job.overlay);
    // "output" is null when the pages go to files of their own; those names appear under "writes"
    // alone. "pages" is how many, not which.
    return {{"file", job.input},
            {"pages", pages.size()},
            {"output", job.output.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(shown(job.output))},
            {"status", "planned"},
            {"in_place", in_place},
            {"writes", writes}};
}

}  // namespace

// Stride and the whole buffer are compared, so two pages that differ only in row padding count as
// different. That errs towards writing the page again, never towards taking a changed page for an
// unchanged one.
bool same_pixels(const io::page& a, const io::page& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format &&
           a.stride == b.stride && a.pixels == b.pixels;
}

// Warnings and earlier messages stay; lines, outcomes and page reports go, so the report holds a
// single error record for the file.
file_done& failed_with(file_done& d, const std::string& input, const std::string& reason) {
    d.lines.clear();
    d.outcomes.clear();
    d.reports = {error_report(input, reason)};
    d.messages.push_back(message(input, reason));
    d.failed = true;
    return d;
}

// Job and settings are held by reference and must outlive this object. The overlay's format is
// settled for RGB24, which is what draw_overlay returns whatever the source page is.
file_outputs::file_outputs(const file_job& job, const run_settings& rs)
    : job(job),
      rs(rs),
      overlay_format(page_file_format(job.overlay_format, io::file_format::png, FMT_RGB24)) {}

std::string file_outputs::check_pages(size_t pages, bool one_output,
                                      io::file_format output_format) {
    // Everything below that touches overlays reads this flag, so check_pages has to come before
    // planned, begin_overlay, add_overlay and finish. With a per-page pattern and 3 pages it is
    // true; with 1 page it is false and the single name job.overlay is used.
    overlay_per_page = !job.overlay_pages.empty() && pages > 1;
    if (one_output)
        if (std::string e = check_page_count(job.output, output_format, pages); !e.empty())
            return e;
    if (!job.overlay.empty() && !overlay_per_page)
        return check_page_count(job.overlay, overlay_format, pages);
    return "";
}

file_done file_outputs::planned(const std::vector<size_t>& numbers,
                                const std::vector<std::string>& input_warnings) {
    note_input_warnings(input_warnings);
    done.lines = planned_lines(job, numbers, overlay_per_page, rs.in_place);
    done.reports = {planned_report(job, numbers, overlay_per_page, rs.in_place)};
    // The record is moved out, here and in finish and fail, so this object is spent afterwards.
    return std::move(done);
}

std::string file_outputs::begin_overlay(const std::vector<io::page_shape>& shapes) {
    if (job.overlay.empty() || overlay_per_page) return "";
    std::vector<io::page_shape> drawn = shapes;
    // The shapes come with the source pages' format, or with 0 from a PDF, but the overlay's pages
    // are all drawn in colour.
    for (io::page_shape& p : drawn) p.format = FMT_RGB24;
    if (std::string e = rs.folders->make(); !e.empty()) return e;
    return begin_image(job.overlay, overlay_format, drawn, {}, overlay);
}

std::string file_outputs::add_overlay(size_t number, const io::page& drawn) {
    if (overlay_per_page)
        return write_page_file(overlay_page_name(job, number), overlay_format, drawn, {});
    if (!job.overlay.empty()) return add_image_page(overlay, drawn);
    return "";
}

// The first step that fails skips the rest through `e`. The name joins `placed` only once the file
// is finished, so the clean-up never unlinks a path this call did not put in place.
std::string file_outputs::write_page_file(const std::string& name, io::file_format format,
                                          const io::page& p, const io::write_options& options) {
    if (std::string e = check_late_target(name, rs.places); !e.empty()) return e;
    if (std::string e = rs.folders->make(); !e.empty()) return e;
    image_output out;
    std::string e = begin_image(name, format, {io::shape_of(p)}, options, out);
    if (e.empty()) e = add_image_page(out, p);
    if (e.empty()) note_writer_warnings(out, name);
    if (e.empty()) e = finish_image(out, std::nullopt);
    if (e.empty()) placed.paths.push_back(name);
    return e;
}

std::string file_outputs::add_output_page(bool first, io::file_format format,
                                          const std::vector<io::page_shape>& planned,
                                          const io::page& p) {
    // `first` means the first page written, not page 1: if the first chosen page is left out, the
    // next one begins the file.
    if (first) {
        if (std::string e = rs.folders->make(); !e.empty()) return e;
        if (std::string e = begin_image(job.output, format, planned, rs.writing, output);
            !e.empty())
            return e;
    }
    if (std::string e = add_image_page(output, p); !e.empty()) return e;
    note_writer_warnings(output, job.output);
    return "";
}

// Ask before the output replaces the input, because the mode is read from whatever lies at the
// input's path. No value also comes back when the input cannot be identified.
std::optional<mode_t> file_outputs::kept_mode() const {
    if (rs.in_place)
        if (const auto id = identify(job.input)) return id->mode;
    return std::nullopt;
}

std::string file_outputs::finish_output(std::optional<mode_t> mode) {
    // Standard output has no file to give a mode to; the staged result travels in done.image with
    // the record.
    if (job.output == STANDARD_STREAM) return finish_unnamed(output, done.image);
    return finish_image(output, mode);
}

void file_outputs::leave_untouched() {
    drop_image(output);
    if (rs.verbose) done.lines.push_back("  " + job.input + " left untouched: nothing changed");
}

file_done file_outputs::finish(const std::string& output_error,
                               const std::vector<std::string>& input_warnings) {
    if (!output_error.empty()) return fail(output_error, input_warnings);
    if (!job.overlay.empty() && !overlay_per_page)
        if (std::string e = finish_image(overlay, std::nullopt); !e.empty())
            return fail(e, input_warnings);
    // Set only after the last step that can fail; set earlier, a failed overlay would leave the
    // page files behind.
    placed.keep = true;
    note_input_warnings(input_warnings);
    return std::move(done);
}

file_done file_outputs::fail(const std::string& reason,
                             const std::vector<std::string>& input_warnings) {
    drop_all();
    note_input_warnings(input_warnings);
    // failed_with returns a reference, so the move is what keeps the record from being copied.
    return std::move(failed_with(done, job.input, reason));
}

file_done file_outputs::abandon() {
    drop_all();
    // A fresh record, so no line, warning or report gathered so far gets out.
    file_done d;
    d.abandoned = true;
    return d;
}

// The files in `placed` are not handled here: `keep` is still false, so its destructor removes
// them.
void file_outputs::drop_all() {
    drop_image(output);
    drop_image(overlay);
    discard(saved);
    discard(done.image);
}

// Each ending calls this once; finish hands over to fail before its own call, so no warning is
// said twice.
void file_outputs::note_input_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings)
        done.warnings.push_back(message(job.input, "warning: " + w));
}

// What an output's format could not hold, said once a file.
void file_outputs::note_writer_warnings(const image_output& out, const std::string& target) {
    for (const std::string& w : out.writer.warnings()) {
        const std::string line = message(target, "warning: " + w);
        // The writer's warnings are read again after each page of a shared output, so a repeat is
        // expected. The target is part of the line compared, so the same warning about two files
        // is said for both.
        if (std::find(done.warnings.begin(), done.warnings.end(), line) == done.warnings.end())
            done.warnings.push_back(line);
    }
}

}  // namespace untilt::cli
