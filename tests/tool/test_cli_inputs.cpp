// Inputs that could hang the tool or fill the memory: a FIFO or a device
// named as an input is refused without waiting for it, standard input is
// read up to --max-input-bytes, a --files-from list may be a FIFO but not
// a device; and a second stop signal leaves no hidden temporary where the
// file system has no unnamed files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "cli_test_util.h"
#include "pdf/pdf_fixtures.h"

namespace untilt::cli {
namespace {

using namespace test_help;
using clock_type = std::chrono::steady_clock;

// The tool's exit status, or -1 (and the tool killed) when it has not
// ended within `seconds`: a tool that waits on its input must not hang the
// suite.
int wait_at_most(pid_t pid, double seconds) {
    const auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (clock_type::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(2000);
    }
}

// Polls `done` for up to `seconds`.
bool within(double seconds, const std::function<bool()>& done) {
    const auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
    while (!done())
        if (clock_type::now() > deadline)
            return false;
        else
            ::usleep(1000);
    return true;
}

// Whether the tool has its stop signals' handlers in place, so that a
// signal sent now is its to handle, not the default end. Where /proc does
// not say, after a while.
bool catches_sigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        ::usleep(300'000);
        return true;
    }
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// Every line says "untilt: " once, at its start.
void expect_prefixed_once(const std::string& err) {
    for (const std::string& line : lines_of(err)) {
        EXPECT_EQ(line.rfind("untilt: ", 0), 0u) << line;
        EXPECT_EQ(line.find("untilt: ", 1), std::string::npos) << "doubled: " << line;
    }
}

// A FIFO, held open for writing (and reading, so that the open does not
// wait) by a writer that never writes, or with no writer at all.
struct fifo {
    std::string path;
    int fd = -1;
    fifo(const std::string& p, bool writer) : path(p) {
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        if (writer) fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~fifo() {
        if (fd >= 0) ::close(fd);
    }
};

// Each name that is not a regular file is refused with its kind, at once,
// as an input, through --files-from and when a PDF output asks whether the
// input is a PDF; the other inputs are done all the same.
TEST(CliInputs, OnlyRegularFilesAreReadByName) {
    enum class how { named, listed, pdf_out };
    struct row {
        const char* name;
        how given;
        const char* input;  // "fifo", "fifo+writer", or a device's path
        const char* kind;
    };
    const row rows[] = {
        {"FIFO named", how::named, "fifo", "a FIFO"},
        {"FIFO with a silent writer named", how::named, "fifo+writer", "a FIFO"},
        {"FIFO listed", how::listed, "fifo", "a FIFO"},
        {"FIFO with a silent writer listed", how::listed, "fifo+writer", "a FIFO"},
        {"FIFO for a PDF output", how::pdf_out, "fifo", "a FIFO"},
        {"device named", how::named, "/dev/zero", "a character device"},
        {"device listed", how::listed, "/dev/zero", "a character device"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string out = dir / "out", good = dir / "good.png";
        write_pages(good, {drawn(FMT_GRAY8, 2)});
        const std::string kind = r.input;
        std::optional<fifo> pipe;
        std::string input = r.input;
        if (kind.rfind("fifo", 0) == 0) {
            input = dir / (r.given == how::pdf_out ? "scan.pdf" : "scan.png");
            pipe.emplace(input, kind == "fifo+writer");
        } else if (!fs::exists(input)) {
            std::printf("no %s here: %s skipped\n", r.input, r.name);
            continue;
        }
        std::vector<std::string> args;
        switch (r.given) {
            case how::named: args = {"--format", "png", "-o", out, input, good}; break;
            case how::listed:
                write_bytes(dir / "list", input + "\n" + good + "\n");
                args = {"--format", "png", "-o", out, "--files-from", dir / "list"};
                break;
            case how::pdf_out: args = {input, dir / "out.pdf"}; break;
        }
        const pid_t pid = start_binary(args, dir);
        ASSERT_NE(pid, 0);
        const int status = wait_at_most(pid, 20);
        const std::string err = read_text(dir / "stderr.txt");
        EXPECT_EQ(status, 1) << r.name << ": " << err;
        EXPECT_NE(err.find("untilt: " + input + ": not a regular file (" + r.kind + ")"),
                  std::string::npos)
            << r.name << ": " << err;
        expect_prefixed_once(err);
        if (r.given != how::pdf_out)
            EXPECT_EQ(listing(out), std::vector<std::string>{"good.png"}) << r.name;
    }
}

// A list that is a FIFO is opened at once: its writer may come later, and
// a signal stops a tool still waiting for one. A device is refused, and so
// is a line longer than any name, which an endless stream would give.
TEST(CliInputs, AListMayBeAFifoButNotADevice) {
    enum class then { write_names, signal, nothing };
    struct row {
        const char* name;
        const char* list;  // "fifo", "pipe": endless without a line's end, or a path
        then next;
        int status;
        const char* said;
    };
    const row rows[] = {
        {"FIFO written later", "fifo", then::write_names, 0, nullptr},
        {"FIFO never written, stopped", "fifo", then::signal, 128 + SIGTERM, "stopped by SIGTERM"},
        {"device", "/dev/zero", then::nothing, 1,
         "cannot read the list of inputs: not a regular file or a FIFO (a character device)"},
        {"a line without end", "pipe", then::nothing, 1,
         "cannot read the list of inputs: File name too long"},
    };
    for (const row& r : rows) {
        temp_dir dir;
        const std::string out = dir / "out", good = dir / "good.png";
        write_pages(good, {drawn(FMT_GRAY8, 2)});
        const std::string kind = r.list;
        std::string list = r.list;
        int fds[2] = {-1, -1};
        if (kind == "fifo") {
            list = dir / "list";
            ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        } else if (kind == "pipe") {
            list = "-";
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            // More than any name, with no line's end, and the writer kept open.
            const std::string endless(8192, 'y');
            ASSERT_EQ(::write(fds[1], endless.data(), endless.size()),
                      static_cast<ssize_t>(endless.size()));
        } else if (!fs::exists(list)) {
            std::printf("no %s here: %s skipped\n", r.list, r.name);
            continue;
        }
        const pid_t pid = start_binary({"-o", out, "--files-from", list}, dir, "", nullptr,
                                       fds[0] >= 0 ? fds : nullptr);
        ASSERT_NE(pid, 0);
        if (fds[0] >= 0) ::close(fds[0]);
        if (r.next == then::write_names) {
            // Waits here until the tool has the FIFO open for reading.
            const int w = ::open(list.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(w, 0);
            const std::string names = good + "\n";
            EXPECT_EQ(::write(w, names.data(), names.size()), static_cast<ssize_t>(names.size()));
            ::close(w);
        } else if (r.next == then::signal) {
            // The handlers come after the list is opened: an open that
            // waited for a writer would never get there.
            EXPECT_TRUE(within(20, [&] { return catches_sigterm(pid); })) << r.name;
            ::kill(pid, SIGTERM);
        }
        const int status = wait_at_most(pid, 20);
        if (fds[1] >= 0) ::close(fds[1]);
        const std::string err = read_text(dir / "stderr.txt");
        EXPECT_EQ(status, r.status) << r.name << ": " << err;
        if (r.said) EXPECT_NE(err.find(r.said), std::string::npos) << r.name << ": " << err;
        expect_prefixed_once(err);
        if (r.next == then::write_names)
            EXPECT_EQ(listing(out), std::vector<std::string>{"good.png"}) << r.name;
    }
}

// A report sent to a FIFO waits for its reader, but only until a stop
// signal: an open that waited through it would never let the run end.
TEST(CliInputs, AReportFifoWaitsForItsReaderOnlyUntilASignal) {
    for (const bool reader : {true, false}) {
        temp_dir dir;
        const std::string in = dir / "in.png", out = dir / "out.png", report = dir / "report";
        write_pages(in, {drawn(FMT_GRAY8, 2)});
        ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
        const pid_t pid = start_binary({"--report", report, in, out}, dir);
        ASSERT_NE(pid, 0);
        std::string records;
        if (reader) {
            const int r = ::open(report.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(r, 0);
            char buffer[4096];
            for (ssize_t n; (n = ::read(r, buffer, sizeof buffer)) > 0;) records.append(buffer, n);
            ::close(r);
        } else {
            EXPECT_TRUE(within(20, [&] { return catches_sigterm(pid); }));
            ::kill(pid, SIGTERM);
        }
        const int status = wait_at_most(pid, 20);
        const std::string err = read_text(dir / "stderr.txt");
        if (reader) {
            EXPECT_EQ(status, 0) << err;
            EXPECT_NE(records.find("\"status\":\"straightened\""), std::string::npos) << records;
        } else {
            EXPECT_EQ(status, 128 + SIGTERM) << err;
            EXPECT_FALSE(fs::exists(out));
        }
        expect_prefixed_once(err);
    }
}

// Standard input is taken up to --max-input-bytes, a file redirected to it
// or a pipe alike; past that it is refused as soon as the bytes come, not
// at an end that may never come. A pipe that gives nothing is waited on
// only until a signal.
TEST(CliInputs, StandardInputIsReadUpToItsLimit) {
    enum class source { file, open_pipe, silent_pipe };
    struct row {
        const char* name;
        source from;
        int64_t limit_over_size;  // --max-input-bytes minus the file's size
        int status;
        bool refused;
    };
    const row rows[] = {
        {"file at the limit", source::file, 0, 0, false},
        {"file over the limit", source::file, -1, 1, true},
        {"pipe at the limit, ended", source::open_pipe, 0, 0, false},
        {"pipe over the limit, still open", source::open_pipe, -1, 1, true},
        {"pipe that gives nothing, stopped", source::silent_pipe, 0, 128 + SIGTERM, false},
    };
    temp_dir files;
    const std::string page = files / "page.png";
    write_pages(page, {drawn(FMT_GRAY8, 2)});
    const std::string bytes = read_text(page);
    for (const row& r : rows) {
        temp_dir dir;
        const std::string out = dir / "out.png";
        const std::string limit =
            std::to_string(static_cast<int64_t>(bytes.size()) + r.limit_over_size);
        int fds[2] = {-1, -1};
        if (r.from != source::file) ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid =
            start_binary({"--max-input-bytes", limit, "--format", "png", "-", out}, dir,
                         r.from == source::file ? page : "", nullptr, fds[0] >= 0 ? fds : nullptr);
        ASSERT_NE(pid, 0);
        if (fds[0] >= 0) ::close(fds[0]);
        if (r.from == source::open_pipe) {
            // Written in pieces, as a pipe brings them; the writer is kept
            // open while the tool is over the limit.
            bool sent = true;
            for (size_t at = 0; at < bytes.size() && sent; at += 4096) {
                const size_t n = std::min<size_t>(4096, bytes.size() - at);
                sent = ::write(fds[1], bytes.data() + at, n) == static_cast<ssize_t>(n);
            }
            if (!r.refused) ::close(std::exchange(fds[1], -1));
            EXPECT_TRUE(sent || r.refused) << r.name;
        } else if (r.from == source::silent_pipe) {
            EXPECT_TRUE(within(20, [&] { return catches_sigterm(pid); })) << r.name;
            ::usleep(50'000);  // into the wait for standard input
            ::kill(pid, SIGTERM);
        }
        const int status = wait_at_most(pid, 20);
        if (fds[1] >= 0) ::close(fds[1]);
        const std::string err = read_text(dir / "stderr.txt");
        EXPECT_EQ(status, r.status) << r.name << ": " << err;
        EXPECT_EQ(err.find("untilt: -: standard input passes " + limit +
                           " bytes (--max-input-bytes)") != std::string::npos,
                  r.refused)
            << r.name << ": " << err;
        EXPECT_EQ(fs::exists(out), r.status == 0) << r.name;
        expect_prefixed_once(err);
    }
}

// A message about a file is prefixed once, also when it comes from making
// a folder for a PDF's pages.
TEST(CliInputs, AFolderThatCannotBeMadeIsSaidOnce) {
    temp_dir dir;
    const std::string pdf = dir / "scan.pdf", blocker = dir / "file";
    pdf_fixtures::page scanned;
    scanned.images = {pdf_fixtures::flate_image(pdf_fixtures::sheet_page(FMT_GRAY8, 2, 400, 500))};
    const pdf_fixtures::bytes b = pdf_fixtures::make_pdf({scanned});
    write_bytes(pdf, std::string(b.begin(), b.end()));
    write_bytes(blocker, "not a folder");
    const outcome o = run_cli({pdf, blocker + "/pages/"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("untilt: " + pdf + ": " + blocker + "/pages: cannot create the folder"),
              std::string::npos)
        << o.err;
    expect_prefixed_once(o.err);
}

// Where the file system has no unnamed files, outputs are written under
// hidden names beside their targets. A first signal lets the page under
// way finish and then removes the file left unfinished; a second one
// leaves at once, and its handler removes the hidden names itself.
TEST(CliSignals, ASecondSignalLeavesNoHiddenTemporary) {
    struct row {
        const char* name;
        bool second;
    };
    const row rows[] = {{"one signal", false}, {"two signals", true}};
    temp_dir files;
    const std::string book = files / "book.tif";
    // Several large pages: the output is staged at the first and is
    // unfinished while the others are straightened.
    write_pages(book, {large_page(), large_page(), large_page(), large_page()});
    for (const row& r : rows) {
        temp_dir dir;
        const std::string out = dir / "out";
        fs::create_directory(out);
        const auto hidden = [&] {
            const std::vector<std::string> names = listing(out);
            return std::any_of(names.begin(), names.end(),
                               [](const std::string& n) { return n[0] == '.'; });
        };
        ::setenv("UNTILT_NAMED_TEMPORARIES", "1", 1);
        const pid_t pid = start_binary({"-j", "1", "-o", out, book}, dir);
        ::unsetenv("UNTILT_NAMED_TEMPORARIES");
        ASSERT_NE(pid, 0);
        if (!within(60, hidden)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            GTEST_SKIP() << "the tool wrote no hidden temporary here: " << listing(out).size()
                         << " names in its folder";
        }
        // Two different signals, which cannot merge into one while pending.
        ::kill(pid, SIGTERM);
        if (r.second) ::kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string err = read_text(dir / "stderr.txt");
        ASSERT_TRUE(WIFEXITED(status)) << r.name;
        if (r.second)
            EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGTERM || WEXITSTATUS(status) == 128 + SIGINT)
                << r.name << ": " << WEXITSTATUS(status);
        else
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << r.name << ": " << err;
        // Only the first signal's way finishes the run and says so.
        EXPECT_EQ(err.find("stopped by") != std::string::npos, !r.second) << r.name << ": " << err;
        EXPECT_TRUE(listing(out).empty()) << r.name << ": left " << listing(out)[0];
    }
}

}  // namespace
}  // namespace untilt::cli
