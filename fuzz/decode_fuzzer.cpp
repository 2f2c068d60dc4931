// libFuzzer target: the tool's image decoders on arbitrary bytes. Any file
// must give either a reason or pages in a format the engine takes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/image_io.h"
#include "samples/samples.h"
#include "untilt.h"

namespace {

using namespace untilt::io;

// Small enough that a header claiming a huge page is refused before the
// decoder spends time on it.
constexpr uint64_t max_pixels = uint64_t{1} << 20;

// Every format a page may have, the sample formats too; -1 for any other.
int64_t page_row_bytes(int32_t format, int64_t width) {
    const int64_t row = untilt::page::pixel_row_bytes(format, width);
    return row > 0 ? row : -1;
}

std::string check_document(const uint8_t* data, size_t size, const std::string& reason,
                           const document& doc) {
    if (!reason.empty()) {
        if (reason.find('\n') != std::string::npos) return "reason spans several lines: " + reason;
        if (!doc.pages.empty()) return "pages kept after: " + reason;
        return {};
    }
    if (doc.pages.empty()) return "success without pages";
    if (doc.format == file_format::unknown || doc.format != format_from_signature(data, size))
        return "decoded as a format its signature does not name";
    for (const page& p : doc.pages) {
        if (p.width <= 0 || p.height <= 0) return "page of non-positive size";
        if (static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) > max_pixels)
            return "page beyond the pixel limit";
        const int64_t row = page_row_bytes(p.format, p.width);
        if (row < 0) return "page in format " + std::to_string(p.format);
        if (p.stride != row) return "page rows padded";
        if (p.pixels.size() != static_cast<size_t>(row) * static_cast<size_t>(p.height))
            return "page buffer of " + std::to_string(p.pixels.size()) + " bytes for " +
                   std::to_string(p.width) + " x " + std::to_string(p.height);
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_limits limits;
    limits.max_pixels = max_pixels;
    document doc;
    const std::string reason = read_image_memory(data, size, limits, doc);
    const std::string fault = check_document(data, size, reason, doc);
    if (!fault.empty()) {
        std::fprintf(stderr, "decoder property broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
