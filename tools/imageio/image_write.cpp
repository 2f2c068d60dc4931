// Image files written: what a file of each format can take, checked before
// it is created; each page brought to a pixel format the file holds; and the
// page writer, TIFF a directory at a time, the other formats through stdio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "imageio/formats.h"
#include "imageio/image_io.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

std::string check_page(const page& p, file_format format) {
    if (row_bytes(p.format, 1) == 0)
        return "page has unknown pixel format " + std::to_string(p.format);
    if (p.width <= 0 || p.height <= 0 || static_cast<uint64_t>(p.width) > max_side)
        return "page has invalid size " + std::to_string(p.width) + " x " +
               std::to_string(p.height);
    const int64_t row = row_bytes(p.format, p.width);
    if (p.stride < row) return "page stride is shorter than a row";
    const uint64_t needed = static_cast<uint64_t>(p.stride) * static_cast<uint64_t>(p.height - 1) +
                            static_cast<uint64_t>(row);
    if (p.pixels.size() < needed) return "page has fewer pixel bytes than its size needs";
    if (format == file_format::pbm && p.format != FMT_BILEVEL)
        return "PBM holds only bilevel pages";
    if (format == file_format::pgm && format_channels(p.format) >= 3)
        return "PGM cannot hold a colour page";
    return {};
}

// Opens `path` for writing; `fd` is -1 on failure.
std::string create_file(const std::string& path, int& fd) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "cannot create file: is a directory";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error("cannot create file");
    return {};
}

// A stream over a file descriptor that keeps the first failed write's
// errno: the encoders' own messages ("Write Error") do not say why.
struct fd_stream {
    int fd;
    int error = 0;
};

ssize_t fd_stream_write(void* cookie, const char* data, size_t size) {
    auto* s = static_cast<fd_stream*>(cookie);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(s->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (s->error == 0) s->error = n < 0 ? errno : ENOSPC;
            return -1;  // the stream is marked failed, so no later write hides this
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int fd_stream_close(void* cookie) {
    auto* s = static_cast<fd_stream*>(cookie);
    if (::close(s->fd) != 0 && s->error == 0) s->error = errno;
    return s->error == 0 ? 0 : -1;
}

std::string write_stdio(int fd, file_format format, const page& p, const write_options& options) {
    fd_stream stream{fd};
    file_ptr file(
        ::fopencookie(&stream, "wb", {nullptr, fd_stream_write, nullptr, fd_stream_close}));
    if (!file) {
        std::string reason = system_error("cannot write file");
        ::close(fd);
        return reason;
    }
    std::string reason;
    switch (format) {
        case file_format::png: reason = write_png(file.get(), p, options); break;
        case file_format::jpeg: reason = write_jpeg(file.get(), p, options); break;
        default: reason = write_pnm(file.get(), format, p); break;
    }
    // The last buffered bytes reach the disk only here: a full disk shows now.
    const bool closed = std::fclose(file.release()) == 0;
    // A failed write is the reason, whatever the encoder made of it.
    if (stream.error != 0) return std::string("cannot write file: ") + std::strerror(stream.error);
    if (!closed && reason.empty()) reason = "cannot write file";
    return reason;
}

std::string too_many_pages(file_format format, size_t pages) {
    return std::string(format_name(format)) + " holds one page, not " + std::to_string(pages);
}

// What a file of `format` can take, checked before it is created.
std::string check_plan(file_format format, const std::vector<page_shape>& pages,
                       const write_options& options) {
    if (format == file_format::unknown) return "unknown output format";
    if (pages.size() > 1 && format != file_format::tiff)
        return too_many_pages(format, pages.size());
    if (options.jpeg_quality < 0 || options.jpeg_quality > 100)
        return "JPEG quality must be 1 to 100";
    if (options.png_level < -1 || options.png_level > 9) return "PNG level must be 0 to 9";
    // A compression the pages cannot take is refused before the file exists.
    if (format == file_format::tiff && options.compression != tiff_compression::keep)
        for (const page_shape& p : pages)
            if (p.format != 0)
                if (std::string reason = check_tiff_compression(options.compression, p.format);
                    !reason.empty())
                    return reason;
    return {};
}

}  // namespace

std::string write_image(const std::string& path, file_format format, const std::vector<page>& pages,
                        const write_options& options) {
    if (format != file_format::unknown && pages.empty()) return "no pages to write";
    std::vector<page_shape> shapes;
    for (const page& p : pages) shapes.push_back(shape_of(p));
    if (std::string reason = check_plan(format, shapes, options); !reason.empty()) return reason;
    for (const page& p : pages) {
        std::string reason = check_page(p, format);
        if (!reason.empty()) return reason;
    }
    int fd = -1;
    std::string reason = create_file(path, fd);
    if (!reason.empty()) return reason;
    // Only a regular file is ours to remove on failure: a device or a pipe
    // named as the output must survive a failed write.
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    {
        page_writer writer;
        reason = writer.open(fd, format, shapes, options);
        for (size_t i = 0; i < pages.size() && reason.empty(); ++i) reason = writer.add(pages[i]);
        if (reason.empty()) reason = writer.finish();
    }
    if (::close(fd) != 0 && reason.empty()) reason = system_error("cannot write file");
    if (!reason.empty() && regular) ::unlink(path.c_str());
    return reason;
}

struct page_writer::state {
    int fd = -1;  // the duplicate, for the formats written through stdio
    file_format format = file_format::unknown;
    write_options options;
    tiff_sink_ptr tiff;
    size_t written = 0;
    bool failed = false;
    document doc;  // the warnings
};

namespace {

// The format nearest to `format` that a file of `file` holds: alpha
// dropped, 16-bit samples reduced and CMYK shown as RGB only where the
// file has no room for them. Formats a file cannot take at all stay, for
// check_page to refuse.
int32_t held_format(file_format file, int32_t format) {
    const bool wide = format_sample_bytes(format) == 2;
    const bool colour = format_channels(format) >= 3;
    switch (file) {
        case file_format::tiff: return format;
        case file_format::png:
            if (format_is_cmyk(format)) return wide ? UNTILT_PAGE_FMT_RGB16 : FMT_RGB24;
            return format;
        case file_format::jpeg:
            if (format == FMT_BILEVEL || format == UNTILT_PAGE_FMT_CMYK8) return format;
            if (format_is_cmyk(format)) return UNTILT_PAGE_FMT_CMYK8;
            return colour ? FMT_RGB24 : FMT_GRAY8;
        case file_format::pgm:
            if (colour) return format;
            return wide ? UNTILT_PAGE_FMT_GRAY16 : format == FMT_BILEVEL ? format : FMT_GRAY8;
        case file_format::ppm:
            if (format == FMT_BILEVEL || format == FMT_GRAY8)
                return format;  // the writer widens gray
            return wide ? UNTILT_PAGE_FMT_RGB16 : FMT_RGB24;
        default: return format;
    }
}

void warn_conversion(document& doc, int32_t from, int32_t to, file_format file) {
    const std::string in = std::string(" in ") + format_name(file);
    if (format_has_alpha(from) && !format_has_alpha(to)) add_warning(doc, warn_alpha + in);
    if (format_sample_bytes(from) == 2 && format_sample_bytes(to) != 2)
        add_warning(doc, warn_16_bit + in);
    if (format_is_cmyk(from) && !format_is_cmyk(to)) add_warning(doc, "CMYK shown as RGB" + in);
}

}  // namespace

page convert_page(const page& p, int32_t format) {
    page out;
    out.width = p.width;
    out.height = p.height;
    out.format = format;
    out.stride = static_cast<int32_t>(row_bytes(format, p.width));
    out.dpi_x = p.dpi_x;
    out.dpi_y = p.dpi_y;
    out.meta = p.meta;
    out.stored = p.stored;
    // A JPEG's transform belongs to its colour model: CMYK's "none" is not RGB's.
    if (format_is_cmyk(p.format) != format_is_cmyk(format)) out.stored.jpeg_transform = -1;
    out.pixels.assign(static_cast<size_t>(out.stride) * static_cast<size_t>(p.height), 0);
    const untilt_page_image image = {p.pixels.data(), p.format, p.width, p.height, p.stride, 0};
    // The writers convert only between formats the engine converts.
    const int code =
        untilt_page_convert(&image, format, out.pixels.data(), out.stride, out.pixels.size());
    assert(code == UNTILT_PAGE_OK);
    (void)code;
    return out;
}

page_writer::page_writer() = default;
page_writer::~page_writer() {
    if (s_ && s_->fd >= 0) ::close(s_->fd);
}
page_writer::page_writer(page_writer&&) noexcept = default;
page_writer& page_writer::operator=(page_writer&&) noexcept = default;

std::string page_writer::open(int fd, file_format format, const std::vector<page_shape>& planned,
                              const write_options& options) {
    s_ = std::make_unique<state>();
    state& s = *s_;
    s.format = format;
    s.options = options;
    if (std::string reason = check_plan(format, planned, options); !reason.empty()) return reason;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return system_error("cannot write file");
    if (format != file_format::tiff) {
        s.fd = copy;
        return {};
    }
    try {
        return open_tiff_sink(copy, planned, options, s.tiff);  // takes over the duplicate
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

std::string page_writer::add(const page& given) {
    if (!s_ || s_->failed) return "the file cannot take more pages";
    state& s = *s_;
    std::string reason = check_page(given, s.format);
    page converted;
    const int32_t held = held_format(s.format, given.format);
    if (reason.empty() && held != given.format) {
        try {
            converted = convert_page(given, held);
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
        }
        warn_conversion(s.doc, given.format, held, s.format);
        // A profile describes its own colour space: a CMYK one would
        // misdescribe the RGB the page became.
        if (format_is_cmyk(given.format) != format_is_cmyk(held) && !converted.meta.icc.empty()) {
            converted.meta.icc.clear();
            add_warning(s.doc, "CMYK colour profile dropped");
        }
    }
    const page& p = held != given.format ? converted : given;
    if (reason.empty()) reason = check_page(p, s.format);
    if (reason.empty() && s.format != file_format::tiff && s.written > 0)
        reason = too_many_pages(s.format, s.written + 1);
    try {
        if (reason.empty() && s.tiff) {
            reason = add_tiff_page(*s.tiff, p);
        } else if (reason.empty()) {
            reason = s.fd >= 0 ? write_stdio(s.fd, s.format, p, s.options) : "cannot write file";
            s.fd = -1;  // write_stdio closed it
        }
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (...) {
        reason = "internal error while writing";
    }
    if (!reason.empty()) {
        s.failed = true;
        s.tiff.reset();
        return reason;
    }
    ++s.written;
    return {};
}

const std::vector<std::string>& page_writer::warnings() const {
    static const std::vector<std::string> none;
    return s_ ? s_->doc.warnings : none;
}

std::string page_writer::finish() {
    if (!s_ || s_->failed) return "the file was not written";
    if (s_->written == 0) return "no pages to write";
    // Closes the TIFF: its last directory is written.
    if (std::string reason = close_tiff_sink(s_->tiff); !reason.empty()) {
        s_->failed = true;
        return reason;
    }
    return {};
}
}  // namespace untilt::io
