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

// And of the text measurement.
struct text_figures {
    bool measured = false;
    double clarity = 0;
    double spread_deg = 0;
    double angle_deg = 0;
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
};

struct decision {
    source from = source::none;
    reason why = reason::neither;
    double angle_deg = 0;
};

// Kept sides agree when their angles lie within this of each other. The
// library fits each side to border samples 32 or 128 pixels apart whose
// depths are whole pixels; on drawn sheets its kept sides differ by up to
// about 0.1 degree, and a lid shadow, the image frame or a fill corner taken
// for a side differs from the true sides by far more.
inline constexpr double BORDER_AGREE_DEG = 0.25;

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
