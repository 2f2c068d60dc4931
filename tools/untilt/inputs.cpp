// Reading the inputs, before either kind of input's run takes them.
#include "untilt/inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "pdf/pdf.h"
#include "untilt/files.h"
#include "untilt/stop.h"

namespace untilt::cli {

namespace {

// Whether the open file is a regular one that starts as a PDF. A pipe read
// here would be read no more by the image reader.
bool starts_as_pdf(int fd) {
    struct stat st;
    uint8_t head[1024];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return n > 0 && pdf::looks_like_pdf(head, static_cast<size_t>(n));
}

}  // namespace

bool known_not_pdf(const std::string& path) {
    if (path == STANDARD_STREAM) return false;
    int fd = -1;
    if (!io::open_regular_file(path, fd).empty()) return false;  // said when it is read
    const bool not_pdf = !starts_as_pdf(fd);
    ::close(fd);
    return not_pdf;
}

std::string read_input(const std::string& input, uint64_t limit, std::vector<uint8_t>& bytes,
                       bool& is_pdf) {
    is_pdf = false;
    if (input == STANDARD_STREAM) {
        if (::isatty(STDIN_FILENO)) return "will not read an image from a terminal";
        if (std::string e = read_all(STDIN_FILENO, bytes, limit, &stop_signal); !e.empty())
            return e;
        is_pdf = pdf::looks_like_pdf(bytes.data(), bytes.size());
        return "";
    }
    int fd = -1;
    if (std::string e = io::open_regular_file(input, fd); !e.empty()) return e;
    std::string error;
    is_pdf = starts_as_pdf(fd);
    if (is_pdf) error = read_all(fd, bytes);
    ::close(fd);
    return error;
}

std::string open_input(const std::string& input, const io::read_limits& limits,
                       const std::vector<uint8_t>& bytes, io::page_reader& reader) {
    if (input != STANDARD_STREAM) return reader.open(input, limits);
    return reader.open_memory(bytes.data(), bytes.size(), limits);
}

bool apply_dpi(io::page& p, const run_settings& rs) {
    if (!rs.dpi || (!rs.dpi_force && (p.dpi_x > 0 || p.dpi_y > 0))) return false;
    if (p.dpi_x == *rs.dpi && p.dpi_y == *rs.dpi) return false;
    p.dpi_x = p.dpi_y = *rs.dpi;
    return true;
}

}  // namespace untilt::cli
