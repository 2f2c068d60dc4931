// The AVX2 set's table, apart from its paths (fast_avx2.h).
#if defined(__x86_64__) || defined(__i386__)

#include "output/fast_avx2.h"
#include "output/fast_sets.h"

namespace untilt::fast {

// Constant-initialised: no guard, no C++ runtime.
const rotations AVX2 = {avx2::gray,       avx2::gray_smooth, avx2::rgb,
                        avx2::rgb_smooth, avx2::bilevel,     avx2::bilevel_smooth};

const rotations& avx2_rotations() { return AVX2; }

}  // namespace untilt::fast

#endif
