// The body of un_tilt, over an explicit module state.
#pragma once

#include "state/types.h"

namespace untilt {

int32_t straighten(untilt_state& st, const uint8_t* source, uint8_t* destination,
                   int32_t stride, int32_t width, int32_t height, int32_t format,
                   int32_t threshold);

}  // namespace untilt
