// The fast rotations: the choice of set, and the public rotate_* the driver
// calls.
#include <atomic>
#include <cstdint>

#include "output/fast.h"
#include "output/fast_sets.h"
#include "output/rotate.h"

namespace untilt {

namespace fast {

namespace {

// Chosen on first use. Instances may run on several threads at once (the
// tool does); they all store the same choice, so a relaxed atomic suffices,
// and unlike a guarded static it needs no C++ runtime.
std::atomic<const rotations*> s_chosen{nullptr};

// Null means no choice has been made yet. Threads that race here each work out the same set and
// store the same pointer, so the order of their stores does not matter.
const rotations& chosen() {
    const rotations* best = s_chosen.load(std::memory_order_relaxed);
    if (!best) {
        best = &rotations_for(best_isa());
        s_chosen.store(best, std::memory_order_relaxed);
    }
    return *best;
}

}  // namespace

bool isa_available(isa level) {
#if defined(__x86_64__) || defined(__i386__)
    // Needed before __builtin_cpu_supports when this runs ahead of the program's constructors;
    // repeating it does no harm.
    __builtin_cpu_init();
    switch (level) {
        case isa::portable: return true;
        // Both features are required: a processor with AVX2 but no BMI2 gets the portable set.
        case isa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    }
    return false;
#else
    return level == isa::portable;
#endif
}

isa best_isa() { return isa_available(isa::avx2) ? isa::avx2 : isa::portable; }

// Does not test the processor, so pass a level that isa_available accepts, as best_isa does.
// Levels other than avx2 get the portable set.
const rotations& rotations_for(isa level) {
#if defined(__x86_64__) || defined(__i386__)
    if (level == isa::avx2) return avx2_rotations();
#endif
    (void)level;
    return portable_rotations();
}

}  // namespace fast

int32_t rotate_gray(const image_view& src, const image_view& dst, anchor a, anchor b,
                    double angle) {
    return fast::chosen().gray(src, dst, a, b, angle);
}

int32_t rotate_gray_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                           double angle) {
    return fast::chosen().gray_smooth(src, dst, a, b, angle);
}

int32_t rotate_rgb(const image_view& src, const image_view& dst, anchor a, anchor b, double angle) {
    return fast::chosen().rgb(src, dst, a, b, angle);
}

int32_t rotate_rgb_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                          double angle) {
    return fast::chosen().rgb_smooth(src, dst, a, b, angle);
}

int32_t rotate_bilevel(const image_view& src, const image_view& dst, anchor a, anchor b,
                       double angle) {
    return fast::chosen().bilevel(src, dst, a, b, angle);
}

int32_t rotate_bilevel_smooth(const image_view& src, const image_view& dst, anchor a, anchor b,
                              double angle) {
    return fast::chosen().bilevel_smooth(src, dst, a, b, angle);
}

// Formats that match no test below are rotated as gray. Planar RGB also keeps the gray rotation,
// run once per plane.
int32_t rotate_format(int32_t format, bool smooth, const image_view& src, const image_view& dst,
                      anchor a, anchor b, double angle) {
    fast::rotation rotate = smooth ? rotate_gray_smooth : rotate_gray;
    if (format == FMT_BILEVEL) rotate = smooth ? rotate_bilevel_smooth : rotate_bilevel;
    if (format == FMT_RGB24) rotate = smooth ? rotate_rgb_smooth : rotate_rgb;
    if (format != FMT_RGB_PLANAR) return rotate(src, dst, a, b, angle);
    // Copies, so the caller's views stay as they were; their windows are unchanged, so the three
    // planes are rotated with the same geometry.
    image_view from = src, to = dst;
    // Each image row holds one row of each plane in turn, so a plane's own rows lie three strides
    // apart. With a source stride of 100, the planes start at bytes 0, 100 and 200, and each steps
    // by 300.
    from.stride = to.stride = 3 * src.stride;
    for (int plane = 0; plane < 3; ++plane) {
        rotate(from, to, a, b, angle);
        from.pixels += src.stride;
        to.pixels += src.stride;
    }
    return 0;
}

}  // namespace untilt
