// The tool on a full disk and a full standard output: nothing written is
// lost without a word. A failed output leaves its target as it was and
// nothing behind, names the file and says why, and fails the run.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "cli_test_util.h"
#include "pdf/pdf.h"
#include "pdf/pdf_fixtures.h"

namespace untilt::cli {
namespace {

using namespace test_help;
namespace fx = pdf_fixtures;

constexpr const char* NO_SPACE = "No space left on device";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A tmpfs of `bytes` mounted on a folder of its own, or why it cannot be
// (mounting takes root).
struct small_disk {
    temp_dir dir;
    std::string path = dir / "disk";
    std::string refusal;

    explicit small_disk(size_t bytes) {
        fs::create_directory(path);
        const std::string size = "size=" + std::to_string(bytes);
        if (::geteuid() != 0)
            refusal = "mounting a tmpfs needs root";
        else if (::mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) != 0)
            refusal = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~small_disk() {
        if (refusal.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A scan with grain, so that no coding makes its file small.
io::page grainy_scan() { return gray_sheet(400, 480, 300, 360, 3, 12); }

constexpr size_t PAGE = 4096;  // tmpfs counts whole pages

size_t pages_for(size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

// Each kind of output, and a PDF replaced in place, on a disk with room for
// half of it: the write fails midway. The size needed is learnt from the
// same run on an ordinary folder.
TEST(CliFullDisk, AFailedOutputLeavesNothingAndSaysWhy) {
    const struct {
        const char* name;
        bool pdf_input;
        const char* output;  // on the small disk; empty: in place
        bool overlay;        // the output is the overlay, the image goes to an ordinary folder
    } cases[] = {
        {"PDF", true, "out.pdf", false},   {"TIFF", false, "out.tif", false},
        {"PNG", false, "out.png", false},  {"JPEG", false, "out.jpg", false},
        {"PDF in place", true, "", false}, {"overlay", false, "overlay.png", true},
    };
    temp_dir inputs;
    const std::string png = inputs / "scan.png", pdf = inputs / "scan.pdf";
    const io::page scan = grainy_scan();
    write_pages(png, {scan});
    const fx::bytes b = fx::make_pdf({{.images = {fx::flate_image(scan)}}});
    write_bytes(pdf, std::string(b.begin(), b.end()));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.pdf_input ? pdf : png;
        const std::string name = *c.output ? c.output : "scan.pdf";
        const auto args_for = [&](const std::string& folder, const std::string& in) {
            if (!*c.output) return std::vector<std::string>{"-q", "--in-place", in};
            if (c.overlay)
                return std::vector<std::string>{"-q", "--overlay", folder + "/" + name, in,
                                                inputs / "image.png"};
            return std::vector<std::string>{"-q", in, folder + "/" + name};
        };

        temp_dir roomy;
        std::string in = input;
        if (!*c.output) {
            in = roomy / "scan.pdf";
            fs::copy_file(input, in);
        }
        const outcome fine = run_cli(args_for(roomy.path.string(), in));
        ASSERT_EQ(fine.status, 0) << fine.err;
        const size_t needed = fs::file_size(roomy / name);
        ASSERT_GT(needed, 4 * PAGE) << needed;
        fs::remove(inputs / "image.png");

        const size_t input_room = *c.output ? 0 : pages_for(fs::file_size(input));
        small_disk disk(input_room + pages_for(needed / 2));
        if (!disk.refusal.empty()) GTEST_SKIP() << disk.refusal;
        in = input;
        if (!*c.output) {
            in = disk / "scan.pdf";
            fs::copy_file(input, in);
        }
        const outcome o = run_cli(args_for(disk.path, in));
        EXPECT_EQ(o.status, 1);
        // In place, the file a link names is replaced: the message gives its path.
        const std::string target = *c.output ? disk / name : fs::canonical(in).string();
        EXPECT_NE(o.err.find("cannot write " + target + ": " + NO_SPACE), std::string::npos)
            << o.err;
        EXPECT_EQ(count_of(o.err, NO_SPACE), 1u) << o.err;
        if (*c.output) {
            EXPECT_EQ(listing(disk.path), std::vector<std::string>{});
        } else {
            EXPECT_EQ(listing(disk.path), std::vector<std::string>{"scan.pdf"});
            EXPECT_EQ(read_text(in), read_text(input)) << "the input was changed";
        }
        fs::remove(inputs / "image.png");
    }
}

// Each writer, and the PDF one, on /dev/full: the reason is the failed
// write's errno, not the encoder's guess.
TEST(CliFullDisk, EveryWriterSaysWhyAWriteFailed) {
    const io::page gray = drawn(FMT_GRAY8, 3);
    for (const io::file_format f : {io::file_format::png, io::file_format::tiff,
                                    io::file_format::jpeg, io::file_format::pgm}) {
        SCOPED_TRACE(io::format_name(f));
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        io::page_writer w;
        std::string reason = w.open(fd, f, {io::shape_of(gray)}, {});
        if (reason.empty()) reason = w.add(gray);
        if (reason.empty()) reason = w.finish();
        EXPECT_EQ(reason, std::string("cannot write file: ") + NO_SPACE);
        ::close(fd);
    }
    const fx::bytes b = fx::make_pdf({{.images = {fx::flate_image(gray)}}});
    pdf::document doc;
    ASSERT_EQ(doc.open(b.data(), b.size(), {}), "");
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(doc.save(fd), std::string("cannot write file: ") + NO_SPACE);
    ::close(fd);
}

// The built tool with its standard output on /dev/full, which refuses
// every write with ENOSPC; its standard error in a file of `dir`.
outcome run_into_full(const std::vector<std::string>& args, const temp_dir& dir) {
    outcome o;
    const std::string err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<const char*> argv = argv_of(args);
    argv[0] = UNTILT_TOOL;
    pid_t pid = 0;
    if (posix_spawn(&pid, UNTILT_TOOL, &actions, nullptr, const_cast<char* const*>(argv.data()),
                    environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    o.err = read_text(err_path);
    return o;
}

// Whatever standard output was to carry, its loss fails the run and is
// said once, however many lines were lost.
TEST(CliFullDisk, ALostStandardOutputFailsTheRun) {
    temp_dir dir;
    const std::string a = dir / "a.png", b = dir / "b.png";
    write_pages(a, {drawn(FMT_GRAY8, 3)});
    write_pages(b, {drawn(FMT_GRAY8, -2, false, 2)});
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"report", {"--report", "-", a, dir / "out.png"}},
        {"measure lines", {"--measure", a, b}},
        {"measure report", {"--measure", "--report", "-", a, b}},
        {"page lines", {"-o", dir / "out", a, b}},
        {"image", {"--format", "png", a, "-"}},
        {"help", {"--help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = run_into_full(c.args, dir);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(count_of(o.err, std::string("cannot write standard output: ") + NO_SPACE), 1u)
            << o.err;
    }
}

}  // namespace
}  // namespace untilt::cli
