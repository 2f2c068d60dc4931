// What the engine's tests share: a context that frees itself, the image
// and result records, and the two kinds of page they straighten.
#pragma once

#include <cstring>

#include "fixtures/fixtures.h"
#include "text_fixtures/text_fixtures.h"
#include "untilt_page.h"

namespace untilt::page_fixtures {

using untilt::fixtures::image;

struct engine {
    untilt_page_ctx* ctx = untilt_page_new();
    engine() = default;
    engine(const engine&) = delete;
    ~engine() { untilt_page_free(ctx); }
};

inline untilt_page_image view_of(const image& img) {
    return {img.pixels.data(), img.format, img.width, img.height, img.stride, 0};
}

inline untilt_page_result new_result() {
    untilt_page_result r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    return r;
}

// A sheet with lines of words on a dark background: all four borders show.
inline image bordered(int32_t format, double angle, int32_t width = 900, int32_t height = 1200) {
    untilt::fixtures::sheet s;
    s.width = width;
    s.height = height;
    s.format = format;
    s.angle_deg = angle;
    s.sheet_width = width - 200;
    s.sheet_height = height - 200;
    s.centre_x = width / 2;
    s.centre_y = height / 2;
    s.text_marks = true;
    return untilt::fixtures::draw(s);
}

// The borderless pages' sheet: A4 at 150 dpi, 1-inch margins.
inline const untilt::text_fixtures::design& text_page() {
    static const untilt::text_fixtures::design page = [] {
        untilt::text_fixtures::page p;
        p.dpi = 150;
        return untilt::text_fixtures::lay_out(p);
    }();
    return page;
}

// A page of real text that fills the image: no sheet edge shows, and
// what the turn uncovered is a white lid.
inline image borderless(int32_t format, double angle) {
    untilt::text_fixtures::shot shot;
    shot.angle_deg = angle;
    shot.format = format;
    image img = untilt::text_fixtures::shoot(text_page(), shot);
    img.paper = text_page().paper;
    return img;
}

// The borderless page with its sheet short of the image along some sides
// (by as many pixels as `bands` says, within its margins), where a dark
// background shows: bands square to its lines.
inline image banded(int32_t format, double angle, untilt::text_fixtures::shot::sides bands) {
    untilt::text_fixtures::shot shot;
    shot.angle_deg = angle;
    shot.format = format;
    shot.background = 25;
    shot.short_by = bands;
    image img = untilt::text_fixtures::shoot(text_page(), shot);
    img.paper = text_page().paper;
    return img;
}

}  // namespace untilt::page_fixtures
