// Conversions shared by the stages.
#pragma once

#include <cstdint>

namespace untilt {

// Truncates toward zero. A value outside the int32 range (or NaN) gives
// INT32_MIN, the "integer indefinite" that the x86 conversion produces, so
// results stay the same without undefined behaviour.
inline int32_t truncate_to_int32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace untilt
