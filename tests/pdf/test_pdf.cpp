// Scanned PDF files through the PDF layer: each coding and colour space
// decoded, straightened by the engine and stored again, the output checked
// by qpdf and poppler's pdfimages (other programs), the pages that must be
// left alone refused with their reason, and hostile files stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "imageio/image_io.h"
#include "pdf/internal.h"
#include "pdf/pdf.h"
#include "pdf/pdf_fixtures.h"
#include "untilt_page.h"

namespace io = untilt::io;
namespace pdf = untilt::pdf;
namespace fx = untilt::pdf_fixtures;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

constexpr double tilt = 3.0;  // degrees every drawn sheet is turned by

// ---- processes and files ----

struct output {
    // -1 means the command gave no exit code: the pipe could not be opened, or the process ended
    // by a signal.
    int status = -1;
    std::string text;
};

// The command's output, with its error output unless `quiet`.
output run(const std::string& command, bool quiet = false) {
    output out;
    // The command goes through a shell, which is why callers put paths in single quotes. Unless
    // quiet, error output is merged in, so a failed check can show what the program complained
    // about.
    std::FILE* pipe = ::popen((command + (quiet ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// "command -v" is run by the shell popen starts, and its exit code is 0 when the program is found
// on the path.
bool have(const char* program) { return run(std::string("command -v ") + program).status == 0; }

// A directory of its own for one test, removed with its contents when the object goes out of
// scope. Files must be used before then.
class scratch {
public:
    scratch() {
        std::string name = (fs::temp_directory_path() / "untilt-pdf-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the string, so dir_ can be set only after
        // the call.
        if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir_ = name;
    }
    ~scratch() {
        std::error_code ec;
        // The overload with an error code does not throw for file system errors, which would be
        // fatal in a destructor.
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

void save_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bytes load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- the engine ----

untilt_page_image view_of(const io::page& p) {
    // The view points into the page's pixels and copies nothing, so the page must stay alive and
    // unchanged in size while the engine uses it.
    return {p.pixels.data(), p.format, p.width, p.height, p.stride, p.dpi_x};
}

untilt_page_result new_result() {
    untilt_page_result r;
    std::memset(&r, 0, sizeof r);
    // The size is filled in after the memset, which would otherwise clear it.
    r.size = sizeof r;
    return r;
}

// Owns one context. Copying is deleted because two copies would free it twice. Each measure or
// straighten call makes its own, so the threads in straighten_file share no context.
struct engine {
    untilt_page_ctx* ctx = untilt_page_new();
    engine() = default;
    engine(const engine&) = delete;
    ~engine() { untilt_page_free(ctx); }
};

// The angle the engine would turn the page by; NAN when it finds none.
double measure(const io::page& p) {
    engine e;
    untilt_page_result r = new_result();
    const untilt_page_image img = view_of(p);
    // A failed call and a page without a found angle both give NAN. straighten_file rejects that
    // before straightening, since NAN is not near the tilt, while check_output accepts it
    // afterwards.
    if (untilt_page_measure(e.ctx, &img, &r) != UNTILT_PAGE_OK ||
        r.source == UNTILT_PAGE_SOURCE_NONE)
        return NAN;
    return r.angle_deg;
}

io::page straighten(const io::page& p) {
    engine e;
    // Starting from a copy gives the output buffer its size and keeps the page's other fields,
    // such as how it was stored, for the later replace.
    io::page out = p;
    untilt_page_result r = new_result();
    const untilt_page_image img = view_of(p);
    EXPECT_EQ(untilt_page_straighten(e.ctx, &img, out.pixels.data(), out.pixels.size(), &r),
              UNTILT_PAGE_OK)
        << untilt_page_last_error(e.ctx);
    return out;
}

// ---- poppler's and qpdf's view of a file ----

// pdfimages -list, one row per image: page, type, width, height, colour,
// components, bits, x-ppi, y-ppi; and the coding apart.
struct listed {
    // Kept apart from the coding because kind must be the same before and after, while the coding
    // may change: JBIG2 images come back as Group 4.
    std::string kind;
    std::string coding;
};

std::vector<listed> list_images(const std::string& path) {
    // poppler's remarks on the file go to its error output, apart from the table.
    const output out = run("pdfimages -list '" + path + "'", true);
    EXPECT_EQ(out.status, 0) << out.text;
    std::vector<listed> rows;
    std::istringstream lines(out.text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (n++ < 2) continue;  // the header and its rule
        std::istringstream f(line);
        // The columns are read in order, so those not wanted need a variable too. Number,
        // interpolation, object and id are left out of kind; object numbers may change when a file
        // is rewritten. Columns after y-ppi are not read.
        std::string page, num, type, width, height, colour, comp, bpc, enc, interp, object, id,
            xppi, yppi;
        f >> page >> num >> type >> width >> height >> colour >> comp >> bpc >> enc >> interp >>
            object >> id >> xppi >> yppi;
        rows.push_back({page + " " + type + " " + width + "x" + height + " " + colour + " " + comp +
                            " " + bpc + " " + xppi + " " + yppi,
                        enc});
    }
    return rows;
}

std::vector<QPDFObjectHandle::Rectangle> media_boxes(const std::string& path,
                                                     const char* password = nullptr) {
    QPDF q;
    // Some inputs are damaged on purpose, and qpdf would print its repair warnings among the test
    // output.
    q.setSuppressWarnings(true);
    q.processFile(path.c_str(), password);
    std::vector<QPDFObjectHandle::Rectangle> boxes;
    for (QPDFPageObjectHelper& p : QPDFPageDocumentHelper(q).getAllPages())
        boxes.push_back(p.getMediaBox().getArrayAsRectangle());
    return boxes;
}

// ---- straightening a whole file ----

struct straightened_file {
    std::vector<io::page> pages;  // what was stored, by page index (empty pages were left alone)
    std::vector<std::string> warnings;
    std::string path;
};

// Opens `in`, straightens every page the layer takes, each on a thread of
// its own as the tool's jobs do, and saves to `out_path`.
straightened_file straighten_file(const bytes& in, const std::string& out_path,
                                  const io::write_options& options = {}) {
    // Decode, measure, straighten and replace run in one thread per page on a shared document.
    // Reasons and angles are collected and checked after the join, then the document is saved by
    // this thread alone.
    straightened_file result;
    result.path = out_path;
    pdf::document doc;
    const std::string reason = doc.open(in.data(), in.size(), {});
    EXPECT_EQ(reason, "");
    // Sized before any thread starts. Each thread writes its own element and the vectors do not
    // grow, so no lock is needed here.
    result.pages.resize(static_cast<size_t>(doc.page_count()));
    struct outcome {
        std::string decoded, replaced;
        double before = NAN;
    };
    std::vector<outcome> outcomes(result.pages.size());
    std::vector<std::thread> threads;
    for (int k = 0; k < doc.page_count(); ++k) {
        if (!doc.info(k).straightenable) continue;
        // k is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined in this function.
        threads.emplace_back([&, k] {
            outcome& o = outcomes[static_cast<size_t>(k)];
            io::page p;
            o.decoded = doc.decode(k, p);
            // Stopping here leaves the page empty and the angle NAN, so the checks after the join
            // fail with the page's number.
            if (!o.decoded.empty()) return;
            o.before = measure(p);
            io::page s = straighten(p);
            o.replaced = doc.replace(k, s, options);
            result.pages[static_cast<size_t>(k)] = std::move(s);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < outcomes.size(); ++k) {
        if (!doc.info(static_cast<int>(k)).straightenable) continue;
        EXPECT_EQ(outcomes[k].decoded, "") << "page " << k + 1;
        EXPECT_EQ(outcomes[k].replaced, "") << "page " << k + 1;
        // The input has to read as turned by 3 degrees. Without this, a page that was level or
        // wrongly decoded could pass the later check that the output is level.
        EXPECT_NEAR(outcomes[k].before, tilt, 0.3) << "page " << k + 1 << " before straightening";
    }
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(doc.save(fd), "");
    ::close(fd);
    // Taken after the save, so warnings raised by opening, replacing and saving are all in the
    // list.
    result.warnings = doc.take_warnings();
    return result;
}

// The checks every straightened file passes: qpdf finds nothing wrong,
// poppler lists the same images (in `codings` as stored now), every media
// box is as it was, and each straightened image reads back level.
void check_output(const std::string& in_path, const straightened_file& out,
                  const std::vector<std::string>& codings, const char* password = nullptr) {
    const std::string pw = password ? std::string(" --password=") + password : std::string();
    const output check = run("qpdf --check" + pw + " '" + out.path + "'");
    EXPECT_EQ(check.status, 0) << check.text;

    // With a password the pdfimages comparison is skipped, as list_images passes none; the qpdf
    // check and the page boxes still use it.
    if (!password) {
        const std::vector<listed> before = list_images(in_path), after = list_images(out.path);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].kind, before[i].kind);
            // codings may be shorter than the list of images; those beyond it are compared by kind
            // alone.
            if (i < codings.size()) {
                EXPECT_EQ(after[i].coding, codings[i]) << after[i].kind;
            }
        }
    }
    const auto boxes_in = media_boxes(in_path, password),
               boxes_out = media_boxes(out.path, password);
    // An assertion, because the loop over pages further down indexes out.pages by the output's
    // page number and needs both files to have as many pages.
    ASSERT_EQ(boxes_in.size(), boxes_out.size());
    for (size_t i = 0; i < boxes_in.size(); ++i) {
        EXPECT_EQ(boxes_in[i].llx, boxes_out[i].llx);
        EXPECT_EQ(boxes_in[i].lly, boxes_out[i].lly);
        EXPECT_EQ(boxes_in[i].urx, boxes_out[i].urx);
        EXPECT_EQ(boxes_in[i].ury, boxes_out[i].ury);
    }

    const bytes stored = load_file(out.path);
    pdf::document again;
    ASSERT_EQ(again.open(stored.data(), stored.size(), {}), "");
    for (int k = 0; k < again.page_count(); ++k) {
        // Empty pixels mark a page that was not straightened; it may still be tilted and is not
        // measured.
        if (out.pages[static_cast<size_t>(k)].pixels.empty()) continue;
        io::page p;
        ASSERT_EQ(again.decode(k, p), "") << "page " << k + 1;
        const double angle = measure(p);
        // A level page may give no angle at all, which counts as passed. Otherwise the remainder
        // must be below 0.3 of the 3 degrees there were.
        EXPECT_TRUE(std::isnan(angle) || std::fabs(angle) < 0.3)
            << "page " << k + 1 << ": " << angle;
    }
}

// Mean absolute difference of two pages' samples, bilevel read as 0/255.
double difference(const io::page& a, const io::page& b) {
    // Pages of different size or format get a value far above each limit used here, so the
    // mismatch fails the test instead of reading outside a row.
    if (a.width != b.width || a.height != b.height || a.format != b.format) return 1e9;
    const int channels = a.format == FMT_BILEVEL ? 1 : io::format_channels(a.format);
    double sum = 0;
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Reads one sample as 0 to 255. Bilevel rows hold the leftmost pixel in the
                // highest bit: x = 10 is in byte 1, shifted right by 5.
                auto at = [&](const io::page& p) -> int {
                    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
                    if (p.format == FMT_BILEVEL)
                        return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
                    return row[static_cast<size_t>(x) * channels + c];
                };
                sum += std::abs(at(a) - at(b));
            }
    return sum / (static_cast<double>(a.width) * a.height * channels);
}

// The pages' images as poppler decodes them from the output.
std::vector<io::page> extracted(const std::string& path, const scratch& dir) {
    const std::string prefix = dir.path("extracted");
    const output out = run("pdfimages -png '" + path + "' '" + prefix + "'");
    EXPECT_EQ(out.status, 0) << out.text;
    std::vector<io::page> pages;
    // pdfimages numbers its files from 000. The loop ends at the first number that is missing or
    // cannot be read, so a failed extraction shows up as too few pages in the caller's assertion.
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "-%03d.png", i);
        io::document d;
        if (!fs::exists(prefix + name) || !io::read_image(prefix + name, {}, d).empty()) break;
        pages.push_back(d.pages.front());
    }
    return pages;
}

// ---- the files ----

struct file_case {
    const char* name;
    // A function rather than the bytes, so that a file is built when its case runs and not when
    // the list is made.
    std::function<bytes()> build;
    // The output's coding can differ from the input's: JBIG2 is expected back as ccitt and JPX as
    // jpeg, while Flate and run length data are both listed as image.
    std::vector<std::string> codings;  // poppler's word for each image of the output
    double max_difference;  // between poppler's decoding and what was stored; < 0: not compared
};

fx::page page_of(fx::image img) {
    fx::page p;
    p.images.push_back(std::move(img));
    return p;
}

io::page sheet(int32_t format) { return fx::sheet_page(format, tilt); }

// The list is a static inside a function because the test suite asks for its size while globals
// are still being initialised. A global vector in another file could be empty at that point; this
// one is built on first use.
const std::vector<file_case>& file_cases() {
    static const std::vector<file_case> cases = {
        {"flate-gray",
         [] { return fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))}); },
         {"image"},
         0},
        {"flate-rgb-icc",
         [] {
             fx::image img = fx::flate_image(sheet(FMT_RGB24));
             // The text replaces the entries' /DeviceRGB with an ICCBased space. The samples must
             // come back exactly although the profile cannot be parsed, so nothing may depend on
             // reading it.
             img.icc = "not a real profile, kept byte for byte";
             img.icc_components = 3;
             return fx::make_pdf({page_of(img)});
         },
         {"image"},
         0},
        {"flate-cmyk",
         [] { return fx::make_pdf({page_of(fx::flate_image(sheet(UNTILT_PAGE_FMT_CMYK8)))}); },
         {"image"},
         -1},
        {"jpeg-gray",
         [] { return fx::make_pdf({page_of(fx::jpeg_image(sheet(FMT_GRAY8), 85, 1, 1))}); },
         {"jpeg"},
         3},
        {"jpeg-rgb-420",
         [] { return fx::make_pdf({page_of(fx::jpeg_image(sheet(FMT_RGB24), 75, 2, 2))}); },
         {"jpeg"},
         3},
        {"jpeg-cmyk-inverted",
         [] {
             return fx::make_pdf({page_of(fx::jpeg_image(sheet(UNTILT_PAGE_FMT_CMYK8), 90, 1, 1))});
         },
         {"jpeg"},
         -1},
        {"run-length-rgb",
         [] {
             const io::page p = sheet(FMT_RGB24);
             fx::image img = fx::flate_image(p);
             // The pixels are passed on as they lie in memory, which fits the format only because
             // the sheet's rows have no padding between them.
             img.data =
                 fx::coded_with("/RunLengthDecode", std::string(p.pixels.begin(), p.pixels.end()));
             img.entries = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /RunLengthDecode";
             return fx::make_pdf({page_of(img)});
         },
         {"image"},
         0},
        {"flate-png-predictor",
         [] {
             // PNG's "none" filter on every row: a byte before each.
             const io::page p = sheet(FMT_GRAY8);
             std::string rows;
             for (int32_t y = 0; y < p.height; ++y) {
                 // Each row becomes one byte longer than /Columns: 641 bytes for the 640-pixel
                 // sheet. /Predictor 15 tells the reader to expect that leading filter byte.
                 rows.push_back('\0');
                 rows.append(reinterpret_cast<const char*>(p.pixels.data()) + y * p.stride,
                             static_cast<size_t>(p.width));
             }
             fx::image img = fx::flate_image(p);
             img.data = fx::coded_with("/FlateDecode", rows);
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode "
                 "/DecodeParms << /Predictor 15 /Columns " +
                 std::to_string(p.width) + " >>";
             return fx::make_pdf({page_of(img)});
         },
         {"image"},
         0},
        {"flate-around-jpeg",
         [] {
             fx::image img = fx::jpeg_image(sheet(FMT_GRAY8), 80, 1, 1);
             // The JPEG data is wrapped once more, so /Filter has to list /FlateDecode first:
             // filters are named in the order a reader undoes them.
             img.data = fx::coded_with("/FlateDecode", img.data);
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]";
             return fx::make_pdf({page_of(img)});
         },
         {"jpeg"},
         3},
        {"g4",
         [] { return fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL)))}); },
         {"ccitt"},
         0},
        {"jbig2-globals",
         [] { return fx::make_pdf({page_of(fx::jbig2_image(sheet(FMT_BILEVEL), true))}); },
         {"ccitt"},
         0},
        {"jpx-rgb",
         [] { return fx::make_pdf({page_of(fx::jpx_image(sheet(FMT_RGB24)))}); },
         {"jpeg"},
         3},
        {"soft-mask",
         [] {
             return fx::make_pdf({page_of(
                 fx::with_soft_mask(fx::flate_image(sheet(FMT_GRAY8)), sheet(FMT_GRAY8)))});
         },
         {"image", "image"},
         -1},
        {"in-form-rotated",
         [] {
             fx::page p = page_of(fx::g4_image(sheet(FMT_BILEVEL)));
             // The scan is reached through a form on a page shown rotated by 90 degrees. The
             // stored image still has to match in its own orientation, as the comparison is made
             // on the extracted pixels.
             p.in_form = true;
             p.rotate = 90;
             return fx::make_pdf({p});
         },
         {"ccitt"},
         0},
        {"three-pages-outline",
         [] {
             fx::file_options o;
             o.with_outline = true;
             return fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL))),
                                  page_of(fx::jpeg_image(sheet(FMT_RGB24))),
                                  page_of(fx::flate_image(sheet(FMT_GRAY8)))},
                                 o);
         },
         {"ccitt", "jpeg", "image"},
         -1},
        {"background-drawn-first",
         [] {
             fx::page p = page_of(fx::flate_image(sheet(FMT_GRAY8)));
             // A white fill larger than the 460.8 x 576 page, under the scan. Drawing before the
             // image hides nothing of it, so the page must still be taken.
             p.before = "1 g 0 0 1000 1000 re f";
             return fx::make_pdf({p});
         },
         {"image"},
         0},
        {"damaged-xref",
         [] {
             fx::file_options o;
             o.damage_xref = true;
             return fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))}, o);
         },
         {"image"},
         0},
        {"encrypted-no-password",
         [] {
             fx::file_options o;
             // No user password is set, so the file opens without one although it is encrypted.
             o.encrypt = true;
             return fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL)))}, o);
         },
         {"ccitt"},
         0},
    };
    return cases;
}

class PdfFiles : public testing::TestWithParam<size_t> {};

// Runs one case from end to end: build, straighten, check the output with other programs, then
// compare pixels. The pixel comparison takes poppler's decoding of the output against what replace
// was given, so it tests the stored data and not the straightening.
TEST_P(PdfFiles, StraightenedAndStoredAsBefore) {
    const file_case& c = file_cases()[GetParam()];
    scratch dir;
    const std::string in_path = dir.path("in.pdf");
    const bytes in = c.build();
    save_file(in_path, in);
    const straightened_file out = straighten_file(in, dir.path("out.pdf"));
    check_output(in_path, out, c.codings);
    if (c.max_difference < 0) return;
    const std::vector<io::page> images = extracted(out.path, dir);
    size_t next = 0;
    for (const io::page& stored : out.pages) {
        if (stored.pixels.empty()) continue;
        // An assertion because the next line indexes images; poppler may have extracted fewer than
        // were stored.
        ASSERT_LT(next, images.size());
        io::page mine = stored;
        // poppler chooses the PNG's format itself. The stored page is converted to that format,
        // since difference() rejects pages of unlike formats.
        if (images[next].format != mine.format) mine = io::convert_page(mine, images[next].format);
        // The limit is 0 for codings that lose nothing and 3 levels on average where the output is
        // a JPEG.
        EXPECT_LE(difference(images[next], mine), c.max_difference) << "image " << next;
        ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PdfFiles, testing::Range<size_t>(0, file_cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = file_cases()[info.param].name;
                             // Test names may hold only letters, digits and underscores, so the
                             // dashes of the case names are replaced.
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// ---- what is kept ----

TEST(PdfKeeps, JpegQualityAndSamplingIccAndTheRestOfTheFile) {
    scratch dir;
    // Quality 70 and 2 x 1 sampling differ from jpeg_image's defaults of 80 and 2 x 2. Finding
    // them in the output shows they were taken from this image's own data.
    fx::image rgb = fx::jpeg_image(sheet(FMT_RGB24), 70, 2, 1);
    rgb.icc = "profile bytes";
    rgb.icc_components = 3;
    fx::file_options o;
    o.with_outline = true;
    const bytes in = fx::make_pdf({page_of(rgb)}, o);
    save_file(dir.path("in.pdf"), in);
    const straightened_file out = straighten_file(in, dir.path("out.pdf"));

    const bytes stored = load_file(out.path);
    pdf::document again;
    ASSERT_EQ(again.open(stored.data(), stored.size(), {}), "");
    io::page p;
    ASSERT_EQ(again.decode(0, p), "");
    EXPECT_EQ(p.stored.jpeg_quality, 70);
    EXPECT_EQ(p.stored.jpeg_h_sampling, 2);
    EXPECT_EQ(p.stored.jpeg_v_sampling, 1);
    // The profile is compared byte for byte after a full round through open, replace, save and
    // open.
    EXPECT_EQ(std::string(p.meta.icc.begin(), p.meta.icc.end()), "profile bytes");
    EXPECT_EQ(again.info(0).colour_space, "ICCBased");

    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(out.path.c_str());
    // The keys read from here on are those make_pdf adds for with_outline. They sit outside the
    // page's image, so a save that rebuilt the file from its pages alone would lose them.
    EXPECT_EQ(q.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(), "Scanned letters");
    EXPECT_EQ(q.getRoot().getKey("/Outlines").getKey("/First").getKey("/Title").getUTF8Value(),
              "First letter");
    EXPECT_TRUE(q.getRoot().getKey("/PageLabels").isDictionary());
    EXPECT_NE(q.getRoot().getKey("/Metadata").getStreamData()->getSize(), 0u);
    QPDFObjectHandle link =
        QPDFPageDocumentHelper(q).getAllPages().front().getObjectHandle().getKey("/Annots");
    // Asserted first, because the next line takes the array's first item.
    ASSERT_TRUE(link.isArray());
    EXPECT_EQ(link.getArrayItem(0).getKey("/A").getKey("/URI").getUTF8Value(),
              "https://example.org/letters");
}

TEST(PdfContent, ShareOfThePageAnImageCovers) {
    const pdf::box page{0, 0, 600, 800};
    struct row {
        const char* name;
        // The matrix places the unit square an image fills. With {600, 0, 0, 800, 0, 200} it
        // covers y from 200 to 1000; the page ends at 800, so 600 of its 800 units count, a share
        // of 0.75.
        pdf::matrix ctm;
        double share;
    };
    const row rows[] = {
        {"the page", {600, 0, 0, 800, 0, 0}, 1},
        {"upside down", {600, 0, 0, -800, 0, 800}, 1},
        {"turned a quarter", {0, 800, -600, 0, 600, 0}, 1},
        {"half its width", {300, 0, 0, 800, 0, 0}, 0.5},
        {"larger than the page", {1200, 0, 0, 1600, -300, -400}, 1},
        {"beside the page", {600, 0, 0, 800, 600, 0}, 0},
        {"a quarter off the top", {600, 0, 0, 800, 0, 200}, 0.75},
        {"nothing", {0, 0, 0, 0, 0, 0}, 0},
    };
    // The share stays between 0 and 1: an image larger than the page counts as 1, and one of no
    // area as 0 without dividing by it.
    for (const row& r : rows) EXPECT_NEAR(pdf::coverage(r.ctm, page), r.share, 1e-9) << r.name;
    // A turned square about the page's centre, as large as the page: the
    // corners it leaves out are small.
    const double c = std::cos(M_PI / 18), s = std::sin(M_PI / 18);
    // The last two numbers keep the centre in place: for the square's middle, x is 300c - 400s +
    // 300 - 300c + 400s, which is 300. The angle is 10 degrees.
    const pdf::matrix turned{
        600 * c, 600 * s, -800 * s, 800 * c, 300 - 300 * c + 400 * s, 400 - 300 * s - 400 * c};
    const double share = pdf::coverage(turned, page);
    EXPECT_GT(share, 0.8);
    EXPECT_LT(share, 0.95);
    // Doubling a 300 x 400 placement fills the 600 x 800 page. With two plain scalings the order
    // of the factors does not show in the result.
    EXPECT_DOUBLE_EQ(pdf::coverage(pdf::multiply({2, 0, 0, 2, 0, 0}, {300, 0, 0, 400, 0, 0}), page),
                     1);
}

// The source is coded at 60 and the caller asks for 95. Reading 95 back shows that the option wins
// over the quality found in the input.
TEST(PdfKeeps, QualityAskedForOverridesTheEstimate) {
    scratch dir;
    const bytes in = fx::make_pdf({page_of(fx::jpeg_image(sheet(FMT_GRAY8), 60, 1, 1))});
    io::write_options options;
    options.jpeg_quality = 95;
    const straightened_file out = straighten_file(in, dir.path("out.pdf"), options);
    const bytes stored = load_file(out.path);
    pdf::document again;
    ASSERT_EQ(again.open(stored.data(), stored.size(), {}), "");
    io::page p;
    ASSERT_EQ(again.decode(0, p), "");
    EXPECT_EQ(p.stored.jpeg_quality, 95);
}

TEST(PdfKeeps, IndexedImageStaysIndexedOrSaysWhyNot) {
    // A gray palette of every tone: any straightened pixel has its entry.
    io::page gray = sheet(FMT_GRAY8);
    std::string palette;
    // Entry i is the gray i, i, i, giving 768 bytes in all. The sheet's gray samples can therefore
    // serve as palette indexes without any change.
    for (int i = 0; i < 256; ++i) palette += std::string(3, static_cast<char>(i));
    fx::image img = fx::flate_image(gray);
    std::string hex;
    // The loop variable is unsigned so that a byte of 0xff prints as "ff"; a negative char would
    // be widened to int and print eight digits, of which the buffer has room for two.
    for (unsigned char ch : palette) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", ch);
        hex += b;
    }
    img.entries = "/ColorSpace [/Indexed /DeviceRGB 255 <" + hex +
                  ">] /BitsPerComponent 8 /Filter /FlateDecode";
    const bytes in = fx::make_pdf({page_of(img)});

    // The first round stores a page whose colours are all in the palette. The second plants one
    // colour that is not, which must turn the whole image to DeviceRGB with a single warning.
    for (const bool foreign_pixel : {false, true}) {
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        EXPECT_EQ(doc.info(0).colour_space, "Indexed");
        io::page p;
        ASSERT_EQ(doc.decode(0, p), "");
        ASSERT_EQ(p.format, FMT_RGB24);
        io::page s = straighten(p);
        // The palette holds only equal triples, so 1, 2, 3 cannot be matched by any entry.
        if (foreign_pixel) s.pixels[0] = 1, s.pixels[1] = 2, s.pixels[2] = 3;  // no such entry
        ASSERT_EQ(doc.replace(0, s, {}), "");
        scratch dir;
        const int fd = ::open(dir.path("out.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(doc.save(fd), "");
        ::close(fd);
        const std::vector<std::string> warnings = doc.take_warnings();
        const bytes stored = load_file(dir.path("out.pdf"));
        pdf::document again;
        ASSERT_EQ(again.open(stored.data(), stored.size(), {}), "");
        EXPECT_EQ(again.info(0).colour_space, foreign_pixel ? "DeviceRGB" : "Indexed");
        EXPECT_EQ(warnings.size(), foreign_pixel ? 1u : 0u);
        io::page back;
        ASSERT_EQ(again.decode(0, back), "");
        // Exact equality in both rounds: an indexed image must map each pixel to its own colour,
        // and the RGB fallback must keep the planted pixel instead of moving it to the nearest
        // entry.
        EXPECT_EQ(back.pixels, s.pixels);
    }
}

// ---- CCITT's variants, from libtiff's coder ----

// The page coded by libtiff as one strip of `compression` with `options`
// (Group 3's) and `mode` (libtiff's FAXMODE_*, rows on bytes).
std::string libtiff_fax(const io::page& p, uint16_t compression, uint32_t options, int mode,
                        const scratch& dir) {
    const std::string path = dir.path("fax.tif");
    TIFF* w = TIFFOpen(path.c_str(), "w");
    TIFFSetField(w, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
    TIFFSetField(w, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
    TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(w, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // One strip for the whole page, so that raw strip 0 read back below is the complete coded
    // data.
    TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height));
    TIFFSetField(w, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(w, TIFFTAG_GROUP3OPTIONS, options);
    // The fax mode belongs to the codec, so it can be set only after the compression has been
    // chosen above.
    if (mode) TIFFSetField(w, TIFFTAG_FAXMODE, mode);
    std::vector<uint8_t> row(static_cast<size_t>(p.stride));
    for (int32_t y = 0; y < p.height; ++y) {
        // libtiff codes set bits as black; the page's set bits are white.
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>(~p.pixels[y * row.size() + i]);
        TIFFWriteScanline(w, row.data(), static_cast<uint32_t>(y), 0);
    }
    // Closing writes out the strip. The file is then opened again to fetch the coded bytes without
    // decoding them.
    TIFFClose(w);
    TIFF* r = TIFFOpen(path.c_str(), "r");
    std::string data(static_cast<size_t>(TIFFRawStripSize(r, 0)), '\0');
    TIFFReadRawStrip(r, 0, data.data(), static_cast<tmsize_t>(data.size()));
    TIFFClose(r);
    return data;
}

// Runs libtiff's data through the decoder, so the coder and decoder under test do not share an
// author's misreading. The page comes back bit for bit or the variant fails.
TEST(PdfCcitt, EachVariantDecodesToThePage) {
    struct variant {
        const char* name;
        uint16_t compression;
        uint32_t t4_options;
        int mode;
        std::string parms;  // beyond /Columns and /Rows
        bool inverted;      // BlackIs1: the same data reads as the page inverted
    };
    const variant variants[] = {
        {"G4", COMPRESSION_CCITTFAX4, 0, 0, "/K -1", false},
        {"G4 BlackIs1", COMPRESSION_CCITTFAX4, 0, 0, "/K -1 /BlackIs1 true", true},
        {"G4 rows on bytes", COMPRESSION_CCITTFAX4, 0, FAXMODE_BYTEALIGN,
         "/K -1 /EncodedByteAlign true", false},
        {"G3 1-D", COMPRESSION_CCITTFAX3, 0, 0, "/K 0 /EndOfLine true", false},
        {"G3 2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 0, "/K 4 /EndOfLine true", false},
        {"G3 2-D aligned", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 0,
         "/K 4 /EndOfLine true /EncodedByteAlign true", false},
        {"MH rows on bytes", COMPRESSION_CCITTRLE, 0, 0, "/K 0 /EncodedByteAlign true", false},
    };
    // 300 pixels do not fill whole bytes: a row takes 38 bytes, 304 bits, with 4 left over. That
    // brings row ends and byte alignment into play.
    const io::page page = fx::sheet_page(FMT_BILEVEL, tilt, 300, 200);
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        scratch dir;
        fx::image img;
        img.width = page.width;
        img.height = page.height;
        img.data = libtiff_fax(page, v.compression, v.t4_options, v.mode, dir);
        img.entries =
            "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << " +
            v.parms + " /Columns " + std::to_string(page.width) + " /Rows " +
            std::to_string(page.height) + " >>";
        const bytes in = fx::make_pdf({page_of(img)});
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        ASSERT_TRUE(doc.info(0).straightenable) << doc.info(0).why_not;
        io::page p;
        ASSERT_EQ(doc.decode(0, p), "");
        ASSERT_EQ(p.format, FMT_BILEVEL);
        io::page want = page;
        if (v.inverted) {
            for (uint8_t& b : want.pixels) b = static_cast<uint8_t>(~b);
            // Inverting whole bytes also sets the unused bits at each row's end, which the decoder
            // is expected to leave clear. For a stride of 38 and a width of 300 the shift is 4, so
            // the last byte is masked with 0xF0.
            for (int32_t y = 0; y < want.height; ++y)
                want.pixels[static_cast<size_t>(y) * want.stride + want.stride - 1] &=
                    static_cast<uint8_t>(0xFF << (8 * want.stride - want.width));
        }
        EXPECT_EQ(p.pixels, want.pixels);
    }
}

// The same samples are read through four dictionaries. /Decode [1 0] must invert them, and an
// image mask, which has no colour space, must read as bilevel in the same sense as gray.
TEST(PdfDecode, DecodeArrayAndImageMaskReadAsTheirPixels) {
    const io::page page = fx::sheet_page(FMT_BILEVEL, tilt, 200, 160);
    struct form {
        const char* name;
        std::string entries;
        bool inverted;
    };
    const form forms[] = {
        {"gray", "/ColorSpace /DeviceGray /BitsPerComponent 1", false},
        {"gray inverted", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0]", true},
        {"image mask", "/ImageMask true", false},
        {"image mask inverted", "/ImageMask true /Decode [1 0]", true},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        fx::image img = fx::flate_image(page);
        img.entries = f.entries + " /Filter /FlateDecode";
        const bytes in = fx::make_pdf({page_of(img)});
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        io::page p;
        ASSERT_EQ(doc.decode(0, p), "");
        ASSERT_EQ(p.format, FMT_BILEVEL);
        // The first row's first byte: the sheet's dark background, white when inverted.
        EXPECT_EQ(p.pixels[0], f.inverted ? 0xFF : 0x00);
        // The samples came in as Flate, yet the layer reports Group 4 as the coding to store a
        // bilevel page in.
        EXPECT_EQ(doc.info(0).written_as, "CCITT G4");
    }
}

TEST(PdfDecode, GrayOfEachDepthReadsScaledAndStoresBackAsItWas) {
    const io::page gray = fx::sheet_page(FMT_GRAY8, tilt, 120, 90);
    for (const int bits : {2, 4, 8, 16}) {
        SCOPED_TRACE(bits);
        // The page quantised to `bits`, packed as the stream holds it.
        const uint32_t top = (1u << bits) - 1;
        // Rows are rounded up to whole bytes: 120 pixels take 30 bytes at 2 bits, 60 at 4, 120 at
        // 8 and 240 at 16.
        const size_t row_bytes = (static_cast<size_t>(gray.width) * bits + 7) / 8;
        std::vector<uint8_t> packed(row_bytes * gray.height, 0);
        for (int32_t y = 0; y < gray.height; ++y)
            for (int32_t x = 0; x < gray.width; ++x) {
                // Scales 0..255 to 0..top with rounding. A paper value of 225 becomes 3 at 2 bits,
                // (675 + 127) / 255, and 57825 at 16 bits.
                const uint32_t v =
                    (gray.pixels[static_cast<size_t>(y) * gray.stride + x] * top + 127) / 255;
                uint8_t* row = packed.data() + y * row_bytes;
                // PDF stores 16-bit samples with the high byte first, whatever the machine's own
                // order.
                if (bits == 16) {
                    row[2 * x] = static_cast<uint8_t>(v >> 8);
                    row[2 * x + 1] = static_cast<uint8_t>(v);
                } else {
                    const size_t bit = static_cast<size_t>(x) * bits;
                    // The first pixel goes in the highest bits. At 2 bits, x = 1 starts at bit 2
                    // and is shifted left by 4; at 8 bits the shift is 0. The bytes start as zero,
                    // so or-ing the samples in is enough.
                    row[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
                }
            }
        io::page raw;  // the packed rows as an 8-bit "page" for the fixture's Flate coder
        raw.width = static_cast<int32_t>(row_bytes);
        raw.height = gray.height;
        raw.format = FMT_GRAY8;
        raw.stride = raw.width;
        raw.pixels = packed;
        fx::image img = fx::flate_image(raw);
        // raw counted bytes as pixels to get the packed rows through flate_image, so the width has
        // to be set back to the page's. The height was the same all along.
        img.width = gray.width;
        img.entries = "/ColorSpace /DeviceGray /BitsPerComponent " + std::to_string(bits) +
                      " /Filter /FlateDecode";
        const bytes in = fx::make_pdf({page_of(img)});

        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        io::page p;
        ASSERT_EQ(doc.decode(0, p), "");
        ASSERT_EQ(p.format, bits == 16 ? UNTILT_PAGE_FMT_GRAY16 : FMT_GRAY8);
        const uint32_t page_top = bits == 16 ? 65535 : 255;
        // The row's first and last pixels, where unpacking is most easily wrong, and one in the
        // middle.
        for (const int32_t x : {0, gray.width / 2, gray.width - 1}) {
            const int32_t y = gray.height / 2;
            const uint32_t v =
                (gray.pixels[static_cast<size_t>(y) * gray.stride + x] * top + 127) / 255;
            uint32_t got = p.pixels[static_cast<size_t>(y) * p.stride + x];
            // The decoded page holds 16-bit samples in the machine's own order, two bytes per
            // pixel, so they are copied into a uint16_t instead of being put together by hand.
            if (bits == 16) {
                uint16_t s;
                std::memcpy(&s, p.pixels.data() + static_cast<size_t>(y) * p.stride + 2 * x, 2);
                got = s;
            }
            // The packed value scaled to the page's range with rounding: 13 at 4 bits reads as (13
            // * 255 + 7) / 15, which is 221.
            EXPECT_EQ(got, (v * page_top + top / 2) / top) << "x " << x;
        }
        // The page is stored back without straightening, so each sample must scale down to the
        // value it was read from. The packed bytes can then be compared exactly.
        ASSERT_EQ(doc.replace(0, p, {}), "");
        scratch dir;
        const int fd = ::open(dir.path("out.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(doc.save(fd), "");
        ::close(fd);
        const bytes stored = load_file(dir.path("out.pdf"));
        QPDF q;
        q.processMemoryFile("out", reinterpret_cast<const char*>(stored.data()), stored.size());
        QPDFObjectHandle image =
            QPDFPageDocumentHelper(q).getAllPages().front().getImages().begin()->second;
        EXPECT_EQ(image.getDict().getKey("/BitsPerComponent").getIntValue(), bits);
        std::shared_ptr<Buffer> data = image.getStreamData();
        // getStreamData undoes the Flate coding, so the comparison is between packed samples and
        // does not depend on how they were compressed.
        EXPECT_EQ(bytes(data->getBuffer(), data->getBuffer() + data->getSize()), packed);
    }
}

// ---- pages left alone, files refused ----

TEST(PdfRefuses, PagesThatCannotBeStraightenedSayWhy) {
    // Each case names a part of the expected reason and says whether the scan can still be
    // decoded. A page with marks over its scan is refused for replacing alone; one without a
    // single covering, supported image is refused for reading as well.
    struct refusal {
        const char* name;
        std::function<fx::page()> page;
        const char* why;  // part of the reason
        bool readable;    // drawn over only: the scan may still be read
    };
    // Returns a new page on each call, so the changes one case makes cannot reach another.
    auto plain = [] { return page_of(fx::flate_image(sheet(FMT_GRAY8))); };
    const refusal refusals[] = {
        {"invisible text after",
         [&] {
             fx::page p = plain();
             // Render mode 3 draws nothing visible, as text recognition programs do to make a scan
             // searchable. Turning the image would leave the words in their old places, so
             // invisible text has to refuse the page too.
             p.after = "BT /F1 12 Tf 3 Tr 72 400 Td (OCR words) Tj ET";
             return p;
         },
         "text", true},
        {"text before",
         [&] {
             fx::page p = plain();
             p.before = "BT /F1 12 Tf 72 400 Td (words) Tj ET";
             return p;
         },
         "text", true},
        {"text shown with TJ",
         [&] {
             fx::page p = plain();
             p.after = "BT /F1 12 Tf 72 400 Td [(OCR) -250 (words)] TJ ET";
             return p;
         },
         "text", true},
        {"text on the next line with '",
         [&] {
             fx::page p = plain();
             p.after = "BT /F1 12 Tf 14 TL 72 400 Td (words) ' ET";
             return p;
         },
         "text", true},
        {"text with its spacings with \"",
         [&] {
             fx::page p = plain();
             p.after = "BT /F1 12 Tf 14 TL 72 400 Td 1 2 (words) \" ET";
             return p;
         },
         "text", true},
        {"lines over",
         [&] {
             fx::page p = plain();
             p.after = "0 0 m 300 300 l S";
             return p;
         },
         "drawn over", true},
        {"two images",
         [&] {
             fx::page p = plain();
             p.images.push_back(fx::flate_image(sheet(FMT_GRAY8)));
             return p;
         },
         "2 images", false},
        {"image on half the page",
         [&] {
             fx::page p = plain();
             // The image is placed over the left half at full height, a share of 0.5.
             p.drawn_width = 0.5;
             return p;
         },
         "no image covers", false},
        {"no image",
         [] {
             fx::page p;
             // The page's size must be given because there is no image for make_pdf to take it
             // from.
             p.width_pt = 300;
             p.height_pt = 400;
             p.after = "0 0 m 300 300 l S";
             return p;
         },
         "no image covers", false},
        {"separation colours",
         [&] {
             fx::page p = plain();
             // The data stays one gray byte per pixel, which fits a one-component Separation
             // space. The colour space alone is the reason to refuse.
             p.images[0].entries =
                 "/ColorSpace [/Separation /Spot /DeviceGray null] /BitsPerComponent 8 "
                 "/Filter /FlateDecode";
             return p;
         },
         "Separation", false},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const bytes in = fx::make_pdf({r.page()});
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        EXPECT_FALSE(doc.info(0).straightenable);
        EXPECT_NE(doc.info(0).why_not.find(r.why), std::string::npos) << doc.info(0).why_not;
        // What is drawn over the scan keeps it from being replaced, not read.
        EXPECT_EQ(doc.info(0).readable, r.readable);
        io::page p;
        // For an unreadable page, decode has to repeat the reason found at open and not fail with
        // another further on.
        EXPECT_EQ(doc.decode(0, p), r.readable ? "" : doc.info(0).why_not);
    }
}

TEST(PdfRefuses, AnImageDrawnOnTwoPages) {
    // Built by hand: the fixtures give each page its own streams.
    const io::page page = sheet(FMT_GRAY8);
    const bytes one = fx::make_pdf({page_of(fx::flate_image(page))});
    QPDF source;
    source.processMemoryFile("one", reinterpret_cast<const char*>(one.data()), one.size());
    QPDFPageObjectHelper first = QPDFPageDocumentHelper(source).getAllPages().front();
    // A shallow copy makes a new page object that still refers to the same image stream. Replacing
    // the image for one page would change the other, and each page turned on its own would turn it
    // twice.
    QPDFPageDocumentHelper(source).addPage(first.shallowCopyPage(), false);
    scratch dir;
    const std::string path = dir.path("twice.pdf");
    QPDFWriter w(source, path.c_str());
    w.write();
    const bytes in = load_file(path);
    pdf::document doc;
    ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
    ASSERT_EQ(doc.page_count(), 2);
    // Each page names the other, counted from 1.
    EXPECT_EQ(doc.info(0).why_not, "its image is drawn on page 2 too");
    EXPECT_EQ(doc.info(1).why_not, "its image is drawn on page 1 too");
}

// Files that open must refuse as a whole, told apart from those the signature test does not take
// for PDF. The 40-byte cut keeps the header, so it still looks like a PDF but has no
// cross-reference table or page.
TEST(PdfRefuses, FilesItCannotOpen) {
    fx::file_options locked;
    locked.encrypt = true;
    locked.user_password = "secret";
    const bytes encrypted = fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL)))}, locked);
    const bytes good = fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL)))});
    const std::string text = "not a PDF at all, just words";
    struct file {
        const char* name;
        bytes data;
        const char* why;
        bool signature;  // looks like a PDF file by its first bytes
    };
    const file files[] = {
        {"needs a password", encrypted, "needs a password", true},
        {"words", bytes(text.begin(), text.end()), "PDF", false},
        {"cut short", bytes(good.begin(), good.begin() + 40), "PDF", true},
        {"empty", bytes(), "PDF", false},
    };
    for (const file& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(pdf::looks_like_pdf(f.data.data(), f.data.size()), f.signature);
        pdf::document doc;
        const std::string reason = doc.open(f.data.data(), f.data.size(), {});
        EXPECT_NE(reason.find(f.why), std::string::npos) << reason;
        // Reasons have to be a single line, whatever the message they were made from.
        EXPECT_EQ(reason.find('\n'), std::string::npos);
    }
}

TEST(PdfRefuses, EncryptionIsKept) {
    scratch dir;
    fx::file_options o;
    o.encrypt = true;
    const bytes in = fx::make_pdf({page_of(fx::g4_image(sheet(FMT_BILEVEL)))}, o);
    const straightened_file out = straighten_file(in, dir.path("out.pdf"));
    // qpdf --is-encrypted answers by its exit code, 0 for an encrypted file, which is why the
    // status alone is checked.
    EXPECT_EQ(run("qpdf --is-encrypted '" + out.path + "'").status, 0);
    ASSERT_FALSE(out.warnings.empty());
    EXPECT_NE(out.warnings.front().find("keeps its encryption"), std::string::npos);
}

TEST(PdfRefuses, DamageIsRepairedWithWarnings) {
    fx::file_options o;
    o.damage_xref = true;
    const bytes in = fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))}, o);
    pdf::document doc;
    ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
    // Taken straight after open, so the repair must have been noted there and not only at a later
    // save.
    const std::vector<std::string> warnings = doc.take_warnings();
    ASSERT_FALSE(warnings.empty());
    for (const std::string& w : warnings) EXPECT_EQ(w.find('\n'), std::string::npos) << w;
    EXPECT_TRUE(doc.info(0).straightenable);
}

TEST(PdfRefuses, ImagesBeyondTheLimitAndDecompressionBombs) {
    // Within the limit by its size, but its data unpacks to 64 MiB.
    fx::image bomb;
    bomb.width = bomb.height = 100;
    {
        io::page zeros;
        zeros.width = 8192;
        zeros.height = 8192;
        zeros.format = FMT_GRAY8;
        zeros.stride = 8192;
        zeros.pixels.assign(size_t{8192} * 8192, 0);
        bomb = fx::flate_image(zeros);
        // flate_image set the size to 8192 x 8192. Claiming 100 x 100 instead gives 10,000 pixels,
        // below the limit of 100,000, while the data unpacks to 67,108,864 bytes.
        bomb.width = bomb.height = 100;
    }
    const bytes bomb_file = fx::make_pdf({page_of(bomb)});
    const bytes large = fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))});
    io::read_limits limits;
    limits.max_pixels = 100000;

    pdf::document doc;
    ASSERT_EQ(doc.open(bomb_file.data(), bomb_file.size(), limits), "");
    // The dictionary looks harmless, so open must accept it; the excess can be found only while
    // decoding, and decode has to stop there.
    ASSERT_TRUE(doc.info(0).straightenable) << doc.info(0).why_not;
    io::page p;
    EXPECT_NE(doc.decode(0, p).find("beyond"), std::string::npos);

    pdf::document big;
    ASSERT_EQ(big.open(large.data(), large.size(), limits), "");
    // The sheet's own 640 x 800 is 512,000 pixels, over the limit by its stated size, so it is
    // refused at open with no decoding.
    EXPECT_FALSE(big.info(0).straightenable);
    EXPECT_NE(big.info(0).why_not.find("exceeds --max-pixels"), std::string::npos)
        << big.info(0).why_not;
}

// A JPEG's frame or a J2K codestream's size rewritten, its data left as
// it was: the header claims what the data does not hold.
std::string with_jpeg_size(std::string jpeg, uint16_t width, uint16_t height) {
    // Starts after the two-byte start marker and steps from segment to segment. Nine bytes must be
    // left, enough to reach the end of the width.
    for (size_t i = 2; i + 9 <= jpeg.size();) {
        const auto marker = static_cast<uint8_t>(jpeg[i + 1]);
        const size_t length =
            (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
        // C0 to C2 are the frame headers looked for. After marker, length and a precision byte
        // come the height and then the width, both with the high byte first: 20000 is written as
        // 4E 20.
        if (marker >= 0xC0 && marker <= 0xC2) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width);
            return jpeg;
        }
        // A segment's length counts its own two bytes but not the marker, hence the 2 added here.
        i += 2 + length;
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// Tiles of 0 x 0: one tile of the image's size.
std::string with_j2k_size(std::string j2k, uint32_t width, uint32_t height, uint32_t tile_width = 0,
                          uint32_t tile_height = 0) {
    // Overwrites four bytes in place, high byte first, so the codestream keeps its length and the
    // markers after SIZ stay where they were.
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) j2k[at + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    // SIZ follows SOC: the image's size at 8, its tiles' at 24.
    put(8, width);
    put(12, height);
    // By default the tile grows with the claimed image. Otherwise the old tile size would remain,
    // and the codestream would claim many tiles where a case means to claim one.
    put(24, tile_width ? tile_width : width);
    put(28, tile_height ? tile_height : height);
    return j2k;
}

// The page's content stream coded again through `layers` Flate filters.
bytes with_layered_content(const bytes& file, int layers) {
    QPDF q;
    q.processMemoryFile("file", reinterpret_cast<const char*>(file.data()), file.size());
    QPDFObjectHandle page = QPDFPageDocumentHelper(q).getAllPages().front().getObjectHandle();
    QPDFObjectHandle contents = page.getKey("/Contents");
    // getStreamData returns the content with its present filters undone, so the layers added below
    // are the only ones and their number is exact.
    std::shared_ptr<Buffer> b = contents.getStreamData();
    std::string data(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    std::vector<QPDFObjectHandle> filters;
    for (int i = 0; i < layers; ++i) {
        data = fx::coded_with("/FlateDecode", data);
        filters.push_back(QPDFObjectHandle::newName("/FlateDecode"));
    }
    contents.replaceStreamData(data, QPDFObjectHandle::newArray(filters),
                               QPDFObjectHandle::newNull());
    QPDFWriter w(q);
    w.setOutputMemory();
    // The writer must neither decode nor recompress. With its usual settings it would undo the
    // Flate layers and write the stream with one, leaving nothing to test.
    w.setDecodeLevel(qpdf_dl_none);
    w.setCompressStreams(false);
    w.write();
    std::shared_ptr<Buffer> out = w.getBufferSharedPointer();
    return bytes(out->getBuffer(), out->getBuffer() + out->getSize());
}

TEST(PdfRefuses, ImageStreamsThatClaimMoreThanTheyHold) {
    const io::page gray = fx::sheet_page(FMT_GRAY8, tilt, 160, 120);
    const io::page bilevel = fx::sheet_page(FMT_BILEVEL, tilt, 160, 120);
    const fx::image jpeg = fx::jpeg_image(gray, 80, 1, 1);
    const fx::image g4 = fx::g4_image(bilevel);
    const std::string raw(gray.pixels.begin(), gray.pixels.end());
    const std::string flate_gray =
        "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    // The data is plain Flate without predictor rows; only the parameters are false. The reason
    // has to come from checking them, before memory is set aside for rows of the claimed size.
    auto flate_with = [&](const std::string& parms) {
        fx::image img = fx::flate_image(gray);
        img.entries = flate_gray + " /DecodeParms << " + parms + " >>";
        return img;
    };
    // The image is built when the case runs. The reason may come at open or at decode, and the
    // loop below takes it from whichever gives one.
    struct hostile {
        const char* name;
        std::function<fx::image()> image;
        const char* why;  // part of the reason, at open or at decode
    };
    const hostile cases[] = {
        {"JPEG claiming 20000 x 20000 in a small stream",
         [&] {
             fx::image img = jpeg;
             // The JPEG's header and the dictionary agree on 20000 x 20000, so comparing the two
             // finds nothing. What gives it away is the small number of bytes.
             img.data = with_jpeg_size(img.data, 20000, 20000);
             img.width = img.height = 20000;
             return img;
         },
         "bytes cannot hold 20000 x 20000"},
        {"JPEG larger than /Width and /Height",
         [&] {
             fx::image img = jpeg;
             img.data = with_jpeg_size(img.data, 20000, 20000);
             return img;
         },
         "JPEG data of 20000 x 20000 pixels for an image of 160 x 120"},
        {"gray JPEG in RGB",
         [&] {
             fx::image img = jpeg;
             img.entries = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
             return img;
         },
         "JPEG data of 1 components for a colour space of 3"},
        {"J2K claiming 20000 x 20000 in a small stream",
         [&] {
             fx::image img = fx::jpx_image(gray);
             img.data = with_j2k_size(img.data, 20000, 20000);
             img.width = img.height = 20000;
             return img;
         },
         "cannot hold 20000 x 20000 pixels"},
        {"J2K of more tiles than its data can hold",
         [&] {
             fx::image img = fx::jpx_image(gray);
             // With tiles of 160 x 120 the claimed image needs 20000 / 160 = 125 across and 20000
             // / 120 rounded up to 167 down, each of which would need data of its own.
             img.data = with_j2k_size(img.data, 20000, 20000, 160, 120);
             img.width = img.height = 20000;
             return img;
         },
         "cannot hold 125 x 167 tiles"},
        {"J2K larger than /Width and /Height",
         [&] {
             fx::image img = fx::jpx_image(gray);
             img.data = with_j2k_size(img.data, 4000, 3000);
             return img;
         },
         "JPX data of 4000 x 3000 pixels for an image of 160 x 120"},
        {"Flate ahead of a JPEG inflating far past it",
         [&] {
             fx::image img = jpeg;
             // 24 MiB of zeros follow the JPEG's end inside the Flate layer. They compress to
             // little, and a JPEG decoder would ignore them, so the limit must apply while the
             // outer filter is being undone.
             img.data =
                 fx::coded_with("/FlateDecode", img.data + std::string(size_t{24} << 20, '\0'));
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]";
             return img;
         },
         "more than a 160 x 120 image can need"},
        {"six filters",
         [&] {
             // Ahead of a JPEG, which qpdf leaves coded as it writes the file.
             fx::image img = jpeg;
             for (int i = 0; i < 5; ++i) img.data = fx::coded_with("/FlateDecode", img.data);
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode "
                 "/FlateDecode /FlateDecode /FlateDecode /FlateDecode /DCTDecode]";
             return img;
         },
         "6 filters (at most 5)"},
        {"predictor PDF does not have", [&] { return flate_with("/Predictor 7"); }, "predictor"},
        {"predictor rows of 2^31 columns",
         [&] { return flate_with("/Predictor 15 /Columns 2147483647"); }, "more than 160 bytes"},
        {"predictor rows of 2 x 10^9 colours",
         [&] { return flate_with("/Predictor 2 /Colors 2000000000 /Columns 1"); },
         "more than 160 bytes"},
        {"predictor of 3-bit samples",
         [&] { return flate_with("/Predictor 12 /BitsPerComponent 3 /Columns 160"); },
         "/BitsPerComponent"},
        {"predictor of no columns", [&] { return flate_with("/Predictor 12 /Columns 0"); },
         "/Columns"},
        {"CCITT /Columns other than /Width",
         [&] {
             fx::image img = g4;
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                 "/DecodeParms << /K -1 /Columns 152 >>";
             return img;
         },
         "CCITT data of 152 columns for an image 160 wide"},
        {"CCITT /Columns and /Width both wrong",
         [&] {
             fx::image img = g4;
             // /Width and /Columns now agree at 152 although the data was coded for 160, so the
             // dictionary checks pass and the decoder itself has to notice.
             img.width = 152;
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                 "/DecodeParms << /K -1 /Columns 152 >>";
             return img;
         },
         "damaged CCITT data"},
        {"CCITT /Rows fewer than /Height",
         [&] {
             fx::image img = g4;
             img.entries =
                 "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                 "/DecodeParms << /K -1 /Columns 160 /Rows 100 >>";
             return img;
         },
         "CCITT data of 100 rows for an image 120 high"},
    };
    for (const hostile& h : cases) {
        SCOPED_TRACE(h.name);
        const bytes in = fx::make_pdf({page_of(h.image())});
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        io::page p;
        // A case refused at open is not decoded; its reason is why_not.
        const std::string reason =
            doc.info(0).straightenable ? doc.decode(0, p) : doc.info(0).why_not;
        EXPECT_NE(reason.find(h.why), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos);
    }
}

TEST(PdfRefuses, ContentStreamOfTooManyFilters) {
    const bytes plain = fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))});
    // One count within the limit and one past it. The first shows that several filters are read
    // through and not refused as such.
    for (const int layers : {2, 6}) {
        SCOPED_TRACE(layers);
        const bytes in = with_layered_content(plain, layers);
        pdf::document doc;
        ASSERT_EQ(doc.open(in.data(), in.size(), {}), "");
        if (layers <= static_cast<int>(pdf::max_filters)) {
            EXPECT_TRUE(doc.info(0).straightenable) << doc.info(0).why_not;
        } else {
            EXPECT_NE(doc.info(0).why_not.find("6 filters on one stream"), std::string::npos)
                << doc.info(0).why_not;
        }
    }
}

// ---- the page walk: forms, tokens, budgets ----

std::string repeated(const std::string& unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// What open says of the page: "" when it can be straightened.
std::string why_not(const fx::page& p, const io::read_limits& limits = {}) {
    const bytes in = fx::make_pdf({p});
    pdf::document doc;
    const std::string reason = doc.open(in.data(), in.size(), limits);
    // The prefix keeps a refusal of the whole file apart from a refusal of the page, so a test
    // that expects "" or a page's reason cannot take one for the other.
    if (!reason.empty()) return "open: " + reason;
    return doc.info(0).why_not;
}

// The page's walk itself, with a budget of the test's.
std::string walk(const fx::page& p, const pdf::walk_budget& budget) {
    // Calls walk_page without going through document::open, which has no parameter for the budget.
    // The reason therefore comes back bare, without the text open puts before it.
    const bytes in = fx::make_pdf({p});
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("walked", reinterpret_cast<const char*>(in.data()), in.size());
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(q).getAllPages().front();
    const QPDFObjectHandle::Rectangle r = page.getMediaBox().getArrayAsRectangle();
    pdf::page_content content;
    return pdf::walk_page(q, page, {r.llx, r.lly, r.urx, r.ury}, budget, content);
}

fx::page in_forms(int depth, int fan_out, const std::string& form_before = "") {
    fx::page p = page_of(fx::flate_image(sheet(FMT_GRAY8)));
    p.in_form = true;
    p.form_depth = depth;
    p.fan_out = fan_out;
    p.form_before = form_before;
    return p;
}

// Covers the depth limit on both sides, the limit on forms drawn, and the matrix carried into
// forms. Twelve levels drawn ten times each come to 10^11 draws at the innermost level from a file
// of a dozen small streams, so the walk must count and stop.
TEST(PdfWalk, FormsNestedFannedOutAndStartingWithOperands) {
    struct row {
        const char* name;
        fx::page page;
        const char* why;  // part of the reason; "" straightenable
    };
    // Each form's content is "/Fm0 Do": its first operand is its own.
    const row rows[] = {
        {"twelve deep", in_forms(pdf::max_form_depth, 1), ""},
        {"thirteen deep", in_forms(pdf::max_form_depth + 1, 1), "nested more than 12 deep"},
        {"fanned out, 12 deep 10 times each", in_forms(12, 10), "form XObjects drawn"},
        {"a form starting with its cm", in_forms(1, 1, "2 0 0 2 0 0 cm 0.5 0 0 0.5 0 0 cm"), ""},
        {"a form drawing its scan on a sixteenth", in_forms(1, 1, "0.25 0 0 0.25 0 0 cm"),
         "no image covers"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string why = why_not(r.page);
        // An empty why is compared exactly, since a search for an empty string would succeed in
        // any reason.
        if (*r.why == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// The walk must split content as a PDF reader does. Text that only looks like an operator, inside
// a string, comment or inline image, must not count, and a name written with #xx must still find
// its image.
TEST(PdfWalk, ContentReadByItsTokens) {
    struct row {
        const char* name;
        std::string before, after;
        const char* why;  // part of the reason; "" straightenable
    };
    // The length is passed because the data starts with a zero byte. The other bytes would open a
    // string, a comment or an array if read as tokens, and there are six to match /W 6 at 8 bits.
    const std::string image_data("\x00(%[\xff<", 6);
    const row rows[] = {
        {"operators inside strings, comments and arrays not run",
         "%(Tj in a comment\n[(Tj \\) ) (nested (Tj) S) /S] pop <54 6a> pop "
         "<< /K [1 2] /Tj (S) >> pop",
         "", ""},
        {"an inline image's data skipped to EI",
         "BI /W 6 /H 1 /BPC 8 /CS /G ID " + image_data + " EI", "", ""},
        {"an inline image over the scan", "", "BI /W 6 /H 1 /BPC 8 /CS /G ID " + image_data + " EI",
         "drawn over"},
        {"an inline image over the scan, its EI right after its data", "",
         "BI /W 6 /H 1 /BPC 8 /CS /G ID " + image_data + "EI", "drawn over"},
        {"a name's #xx code undone", "", "q 460.8 0 0 576 0 0 cm /Im#30 Do Q", "2 images"},
        {"operands of a content stream end at its operator", "0 0 0", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx::page p = page_of(fx::flate_image(sheet(FMT_GRAY8)));
        p.before = r.before;
        p.after = r.after;
        const std::string why = why_not(p);
        if (*r.why == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// Each bound is tried at its last allowed value and one past it, so a change by one in either
// direction is noticed.
TEST(PdfWalk, BombsEndTheWalkWithTheirReason) {
    struct row {
        const char* name;
        std::string after;
        const char* why;  // part of the reason; "" straightenable
    };
    const row rows[] = {
        {"states saved to the bound", repeated("q ", pdf::max_saved_states), ""},
        {"one more", repeated("q ", pdf::max_saved_states + 1), "graphics states saved more than"},
        {"operands to the bound", repeated("0 ", pdf::max_operands) + "n", ""},
        {"one more", repeated("0 ", pdf::max_operands + 1) + "n", "operands before an operator"},
        // 2 MiB of white space: past the least budget, 1 MiB, whatever it is coded in.
        {"content beyond the budget", std::string(size_t{2} << 20, ' '), "bytes of content"},
    };
    io::read_limits limits;
    // Above the sheet's 512,000 pixels, so the image itself is within the limit and the refusal
    // can come only from the content.
    limits.max_pixels = 1'000'000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx::page p = page_of(fx::flate_image(sheet(FMT_GRAY8)));
        p.after = r.after;
        const std::string why = why_not(p, limits);
        if (*r.why == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(r.why), std::string::npos) << why;
            // Found at position 0: the reason must begin with the phrase, which says the content
            // and not the image was the trouble.
            EXPECT_EQ(why.find("cannot read the page's content: "), 0u) << why;
        }
    }

    // The budget's other measures, made small.
    pdf::walk_budget budget;
    budget.bytes = 1 << 20;
    budget.operators = 1000;
    fx::page p = page_of(fx::flate_image(sheet(FMT_GRAY8)));
    // These 1000 operators come on top of the page's own q, cm, Do and Q. The total of 1004 is
    // past a budget of 1000 and within 2000.
    p.after = repeated("n ", 1000);
    EXPECT_EQ(walk(p, budget), "more than 1000 operators");
    budget.operators = 2000;
    EXPECT_EQ(walk(p, budget), "");
    budget.forms = 10;  // the outer form, and the inner one ten times
    EXPECT_EQ(walk(in_forms(2, 10), budget), "more than 10 form XObjects drawn");
    // Eleven is the exact number drawn, so the bound counts as reached and not as passed.
    budget.forms = 11;
    EXPECT_EQ(walk(in_forms(2, 10), budget), "");

    // One stream listed in /Contents past the bound: refused before any is read.
    const bytes in = fx::make_pdf({page_of(fx::flate_image(sheet(FMT_GRAY8)))});
    QPDF q;
    q.processMemoryFile("listed", reinterpret_cast<const char*>(in.data()), in.size());
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(q).getAllPages().front();
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    // The array repeats a reference to the same small stream, so the file stays small while the
    // list is one entry past the bound.
    page.getObjectHandle().replaceKey(
        "/Contents", QPDFObjectHandle::newArray(
                         std::vector<QPDFObjectHandle>(pdf::max_content_streams + 1, contents)));
    pdf::page_content content;
    EXPECT_EQ(pdf::walk_page(q, page, {0, 0, 100, 100}, {}, content),
              "more than 100000 content streams");

    // Content through a chain of filters is read through it, what comes
    // between them counted: 2 MiB of white space that ASCIIHexDecode
    // turns into nothing is past a 1 MiB budget.
    budget = {};
    budget.bytes = 1 << 20;
    auto chained = [&](const std::string& data, const char* filters, pdf::page_content& out) {
        // Puts the single stream back in place of the long array set above, then gives it new data
        // and filters. Calls change the same page, so their order matters.
        page.getObjectHandle().replaceKey("/Contents", contents);
        contents.replaceStreamData(data, QPDFObjectHandle::parse(filters),
                                   QPDFObjectHandle::newNull());
        return pdf::walk_page(q, page, {0, 0, 100, 100}, budget, out);
    };
    const std::string text = "BT /F1 12 Tf 72 400 Td (words) Tj ET";
    pdf::page_content shown;
    // Flate was applied first and run length over it, so the filter list starts with run length.
    EXPECT_EQ(chained(fx::coded_with("/RunLengthDecode", fx::coded_with("/FlateDecode", text)),
                      "[/RunLengthDecode /FlateDecode]", shown),
              "");
    // An empty reason alone would also fit content that was skipped. The text flag shows the words
    // inside both filters were really read.
    EXPECT_TRUE(shown.text);
    const std::string spaces(size_t{2} << 20, ' ');
    pdf::page_content none;
    EXPECT_NE(chained(fx::coded_with("/FlateDecode", fx::coded_with("/FlateDecode", spaces)),
                      "[/FlateDecode /FlateDecode /ASCIIHexDecode]", none)
                  .find("bytes of content"),
              std::string::npos);
}

// Checks the stop flag at two moments: set by another thread in the middle of a walk, and already
// set when open is called.
TEST(PdfWalk, AStopEndsTheWalk) {
    // Without its bounds on work, this page's walk would take days.
    pdf::walk_budget endless;
    // With the limits at their highest value, only the flag can end this walk of 10^11 draws; if
    // it were not looked at, the test would hang.
    endless.bytes = endless.operators = endless.forms = UINT64_MAX;
    std::atomic<int> stop{0};
    endless.stop = &stop;
    std::thread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = SIGTERM;
    });
    EXPECT_EQ(walk(in_forms(12, 10), endless), "stopped");
    // Joined before stop is used again, so the flag is certain to be set for the open below and
    // the thread cannot outlive the variable.
    signal.join();

    // Stopped already: open reads no page.
    const bytes in = fx::make_pdf({in_forms(12, 10)});
    pdf::document doc;
    EXPECT_EQ(doc.open(in.data(), in.size(), {}, &stop), "stopped");
    EXPECT_EQ(doc.page_count(), 0);
}

// ---- another producer: img2pdf ----

TEST(PdfImg2pdf, ItsFilesStraightenToo) {
    // Skipped where the program is missing, so the suite does not depend on it being installed.
    if (!have("img2pdf")) GTEST_SKIP() << "img2pdf is not installed";
    struct input {
        const char* name;
        int32_t format;
        io::file_format file;
        io::tiff_compression compression;
        const char* coding;
    };
    const input inputs[] = {
        {"gray.png", FMT_GRAY8, io::file_format::png, io::tiff_compression::keep, "image"},
        {"rgb.jpg", FMT_RGB24, io::file_format::jpeg, io::tiff_compression::keep, "jpeg"},
        {"bilevel.tif", FMT_BILEVEL, io::file_format::tiff, io::tiff_compression::g4, "ccitt"},
    };
    scratch dir;
    std::string names;
    std::vector<std::string> codings;
    for (const input& i : inputs) {
        io::write_options o;
        o.compression = i.compression;
        ASSERT_EQ(io::write_image(dir.path(i.name), i.file, {sheet(i.format)}, o), "");
        names += " '" + dir.path(i.name) + "'";
        codings.push_back(i.coding);
    }
    // The images are given in one command and become the pages in that order, which is the order
    // codings was filled in.
    const output made = run("img2pdf" + names + " -o '" + dir.path("in.pdf") + "'");
    ASSERT_EQ(made.status, 0) << made.text;
    const bytes in = load_file(dir.path("in.pdf"));
    const straightened_file out = straighten_file(in, dir.path("out.pdf"));
    // A page the layer left alone would have no pixels; here each one has to be taken.
    for (const io::page& p : out.pages) EXPECT_FALSE(p.pixels.empty());
    check_output(dir.path("in.pdf"), out, codings);
}

// ---- the fuzz target's seeds and saved findings ----

TEST(PdfFuzzFiles, GiveReasonsOrPagesThatStoreBack) {
    std::vector<fs::path> files;
    for (const char* folder : {"corpus/pdf", "regressions/pdf"}) {
        const fs::path dir = fs::path(UNTILT_FUZZ_FOLDER) / folder;
        // A missing folder is passed over, but the assertion after the loops still requires at
        // least one file, so a wrong path cannot make the test pass with nothing read.
        if (!fs::is_directory(dir)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order is not defined; sorting makes the files run in the same order each time.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    io::read_limits limits;
    limits.max_pixels = uint64_t{1} << 20;
    scratch dir;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const bytes data = load_file(file.string());
        pdf::document doc;
        const std::string reason = doc.open(data.data(), data.size(), limits);
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // A file that does not open has no pages to go through, so the loop is tied to an empty
        // reason.
        for (int k = 0; reason.empty() && k < doc.page_count(); ++k) {
            io::page p;
            // Refusing a page or failing to decode it is a fair outcome for these files. Once a
            // page has been decoded, though, storing it back must succeed.
            if (!doc.info(k).straightenable || !doc.decode(k, p).empty()) continue;
            EXPECT_EQ(doc.replace(k, p, {}), "");
        }
        if (!reason.empty()) continue;
        // The same name is used for each file; O_TRUNC clears the last output, so a longer one
        // leaves no remains behind a shorter.
        const int fd = ::open(dir.path("out.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(doc.save(fd), "");
        ::close(fd);
    }
}

}  // namespace
