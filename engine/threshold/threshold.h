// The paper threshold chosen per page when the caller gives none: the tool,
// the Python module and the engine's own callers all choose it here, so the
// same page gets the same threshold everywhere.
#pragma once

#include <cstdint>

#include "formats/page_view.h"

namespace untilt::page {

// Otsu's threshold over 256 levels: the level that best splits the histogram
// into a dark and a light class (the middle one when several split alike).
// Returns the last level of the dark class, or -1 when fewer than two
// levels occur.
int32_t otsu_level(const uint64_t histogram[256]);

// The threshold for a gray or colour page, as the library compares it: light
// paper passes above it, dark paper below it. Colour pixels pass when any
// channel does, so the histogram is of the brightest channel (the darkest
// for dark paper). A 1-bit page needs none and gets 0.
int32_t auto_threshold(const page_view& p, bool dark_paper);

// auto_threshold's threshold for the histogram of its samples (the
// brightest channel's, the darkest's for dark paper), however gathered.
int32_t histogram_threshold(const uint64_t histogram[256], bool dark_paper);

}  // namespace untilt::page
