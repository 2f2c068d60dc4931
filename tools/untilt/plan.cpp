// The plan of a run: what each input is written to, and what is refused
// before any file is touched.
#include "untilt/plan.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "untilt/files.h"
#include "untilt/inputs.h"
#include "untilt/naming.h"

namespace untilt::cli {

namespace {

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
    if (o.format && o.format->pdf) return false;  // the PDF itself
    if (o.output_folder) return o.format && o.format->format != io::file_format::tiff;
    return is_folder(o.output) || o.output.back() == '/' ||
           (o.format && std::filesystem::path(o.output).extension().empty());
}

}  // namespace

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
            if (job.format.pdf && known_not_pdf(job.input))
                return o.format ? job.input + ": --format pdf writes PDF inputs only"
                                : unknown_format(job.output);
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

std::string make_folder(const std::string& path) {
    if (is_folder(path)) return "";
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? path + ": cannot create the folder: " + ec.message() : "";
}

std::string run_folders::make() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!tried_) {
        tried_ = true;
        for (const std::string& folder : folders_)
            if (error_ = make_folder(folder); !error_.empty()) break;
    }
    return error_;
}

}  // namespace untilt::cli
