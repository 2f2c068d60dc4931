// The rotations compiled for SSE4.1: the bilinear ones; the nearest-pixel
// ones are the portable set's, whose 16-byte copies need nothing newer.
#if defined(__x86_64__) || defined(__i386__)

#include "output/fast_sets.h"

namespace untilt::fast {

const rotations& sse41_rotations() { return portable_rotations(); }

}  // namespace untilt::fast

#endif
