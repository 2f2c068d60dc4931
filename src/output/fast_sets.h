// The rotation sets of each instruction set, for fast_rotate.cpp to choose
// from. Each set's file compiles its functions for that set alone.
#pragma once

#include "output/fast.h"

namespace untilt::fast {

const rotations& portable_rotations();

#if defined(__x86_64__) || defined(__i386__)
const rotations& avx2_rotations();
#endif

}  // namespace untilt::fast
