// The whole un_tilt call on drawn A4 pages (300 and 600 dpi, turned by 0.5,
// 2 and 5 degrees, every format) with nearest-pixel and bilinear output, the
// crop-only copy and measuring alone; and the floor of each buffer size,
// filling the output and copying the image once, which no straightening can
// beat.
//
// Each case times the floor of its own buffer size just before and after its
// runs and reports the ratio of its fastest run to the fastest floor
// (counter x_floor), so the ratios of one run stay comparable however busy
// the machine is. Measuring alone is compared with the gray floor of the page.
//
// With UNTILT_BENCH_OPENCV, OpenCV's warpAffine on one thread rotates the
// gray and RGB pages the same way, for the side-by-side ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "untilt.h"

#ifdef UNTILT_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t THRESHOLD = 128;
constexpr int DPIS[] = {300, 600};
constexpr double ANGLES[] = {0.5, 2.0, 5.0};
constexpr int32_t FORMATS[] = {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR};

const char* format_name(int32_t format) {
    switch (format) {
        case FMT_BILEVEL: return "1bit";
        case FMT_GRAY8: return "gray";
        case FMT_RGB24: return "rgb";
        default: return "planar";
    }
}

using clock_type = std::chrono::steady_clock;

template <class F>
double seconds_of(F&& f) {
    const auto t0 = clock_type::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// --- Pages, drawn once and kept while their cases run. ----------------------

struct page {
    int dpi = 0;
    double angle = 0;
    int32_t format = 0;
    untilt::fixtures::image image;
    std::vector<uint8_t> output;  // as large as the image, touched once
};

// The cases are registered page by page, so one page in memory is enough.
const page& page_for(int dpi, double angle, int32_t format) {
    static std::unique_ptr<page> current;
    if (!current || current->dpi != dpi || current->angle != angle || current->format != format) {
        current.reset();
        auto p = std::make_unique<page>();
        p->dpi = dpi;
        p->angle = angle;
        p->format = format;
        p->image = untilt::fixtures::draw(untilt::fixtures::a4_page(dpi, angle, format));
        p->output.assign(p->image.size(), 0);
        current = std::move(p);
    }
    return *current;
}

// Bytes of a page's buffer in a format.
size_t page_bytes(int dpi, int32_t format) {
    const untilt::fixtures::sheet s = untilt::fixtures::a4_page(dpi, 0, format);
    const size_t row = static_cast<size_t>(untilt::fixtures::row_bytes(format, s.width));
    return row * static_cast<size_t>(s.height) * (format == FMT_RGB_PLANAR ? 3 : 1);
}

// --- The floor. -------------------------------------------------------------

struct floor_buffers {
    std::vector<uint8_t> from, to;
};

floor_buffers& floor_space(size_t bytes) {
    static floor_buffers space;
    if (space.from.size() < bytes) {
        space.from.assign(bytes, 0x5A);
        space.to.assign(bytes, 0);
    }
    return space;
}

// The fastest floor of each size seen so far in this run, by the floor
// cases (many runs, caches warm as in the cases) or beside a case.
std::map<size_t, double>& fastest_floors() {
    static std::map<size_t, double> seen;
    return seen;
}

double note_floor(size_t bytes, double seconds) {
    auto [at, added] = fastest_floors().try_emplace(bytes, seconds);
    if (!added) at->second = std::min(at->second, seconds);
    return at->second;
}

double floor_once(size_t bytes) {
    floor_buffers& b = floor_space(bytes);
    return seconds_of([&] {
        std::memset(b.to.data(), 0, bytes);
        benchmark::ClobberMemory();
        std::memcpy(b.to.data(), b.from.data(), bytes);
    });
}

// The fastest floor of `runs` runs now, or of the whole run so far.
double fastest_floor(size_t bytes, int runs) {
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < runs; ++k) best = std::min(best, floor_once(bytes));
    return note_floor(bytes, best);
}

void bench_floor(benchmark::State& state, size_t bytes) {
    floor_space(bytes);
    double best = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const double t = floor_once(bytes);
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    note_floor(bytes, best);
    state.counters["ms"] = best * 1e3;
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Times `run` and sets the counters against the fastest floor of
// `floor_bytes` in the run: the floor case's own, whose many runs warm the
// caches as a case's runs do, and three runs just before and after the case.
// The three alone start cold, which flatters the small 1-bit buffers most.
template <class Run>
void time_against_floor(benchmark::State& state, size_t floor_bytes, Run&& run) {
    double floor = fastest_floor(floor_bytes, 3);
    double best = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const double t = seconds_of(run);
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    floor = std::min(floor, fastest_floor(floor_bytes, 3));
    state.counters["ms"] = best * 1e3;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["x_floor"] = best / floor;
}

// --- un_tilt. ----------------------------------------------------------------

enum class output_kind { nearest, bilinear, crop, measure };

const char* kind_name(output_kind k) {
    switch (k) {
        case output_kind::nearest: return "nearest";
        case output_kind::bilinear: return "bilinear";
        case output_kind::crop: return "crop";
        default: return "measure";
    }
}

void bench_untilt(benchmark::State& state, int dpi, double angle, int32_t format,
                  output_kind kind) {
    const page& p = page_for(dpi, angle, format);
    int32_t mode = 0;
    if (kind == output_kind::bilinear) mode = MODE_INTERPOLATE;
    if (kind == output_kind::crop) mode = MODE_CROP_ONLY;
    unt_modeset(mode);
    uint8_t* out = kind == output_kind::measure ? nullptr : const_cast<uint8_t*>(p.output.data());
    const untilt::fixtures::image& im = p.image;
    int32_t result = 0;
    const size_t floor_bytes =
        kind == output_kind::measure ? page_bytes(dpi, FMT_GRAY8) : im.size();
    time_against_floor(state, floor_bytes, [&] {
        result =
            un_tilt(im.pixels.data(), out, im.stride, im.width, im.height, im.format, THRESHOLD);
    });
    if (result != 0) state.SkipWithError("un_tilt measured no angle");
}

#ifdef UNTILT_BENCH_OPENCV
// warpAffine turning the page back about its centre, constant border.
void bench_opencv(benchmark::State& state, int dpi, double angle, int32_t format,
                  int interpolation) {
    cv::setNumThreads(1);
    const page& p = page_for(dpi, angle, format);
    const untilt::fixtures::image& im = p.image;
    const int type = format == FMT_RGB24 ? CV_8UC3 : CV_8UC1;
    const cv::Mat src(im.height, im.width, type, const_cast<uint8_t*>(im.pixels.data()),
                      static_cast<size_t>(im.stride));
    cv::Mat dst(im.height, im.width, type, const_cast<uint8_t*>(p.output.data()),
                static_cast<size_t>(im.stride));
    const cv::Mat turn =
        cv::getRotationMatrix2D(cv::Point2f(im.width / 2.0f, im.height / 2.0f), angle, 1.0);
    time_against_floor(state, im.size(), [&] {
        cv::warpAffine(src, dst, turn, dst.size(), interpolation, cv::BORDER_CONSTANT);
    });
}
#endif

std::string angle_name(double angle) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1fdeg", angle);
    return text;
}

void register_all() {
    for (int dpi : DPIS) {
        const std::string at = std::to_string(dpi) + "dpi/";
        for (int32_t format : {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24}) {
            const size_t bytes = page_bytes(dpi, format);
            const char* name = format == FMT_RGB24 ? "rgb+planar" : format_name(format);
            benchmark::RegisterBenchmark(("floor/" + at + name).c_str(), bench_floor, bytes)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        for (double angle : ANGLES) {
            for (int32_t format : FORMATS) {
                const std::string page_name = at + angle_name(angle) + "/" + format_name(format);
                for (output_kind kind : {output_kind::nearest, output_kind::bilinear,
                                         output_kind::crop, output_kind::measure}) {
                    benchmark::RegisterBenchmark(
                        ("un_tilt/" + page_name + "/" + kind_name(kind)).c_str(), bench_untilt, dpi,
                        angle, format, kind)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                }
#ifdef UNTILT_BENCH_OPENCV
                if (format == FMT_GRAY8 || format == FMT_RGB24) {
                    for (auto [name, interpolation] :
                         {std::pair{"nearest", cv::INTER_NEAREST}, {"bilinear", cv::INTER_LINEAR}})
                        benchmark::RegisterBenchmark(("opencv/" + page_name + "/" + name).c_str(),
                                                     bench_opencv, dpi, angle, format,
                                                     static_cast<int>(interpolation))
                            ->UseManualTime()
                            ->Unit(benchmark::kMillisecond);
                }
#endif
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
