// Which measurement to trust. Each is judged by how well its own
// independent parts agree: the border by the spread of the sides it kept,
// the text by the spread of its halves' angles.
#pragma once

#include <cstdint>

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

enum class method { automatic, border, text };
enum class source { none, border, text };

// The reasons, numbered as the public header numbers them.
enum class reason : int32_t {
    border_agrees = 1,
    border_tighter = 2,
    text_only = 3,
    text_tighter = 4,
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

// When both measurements hold, the border is preferred unless the text's
// halves agree better by more than this: the border's sides are a sheet's
// width apart against a half page for the text's halves, and its exact
// angle and page region are what callers of the library rely on.
inline constexpr double BORDER_PREFERENCE_DEG = 0.2;

// Lines stand out clearly when the best direction's score is at least
// this many times the median over the sweep, and the text has one angle
// when its halves agree within the second figure.
struct text_limits {
    double min_clarity = 0;
    double max_spread_deg = 0;
};

// The defaults. Drawn text pages score 8 to 12 against their sweep's median
// and blank pages, photos and scribbles 0 to 2: 4 keeps clear of both.
inline constexpr double TEXT_MIN_CLARITY = 4.0;
// The halves of a flat text page agree within about 0.03 degree; lines
// bent by a book's curve or written by hand differ by tenths.
inline constexpr double TEXT_MAX_SPREAD_DEG = 0.1;

decision decide(const border_figures& border, const text_figures& text, method m,
                const text_limits& limits);

}  // namespace untilt::page
