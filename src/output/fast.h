// The fast rotations by instruction set. The driver's rotate_* (rotate.h)
// run the best set this processor has; the tests run every set it has
// against the plain versions.
//
// Notes:
//  1. Every set gives exactly the bytes of the plain rotations, for every
//     input: the fast paths only change how the same values are reached.
//  2. The set is chosen once, on the first call, with __builtin_cpu_supports;
//     the library is never built for one processor.
//  3. The sets are built on the runs of a row (runs.h), which come with this
//     header for the code and the tests that check them.
#pragma once

#include <cstdint>

#include "output/runs.h"
#include "state/types.h"

namespace untilt::fast {

// The portable set runs everywhere; AVX2 (with BMI2) is the one other set:
// the portable nearest rows' 16-byte copies need nothing newer, and the
// bilinear lanes are written for AVX2 alone.
enum class isa { portable, avx2 };

// Whether this processor runs code of the set; portable always.
bool isa_available(isa level);

// The richest set this processor runs.
isa best_isa();

using rotation = int32_t (*)(const image_view&, const image_view&, anchor, anchor, double);

// The six rotations of one instruction set; the arguments and results are
// those of rotate_gray and the others.
struct rotations {
    rotation gray, gray_smooth, rgb, rgb_smooth, bilevel, bilevel_smooth;
};

// Only for a set that isa_available says this processor runs.
const rotations& rotations_for(isa level);

}  // namespace untilt::fast
