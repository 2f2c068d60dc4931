// Which measurement to trust. Each is judged by how well its own
// independent parts agree: the border by the spread of the sides it kept,
// the text by the spread of its halves' angles.
#pragma once

#include <cstdint>

#include "untilt_page.h"

namespace untilt::page {

// What the decision needs of the border measurement.
struct border_figures {
    bool found = false;  // the library found an angle
    int32_t sides_kept = 0;
    double spread_deg = 0;
    double angle_deg = 0;
};

// And of the text measurement: the whole page's angle and, where at least
// two halves were measured, the range of their angles and their median.
struct text_figures {
    bool measured = false;
    double clarity = 0;
    double spread_deg = 0;
    double angle_deg = 0;
    bool halves_known = false;
    double halves_low = 0, halves_high = 0, halves_median = 0;  // of those measured
    int32_t halves_measured = 0;
};

enum class source { none, border, text };

// The reasons, numbered as the public header numbers them.
enum class reason : int32_t {
    border_agrees = 1,
    both_agree = 2,
    text_only = 3,
    text_disagrees = 4,
    neither = 5,
    border_asked = 6,
    text_asked = 7,
    angle_given = 8,
    both_weak = 9,
    halves_agree = 10,
    whole_disagrees = 11,
};

struct decision {
    source from = source::none;
    reason why = reason::neither;
    double angle_deg = 0;
};

// Kept sides agree when their angles lie within this of each other. The
// library fits each side to border samples 32 or 128 pixels apart whose
// depths are whole pixels; on drawn sheets its kept sides differ by up to
// about 0.1 degree. Real sheets are cut askew and bowed by the feed: on the
// real scans whose sheet edges were measured by hand the kept sides spread
// 0.03 to 0.49 degree (a sheet-fed page), while a lid shadow, a page-block
// layer, a photocopy's dark strip or an open book's outline taken for a
// side spread them 0.64 to 1.46.
inline constexpr double BORDER_AGREE_DEG = 0.55;

// The whole page's text angle holds only within its halves' range widened
// by this: on the real scans the whole lies at most 0.06 degree outside it
// where it is right, while a page whose peak is set by one block (a
// fragment, a photo's edge) lies 0.7 outside halves that agree.
inline constexpr double WHOLE_IN_HALVES_DEG = 0.2;

// Faint text: lines that stand out less than clearly hold where all four
// halves are measured and agree within this, and the whole lies among them.
// Drawn pages without lines stay below a clarity of 3.7, real text pages
// whose halves agree measure from 4 (a 1-bit magazine page 5.8, a till
// receipt 5.0, a JPEG slip 4.0); lines beyond the sweep's end give a false
// peak near the end at about 4.8, off its own halves.
inline constexpr double FAINT_MIN_CLARITY = 4;
inline constexpr double FAINT_MAX_SPREAD_DEG = 0.3;

// Text clear enough to be what is read, over a border that holds but
// disagrees with it, even where its halves spread past one angle: a book
// page whose sheet is cut 0.8 degree off its curving lines (clarity 38,
// halves 0.71 apart) reads level only by its text.
inline constexpr double READ_MIN_CLARITY = 6;
inline constexpr double READ_MAX_SPREAD_DEG = 1.0;

// Two weak witnesses: a border whose sides spread up to this, with two or
// more kept, and text of at least the clarity below whose halves spread up
// to READ_MAX_SPREAD_DEG, hold together when their angles lie within
// WEAK_AGREE_DEG: the text is measured to about 0.02 degree and the border
// to about 0.1, and two wrong measurements rarely land that close (a
// sheet-fed page: border -0.47 with sides 0.49 apart, handwriting -0.42 at
// clarity 4.1; truth -0.43).
inline constexpr double WEAK_BORDER_SPREAD_DEG = 1.2;
inline constexpr double WEAK_MIN_CLARITY = 3;
inline constexpr double WEAK_AGREE_DEG = 0.15;

// When both measurements hold and differ by at most this, they are taken
// to agree, and the border's angle and page region stand: they are what
// callers of the library rely on. The text is measured to about 0.02
// degree and the border to about 0.1, so honest agreement stays well
// inside it. When they differ by more, the straight edges the border found
// are not the page's: the black corners another tool's turn left, a page
// block's edge in a book, a sheet cut askew. The text is what is read, and
// it is what comes out level.
inline constexpr double AGREEMENT_DEG = 0.3;

// Lines stand out clearly when the best direction's score is at least
// this many times the median over the sweep, and the text has one angle
// when its halves agree within the second figure.
struct text_limits {
    double min_clarity = 0;
    double max_spread_deg = 0;
};

decision decide(const border_figures& border, const text_figures& text, untilt_page_method m,
                const text_limits& limits);

}  // namespace untilt::page
