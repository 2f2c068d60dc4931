// TIFF files read a page at a time from memory: libtiff's handle over the
// bytes, the directory chain walked (thumbnails and masks passed over, the
// chain checked where libtiff is too forgiving), and each page handed to
// read_page as it is asked for.
#include <algorithm>
#include <cstring>

#include "imageio/formats.h"
#include "imageio/tiff_internal.h"

namespace untilt::io {

namespace {

// ---- the file in memory ----

struct memory_file {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t n) {
    auto* m = static_cast<memory_file*>(handle);
    if (n <= 0 || m->pos >= m->size) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, count);
    m->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<memory_file*>(handle);
    const uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    // Offsets are unsigned; a step back arrives as a huge value that wraps.
    m->pos = base + offset;
    return m->pos;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<memory_file*>(handle)->size; }

// Mapping lets libtiff decode straight from the buffer; it never writes
// into a mapping opened for reading.
int memory_map(thandle_t handle, void** base, toff_t* size) {
    auto* m = static_cast<memory_file*>(handle);
    *base = const_cast<uint8_t*>(m->data);
    *size = m->size;
    return 1;
}

void memory_unmap(thandle_t, void*, toff_t) {}

// ---- the file's own structure, where libtiff is too forgiving ----

uint64_t file_number(const uint8_t* data, uint64_t at, int bytes) {
    const bool little = data[0] == 'I';
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{data[at + (little ? i : bytes - 1 - i)]} << (8 * i);
    return v;
}

// Whether the directory at `offset` lies wholly in the file, up to its link
// to the next one. libtiff takes a directory cut short before that link as
// the last one, and the file would lose its later pages without a word.
bool directory_present(const uint8_t* data, uint64_t size, uint64_t offset, bool big) {
    const int count_size = big ? 8 : 2;
    if (offset > size || size - offset < static_cast<uint64_t>(count_size)) return false;
    const uint64_t count = file_number(data, offset, count_size);
    // With the count at most the file's size, the sum cannot wrap.
    return count <= size && offset + count_size + count * (big ? 20 : 12) + (big ? 8 : 4) <= size;
}

// Where the directory at `offset` (present) links to; 0 for none.
uint64_t next_directory(const uint8_t* data, uint64_t offset, bool big) {
    const int count_size = big ? 8 : 2;
    const uint64_t count = file_number(data, offset, count_size);
    return file_number(data, offset + count_size + count * (big ? 20 : 12), big ? 8 : 4);
}

// For a file libtiff would not open: whether it is cut short rather than
// malformed, judged by its header and first directory.
bool cut_short(const uint8_t* data, uint64_t size) {
    if (size < 8) return true;
    const bool big = file_number(data, 2, 2) == 43;
    if (big && size < 16) return true;
    return !directory_present(data, size, file_number(data, big ? 8 : 4, big ? 8 : 4), big);
}

}  // namespace

// ---- a page at a time ----

struct tiff_source {
    memory_file file;
    tiff_messages messages;
    options_guard options{nullptr};
    tiff_guard guard{nullptr};
    read_limits limits;
    bool big = false;
    bool at_end = false;
    bool skipped = false;     // thumbnails or masks passed over
    size_t pages_passed = 0;  // full-size pages behind the current directory
};

namespace {

std::string open_handle(const uint8_t* data, size_t size, tiff_source& s) {
    s.file = {data, size, 0};
    s.options.options = open_options(s.messages);
    s.guard.tif =
        TIFFClientOpenExt("TIFF", "r", &s.file, memory_read, memory_write, memory_seek,
                          memory_close, memory_size, memory_map, memory_unmap, s.options.options);
    if (!s.guard.tif)
        return cut_short(data, size) ? "truncated TIFF data"
                                     : libtiff_reason("invalid TIFF data", s.messages);
    s.big = TIFFIsBigTIFF(s.guard.tif) != 0;
    return {};
}

// On to the next directory of the chain. A next page that is announced but
// cannot be read is an error, not the end of the file.
std::string advance(tiff_source& s) {
    if (TIFFLastDirectory(s.guard.tif)) {
        s.at_end = true;
        return {};
    }
    const uint64_t next = next_directory(s.file.data, TIFFCurrentDirOffset(s.guard.tif), s.big);
    s.messages.error[0] = '\0';
    if (!TIFFReadDirectory(s.guard.tif)) {
        if (!directory_present(s.file.data, s.file.size, next, s.big)) return "truncated TIFF data";
        return libtiff_reason(
            ("invalid TIFF data after page " + std::to_string(s.pages_passed)).c_str(), s.messages);
    }
    return {};
}

// Makes the current directory the next full-size page: thumbnails and
// masks travel in the same chain as the pages. At the chain's end, at_end.
std::string find_page(tiff_source& s) {
    while (!s.at_end) {
        s.messages.error[0] = '\0';
        if (!directory_present(s.file.data, s.file.size, TIFFCurrentDirOffset(s.guard.tif), s.big))
            return "truncated TIFF data";
        uint32_t subfile = 0;
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_SUBFILETYPE, &subfile);
        if (!(subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK))) return {};
        s.skipped = true;
        if (std::string e = advance(s); !e.empty()) return e;
    }
    return {};
}

std::string page_reason(size_t pages_before, const std::string& reason) {
    return pages_before == 0 ? reason : "page " + std::to_string(pages_before + 1) + ": " + reason;
}

// The whole chain, tags only: the page list and the limits, before any
// pixel is decoded.
std::string list_pages(const uint8_t* data, size_t size, const read_limits& limits,
                       std::vector<page_shape>& shapes, bool& skipped) {
    tiff_source s;
    if (std::string e = open_handle(data, size, s); !e.empty()) return e;
    uint64_t total = 0;
    for (;;) {
        if (std::string e = find_page(s); !e.empty()) return e;
        if (s.at_end) break;
        uint32_t width = 0, height = 0;
        uint16_t bits = 1, samples = 1;
        TIFFGetField(s.guard.tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(s.guard.tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (std::string e = check_size(width, height, limits); !e.empty())
            return page_reason(shapes.size(), e);
        // Each page is within max_pixels, so the sum of up to 2^32 pages
        // of them cannot wrap.
        total += uint64_t{width} * height;
        if (total > limits.max_total_pixels)
            return "pages of more than " + std::to_string(limits.max_total_pixels) +
                   " pixels in all exceed --max-total-pixels";
        // Pages come out upright: turned a quarter, they swap their sides.
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(s.guard.tif, TIFFTAG_ORIENTATION, &orientation);
        if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT)
            std::swap(width, height);
        shapes.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height),
                          bits == 1 && samples == 1 ? FMT_BILEVEL : 0});
        ++s.pages_passed;
        if (std::string e = advance(s); !e.empty()) return e;
    }
    skipped = s.skipped;
    if (shapes.empty()) return "TIFF file holds no full-size page";
    return {};
}

}  // namespace

void tiff_source_free::operator()(tiff_source* s) const { delete s; }

std::string open_tiff(const uint8_t* data, size_t size, const read_limits& limits,
                      tiff_source_ptr& out, std::vector<page_shape>& shapes, document& doc) {
    out.reset();
    shapes.clear();
    bool skipped = false;
    if (std::string e = list_pages(data, size, limits, shapes, skipped); !e.empty()) {
        shapes.clear();
        return e;
    }
    if (skipped) add_warning(doc, "TIFF thumbnails and masks skipped");
    tiff_source_ptr s(new tiff_source);
    s->limits = limits;
    std::string e = open_handle(data, size, *s);
    if (e.empty()) e = find_page(*s);
    if (!e.empty()) {
        shapes.clear();
        return e;
    }
    out = std::move(s);
    return {};
}

std::string next_tiff_page(tiff_source& s, document& doc, page& out) {
    out = page{};
    if (s.at_end) return "no more pages in the TIFF file";
    std::string reason =
        read_page(s.guard.tif, s.file.data, s.file.size, s.limits, s.messages, doc, out);
    if (reason.empty()) {
        ++s.pages_passed;
        reason = advance(s);
        if (reason.empty()) reason = find_page(s);
        if (reason.empty()) return {};
    } else {
        reason = page_reason(s.pages_passed, reason);
    }
    out = page{};
    s.at_end = true;
    return reason;
}

std::string read_tiff(const uint8_t* data, size_t size, const read_limits& limits, document& out) {
    tiff_source_ptr source;
    std::vector<page_shape> shapes;
    if (std::string e = open_tiff(data, size, limits, source, shapes, out); !e.empty()) return e;
    for (size_t i = 0; i < shapes.size(); ++i) {
        page p;
        if (std::string e = next_tiff_page(*source, out, p); !e.empty()) return e;
        out.pages.push_back(std::move(p));
    }
    return {};
}

}  // namespace untilt::io
