// The overlay: lines are drawn as runs of small squares, clipped to the
// image first so that a nearly vertical "top" line costs no more than its
// visible part.
#include "untilt/overlay.h"

#include <algorithm>
#include <cmath>

namespace untilt::cli {

namespace {

io::page colour_copy(const io::page& p) {
    io::page out = io::convert_page(p, FMT_RGB24);
    // A picture for people, not the page: nothing of the file's comes along.
    out.meta = {};
    out.stored = {};
    return out;
}

// Liang-Barsky: cuts the segment a-b to the box [lo, hi] on both axes;
// false when nothing of it is inside.
bool clip(point& a, point& b, point lo, point hi) {
    double t0 = 0, t1 = 1;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - lo.x, hi.x - a.x, a.y - lo.y, hi.y - a.y};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    b = {a.x + t1 * dx, a.y + t1 * dy};
    a = {a.x + t0 * dx, a.y + t0 * dy};
    return true;
}

void stamp(io::page& img, int64_t cx, int64_t cy, int32_t size, colour c) {
    const int64_t half = size / 2;
    for (int64_t y = cy - half; y < cy - half + size; ++y) {
        if (y < 0 || y >= img.height) continue;
        for (int64_t x = cx - half; x < cx - half + size; ++x) {
            if (x < 0 || x >= img.width) continue;
            uint8_t* px = img.pixels.data() + y * img.stride + 3 * x;
            px[0] = c.r;
            px[1] = c.g;
            px[2] = c.b;
        }
    }
}

void draw_segment(io::page& img, point a, point b, int32_t size, colour c) {
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
        return;
    if (!clip(a, b, {-1.0 * size, -1.0 * size}, {img.width + 1.0 * size, img.height + 1.0 * size}))
        return;
    const double steps = std::ceil(std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)));
    for (double k = 0; k <= steps; ++k) {
        const double t = steps == 0 ? 0 : k / steps;
        stamp(img, std::llround(a.x + t * (b.x - a.x)), std::llround(a.y + t * (b.y - a.y)), size,
              c);
    }
}

// A side's fitted line across the whole image: top and bottom lines give
// the row per column, left and right lines the column per row.
void draw_border_line(io::page& img, int side, const untilt_page_side& fit, int32_t size,
                      colour c) {
    const double far_col = img.width - 1, far_row = img.height - 1;
    if (side == UNTILT_PAGE_SIDE_TOP || side == UNTILT_PAGE_SIDE_BOTTOM)
        draw_segment(img, {0, fit.intercept}, {far_col, fit.intercept + fit.slope * far_col}, size,
                     c);
    else
        draw_segment(img, {fit.intercept, 0}, {fit.intercept + fit.slope * far_row, far_row}, size,
                     c);
}

}  // namespace

point page_corner_in_source(const page_result& r, double x, double y) {
    // The destination anchor B is where the turn's fixed point lands; the
    // region's corner (info.x, info.y) is that fixed point less B.
    const untilt_page_result& e = r.engine;
    const double bx = e.dest_anchor_x, by = e.dest_anchor_y;
    const double dx = x - bx, dy = y - by;
    const double c = std::cos(e.region_tilt_rad), s = std::sin(e.region_tilt_rad);
    return {e.page.x + bx + dx * c - dy * s, e.page.y + by + dx * s + dy * c};
}

io::page draw_overlay(const io::page& source, const page_result& r) {
    io::page img = colour_copy(source);
    const int32_t size = std::max(1, (std::min(img.width, img.height) + 250) / 500);
    const untilt_page_result& e = r.engine;
    for (int s = 0; s < UNTILT_PAGE_SIDES; ++s) {
        if (!e.sides[s].found) continue;
        const colour c = e.sides[s].kept ? KEPT_LINE : DROPPED_LINE;
        draw_border_line(img, s, e.sides[s], size, c);
    }
    // The text's direction through the page's centre, beside the borders,
    // and each half's through its own middle: where they part, the page
    // has no one angle.
    const auto direction = [&](double degrees, double cx, double cy, double reach, colour c) {
        const double a = degrees * 3.14159265358979323846 / 180;
        draw_segment(img, {cx - reach * std::cos(a), cy - reach * std::sin(a)},
                     {cx + reach * std::cos(a), cy + reach * std::sin(a)}, size, c);
    };
    if (e.text_found) {
        const double w = img.width, h = img.height;
        direction(e.text_angle_deg, w / 2, h / 2, w / 2, TEXT_LINE);
        // Left, right, top and bottom, as the record orders them.
        const point middles[4] = {
            {w / 4, h / 2}, {3 * w / 4, h / 2}, {w / 2, h / 4}, {w / 2, 3 * h / 4}};
        for (int k = 0; k < 4; ++k)
            if (std::isfinite(e.text_halves_deg[k]))
                direction(e.text_halves_deg[k], middles[k].x, middles[k].y, w / 5, HALF_LINE);
    }
    // Up, as the page's text tells it: a sixth of the image long.
    if (e.orientation_reason == UNTILT_PAGE_ORIENT_TOLD) {
        const double a = (e.orientation_deg - 90) * 3.14159265358979323846 / 180;
        const double cx = img.width / 2.0, cy = img.height / 2.0;
        const double reach = std::min(img.width, img.height) / 6.0, head = reach / 3;
        const point tip = {cx + reach * std::cos(a), cy + reach * std::sin(a)};
        draw_segment(img, {cx, cy}, tip, size, UP_ARROW);
        for (const double side : {-1.0, 1.0}) {
            const double b = a + 3.14159265358979323846 + side * 0.5;
            draw_segment(img, tip, {tip.x + head * std::cos(b), tip.y + head * std::sin(b)}, size,
                         UP_ARROW);
        }
    }
    const double w = e.page.width, h = e.page.height;
    const point corners[4] = {page_corner_in_source(r, 0, 0), page_corner_in_source(r, w, 0),
                              page_corner_in_source(r, w, h), page_corner_in_source(r, 0, h)};
    for (int k = 0; k < 4; ++k)
        draw_segment(img, corners[k], corners[(k + 1) % 4], size, PAGE_OUTLINE);
    return img;
}

}  // namespace untilt::cli
