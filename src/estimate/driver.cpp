// The body of un_tilt: its stages in order.
#include "estimate/driver.h"

#include "estimate/stages.h"

namespace untilt {

int32_t straighten(untilt_state& st, const uint8_t* source, uint8_t* destination,
                   int32_t stride, int32_t width, int32_t height, int32_t format,
                   int32_t threshold) {
    call_record c;
    if (begin_call(st, c, source, destination, stride, width, height, format, threshold) != 0)
        return -1;
    if (detect_borders(st, c) != 0) return 1;
    // The destination is filled before the source is read again.
    if (destination) fill_output(st, c);

    vote_angle(c);
    place_outside_lines(st, c);
    settle_angle(c);
    if (!any_line(c)) {
        store_working_region(st, c);
        if (destination) copy_working_region(c);
        return 1;
    }
    measure_region(st, c);
    if (!destination) return 0;
    if (st.s_mode & MODE_CROP_ONLY)
        crop_page(st, c);
    else
        rotate_page(st, c);
    return 0;
}

}  // namespace untilt
