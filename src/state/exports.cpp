// The six exported functions, over the one module state of the library.
#include <cstring>

#include "estimate/driver.h"
#include "state/state.h"

namespace untilt {

int32_t set_mode(untilt_state& st, int32_t mode) {
    if (mode != -1) st.s_mode = mode;
    return st.s_mode;
}

namespace {
// Constant-initialised: the load-time values need no constructor to run.
constinit untilt_state s_state;
}  // namespace

}  // namespace untilt

using untilt::s_state;

extern "C" {

UNTILT_API int32_t un_tilt(const uint8_t* source, uint8_t* destination, int32_t stride,
                           int32_t width, int32_t height, int32_t format, int32_t threshold) {
    return untilt::straighten(s_state, source, destination, stride, width, height, format,
                              threshold);
}

UNTILT_API double get_slant(void) { return s_state.s_info.slant; }

UNTILT_API int32_t unt_getwidth(void) { return s_state.s_info.width; }

UNTILT_API int32_t unt_getheight(void) { return s_state.s_info.height; }

UNTILT_API int32_t unt_modeset(int32_t mode) { return untilt::set_mode(s_state, mode); }

UNTILT_API int32_t unt_getinfo(slant_info* info) {
    std::memcpy(info, &s_state.s_info, sizeof s_state.s_info);
    return 0;
}

}  // extern "C"
