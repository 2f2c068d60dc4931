// The report and the list of inputs: each waits on a pipe or a FIFO in
// small steps, looking for a stop between them.
#include "untilt/streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "imageio/image_io.h"
#include "untilt/stop.h"

namespace untilt::cli {

void report_sink::write(const std::string& text) {
    if (stream) {
        *stream << text;
        return;
    }
    for (size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
}

std::string open_report(const options& o, std::ostream& out, report_sink& sink) {
    if (o.report.empty()) return "";
    if (o.report == "-") {
        sink.stream = &out;
        return "";
    }
    struct stat st;
    const bool exists = ::stat(o.report.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return "cannot write the report: is a directory";
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        // A FIFO's open would wait for its reader through any signal (the
        // handlers restart it): it is tried without waiting until the
        // reader comes or the run is stopped.
        for (;;) {
            sink.fd = ::open(o.report.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (sink.fd >= 0 || errno != ENXIO || stop_signal) break;
            ::usleep(50'000);
        }
        if (sink.fd < 0)
            return stop_signal ? "stopped before the report had a reader"
                               : "cannot write the report: " + errno_text(errno);
        const int flags = ::fcntl(sink.fd, F_GETFL);
        if (flags >= 0) ::fcntl(sink.fd, F_SETFL, flags & ~O_NONBLOCK);
        sink.direct = true;
        return "";
    }
    if (std::string e = stage(o.report, sink.staged); !e.empty()) return e;
    sink.fd = sink.staged.fd;
    return "";
}

std::string close_report(report_sink& sink) {
    if (sink.fd < 0) return "";
    if (sink.direct) {
        int error = sink.error;
        // A device may take the last bytes only as it is closed.
        if (::close(sink.fd) != 0 && error == 0 && errno != EINTR) error = errno;
        sink.fd = -1;
        return error ? "cannot write the report: " + errno_text(error) : "";
    }
    if (sink.error) {
        discard(sink.staged);
        sink.fd = -1;
        return "cannot write the report: " + errno_text(sink.error);
    }
    sink.fd = -1;
    return commit(sink.staged, std::nullopt);
}

name_list::~name_list() {
    if (owned) ::close(fd);
}

std::string name_list::open(const std::string& path) {
    if (path == STANDARD_STREAM) {
        fd = STDIN_FILENO;
        return "";
    }
    if (is_folder(path)) return "cannot read the list of inputs: is a directory";
    const auto refused = [](const struct stat& st) {
        return "cannot read the list of inputs: not a regular file or a FIFO (" +
               std::string(io::file_kind(st.st_mode)) + ")";
    };
    const auto taken = [](const struct stat& st) {
        return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
    };
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !taken(st)) return refused(st);
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "cannot read the list of inputs: " + errno_text(errno);
    owned = true;
    if (::fstat(fd, &st) != 0) return "cannot read the list of inputs: " + errno_text(errno);
    if (!taken(st)) return refused(st);
    return "";
}

bool name_list::next(std::string& name) {
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos || (ended && !buffer.empty())) {
            name = buffer.substr(0, end);
            buffer.erase(0, end == std::string::npos ? end : end + 1);
            if (!name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) return true;
            continue;
        }
        if (ended || stop_signal) return false;
        if (buffer.size() >= PATH_MAX) {
            error = ENAMETOOLONG;
            ended = true;
            buffer.clear();
            return false;
        }
        // The handlers restart a read that a signal interrupts, so the
        // wait is in poll, which wakes now and then to look for a stop.
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            ended = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            error = errno;
            ended = true;
            buffer.clear();
        }
    }
}

}  // namespace untilt::cli
