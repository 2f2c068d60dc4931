// Temporary files and renames; file identities and name parts.
#include "untilt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace untilt::cli {

namespace {

std::atomic<unsigned> temp_counter{0};

// ".NAME.untilt-PID-N": hidden, and unique among this process's workers and
// other processes writing into the same folder.
std::string temp_name(const std::string& target, unsigned n) {
    return join(folder_of(target), "." + base_name(target) + ".untilt-" +
                                       std::to_string(::getpid()) + "-" + std::to_string(n));
}

}  // namespace

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string stage(const std::string& target, staged_file& out) {
    out = {"", target};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_name(target, temp_counter++);
        // 0666 with O_CREAT lets the umask decide, as for any new file.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            out.temp = name;
            return "";
        }
        if (errno != EEXIST)
            return "cannot create a file in " + folder_of(target) + ": " + errno_text(errno);
    }
    return "cannot create a file in " + folder_of(target) + ": too many temporary files";
}

std::string commit(const staged_file& f, std::optional<mode_t> mode) {
    if (mode && ::chmod(f.temp.c_str(), *mode & 07777) != 0) {
        const int error = errno;
        discard(f);
        return "cannot set the permissions of " + f.target + ": " + errno_text(error);
    }
    if (std::rename(f.temp.c_str(), f.target.c_str()) != 0) {
        const int error = errno;
        discard(f);
        return "cannot write " + f.target + ": " + errno_text(error);
    }
    return "";
}

void discard(const staged_file& f) {
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
}

std::string write_image_file(const std::string& target, io::file_format format,
                             const std::vector<io::page>& pages, std::optional<mode_t> mode) {
    staged_file f;
    if (std::string e = stage(target, f); !e.empty()) return e;
    if (std::string e = io::write_image(f.temp, format, pages, io::write_options{}); !e.empty()) {
        discard(f);
        return e;
    }
    return commit(f, mode);
}

std::optional<file_id> identify(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_id{st.st_dev, st.st_ino, st.st_mode};
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string stem_of(const std::string& path) { return std::filesystem::path(path).stem().string(); }

std::string join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

}  // namespace untilt::cli
