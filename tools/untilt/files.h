// Files the tool writes: never seen half written, never left behind. An
// output is written as an unnamed file in its target's folder (O_TMPFILE)
// and linked into place once complete and synced, so that not even a
// SIGKILL or a power cut leaves a temporary behind. Where the file system
// has no unnamed files, a hidden temporary beside the target is renamed
// over it instead; those names are kept where a signal handler can remove
// them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace untilt::cli {

// The name that stands for standard input, or standard output.
inline constexpr const char* STANDARD_STREAM = "-";

// A file being written for `target`.
struct staged_file {
    int fd = -1;       // open for reading and writing
    std::string temp;  // the hidden name; empty for an unnamed file
    std::string target;
    int slot = -1;  // its place among the names a signal handler removes
};

// Opens a new, empty file for `target`, with the permissions a new file
// gets (the umask applies).
std::string stage(const std::string& target, staged_file& out);

// Gives the file `mode` when set, syncs it, puts it in place of the target
// and syncs the folder. On failure nothing is left of it.
std::string commit(staged_file& f, std::optional<mode_t> mode);

// Closes and removes the file; safe to call twice.
void discard(staged_file& f);

// For what goes to a stream once complete: an unnamed file in the system's
// temporary folder, where a TIFF writer can seek as a pipe cannot, and a
// failure sends nothing on.
std::string stage_unnamed(staged_file& out);

// Copies the whole file to `to`, then discards it.
std::string copy_out(staged_file& f, std::ostream& to);

// Why standard output lost what was written to it: `error` is the failed
// write's errno (EIO's text when it is 0).
std::string stream_failure(int error);

// A writer's "cannot write file: WHY" given the name of the file, `target`;
// other reasons come back as they are.
std::string naming_target(const std::string& target, std::string reason);

// Everything `fd` gives until its end, refused as soon as there is more
// than `limit` (--max-input-bytes, for standard input). With `stop`, the
// wait for more ends once it is set, with "stopped": the stop signals'
// handlers restart the read they interrupt.
std::string read_all(int fd, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX,
                     const std::atomic<int>* stop = nullptr);

// Pages written one at a time to a staged file; what is not finished is
// thrown away, also when an exception passes. The target STANDARD_STREAM
// is staged unnamed, and finish_unnamed hands it over instead.
struct image_output {
    staged_file file;
    io::page_writer writer;
    image_output() = default;
    image_output(const image_output&) = delete;
    image_output& operator=(const image_output&) = delete;
    ~image_output();
};
std::string begin_image(const std::string& target, io::file_format format,
                        const std::vector<io::page_shape>& planned,
                        const io::write_options& options, image_output& out);
std::string add_image_page(image_output& out, const io::page& p);
std::string finish_image(image_output& out, std::optional<mode_t> mode);
std::string finish_unnamed(image_output& out, staged_file& taken);
void drop_image(image_output& out);

// Removes every hidden temporary still named, with nothing but
// async-signal-safe calls: for a signal handler.
void remove_temporaries_from_handler();

// A file's identity, to tell whether two names lead to the same file.
struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const file_id& o) const { return device == o.device && inode == o.inode; }
};
std::optional<file_id> identify(const std::string& path);

// Whether `path` is a file last changed after `than` was.
bool is_newer(const std::string& path, const std::string& than);

// Where writing to `path` would land: the identity of the file there, or
// else its name with every link and ".." in it resolved. Two paths with the
// same key name the same file.
std::string place_key(const std::string& path);

// A path's key by its name alone, with every link and ".." in it resolved:
// unlike place_key, it stays the same while files are made or replaced there.
std::string name_key(const std::string& path);

// The same as place_key for what a standard stream leads to: the file redirected to it,
// or else the stream itself.
std::string stream_key(int fd);

// The file a path names once its symbolic links are followed; the path
// itself when that fails.
std::string resolved(const std::string& path);

bool is_folder(const std::string& path);
std::string folder_of(const std::string& path);  // "." for a bare name
std::string base_name(const std::string& path);
std::string stem_of(const std::string& path);  // the base name without its extension
std::string join(const std::string& folder, const std::string& name);

// errno as a sentence, for messages.
std::string errno_text(int error);

}  // namespace untilt::cli
