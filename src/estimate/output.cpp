// The output stage: the background fill, then the straightened page, the
// crop-only copy, or the unrotated working region.
#include <cstddef>
#include <cstring>

#include "estimate/stages.h"
#include "output/copy.h"
#include "output/rotate.h"

namespace untilt {

namespace {

using rotation_fn = int32_t (*)(const image_view&, const image_view&, anchor, anchor, double);

// Copies `region` of the source to the destination's top-left corner. A
// planar image is copied as one byte image of three times as many rows, so
// each plane row goes as a byte row.
void copy_region(const call_record& c, image_view region) {
    switch (c.format) {
        case FMT_BILEVEL: copy_region_bilevel(region, c.stride, c.destination); break;
        case FMT_RGB24: copy_region_rgb(region, c.stride, c.destination); break;
        case FMT_RGB_PLANAR:
            region.rows *= 3;
            region.y *= 3;
            region.height *= 3;
            copy_region_bytes(region, c.stride, c.destination);
            break;
        default: copy_region_bytes(region, c.stride, c.destination); break;
    }
}

}  // namespace

void fill_output(const untilt_state& st, const call_record& c) {
    uint8_t fill = 0;
    if (st.s_mode & MODE_PAPER_FILL) {
        // Dark paper has no tone samples; a light sheet with none counted is white.
        fill = 255;
        if (!(st.s_mode & MODE_DARK_PAPER) && st.s_paper_count != 0)
            fill = static_cast<uint8_t>(st.s_paper_sum / st.s_paper_count);
    }
    std::memset(c.destination, fill,
                static_cast<size_t>(c.row_bytes) * static_cast<size_t>(c.height));
}

void copy_working_region(const call_record& c) { copy_region(c, c.work); }

void crop_page(untilt_state& st, const call_record& c) {
    image_view page = {const_cast<uint8_t*>(c.source), c.work.stride, c.work.rows,
                       st.s_info.x, st.s_info.y, c.dest.width, c.dest.height};
    // The region is clamped to the image, and the result says so too.
    if (page.x < 0) {
        page.width += page.x;
        page.x = 0;
    }
    if (page.y < 0) {
        page.height += page.y;
        page.y = 0;
    }
    if (page.x + page.width > c.width) page.width = c.width - page.x;
    if (page.y + page.height > c.height) page.height = c.height - page.y;
    st.s_info.x = page.x;
    st.s_info.y = page.y;
    st.s_info.width = page.width;
    st.s_info.height = page.height;
    copy_region(c, page);
}

void rotate_page(const untilt_state& st, const call_record& c) {
    const bool smooth = st.s_mode & MODE_INTERPOLATE;
    rotation_fn rotate = smooth ? rotate_gray_smooth : rotate_gray;
    if (c.format == FMT_BILEVEL) rotate = smooth ? rotate_bilevel_smooth : rotate_bilevel;
    if (c.format == FMT_RGB24) rotate = smooth ? rotate_rgb_smooth : rotate_rgb;
    if (c.format != FMT_RGB_PLANAR) {
        rotate(c.work, c.dest, c.source_anchor, c.dest_anchor, c.final_angle);
        return;
    }
    // One plane at a time, as an 8-bit image whose rows are three plane rows apart.
    for (int plane = 0; plane < 3; ++plane) {
        image_view from = c.work, to = c.dest;
        from.stride = to.stride = 3 * c.stride;
        from.pixels += static_cast<ptrdiff_t>(plane) * c.stride;
        to.pixels += static_cast<ptrdiff_t>(plane) * c.stride;
        rotate(from, to, c.source_anchor, c.dest_anchor, c.final_angle);
    }
}

}  // namespace untilt
