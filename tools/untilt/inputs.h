// How an input is read: told a PDF from an image by its first bytes,
// standard input taken whole, and --dpi given to its pages. Apart, as the
// plan looks at the inputs too, and both kinds of input read pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "untilt/run_records.h"

namespace untilt::cli {

// Whether `path` names a file that is not a PDF: none is written from it.
bool known_not_pdf(const std::string& path);

// Standard input, which can be read only once, read whole into `bytes`
// whatever it holds, up to `limit` bytes; a regular file only when it is a
// PDF, which qpdf reads from memory. Other files are left to the image
// reader, which opens them as carefully: only a regular file is read.
std::string read_input(const std::string& input, uint64_t limit, std::vector<uint8_t>& bytes,
                       bool& is_pdf);

// The image input: a file, or standard input already in `bytes`, which must
// outlive the reader.
std::string open_input(const std::string& input, const io::read_limits& limits,
                       const std::vector<uint8_t>& bytes, io::page_reader& reader);

// --dpi for a page that carries no resolution, or with --dpi-force for any.
// True when it changed the page.
bool apply_dpi(io::page& p, const run_settings& rs);

}  // namespace untilt::cli
