// The library's measurement, and the agreement of its kept sides.
#include "border/border.h"

#include <algorithm>
#include <cmath>

namespace untilt::page {

namespace {

// Runs the library's straightening without an output image, then reduces the sides it kept to a
// count and the spread of their angles in degrees.
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

}  // namespace

void measure_border(untilt_state& st, const page_view& p, int32_t mode, int32_t threshold,
                    border_result& out) {
    out = border_result{};
    // The mode stays set in the caller's state after the call.
    st.s_mode = mode;
    out.code = straighten(st, p.pixels, nullptr, p.stride, p.width, p.height, p.format, threshold,
                          &out.trace);
    out.info = st.s_info;
    double low = 0, high = 0;
    for (int s = 0; s < SIDE_COUNT; ++s) {
        if (out.trace.found[s].found) ++out.sides_found;
        const border_line& kept = out.trace.kept[s];
        if (!kept.found) continue;
        const double a = line_angle(static_cast<border_side>(s), kept.fit) * DEGREES_PER_RADIAN;
        // The first kept side seeds both ends, so their initial zeros never count: sides at 0.5
        // and 0.8 give 0.3, not 0.8.
        low = out.sides_kept == 0 ? a : std::min(low, a);
        high = out.sides_kept == 0 ? a : std::max(high, a);
        ++out.sides_kept;
    }
    // Also 0 with fewer than two kept sides, so read it together with sides_kept.
    out.spread_deg = high - low;
    if (out.code == 0) out.angle_deg = out.info.slant * DEGREES_PER_RADIAN;
}

}  // namespace untilt::page
