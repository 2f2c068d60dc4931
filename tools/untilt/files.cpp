// Staged files and their commit; the names a signal handler may remove;
// file identities and name parts.
#include "untilt/files.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace untilt::cli {

namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> temp_counter{0};

// ".NAME.untilt-PID-N": hidden, and unique among this process's workers and
// other processes writing into the same folder.
std::string temp_name(const std::string& target, unsigned n) {
    return join(folder_of(target), "." + base_name(target) + ".untilt-" +
                                       std::to_string(::getpid()) + "-" + std::to_string(n));
}

// ---- hidden names a signal handler can remove ----
// A fixed table, so the handler reads it without allocating or locking: a
// slot is claimed, its name written, then published; the handler unlinks
// only published names. With more temporaries alive than slots, the extra
// ones are merely not registered.

constexpr int SLOTS = 256;
enum : int { FREE, CLAIMED, PUBLISHED };
std::array<std::atomic<int>, SLOTS> slot_state{};
char slot_name[SLOTS][PATH_MAX];

int register_name(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < SLOTS; ++i) {
        int expected = FREE;
        if (!slot_state[i].compare_exchange_strong(expected, CLAIMED)) continue;
        std::memcpy(slot_name[i], name.c_str(), name.size() + 1);
        slot_state[i].store(PUBLISHED, std::memory_order_release);
        return i;
    }
    return -1;
}

void unregister_name(int& slot) {
    if (slot < 0) return;
    slot_state[slot].store(CLAIMED);
    slot_state[slot].store(FREE);
    slot = -1;
}

// Whether unnamed files can be given a name later: through /proc, which
// any user may link from. UNTILT_NAMED_TEMPORARIES in the environment
// takes the way of file systems without them, for the tests of that way.
bool can_link_unnamed() {
    static const bool yes =
        ::access("/proc/self/fd", X_OK) == 0 && std::getenv("UNTILT_NAMED_TEMPORARIES") == nullptr;
    return yes;
}

std::string create_named(const std::string& target, staged_file& out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_name(target, temp_counter++);
        // Published before the file exists: a signal between the two would
        // otherwise leave a file the handler does not know of.
        int slot = register_name(name);
        // 0666 with O_CREAT lets the umask decide, as for any new file.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out.fd = fd;
            out.temp = name;
            out.slot = slot;
            return "";
        }
        const int error = errno;
        unregister_name(slot);
        errno = error;
        if (errno != EEXIST)
            return "cannot create a file in " + folder_of(target) + ": " + errno_text(errno);
    }
    return "cannot create a file in " + folder_of(target) + ": too many temporary files";
}

// Gives the unnamed file its target's name. linkat cannot replace a file,
// so an existing target is replaced through a hidden name: only for the
// instant between link and rename does that name exist.
int link_unnamed(staged_file& f) {
    const std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, f.target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST) return errno;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_name(f.target, temp_counter++);
        int slot = register_name(name);  // before the name exists, as in create_named
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            unregister_name(slot);
            if (error == EEXIST) continue;
            return error;
        }
        const int error = ::rename(name.c_str(), f.target.c_str()) == 0 ? 0 : errno;
        if (error != 0) ::unlink(name.c_str());
        unregister_name(slot);
        return error;
    }
    return EEXIST;
}

// Makes the new name itself last through a crash.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // some file systems cannot sync a folder; the file is in place all the same
    ::close(fd);
}

}  // namespace

std::string naming_target(const std::string& target, std::string reason) {
    static const std::string vague = "cannot write file";
    if (reason.compare(0, vague.size(), vague) != 0) return reason;
    const std::string name =
        target == STANDARD_STREAM ? "the temporary file for standard output" : target;
    return "cannot write " + name + reason.substr(vague.size());
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string stage(const std::string& target, staged_file& out) {
    out = staged_file{};
    out.target = target;
    const std::string folder = folder_of(target);
    if (can_link_unnamed()) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out.fd = fd;
            return "";
        }
        // Only a file system without unnamed files falls back to a name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return "cannot create a file in " + folder + ": " + errno_text(errno);
    }
    return create_named(target, out);
}

std::string commit(staged_file& f, std::optional<mode_t> mode) {
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        discard(f);
        return what + ": " + errno_text(error);
    };
    if (mode && ::fchmod(f.fd, *mode & 07777) != 0)
        return fail("cannot set the permissions of " + f.target);
    // Synced before it takes the target's name: a crash cannot leave the
    // target renamed but empty.
    if (::fsync(f.fd) != 0) return fail("cannot write " + f.target);
    if (f.temp.empty()) {
        if (const int error = link_unnamed(f); error != 0) {
            errno = error;
            return fail("cannot write " + f.target);
        }
    } else {
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0)
            return fail("cannot write " + f.target);
        unregister_name(f.slot);
        f.temp.clear();
    }
    ::close(f.fd);
    f.fd = -1;
    sync_folder(folder_of(f.target));
    return "";
}

void discard(staged_file& f) {
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
    unregister_name(f.slot);
    f.temp.clear();
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
}

std::string stage_unnamed(staged_file& out) {
    out = staged_file{};
    out.target = STANDARD_STREAM;
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (!ec) out.fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Where the temporary folder takes no unnamed file, memory does.
    if (out.fd < 0) out.fd = ::memfd_create("untilt", MFD_CLOEXEC);
    if (out.fd < 0) return "cannot create a temporary file: " + errno_text(errno);
    return "";
}

std::string copy_out(staged_file& f, std::ostream& to) {
    std::string error;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(f.fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = "cannot read back the image: " + errno_text(errno);
        if (n <= 0) break;
        errno = 0;
        to.write(buffer, n);
        if (!to) break;
        at += n;
    }
    if (to) {
        errno = 0;
        to.flush();
    }
    // The failed write's errno, taken before anything else can change it.
    if (error.empty() && !to) error = stream_failure(errno);
    discard(f);
    return error;
}

std::string stream_failure(int error) {
    return "cannot write standard output: " + errno_text(error != 0 ? error : EIO);
}

std::string read_all(int fd, std::vector<uint8_t>& out, uint64_t limit,
                     const std::atomic<int>* stop) {
    out.clear();
    const std::string too_much =
        "standard input passes " + std::to_string(limit) + " bytes (--max-input-bytes)";
    // A regular file says at once how much is left of it.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = std::max<off_t>(0, ::lseek(fd, 0, SEEK_CUR));
        const uint64_t left = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
        if (left > limit) return too_much;
        out.reserve(static_cast<size_t>(left));
    }
    uint8_t buffer[1 << 16];
    for (;;) {
        if (stop) {
            if (*stop) return "stopped";
            pollfd ready = {fd, POLLIN, 0};
            const int r = ::poll(&ready, 1, 50);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            if (r < 0) return "cannot read: " + errno_text(errno);
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return "cannot read: " + errno_text(errno);
        if (n == 0) return "";
        if (static_cast<uint64_t>(n) > limit - out.size()) return too_much;
        // Grown by powers of two from 64 KiB, and never past the limit:
        // while the bytes are copied into the larger block both are held,
        // and a default limit of a power of two is then the most memory
        // taken, however the reads came.
        const size_t needed = out.size() + static_cast<size_t>(n);
        if (needed > out.capacity()) {
            size_t grown = std::max<size_t>(out.capacity(), sizeof buffer);
            while (grown < needed) grown *= 2;
            out.reserve(static_cast<size_t>(std::min<uint64_t>(grown, limit)));
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

void remove_temporaries_from_handler() {
    for (int i = 0; i < SLOTS; ++i)
        if (slot_state[i].load(std::memory_order_acquire) == PUBLISHED) ::unlink(slot_name[i]);
}

image_output::~image_output() { drop_image(*this); }

std::string begin_image(const std::string& target, io::file_format format,
                        const std::vector<io::page_shape>& planned,
                        const io::write_options& options, image_output& out) {
    drop_image(out);
    const bool to_stream = target == STANDARD_STREAM;
    if (std::string e = to_stream ? stage_unnamed(out.file) : stage(target, out.file); !e.empty())
        return e;
    if (std::string e = out.writer.open(out.file.fd, format, planned, options); !e.empty()) {
        e = naming_target(out.file.target, std::move(e));
        drop_image(out);
        return e;
    }
    return "";
}

std::string add_image_page(image_output& out, const io::page& p) {
    std::string e = naming_target(out.file.target, out.writer.add(p));
    if (!e.empty()) drop_image(out);
    return e;
}

std::string finish_image(image_output& out, std::optional<mode_t> mode) {
    if (std::string e = out.writer.finish(); !e.empty()) {
        e = naming_target(out.file.target, std::move(e));
        drop_image(out);
        return e;
    }
    return commit(out.file, mode);
}

std::string finish_unnamed(image_output& out, staged_file& taken) {
    if (std::string e = out.writer.finish(); !e.empty()) {
        e = naming_target(out.file.target, std::move(e));
        drop_image(out);
        return e;
    }
    taken = out.file;
    out.file = staged_file{};
    return "";
}

void drop_image(image_output& out) {
    out.writer = io::page_writer{};
    discard(out.file);
}

std::optional<file_id> identify(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_id{st.st_dev, st.st_ino, st.st_mode};
}

bool is_newer(const std::string& path, const std::string& than) {
    struct stat a, b;
    if (::stat(path.c_str(), &a) != 0 || ::stat(than.c_str(), &b) != 0) return false;
    if (!S_ISREG(a.st_mode)) return false;
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

namespace {

std::string id_key(const file_id& id) {
    return "file " + std::to_string(id.device) + ":" + std::to_string(id.inode);
}

}  // namespace

std::string place_key(const std::string& path) {
    if (const auto id = identify(path)) return id_key(*id);
    return name_key(path);
}

std::string name_key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    return "name " + p.string();
}

std::string stream_key(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return id_key({st.st_dev, st.st_ino, st.st_mode});
    return "stream " + std::to_string(fd);
}

std::string resolved(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    return ec ? path : p.string();
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string stem_of(const std::string& path) { return fs::path(path).stem().string(); }

std::string join(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

}  // namespace untilt::cli
