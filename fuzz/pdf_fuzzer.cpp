// libFuzzer target: the PDF layer on arbitrary bytes. Any file must give
// either a reason or pages; every page the layer takes decodes to a page
// of its announced size or says why not, a decoded page can always be
// stored back, and the file can be saved. Every message is one line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/image_io.h"
#include "pdf/pdf.h"

namespace {

using namespace untilt;

// Large enough that the streams' own bounds, drawn from each image's size
// (its coded data at most a multiple of its samples), are what stops a
// bomb, and small enough that the largest page, its JPX decoder's 32-bit
// samples and the most its filters may give stay well within the 2 GB
// the fuzzer runs under: a 4-megapixel JPX image of four 16-bit
// components may take 256 MB of coded data.
constexpr uint64_t max_pixels = uint64_t{1} << 22;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "PDF layer property broken: %s\n", what.c_str());
    std::abort();
}

void check_line(const std::string& text, const char* what) {
    if (text.find('\n') != std::string::npos)
        fault(std::string(what) + " spans several lines: " + text);
}

void check_page(const pdf::page_image_info& info, const io::page& p) {
    if (p.width != info.width || p.height != info.height)
        fault("decoded page of another size than announced");
    if (static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) > max_pixels)
        fault("page beyond the pixel limit");
    const io::page_shape shape = io::shape_of(p);
    if (shape.width != p.width) fault("page shape");
    if (p.stride <= 0 ||
        p.pixels.size() != static_cast<size_t>(p.stride) * static_cast<size_t>(p.height))
        fault("page buffer of " + std::to_string(p.pixels.size()) + " bytes for " +
              std::to_string(p.height) + " rows of " + std::to_string(p.stride));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    io::read_limits limits;
    limits.max_pixels = max_pixels;
    pdf::document doc;
    const std::string reason = doc.open(data, size, limits);
    check_line(reason, "reason");
    if (!reason.empty()) {
        if (doc.page_count() != 0) fault("pages kept after: " + reason);
        return 0;
    }
    for (int k = 0; k < doc.page_count(); ++k) {
        const pdf::page_image_info& info = doc.info(k);
        check_line(info.why_not, "why not");
        if (!info.straightenable) continue;
        io::page p;
        const std::string why = doc.decode(k, p);
        check_line(why, "decode reason");
        if (!why.empty()) continue;
        check_page(info, p);
        const std::string stored = doc.replace(k, p, {});
        if (!stored.empty()) fault("a decoded page could not be stored back: " + stored);
    }
    const int fd = ::memfd_create("pdf-fuzz-output", 0);
    if (fd >= 0) {
        check_line(doc.save(fd), "save reason");
        ::close(fd);
    }
    for (const std::string& w : doc.take_warnings()) check_line(w, "warning");
    return 0;
}
