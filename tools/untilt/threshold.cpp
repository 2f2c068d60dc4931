// The engine chooses the threshold; the tool asks it, so the tool, the
// Python module and the engine's callers choose alike.
#include "untilt/threshold.h"

#include "threshold/threshold.h"

namespace untilt::cli {

int32_t otsu_level(const uint64_t histogram[256]) { return page::otsu_level(histogram); }

int32_t auto_threshold(const io::page& p, bool dark_paper) {
    const page::page_view view = {p.pixels.data(), p.format, p.width, p.height, p.stride, 0};
    return page::auto_threshold(view, dark_paper);
}

}  // namespace untilt::cli
