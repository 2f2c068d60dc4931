// The output stage: the background fill, then the straightened page, the
// crop-only copy, or the unrotated working region.
//
// The page and the crop fill only the bytes that they do not write
// themselves, so each output byte is written once; the bytes are those of
// filling everything first.
#include <cstddef>
#include <cstring>

#include "estimate/stages.h"
#include "output/copy.h"
#include "output/frame.h"
#include "output/rotate.h"

namespace untilt {

namespace {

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

// 0, or with MODE_PAPER_FILL the mean paper tone. Dark paper has no tone
// samples; a light sheet with none counted is white.
uint8_t fill_byte(const untilt_state& st) {
    if (!(st.s_mode & MODE_PAPER_FILL)) return 0;
    if (!(st.s_mode & MODE_DARK_PAPER) && st.s_paper_count != 0)
        return static_cast<uint8_t>(st.s_paper_sum / st.s_paper_count);
    return 255;
}

// The destination as rows of `stride` bytes: plane rows for a planar image.
uint8_t* buffer_row(const call_record& c, int64_t r) {
    return c.destination + static_cast<ptrdiff_t>(r * c.stride);
}

int64_t buffer_rows(const call_record& c) {
    return int64_t{c.height} * (c.format == FMT_RGB_PLANAR ? 3 : 1);
}

// Fills bytes [0, from) and [to, stride) of buffer row r; all of it when to <= from.
void fill_row_around(const call_record& c, int64_t r, int64_t from, int64_t to, uint8_t fill) {
    uint8_t* row = buffer_row(c, r);
    if (to > c.stride) to = c.stride;
    if (to <= from) {
        std::memset(row, fill, static_cast<size_t>(c.stride));
        return;
    }
    std::memset(row, fill, static_cast<size_t>(from));
    std::memset(row + to, fill, static_cast<size_t>(c.stride - to));
}

// The fill, but only where copying `region` to the top-left corner will not
// write: the copy overwrites the rest with bytes that do not depend on it.
void fill_around_copy(const call_record& c, const image_view& region, uint8_t fill) {
    int64_t rows = 0, bytes = 0;
    if (region.width > 0 && region.height > 0) {
        rows = region.height;
        bytes = pixel_row_bytes(c.format, region.width);
        if (c.format == FMT_RGB_PLANAR) rows *= 3;
        // The copy refuses a 1-bit region wider than the stride.
        if (c.format == FMT_BILEVEL && bytes > c.stride) rows = 0;
    }
    for (int64_t r = 0; r < rows; ++r) fill_row_around(c, r, 0, bytes, fill);
    std::memset(buffer_row(c, rows), fill, static_cast<size_t>((buffer_rows(c) - rows) * c.stride));
}

// The fill, but only where the rotation will not write: outside each row's
// span, and for 1-bit rows in the span's partial first and last bytes too,
// whose outside bits the rotation keeps.
void fill_around_rotation(const call_record& c, uint8_t fill) {
    const rotation_frame f =
        make_frame(c.work, c.dest, c.source_anchor, c.dest_anchor, c.final_angle);
    const int planes = c.format == FMT_RGB_PLANAR ? 3 : 1;
    for (int64_t Y = 0; Y < c.height; ++Y) {
        span s{0, -1};
        if (Y >= f.y_lo && Y <= f.y_hi) s = solved_row_span(f, Y);
        int64_t from = 0, to = 0;  // bytes the rotation writes whole
        if (s.first <= s.last) {
            from = s.first;
            to = s.last + 1;
            if (c.format == FMT_RGB24) from *= 3, to *= 3;
            if (c.format == FMT_BILEVEL) from = (from + 7) >> 3, to >>= 3;
        }
        for (int p = 0; p < planes; ++p) fill_row_around(c, planes * Y + p, from, to, fill);
    }
}

}  // namespace

void fill_output(const untilt_state& st, const call_record& c) {
    std::memset(c.destination, fill_byte(st),
                static_cast<size_t>(c.row_bytes) * static_cast<size_t>(c.height));
}

void copy_working_region(const call_record& c) { copy_region(c, c.work); }

void crop_page(untilt_state& st, const call_record& c) {
    image_view page = {const_cast<uint8_t*>(c.source),
                       c.work.stride,
                       c.work.rows,
                       st.s_info.x,
                       st.s_info.y,
                       c.dest.width,
                       c.dest.height};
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
    fill_around_copy(c, page, fill_byte(st));
    copy_region(c, page);
}

void rotate_page(const untilt_state& st, const call_record& c) {
    fill_around_rotation(c, fill_byte(st));
    rotate_format(c.format, st.s_mode & MODE_INTERPOLATE, c.work, c.dest, c.source_anchor,
                  c.dest_anchor, c.final_angle);
}

}  // namespace untilt
