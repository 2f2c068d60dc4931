// Output names and formats: what a name says, and what the tool calls the
// files it names itself.
#include "untilt/naming.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>

namespace untilt::cli {

// The .pnm and .pdf names are matched whatever their case, and both come back with the format
// unknown: the flag alone says what was asked. Look at netpbm and pdf before reading unknown as
// "no such format".
written_format format_of_name(const std::string& path) {
    const std::string extension = std::filesystem::path(path).extension();
    if (::strcasecmp(extension.c_str(), ".pnm") == 0) return {io::file_format::unknown, true};
    if (::strcasecmp(extension.c_str(), ".pdf") == 0)
        return {io::file_format::unknown, false, true};
    return {io::format_from_extension(path)};
}

const char* extension_of(const written_format& f) {
    // Both flags go first, since a .pnm or .pdf format holds unknown and would fall to the default
    // below, .png.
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

io::file_format page_file_format(const written_format& w, io::file_format input, int32_t format) {
    if (w.netpbm) {
        // A bilevel page must be picked out before the channel count, which can answer just PGM or
        // PPM.
        if (format == FMT_BILEVEL) return io::file_format::pbm;
        return io::format_channels(format) <= 2 ? io::file_format::pgm : io::file_format::ppm;
    }
    // The pdf flag is not looked at here: with its format unknown, such a request gives the
    // input's own format.
    return w.format != io::file_format::unknown ? w.format : input;
}

std::string check_page_count(const std::string& path, io::file_format format, size_t pages) {
    // No pages at all pass too, as one page does.
    if (pages <= 1 || format == io::file_format::tiff) return "";
    return std::to_string(pages) + " pages need a TIFF file, not " + shown(path);
}

std::string count_of(size_t pages) {
    return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

namespace {

// "-p001": page numbers padded to three digits, so that names sort in page order.
std::string page_number(size_t page) {
    // The padding widens and never cuts: page 7 gives "-p007", page 1234 gives "-p1234". 24 bytes
    // hold even a 20-digit number with its "-p" and the closing null.
    char number[24];
    std::snprintf(number, sizeof number, "-p%03zu", page);
    return number;
}

}  // namespace

std::string overlay_page_name(const file_job& job, size_t page) {
    return job.overlay_pages + page_number(page) + "-overlay.png";
}

std::string page_file_name(const file_job& job, size_t page) {
    return job.output_pages + page_number(page) + extension_of(job.format);
}

}  // namespace untilt::cli
