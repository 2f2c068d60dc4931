// The outputs of one file while its pages are done, for images and PDFs
// alike: the output, the overlays, the files of one page each, and the
// record of what became of the file. Apart, so that both kinds of input
// begin, write and end their outputs the same way.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "untilt/files.h"
#include "untilt/run_records.h"

namespace untilt::cli {

// Whether a page came out exactly as it went in.
bool same_pixels(const io::page& a, const io::page& b);

// A file that failed says only why: nothing of what it did is kept.
file_done& failed_with(file_done& d, const std::string& input, const std::string& reason);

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

// One input's outputs and record. Each method that fails returns why, and
// leaves the caller to end the file with fail().
struct file_outputs {
    file_outputs(const file_job& job, const run_settings& rs);
    file_outputs(const file_outputs&) = delete;
    file_outputs& operator=(const file_outputs&) = delete;

    const file_job& job;
    const run_settings& rs;
    file_done done;
    image_output output;   // every page in one file
    image_output overlay;  // every page's overlay in one file
    placed_files placed;   // files of one page each: page images and the pages' overlays
    staged_file saved;     // a PDF written whole, until it is in place
    bool overlay_per_page = false;
    io::file_format overlay_format;

    // Settles the overlays for `pages` pages, and checks that one file can
    // hold them: the output of `output_format` when `one_output`, and the
    // overlay.
    std::string check_pages(size_t pages, bool one_output, io::file_format output_format);

    // A dry run's record: each file it would write, for the pages numbered
    // `numbers`.
    file_done planned(const std::vector<size_t>& numbers,
                      const std::vector<std::string>& input_warnings);

    // The overlay's file for every page, when there is one, at the sizes
    // the pages are read.
    std::string begin_overlay(const std::vector<io::page_shape>& shapes);

    // Page `number`'s overlay, to the overlay's file or to one of its own.
    std::string add_overlay(size_t number, const io::page& drawn);

    // One page as a file of its own, whose name is known only now: checked
    // against the run's places, and removed unless the file is done.
    std::string write_page_file(const std::string& name, io::file_format format, const io::page& p,
                                const io::write_options& options);

    // A page of the one output, begun with the `first`, as `planned`.
    std::string add_output_page(bool first, io::file_format format,
                                const std::vector<io::page_shape>& planned, const io::page& p);

    // Replacing the input keeps its permissions; a new file gets the umask's.
    std::optional<mode_t> kept_mode() const;

    // The one output in place with `mode`, or held for standard output.
    std::string finish_output(std::optional<mode_t> mode);

    // In place, nothing changed: the input stays as it is.
    void leave_untouched();

    // The end every file shares once its pages are done and its output is
    // in place (`output_error` when it could not be): the overlay put in
    // place, the files of one page kept, and the input's warnings said.
    file_done finish(const std::string& output_error,
                     const std::vector<std::string>& input_warnings);

    file_done fail(const std::string& reason, const std::vector<std::string>& input_warnings);

    // Stopped by a signal: nothing of the file is left.
    file_done abandon();

private:
    void drop_all();
    void note_input_warnings(const std::vector<std::string>& warnings);
    void note_writer_warnings(const image_output& out, const std::string& target);
};

}  // namespace untilt::cli
