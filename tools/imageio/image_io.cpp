// Image-file layer of the command-line tool: format detection, reading and
// the dispatch to the per-format readers, and the pieces the formats share.
// Writing is in image_write.cpp.
#include "imageio/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "formats/pixel_formats.h"
#include "imageio/exif.h"
#include "imageio/formats.h"

namespace untilt::io {

// Reads errno when called, so call it straight after the failing call, before a close or anything
// else that may change errno.
std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

namespace {

bool starts_with(const uint8_t* data, size_t size, const char* signature, size_t length,
                 size_t at_least) {
    // A file cut inside its signature is still recognised, so it is
    // reported as truncated rather than as unknown.
    if (size < at_least) return false;
    // Compares only the bytes there are. With a signature of 8 bytes and at_least 4, a 5-byte file
    // matches on its 5 bytes, while a 3-byte one was already refused.
    return std::memcmp(data, signature, std::min(size, length)) == 0;
}

std::string not_regular(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    return std::string("not a regular file (") + file_kind(mode) + ")";
}

// The file read through the descriptor that was checked, so that the name
// cannot be swapped for a FIFO in between.
std::string read_whole_file(const std::string& path, std::vector<uint8_t>& data) {
    int fd = -1;
    if (std::string e = open_regular_file(path, fd); !e.empty()) return e;
    struct stat st;
    // The size is only a hint that spares reallocations. If fstat fails or reports 0, the loop
    // below still reads the whole file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    std::string error;
    uint8_t chunk[1 << 16];
    // Read to the end rather than trusting the size, which may change.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = system_error("cannot read file");
        // Zero is the end of the file and leaves error empty. A negative count leaves with the
        // reason set, and data may then hold the part read before it.
        if (n <= 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    return error;
}

// Display pixel (x, y) of an upright page of `orientation` is stored pixel
// (sx, sy) of a stored page of w x h.
void stored_pixel(int32_t orientation, int64_t x, int64_t y, int64_t w, int64_t h, int64_t& sx,
                  int64_t& sy) {
    // w and h are the stored sides, so for 5 to 8, x runs over h and y over w. Example for 6 with
    // a stored page of 3 x 2: display (0, 0) takes stored (0, 1), the bottom left pixel, and
    // display (1, 0) takes stored (0, 0), which is a quarter turn clockwise.
    switch (orientation) {
        case 2: sx = w - 1 - x, sy = y; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sx = x, sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
        default: sx = x, sy = y; break;
    }
}

// Turns a page that its file shows turned or mirrored upright, so that it
// is measured, straightened and written as people see it.
void turn_upright(page& p) {
    // Saved before the field is overwritten, because show_as still needs the old value. A value
    // outside 1..8 turns nothing but is still replaced by 1, so later code sees an upright page
    // either way.
    const int32_t o = p.meta.orientation;
    p.meta.orientation = 1;
    exif_set_upright(p.meta.exif);
    show_as(p, o);
}

std::string read_memory(const uint8_t* data, size_t size, const read_limits& limits,
                        document& out) {
    if (size == 0) return "empty file";
    // Recorded before decoding, so the document names its format even when the reader then fails.
    out.format = format_from_signature(data, size);
    switch (out.format) {
        case file_format::png: return read_png(data, size, limits, out);
        case file_format::tiff: return read_tiff(data, size, limits, out);
        case file_format::jpeg: return read_jpeg(data, size, limits, out);
        case file_format::pbm:
        case file_format::pgm:
        case file_format::ppm: return read_pnm(data, size, limits, out);
        case file_format::unknown: break;
    }
    return "not a PNG, TIFF, JPEG or PBM/PGM/PPM file";
}

}  // namespace

// Builds the turned pixels in a separate page and changes p only at the end, so an allocation that
// throws leaves p as it was. Metadata and the stored encoding are not touched; a caller that needs
// the orientation field changed does that itself.
void show_as(page& p, int32_t orientation) {
    const int32_t o = orientation;
    if (o < 2 || o > 8) return;
    // Orientations 5 to 8 exchange rows and columns, so width, height and the two resolutions
    // trade places.
    const bool swaps = o >= 5;
    page out;
    out.width = swaps ? p.height : p.width;
    out.height = swaps ? p.width : p.height;
    out.format = p.format;
    // Computed afresh from the new width, since the source stride belongs to the old one. The cast
    // holds for pages that passed check_size, which limits height as well as width to max_side, so
    // either can become the row.
    out.stride = static_cast<int32_t>(row_bytes(p.format, out.width));
    // The zeros matter for bilevel pages: the loop only sets bits and never clears them, and the
    // padding bits at the end of each row stay 0.
    out.pixels.assign(static_cast<size_t>(out.stride) * out.height, 0);
    const bool bits = p.format == FMT_BILEVEL;
    // Bilevel pixels are smaller than a byte and take the bit path below, so this size is not used
    // for them.
    const size_t pixel = bits ? 0 : static_cast<size_t>(row_bytes(p.format, 1));
    for (int64_t y = 0; y < out.height; ++y) {
        uint8_t* to = out.pixels.data() + y * out.stride;
        for (int64_t x = 0; x < out.width; ++x) {
            int64_t sx = 0, sy = 0;
            stored_pixel(o, x, y, p.width, p.height, sx, sy);
            const uint8_t* from = p.pixels.data() + sy * p.stride;
            if (bits) {
                // The leftmost pixel is the highest bit. For sx = 10 this reads byte 1 shifted
                // right by 5; for x = 10 the target is byte 1 with mask 0x20.
                if ((from[sx >> 3] >> (7 - (sx & 7))) & 1)
                    to[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            } else {
                std::memcpy(to + x * pixel, from + sx * pixel, pixel);
            }
        }
    }
    p.width = out.width;
    p.height = out.height;
    p.stride = out.stride;
    p.pixels = std::move(out.pixels);
    if (swaps) std::swap(p.dpi_x, p.dpi_y);
}

int32_t undoing(int32_t orientation) {
    // The quarter turns undo each other; mirrors and the half turn undo themselves.
    if (orientation == 6) return 8;
    if (orientation == 8) return 6;
    // Values outside 1..8 give 1, matching show_as, which does nothing for them.
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

std::string read_image_memory(const uint8_t* data, size_t size, const read_limits& limits,
                              document& out) {
    // Starts from an empty document, so nothing from an earlier read mixes with the pages and
    // warnings of this one.
    out = document{};
    std::string reason;
    try {
        reason = read_memory(data, size, limits, out);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (...) {
        reason = "internal error while reading";
    }
    // A decoder may have added some pages before it failed; they are dropped here along with their
    // warnings. The detected format stays, and the loop below then has nothing to turn.
    if (!reason.empty()) {
        out.pages.clear();
        out.warnings.clear();
    }
    for (page& p : out.pages) turn_upright(p);
    return reason;
}

// Each phrase carries its own article because not_regular puts it in parentheses as it stands:
// "not a regular file (a FIFO)".
const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

// Checks twice: by name before opening, and on the descriptor afterwards, since the name may lead
// elsewhere by then. On success the caller owns fd and must close it; on failure fd is -1 and
// nothing stays open.
std::string open_regular_file(const std::string& path, int& fd) {
    fd = -1;
    struct stat st;
    // Looked at before it is opened: opening some devices does something
    // already (a tape rewinds, a terminal becomes the controlling one).
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    // O_NONBLOCK in case the name has become a FIFO since: its open would
    // wait for a writer.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A failed stat above is not reported there; a missing file, for example, gets its reason from
    // the errno of this open.
    if (opened < 0) return system_error("cannot open file");
    std::string reason;
    if (::fstat(opened, &st) != 0)
        reason = system_error("cannot open file");
    else if (!S_ISREG(st.st_mode))
        reason = not_regular(st.st_mode);
    // The reason was built before this close, which could otherwise replace the errno it
    // describes.
    if (!reason.empty()) {
        ::close(opened);
        return reason;
    }
    // Non-blocking mode was wanted only for the open itself, so it is taken off again before the
    // caller reads. The other status flags are kept.
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    fd = opened;
    return "";
}

std::string read_image(const std::string& path, const read_limits& limits, document& out) {
    // Cleared here too, because a file that cannot be read returns before read_image_memory gets
    // to clear it.
    out = document{};
    try {
        std::vector<uint8_t> data;
        std::string reason = read_whole_file(path, data);
        if (!reason.empty()) return reason;
        return read_image_memory(data.data(), data.size(), limits, out);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (...) {
        return "internal error while reading";
    }
}

// ---- a page at a time ----

page_shape shape_of(const page& p) { return {p.width, p.height, p.format}; }

// The facts of the interleaved formats, planar being no file's.
int32_t format_channels(int32_t format) { return untilt::page::shape_of_format(format).channels; }
int32_t format_sample_bytes(int32_t format) {
    return untilt::page::shape_of_format(format).sample_bytes;
}
bool format_has_alpha(int32_t format) { return untilt::page::shape_of_format(format).alpha; }
bool format_is_cmyk(int32_t format) { return untilt::page::shape_of_format(format).cmyk; }

bool format_is_library(int32_t format) {
    return format == FMT_BILEVEL || format == FMT_GRAY8 || format == FMT_RGB24;
}

// What a page_reader holds between calls. Either tiff is set and pages are decoded on request, or
// doc.pages holds what was decoded at opening. In both cases read counts the pages handed out and
// is the index of the next one, up to shapes.size().
struct page_reader::state {
    std::vector<uint8_t> bytes;  // the file, when the reader read it
    // Borrowed, not owned: it points into the caller's memory, or into the buffer that open keeps
    // in bytes.
    const uint8_t* data = nullptr;
    size_t size = 0;
    document doc;  // the format and warnings; the pages of a one-page file
    std::vector<page_shape> shapes;
    tiff_source_ptr tiff;
    size_t read = 0;
    // Set by the first page that fails, after which next refuses to go on.
    bool failed = false;
};

// These are defaulted here, where state is a complete type; the header only declares it, and
// unique_ptr needs the full type to destroy it.
page_reader::page_reader() = default;
page_reader::~page_reader() = default;
page_reader::page_reader(page_reader&&) noexcept = default;
page_reader& page_reader::operator=(page_reader&&) noexcept = default;

std::string page_reader::open(const std::string& path, const read_limits& limits) {
    s_ = std::make_unique<state>();
    std::string reason;
    try {
        reason = read_whole_file(path, s_->bytes);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    if (!reason.empty()) {
        s_.reset();
        return reason;
    }
    // Moved out first because open_memory replaces s_ with a new state, which would free the bytes
    // along with the old one. Moving a vector keeps its buffer where it is, so the pointers
    // open_memory took stay valid when the bytes are moved into the new state.
    std::vector<uint8_t> bytes = std::move(s_->bytes);
    const std::string e = open_memory(bytes.data(), bytes.size(), limits);
    // The reader keeps the bytes it reads from: TIFF pages decode from them
    // as they are asked for.
    if (e.empty()) s_->bytes = std::move(bytes);
    return e;
}

std::string page_reader::open_memory(const uint8_t* data, size_t size, const read_limits& limits) {
    // A new state drops whatever an earlier open left, including the count of pages read and a
    // failure.
    s_ = std::make_unique<state>();
    state& s = *s_;
    s.data = data;
    s.size = size;
    std::string reason;
    try {
        s.doc.format = size == 0 ? file_format::unknown : format_from_signature(data, size);
        if (s.doc.format == file_format::tiff) {
            reason = open_tiff(data, size, limits, s.tiff, s.shapes, s.doc);
        } else {
            // The other formats hold one page: it is decoded now.
            reason = read_image_memory(data, size, limits, s.doc);
            // Taken after read_image_memory has turned the pages upright, so a file with
            // orientation 6 stored as 300 x 200 is listed as 200 x 300.
            for (const page& p : s.doc.pages) s.shapes.push_back(shape_of(p));
        }
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (...) {
        reason = "internal error while reading";
    }
    // Without a state the accessors fall back to unknown, zero or empty lists, and next answers
    // "no more pages".
    if (!reason.empty()) s_.reset();
    return reason;
}

file_format page_reader::format() const { return s_ ? s_->doc.format : file_format::unknown; }

const std::vector<page_shape>& page_reader::shapes() const {
    // The function returns a reference, so the empty list has to outlive the call.
    static const std::vector<page_shape> none;
    return s_ ? s_->shapes : none;
}

size_t page_reader::pages_read() const { return s_ ? s_->read : 0; }

const std::vector<std::string>& page_reader::warnings() const {
    static const std::vector<std::string> none;
    return s_ ? s_->doc.warnings : none;
}

std::string page_reader::next(page& out) {
    out = page{};
    // Also guards the index into doc.pages below, and keeps a TIFF whose source was released after
    // its last page from falling into the one-page branch.
    if (!s_ || s_->failed || s_->read >= s_->shapes.size()) return "no more pages";
    state& s = *s_;
    std::string reason;
    try {
        if (s.tiff) {
            reason = next_tiff_page(*s.tiff, s.doc, out);
            // Pages of the other formats were already turned in read_image_memory; TIFF pages do
            // not pass through it.
            if (reason.empty()) turn_upright(out);
        } else {
            // Moved, not copied, so the reader gives up the pixels. Since read only grows, a page
            // is never asked for twice.
            out = std::move(s.doc.pages[s.read]);
        }
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (...) {
        reason = "internal error while reading";
    }
    if (!reason.empty()) {
        out = page{};
        // The failed page is not counted in read, and the TIFF source is released at once. The
        // format, shapes and warnings can still be asked for.
        s.failed = true;
        s.tiff.reset();
        return reason;
    }
    ++s.read;
    // The source is no longer needed after the last page, so it goes now and not with the reader.
    if (s.read == s.shapes.size()) s.tiff.reset();
    return {};
}

file_format format_from_extension(const std::string& path) {
    // Takes the last dot and what follows, so "a.b.PNG" gives ".png" once lowered. A name that is
    // only ".png" counts as having no extension and comes out as unknown.
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return file_format::png;
    if (ext == ".tif" || ext == ".tiff") return file_format::tiff;
    if (ext == ".jpg" || ext == ".jpeg") return file_format::jpeg;
    if (ext == ".pbm") return file_format::pbm;
    if (ext == ".pgm") return file_format::pgm;
    if (ext == ".ppm") return file_format::ppm;
    return file_format::unknown;
}

file_format format_from_signature(const uint8_t* data, size_t size) {
    if (data == nullptr) return file_format::unknown;
    if (starts_with(data, size, "\x89PNG\r\n\x1a\n", 8, 4)) return file_format::png;
    // Both byte orders, for classic TIFF ('*') and BigTIFF ('+'). Lengths are passed explicitly
    // because these signatures contain a zero byte, where a string function would stop.
    if (starts_with(data, size, "II*\0", 4, 4) || starts_with(data, size, "MM\0*", 4, 4) ||
        starts_with(data, size, "II+\0", 4, 4) || starts_with(data, size, "MM\0+", 4, 4))
        return file_format::tiff;
    // Two bytes are enough here, so a file cut right after the start marker is still taken for a
    // JPEG.
    if (starts_with(data, size, "\xff\xd8\xff", 3, 2)) return file_format::jpeg;
    // "P1".."P6", then white space or a comment (or nothing: cut short).
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' &&
        (size == 2 || std::isspace(data[2]) || data[2] == '#')) {
        // Each format has a plain text and a binary variant, three numbers apart: 1 and 4, 2 and
        // 5, 3 and 6.
        switch (data[1]) {
            case '1':
            case '4': return file_format::pbm;
            case '2':
            case '5': return file_format::pgm;
            default: return file_format::ppm;
        }
    }
    return file_format::unknown;
}

const char* format_name(file_format format) {
    switch (format) {
        case file_format::png: return "PNG";
        case file_format::tiff: return "TIFF";
        case file_format::jpeg: return "JPEG";
        case file_format::pbm: return "PBM";
        case file_format::pgm: return "PGM";
        case file_format::ppm: return "PPM";
        case file_format::unknown: break;
    }
    return "unknown";
}

// ---- shared by the formats ----

std::string check_size(uint64_t width, uint64_t height, const read_limits& limits) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    // Must come before the division below, which would otherwise divide by a zero height.
    if (width == 0 || height == 0) return "image of " + size + " pixels is empty";
    // Divide rather than multiply: the product may not fit.
    if (width > limits.max_pixels / height)
        return "image of " + size + " pixels exceeds --max-pixels (" +
               std::to_string(limits.max_pixels) + ")";
    // Long thin images can pass the pixel limit and still fail here: 300,000,000 x 1 is within the
    // default 400,000,000 pixels but above max_side, 268,435,455.
    if (width > max_side || height > max_side) return "image of " + size + " pixels is too large";
    return {};
}

std::string new_page(uint64_t width, uint64_t height, int32_t format, const read_limits& limits,
                     page& p) {
    std::string reason = check_size(width, height, limits);
    if (!reason.empty()) return reason;
    // The casts to int32_t below rely on check_size having passed: both sides are at most
    // max_side, and a row of up to 8 bytes a pixel fits the stride.
    p.width = static_cast<int32_t>(width);
    p.height = static_cast<int32_t>(height);
    p.format = format;
    p.stride = static_cast<int32_t>(row_bytes(format, p.width));
    // Caught here and not left to the callers' general handler, so that the message can name the
    // image's size.
    try {
        p.pixels.assign(static_cast<size_t>(p.stride) * height, 0);
    } catch (const std::bad_alloc&) {
        return "out of memory for an image of " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels";
    }
    return {};
}

int64_t row_bytes(int32_t format, int64_t width) {
    // A channel count of 0 marks a format that is not known, which yields 0 without asking for its
    // row size.
    return format_channels(format) > 0 ? untilt::page::pixel_row_bytes(format, width) : 0;
}

void add_warning(document& doc, const std::string& warning) {
    // Compares the whole text, so a conversion repeated on many pages is listed once, provided
    // each page words it identically.
    if (std::find(doc.warnings.begin(), doc.warnings.end(), warning) == doc.warnings.end())
        doc.warnings.push_back(warning);
}

std::string warn_gray_expanded(int bits) {
    return std::to_string(bits) + "-bit gray expanded to 8 bits";
}

std::string warn_palette(int32_t format) {
    switch (format) {
        case FMT_BILEVEL: return "palette image converted to bilevel";
        case FMT_GRAY8: return "palette image converted to gray";
        default: return "palette image converted to RGB";
    }
}

palette_result classify_palette(const uint8_t* rgb, size_t entries, int bit_depth) {
    // Stays true for a palette without entries, which therefore becomes gray. The loop stops at
    // the first coloured entry.
    bool gray = true;
    for (size_t i = 0; i < entries && gray; ++i)
        gray = rgb[3 * i] == rgb[3 * i + 1] && rgb[3 * i] == rgb[3 * i + 2];
    if (!gray) return {FMT_RGB24, false};
    if (bit_depth == 1 && entries == 2) {
        // All entries are gray by now, so the red byte speaks for the whole entry; rgb[3] is the
        // red of entry 1. Only exactly 0 and 255 make the page bilevel: a pair such as 0 and 254
        // stays gray and keeps its values.
        const uint8_t first = rgb[0], second = rgb[3];
        if (first == 0 && second == 255) return {FMT_BILEVEL, false};
        if (first == 255 && second == 0) return {FMT_BILEVEL, true};
    }
    return {FMT_GRAY8, false};
}

void clear_padding_bits(uint8_t* row, int32_t width) {
    // For width 10, 0xFF00 >> 2 is 0x3FC0, and its low byte 0xC0 keeps the first two bits of byte
    // 1. A width divisible by 8 has no padding, and row[width / 8] would then lie past the row's
    // pixels.
    if (width % 8 != 0) row[width / 8] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
}

void bilevel_to_gray(const uint8_t* row, int32_t width, uint8_t* gray) {
    // A set bit is white and becomes 255. The output needs width bytes, one for each pixel.
    for (int32_t x = 0; x < width; ++x) gray[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
}

bool page_dpi(const page& p, double& dpi_x, double& dpi_y) {
    // Rejects NaN, infinities, zero and negative values, which all count as not given.
    const auto usable = [](double d) { return std::isfinite(d) && d > 0; };
    dpi_x = usable(p.dpi_x) ? p.dpi_x : 0;
    dpi_y = usable(p.dpi_y) ? p.dpi_y : 0;
    // With 300 and 0 both axes become 300. If neither was usable both stay 0, so testing one axis
    // at the end is enough.
    if (dpi_x == 0) dpi_x = dpi_y;
    if (dpi_y == 0) dpi_y = dpi_x;
    return dpi_x > 0;
}

void copy_message(char* buffer, size_t size, const char* text) {
    // A buffer of size 0 has no room even for the terminating zero. Below, the text goes through
    // "%s" so that percent signs in a message are copied literally, and a null text becomes an
    // empty string.
    if (size == 0) return;
    std::snprintf(buffer, size, "%s", text ? text : "");
}

}  // namespace untilt::io
