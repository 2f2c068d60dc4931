#include "orient/upright.h"

#include <algorithm>
#include <cstring>

#include "formats/pixel_formats.h"

namespace untilt::page {
namespace {

// Pixels are copied in tiles of this many rows and columns, so that the
// columns a quarter turn reads stay in the cache while a tile's rows use
// them.
constexpr int32_t tile = 64;

// Where output pixel (x, y) comes from in an image `w` x `h` turned by
// `deg`: the source's column and row are each linear in x and y, so that
// a row of the output walks the source by one fixed step.
struct source_of {
    int64_t col0, col_x, col_y;  // source column = col0 + x * col_x + y * col_y
    int64_t row0, row_x, row_y;  // source row likewise
    source_of(int32_t deg, int32_t w, int32_t h) {
        switch (deg) {
            case 90: *this = {w - 1, 0, -1, 0, 1, 0}; break;
            case 180: *this = {w - 1, -1, 0, h - 1, 0, -1}; break;
            case 270: *this = {0, 0, 1, h - 1, -1, 0}; break;
            default: *this = {0, 1, 0, 0, 0, 1}; break;
        }
    }
    source_of(int64_t c0, int64_t cx, int64_t cy, int64_t r0, int64_t rx, int64_t ry)
        : col0(c0), col_x(cx), col_y(cy), row0(r0), row_x(rx), row_y(ry) {}
};

// One plane of whole-byte pixels of `Bytes` bytes: `rows` is the plane's
// first row, `step` the bytes between its rows.
template <int Bytes>
void turn_plane(const uint8_t* rows, size_t step, const source_of& from, int32_t ow, int32_t oh,
                uint8_t* out, size_t out_step) {
    const auto row_step = static_cast<int64_t>(step);
    // The source's bytes from one output pixel to the next along a row.
    const int64_t along = from.col_x * Bytes + from.row_x * row_step;
    for (int32_t ty = 0; ty < oh; ty += tile)
        for (int32_t tx = 0; tx < ow; tx += tile) {
            const int32_t x1 = std::min(ow, tx + tile);
            for (int32_t y = ty; y < std::min(oh, ty + tile); ++y) {
                uint8_t* o =
                    out + static_cast<size_t>(y) * out_step + static_cast<size_t>(tx) * Bytes;
                const int64_t col = from.col0 + tx * from.col_x + y * from.col_y;
                const int64_t row = from.row0 + tx * from.row_x + y * from.row_y;
                const uint8_t* s = rows + row * row_step + col * Bytes;
                for (int32_t x = tx; x < x1; ++x, o += Bytes, s += along) std::memcpy(o, s, Bytes);
            }
        }
}

void turn_bits(const page_view& v, const source_of& from, int32_t ow, int32_t oh, uint8_t* out,
               size_t out_step) {
    for (int32_t ty = 0; ty < oh; ty += tile)
        for (int32_t tx = 0; tx < ow; tx += tile) {
            const int32_t x1 = std::min(ow, tx + tile);
            for (int32_t y = ty; y < std::min(oh, ty + tile); ++y) {
                uint8_t* o = out + static_cast<size_t>(y) * out_step;
                int64_t col = from.col0 + tx * from.col_x + y * from.col_y;
                int64_t row = from.row0 + tx * from.row_x + y * from.row_y;
                for (int32_t x = tx; x < x1; ++x, col += from.col_x, row += from.row_x) {
                    const uint8_t byte = v.pixels[row * v.stride + (col >> 3)];
                    if ((byte >> (7 - (col & 7))) & 1)
                        o[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
                }
            }
        }
}

}  // namespace

bool upright_layout_of(const page_view& view, int32_t deg, upright_layout& out) {
    if (deg != 0 && deg != 90 && deg != 180 && deg != 270) return false;
    const pixel_format f = format_facts(view.format);
    if (f.code == 0 || view.width <= 0 || view.height <= 0) return false;
    const bool quarter = deg == 90 || deg == 270;
    out.width = quarter ? view.height : view.width;
    out.height = quarter ? view.width : view.height;
    out.stride = static_cast<int32_t>(pixel_row_bytes(view.format, out.width));
    out.bytes = static_cast<size_t>(out.stride) * static_cast<size_t>(out.height) *
                static_cast<size_t>(f.planes);
    return true;
}

void turn_upright(const page_view& view, int32_t deg, uint8_t* out) {
    upright_layout l;
    if (!upright_layout_of(view, deg, l)) return;
    std::memset(out, 0, l.bytes);
    const source_of from(deg, view.width, view.height);
    const pixel_format f = format_facts(view.format);
    if (view.format == FMT_BILEVEL) {
        turn_bits(view, from, l.width, l.height, out, static_cast<size_t>(l.stride));
        return;
    }
    const auto planes = static_cast<size_t>(f.planes);
    const size_t step = planes * static_cast<size_t>(view.stride);
    const size_t out_step = planes * static_cast<size_t>(l.stride);
    for (size_t p = 0; p < planes; ++p) {
        const uint8_t* rows = view.pixels + p * static_cast<size_t>(view.stride);
        uint8_t* o = out + p * static_cast<size_t>(l.stride);
        switch (pixel_bytes(view.format)) {
            case 1: turn_plane<1>(rows, step, from, l.width, l.height, o, out_step); break;
            case 2: turn_plane<2>(rows, step, from, l.width, l.height, o, out_step); break;
            case 3: turn_plane<3>(rows, step, from, l.width, l.height, o, out_step); break;
            case 4: turn_plane<4>(rows, step, from, l.width, l.height, o, out_step); break;
            case 6: turn_plane<6>(rows, step, from, l.width, l.height, o, out_step); break;
            case 8: turn_plane<8>(rows, step, from, l.width, l.height, o, out_step); break;
        }
    }
}

}  // namespace untilt::page
