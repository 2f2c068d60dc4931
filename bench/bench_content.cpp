// The content measurement on drawn A4 text pages: 300 dpi in each format and
// 600 dpi gray, turned by 2 degrees, and 300 dpi gray turned by 30 degrees
// (the coarse sweep then runs on the points turned by the rough pass's
// choice); reduction included; one scratch record kept across runs, as a
// caller measuring many pages keeps one per thread. The orientation on top
// of it, from the points it leaves: the gray page at 300 dpi as it lies,
// and lying sideways.
//
// With UNTILT_BENCH_LEPTONICA, Leptonica's pixFindSkew times the same gray
// pages, thresholded to 1 bit beforehand (its input), for comparison. Both
// angles are in the label (Leptonica's sign is the opposite).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>

#include "content/content.h"
#include "orient/orient.h"
#include "text_fixtures/text_fixtures.h"

#ifdef UNTILT_BENCH_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

namespace tf = untilt::text_fixtures;
using untilt::fixtures::image;

constexpr double ANGLE = 2.0, STEEP = 30.0;

// One page per resolution, format, angle and quarter turns, drawn once.
const image& page(int dpi, int32_t format, double angle = ANGLE, int quarters = 0) {
    static std::map<std::tuple<int, int32_t, double, int>, image> kept;
    auto it = kept.find({dpi, format, angle, quarters});
    if (it != kept.end()) return it->second;
    tf::page p;
    p.dpi = dpi;
    const tf::design d = tf::lay_out(p);
    if (!d.error.empty()) {
        std::fprintf(stderr, "%s\n", d.error.c_str());
        std::exit(1);
    }
    tf::shot s;
    s.angle_deg = angle;
    s.format = format;
    s.noise = format == FMT_BILEVEL ? 0 : 4;
    s.quarter_turns = quarters;
    return kept.emplace(std::tuple{dpi, format, angle, quarters}, tf::shoot(d, s)).first->second;
}

void BM_content(benchmark::State& state, int dpi, int32_t format, double angle = ANGLE) {
    const image& img = page(dpi, format, angle);
    const untilt::page::page_view view{img.pixels.data(), img.format, img.width,
                                       img.height,        img.stride, static_cast<double>(dpi)};
    untilt::page::content_scratch scratch;
    untilt::page::content_result r;
    for (auto _ : state) {
        untilt::page::measure_content(view, {}, scratch, r);
        benchmark::DoNotOptimize(r);
    }
    char label[64];
    std::snprintf(label, sizeof label, "angle %.4f clarity %.1f", r.angle_deg, r.clarity);
    state.SetLabel(label);
}

BENCHMARK_CAPTURE(BM_content, gray_300dpi, 300, FMT_GRAY8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_content, bilevel_300dpi, 300, FMT_BILEVEL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_content, rgb_300dpi, 300, FMT_RGB24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_content, planar_300dpi, 300, FMT_RGB_PLANAR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_content, gray_600dpi, 600, FMT_GRAY8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_content, gray_300dpi_steep, 300, FMT_GRAY8, STEEP)
    ->Unit(benchmark::kMillisecond);

// The orientation alone, from the points one content measurement left.
void BM_orientation(benchmark::State& state, int quarters) {
    const image& img = page(300, FMT_GRAY8, quarters);
    const untilt::page::page_view view{img.pixels.data(), img.format, img.width,
                                       img.height,        img.stride, 300.0};
    untilt::page::content_scratch scratch;
    untilt::page::content_result r;
    untilt::page::measure_content(view, {}, scratch, r);
    untilt::page::orient_scratch orient;
    untilt::page::orient_result o;
    for (auto _ : state) {
        untilt::page::measure_orientation(scratch, r, orient, o);
        benchmark::DoNotOptimize(o);
    }
    char label[64];
    std::snprintf(label, sizeof label, "deg %d confidence %.2f lines %d", o.deg, o.confidence,
                  o.lines);
    state.SetLabel(label);
}

BENCHMARK_CAPTURE(BM_orientation, gray_300dpi, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_orientation, gray_300dpi_sideways, 1)->Unit(benchmark::kMillisecond);

#ifdef UNTILT_BENCH_LEPTONICA
void BM_leptonica_find_skew(benchmark::State& state, int dpi) {
    const image& img = page(dpi, FMT_GRAY8);
    PIX* gray = pixCreate(img.width, img.height, 8);
    for (int32_t y = 0; y < img.height; ++y)
        for (int32_t x = 0; x < img.width; ++x)
            pixSetPixel(gray, x, y, img.pixels[static_cast<size_t>(y) * img.stride + x]);
    PIX* bits = pixThresholdToBinary(gray, 128);
    l_float32 angle = 0, confidence = 0;
    for (auto _ : state) {
        pixFindSkew(bits, &angle, &confidence);
        benchmark::DoNotOptimize(angle);
    }
    char label[64];
    std::snprintf(label, sizeof label, "angle %.4f confidence %.1f", angle, confidence);
    state.SetLabel(label);
    pixDestroy(&bits);
    pixDestroy(&gray);
}

BENCHMARK_CAPTURE(BM_leptonica_find_skew, gray_300dpi, 300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_leptonica_find_skew, gray_600dpi, 600)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
