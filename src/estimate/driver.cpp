// The body of un_tilt.
#include "estimate/driver.h"

#include "scan/scans.h"

namespace untilt {

int32_t straighten(untilt_state& st, const uint8_t* source, uint8_t* destination,
                   int32_t stride, int32_t width, int32_t height, int32_t format,
                   int32_t threshold) {
    (void)source;
    (void)destination;
    (void)stride;
    (void)width;
    (void)height;
    st.s_threshold = threshold;
    st.s_paper_sum = 0;
    st.s_paper_count = 0;
    if (choose_scans(format, st.s_mode) == nullptr) return -1;
    return 1;
}

}  // namespace untilt
