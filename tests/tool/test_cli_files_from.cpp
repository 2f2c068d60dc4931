// --files-from: inputs named a line at a time, each done as if it were the
// only input, its report records ended by an empty line on standard output
// so that a program can feed the tool names and read back each file's
// records as it is done.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.h"

namespace untilt::cli {
namespace {

using namespace test_help;

// Inputs of each kind a list may name, in a folder of their own.
struct batch {
    temp_dir dir;
    std::string in, out, list;
    batch() : in(dir / "in"), out(dir / "out"), list(dir / "list.txt") {
        fs::create_directories(in);
        write_pages(in + "/gray.png", {drawn(FMT_GRAY8, 2)});
        write_pages(in + "/bilevel.png", {drawn(FMT_BILEVEL, 1)});
        write_pages(in + "/book.tif", {drawn(FMT_GRAY8, 1), drawn(FMT_RGB24, -2)});
        write_bytes(in + "/damaged.png", read_text(in + "/gray.png").substr(0, 300));
        fs::copy_file(in + "/gray.png", in + "/noext");
    }
    std::string operator()(const std::string& name) const { return in + "/" + name; }
};

// "<out>" and "<dir>" in a case's arguments.
std::vector<std::string> expand(const std::vector<std::string>& args, const batch& b) {
    std::vector<std::string> out;
    for (std::string a : args) {
        for (const auto& [mark, path] :
             {std::pair{std::string("<out>"), b.out}, {"<dir>", b.dir / ""}})
            for (size_t at; (at = a.find(mark)) != std::string::npos;)
                a.replace(at, mark.size(), path);
        out.push_back(a);
    }
    return out;
}

// A record as two runs in different folders can compare it: times left
// out, the folder taken out of every path.
std::string comparable(json record, const batch& b) {
    record.erase("milliseconds");
    std::string text = record.dump();
    const std::string root = b.dir.path.string();
    for (size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "@");
    return text;
}

// Every file under a folder, by its path there, with its bytes.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = read_text(e.path().string());
    return files;
}

// Each name of the list is done as the same options would do it named
// alone: the same files written, byte for byte, and the same records, a
// group a name, each group ended by an empty line. A name that could not
// be done alone (no format in its name) is that file's error record, a
// name given twice is done again, and blank lines and carriage returns
// are passed over.
TEST(CliFilesFrom, EachNameIsDoneAsIfNamedAlone) {
    struct row {
        std::vector<std::string> args;
        bool one_done_before;  // bilevel.png's output newer than its input
    };
    const row rows[] = {
        {{"-o", "<out>"}, false},
        {{"--measure", "--max-angle", "1.5"}, false},
        {{"--in-place", "--interpolate"}, false},
        {{"-o", "<out>", "--format", "tiff", "--overlay", "<dir>overlays/"}, false},
        {{"--skip-existing", "-o", "<out>"}, true},
    };
    // The names given twice, after their outputs were written or not, and
    // with an overlay a page.
    const std::vector<std::string> names = {"gray.png",    "book.tif", "damaged.png",
                                            "missing.png", "noext",    "bilevel.png",
                                            "gray.png",    "book.tif", "missing.png"};
    for (const row& r : rows) {
        std::string what;
        for (const std::string& a : r.args) what += a + " ";
        const batch listed, alone;
        for (const batch* b : {&listed, &alone}) {
            if (!r.one_done_before) continue;
            fs::create_directories(b->out);
            write_bytes(b->out + "/bilevel.png", "done");
            fs::last_write_time((*b)("bilevel.png"),
                                fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        std::string list = "\n";
        for (size_t k = 0; k < names.size(); ++k)
            list += listed(names[k]) + (k == 2 ? "\r\n\n" : "\n");
        write_bytes(listed.list, list);

        std::vector<std::string> args = expand(r.args, listed);
        args.insert(args.end(), {"--report", "-", "--files-from", listed.list});
        const outcome o = run_cli(args);
        EXPECT_EQ(o.status, 1) << what << o.err;  // the damaged and the missing files

        std::vector<std::vector<std::string>> want;
        for (const std::string& name : names) {
            std::vector<std::string> one = expand(r.args, alone);
            one.insert(one.end(), {"--report", "-", "--", alone(name)});
            const outcome a = run_cli(one);
            want.emplace_back();
            if (a.status == 2) {
                // What the run refused is that file's error, said alike.
                std::string reason = a.err.substr(0, a.err.find(" (see untilt --help)"));
                reason.erase(0, std::string("untilt: ").size());
                json error = {{"file", alone(name)}, {"status", "error"}, {"error", reason}};
                want.back().push_back(comparable(error, alone));
                continue;
            }
            for (const json& j : json_lines(a.out)) want.back().push_back(comparable(j, alone));
        }
        std::vector<std::vector<std::string>> got(1);
        for (const std::string& line : lines_of(o.out)) {
            if (line.empty())
                got.emplace_back();
            else
                got.back().push_back(comparable(json::parse(line), listed));
        }
        EXPECT_TRUE(got.back().empty()) << what << "records after the last file's end";
        got.pop_back();
        ASSERT_EQ(got.size(), want.size()) << what << o.out;
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << what << names[k];

        std::map<std::string, std::string> made = contents(listed.dir.path),
                                           wanted = contents(alone.dir.path);
        made.erase("list.txt");
        EXPECT_EQ(made.size(), wanted.size()) << what;
        for (const auto& [path, bytes] : wanted)
            EXPECT_TRUE(made.count(path) && made[path] == bytes) << what << path;
    }
}

// The tool and a program at the two ends of its pipes, as a batch runner
// drives it.
struct piped_tool {
    pid_t pid = 0;
    int to = -1, from = -1;
    std::string pending;  // read past the last group

    piped_tool(const std::vector<std::string>& args, const temp_dir& dir) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid = start_binary(args, dir, "", out, in);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~piped_tool() {
        close_names();
        if (from >= 0) ::close(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    void close_names() {
        if (to >= 0) ::close(to);
        to = -1;
    }
    bool send(const std::string& name) {
        const std::string line = name + "\n";
        return ::write(to, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // One file's lines, up to the empty line that ends them; false when the
    // tool ended first or a minute passed.
    bool records(std::vector<std::string>& lines) {
        lines.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.empty()) return true;
                lines.push_back(line);
            }
            pollfd ready = {from, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&ready, 1, 100) < 0)
                return false;
            if (!(ready.revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0) return false;
            pending.append(chunk, static_cast<size_t>(n));
        }
    }
    int wait() {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = 0;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Names sent one at a time through a pipe: each file's records come back,
// ended, while the tool waits for the next name, with its output already
// in place. "-" names no image when standard input is the list. The tool
// ends when the list does, or at once for a stop signal while it waits.
TEST(CliFilesFrom, NamesThroughAPipeComeBackAsTheyAreDone) {
    struct row {
        int signal;  // 0: the list ends instead
        int status;
    };
    const row rows[] = {{0, 1}, {SIGTERM, 128 + SIGTERM}};
    for (const row& r : rows) {
        const batch b;
        piped_tool tool({"--files-from", "-", "-o", b.out, "--report", "-"}, b.dir);
        ASSERT_GT(tool.pid, 0);
        const std::vector<std::pair<std::string, std::string>> sent = {
            {b("gray.png"), "straightened"},
            {b("damaged.png"), "error"},
            {"-", "error"},
            {b("book.tif"), "straightened"}};
        for (const auto& [name, status] : sent) {
            ASSERT_TRUE(tool.send(name)) << name;
            std::vector<std::string> lines;
            ASSERT_TRUE(tool.records(lines)) << name;
            ASSERT_EQ(lines.size(), name == b("book.tif") ? 2u : 1u) << name;
            for (const std::string& line : lines) {
                const json record = json::parse(line);
                EXPECT_EQ(record["file"], name);
                EXPECT_EQ(record["status"], status) << line;
                if (status == "straightened")
                    EXPECT_TRUE(fs::exists(record["output"].get<std::string>()));
            }
            if (name == "-")
                EXPECT_EQ(json::parse(lines[0])["error"],
                          "standard input carries the list of inputs");
        }
        if (r.signal)
            ::kill(tool.pid, r.signal);
        else
            tool.close_names();
        std::vector<std::string> rest;
        EXPECT_FALSE(tool.records(rest));
        EXPECT_TRUE(rest.empty() && tool.pending.empty()) << tool.pending;
        EXPECT_EQ(tool.wait(), r.status) << read_text(b.dir / "stderr.txt");
        if (r.signal)
            EXPECT_NE(
                read_text(b.dir / "stderr.txt")
                    .find("stopped by SIGTERM: 4 of 4 files done, 0 abandoned, 0 not started"),
                std::string::npos)
                << read_text(b.dir / "stderr.txt");
    }
}

// What --files-from cannot be combined with is a usage error; a list that
// cannot be read, or a report over it, fails the run. Nothing is written.
TEST(CliFilesFrom, CombinationsThatMakeNoSense) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char* fragment;
    };
    const row rows[] = {
        {{"--files-from", "<dir>list.txt", "-o", "<out>", "<dir>in/gray.png"},
         2,
         "--files-from gives the inputs; name none besides, not "},
        {{"--files-from", "<dir>list.txt"},
         2,
         "--files-from needs -o DIR, --in-place or --measure"},
        {{"--files-from", "<dir>list.txt", "-o", "<out>", "-j", "2"}, 2, "no -j"},
        {{"--files-from", "<dir>list.txt", "-o", "<out>", "--overlay", "<dir>check.png"},
         2,
         "--overlay needs a folder"},
        {{"--files-from", "<dir>list.txt", "--measure", "--compression", "lzw"},
         2,
         "--compression is for TIFF outputs"},
        {{"--files-from", "<dir>list.txt", "-o", "<out>", "--format", "png", "--quality", "80"},
         2,
         "--quality is for JPEG outputs"},
        {{"--files-from=", "-o", "<out>"}, 2, "empty file name for --files-from"},
        {{"--files-from", "<dir>missing.txt", "-o", "<out>"},
         1,
         "missing.txt: cannot read the list of inputs: No such file or directory"},
        {{"--files-from", "<dir>in", "-o", "<out>"},
         1,
         "cannot read the list of inputs: is a directory"},
        {{"--files-from", "<dir>list.txt", "-o", "<out>", "--report", "<dir>list.txt"},
         1,
         "will not overwrite the list of inputs"},
    };
    const batch b;
    write_bytes(b.list, b("gray.png") + "\n");
    for (const row& r : rows) {
        std::string what;
        for (const std::string& a : r.args) what += a + " ";
        const outcome o = run_cli(expand(r.args, b));
        EXPECT_EQ(o.status, r.status) << what << o.err;
        EXPECT_NE(o.err.find(r.fragment), std::string::npos) << what << o.err;
        EXPECT_TRUE(o.out.empty()) << what;
        EXPECT_FALSE(fs::exists(b.out)) << what;
        EXPECT_EQ(read_text(b.list), b("gray.png") + "\n") << what;
    }
}

}  // namespace
}  // namespace untilt::cli
