// Helpers shared by the command-line tool's tests: temporary folders, drawn
// pages, image files, and the tool run in this process or as the built
// binary.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/fixtures.h"
#ifdef UNTILT_TEXT_FIXTURES
#include "text_fixtures/text_fixtures.h"
#endif
#include "imageio/image_io.h"
#include "untilt/cli.h"

extern char** environ;

namespace untilt::cli::test_help {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own under the system's temporary folder, removed after.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string name = (fs::temp_directory_path() / "untilt-cli-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path = name;
    }
    ~temp_dir() {
        std::error_code ec;
        // Folders a case made unwritable must be writable again to be removed.
        for (const auto& e : fs::recursive_directory_iterator(path, ec))
            if (e.is_directory(ec))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline io::page as_page(const fixtures::image& img) {
    io::page p;
    p.width = img.width;
    p.height = img.height;
    p.format = img.format;
    p.stride = img.stride;
    p.pixels = img.pixels;
    return p;
}

// A small drawn scan: a 300 x 360 sheet with text marks on a 400 x 480 canvas.
inline io::page drawn(int32_t format, double angle_deg, bool dark = false, uint32_t seed = 1) {
    fixtures::sheet s;
    s.width = 400;
    s.height = 480;
    s.format = format;
    s.dark_paper = dark;
    s.angle_deg = angle_deg;
    s.sheet_width = 300;
    s.sheet_height = 360;
    s.centre_x = 200;
    s.centre_y = 240;
    s.text_marks = true;
    s.seed = seed;
    return as_page(fixtures::draw(s));
}

inline void write_pages(const std::string& path, const std::vector<io::page>& pages) {
    ASSERT_EQ(io::write_image(path, io::format_from_extension(path), pages, {}), "") << path;
}

inline io::document read_doc(const std::string& path) {
    io::document doc;
    EXPECT_EQ(io::read_image(path, {}, doc), "") << path;
    return doc;
}

inline io::page read_page(const std::string& path) {
    io::document doc = read_doc(path);
    return doc.pages.empty() ? io::page{} : doc.pages[0];
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every name in a folder, hidden ones (temporary files) included.
inline std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One sample of a page: bilevel 0 or 255, gray, or channel k of RGB.
inline uint8_t sample(const io::page& p, int32_t col, int32_t row, int k = 0) {
    const uint8_t* r = p.pixels.data() + static_cast<size_t>(row) * p.stride;
    if (p.format == FMT_BILEVEL) return (r[col / 8] >> (7 - col % 8)) & 1 ? 255 : 0;
    if (p.format == FMT_GRAY8) return r[col];
    return r[3 * col + k];
}

inline int channels(const io::page& p) { return p.format == FMT_RGB24 ? 3 : 1; }

struct outcome {
    int status = -1;
    std::string out, err;
};

inline std::vector<const char*> argv_of(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"untilt"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}

// The tool in this process.
inline outcome run_cli(const std::vector<std::string>& args, bool terminal = false) {
    const std::vector<const char*> argv = argv_of(args);
    std::ostringstream out, err;
    outcome o;
    o.status = run(static_cast<int>(argv.size()) - 1, argv.data(), {out, err, terminal});
    o.out = out.str();
    o.err = err.str();
    return o;
}

// The built binary started, its output caught in files beside (not
// inside) the folders a case looks into, or its standard output in a pipe
// (`pipe_fds`, both ends made close-on-exec); standard input from the file
// `input` when one is named, or from the reading end of the pipe
// `input_fds` (close-on-exec too). No shell is involved. Returns its pid,
// or 0 when it could not be started.
inline pid_t start_binary(const std::vector<std::string>& args, const temp_dir& dir,
                          const std::string& input = "", const int* pipe_fds = nullptr,
                          const int* input_fds = nullptr) {
    const std::string out_path = dir / "stdout.txt", err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (input_fds) posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
    if (pipe_fds)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<const char*> argv = argv_of(args);
    argv[0] = UNTILT_TOOL;
    pid_t pid = 0;
    if (posix_spawn(&pid, UNTILT_TOOL, &actions, nullptr, const_cast<char* const*>(argv.data()),
                    environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The built binary, run to its end; with `piped`, its standard output is a
// pipe, which no one can seek in.
inline outcome run_binary(const std::vector<std::string>& args, const temp_dir& dir,
                          const std::string& input = "", bool piped = false) {
    outcome o;
    int fds[2] = {-1, -1};
    if (piped && ::pipe2(fds, O_CLOEXEC) != 0) return o;
    if (const pid_t pid = start_binary(args, dir, input, piped ? fds : nullptr)) {
        if (piped) {
            ::close(fds[1]);
            char buffer[65536];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                o.out.append(buffer, n);
            ::close(fds[0]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (piped) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    if (!piped) o.out = read_text(dir / "stdout.txt");
    o.err = read_text(dir / "stderr.txt");
    return o;
}

inline std::vector<json> json_lines(const std::string& text) {
    std::vector<json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) objects.push_back(json::parse(line));
    return objects;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A gray sheet with text marks in the middle of its image, turned by
// `angle_deg`; `noise` adds grain.
inline io::page gray_sheet(int32_t width, int32_t height, int32_t sheet_width, int32_t sheet_height,
                           double angle_deg, int noise = 0) {
    fixtures::sheet s;
    s.width = width;
    s.height = height;
    s.format = FMT_GRAY8;
    s.angle_deg = angle_deg;
    s.sheet_width = sheet_width;
    s.sheet_height = sheet_height;
    s.centre_x = width / 2;
    s.centre_y = height / 2;
    s.text_marks = true;
    s.noise = noise;
    return as_page(fixtures::draw(s));
}

// A page large enough that a batch of them is still under way when its
// first file is done, however busy the machine: for stopping a batch.
inline io::page large_page() { return gray_sheet(2000, 2800, 1500, 2200, 2); }

#ifdef UNTILT_TEXT_FIXTURES
// The text fixtures' A4 page laid out at 100 dpi, once: the text pages the
// tool's tests shoot.
inline const text_fixtures::design& a4_text_at_100_dpi() {
    static const text_fixtures::design page = [] {
        text_fixtures::page p;
        p.dpi = 100;
        return text_fixtures::lay_out(p);
    }();
    return page;
}
#endif

}  // namespace untilt::cli::test_help
