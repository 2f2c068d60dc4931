// What every fast path uses besides the runs: the rows of a view, where to
// ask for source lines ahead, and inlined lambdas.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/types.h"

// Lambdas are inlined into each set's function too, so that their copies
// take that set's registers: a lambda inside a function compiled for AVX2
// is not compiled for it itself.
#define UNTILT_INLINE_LAMBDA __attribute__((always_inline))

namespace untilt::fast {

inline const uint8_t* row_of(const image_view& v, int64_t r) {
    return v.pixels + static_cast<std::ptrdiff_t>(r * v.stride);
}

inline uint8_t* mutable_row_of(const image_view& v, int64_t r) {
    return v.pixels + static_cast<std::ptrdiff_t>(r * v.stride);
}

// Where to ask for the next line of a source row, from a short run read in
// it, when the source rows go `next_row` bytes apart: the reads of a source
// row move by about a run per destination row, leftward when the rows go
// down, so the line beside the run is read next; asked for now, it is there
// in time.
inline std::ptrdiff_t line_beside(std::ptrdiff_t next_row) { return next_row > 0 ? -64 : 64; }

}  // namespace untilt::fast
