// The page's orientation: which way its text stands, told from the ink
// points the content measurement collected. First whether the lines run
// across the stored page or down it (which direction's profile is the
// sharper, swept around the text's angle and a quarter turn from it), then
// which way up the letters stand: in Latin-like scripts, ascenders and
// capitals above the x-height band outweigh descenders below it, line
// after line. A page that does not show both clearly gets no orientation:
// a wrong quarter turn does far more harm than none.
//
// Plain functions over plain records; no static state, every buffer in the
// scratch record.
#pragma once

#include <cstdint>
#include <vector>

#include "content/content.h"

namespace untilt::page {

// Why the orientation is what it is, numbered as the public header numbers
// UNTILT_PAGE_ORIENT_*.
enum class orient_reason : int32_t {
    not_measured = 0,  // the text was not measured
    told = 1,          // the lines and their letters tell it
    no_lines = 2,      // no lines stand out: no text, a photo, a drawing
    both_ways = 3,     // lines stand out as much along as across
    few_lines = 4,     // too few lines to trust
    no_lean = 5,       // the letters do not lean clearly up or down
};

struct orient_result {
    bool measured = false;
    // How far the page as stored is turned clockwise from upright: 0, 90,
    // 180 or 270; -1 when unsure.
    int32_t deg = -1;
    double confidence = 0;  // 0 to 1; how sure, also where the answer is unsure
    orient_reason why = orient_reason::not_measured;

    // The figures behind it. The lines' direction, degrees as the content
    // measurement's (0 across the stored page, 90 down it).
    double line_angle_deg = 0;
    double dominance = 0;  // the lines' direction's best score against the other's
    double clarity = 0;    // and against its own sweep's median
    double pitch = 0;      // the lines' pitch, work pixels; 0 where none shows
    int32_t lines = 0;     // lines found, the most in any strip along them
    // Ink above the x-height band against below, summed over the lines:
    // (above - below) / (above + below), "above" being the lines' upper
    // side as the page lies stored (its right for lines down the page).
    double lean = 0;
    double agreeing = 0;  // the share of the lines' ink leaning the page's way
};

struct orient_scratch {
    std::vector<float> across, down;  // the coarse level's strips, each way
    std::vector<float> places;
    std::vector<float> profile;
    std::vector<double> wide, scores, sorted, correlation;
    std::vector<float> strips;  // profiles across the lines, one per strip along them
    std::vector<float> smooth, kernel;
    std::vector<int32_t> humps;  // the lines of a strip's profile
};

// The orientation of the page whose ink points (xs, ys, ws) `points` holds,
// as measure_content left them with `text`: read only. Gives `measured`
// false for a text measurement that failed, and where the scratch record's
// buffers cannot grow (no exception leaves it).
void measure_orientation(const content_scratch& points, const content_result& text,
                         orient_scratch& scratch, orient_result& out);

}  // namespace untilt::page
