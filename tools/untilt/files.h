// Files the tool writes: always under a temporary name in the target's own
// folder, renamed over the target only once complete, so a target is never
// seen half written and a failure leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace untilt::cli {

// A temporary file beside its target.
struct staged_file {
    std::string temp;
    std::string target;
};

// Creates an empty temporary file next to `target`, with the permissions a
// new file gets (the umask applies).
std::string stage(const std::string& target, staged_file& out);

// Gives the temporary file `mode` when set, then renames it over the target.
// On failure the temporary file is removed.
std::string commit(const staged_file& f, std::optional<mode_t> mode);

void discard(const staged_file& f);

// write_image through a temporary file.
std::string write_image_file(const std::string& target, io::file_format format,
                             const std::vector<io::page>& pages, std::optional<mode_t> mode);

// A file's identity, to tell whether two names lead to the same file.
struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const file_id& o) const { return device == o.device && inode == o.inode; }
};
std::optional<file_id> identify(const std::string& path);

bool is_folder(const std::string& path);
std::string folder_of(const std::string& path);  // "." for a bare name
std::string base_name(const std::string& path);
std::string stem_of(const std::string& path);  // the base name without its extension
std::string join(const std::string& folder, const std::string& name);

// errno as a sentence, for messages.
std::string errno_text(int error);

}  // namespace untilt::cli
