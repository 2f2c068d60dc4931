// What the outputs are called and in which format they are written: the
// names a format is said by, and the names of the files a page of several
// is written to. Apart, as the plan and both kinds of input use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imageio/image_io.h"
#include "untilt/options.h"
#include "untilt/run_records.h"

namespace untilt::cli {

// The format a name says: its extension's, or PBM/PGM/PPM by the page for
// .pnm, which the image layer does not know as it names no one format.
written_format format_of_name(const std::string& path);

// The extension a file of that format is given when the tool names it.
const char* extension_of(const written_format& f);

// Why `path` cannot be written: its name says no format the tool writes.
std::string unknown_format(const std::string& path);

// The format a page is written in: the one asked for, PBM/PGM/PPM as the
// page needs, or the input's own.
io::file_format page_file_format(const written_format& w, io::file_format input, int32_t format);

// "" when one file of `format` holds `pages`, or else why not.
std::string check_page_count(const std::string& path, io::file_format format, size_t pages);

// "1 page", "3 pages".
std::string count_of(size_t pages);

// Page K's overlay, when a file of several pages has its overlays in a
// folder: NAME-pKKK-overlay.png (K padded to three digits).
std::string overlay_page_name(const file_job& job, size_t page);

// page K of a PDF written as an image of its own: NAME-p001.png and so on.
std::string page_file_name(const file_job& job, size_t page);

}  // namespace untilt::cli
