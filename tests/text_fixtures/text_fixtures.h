// Drawn pages with real text: glyphs rasterised with FreeType from the DejaVu
// fonts, laid out in columns, tables and around photos, turned by an exact
// angle and written in any of the four pixel formats. Everything is
// computed; the same inputs always give the same bytes.
//
// Two steps, so a test can turn one page many ways without laying it out
// again: lay_out() places glyphs, rules, photos and strokes on the unturned
// sheet; shoot() turns the sheet about the image centre, puts it on a
// background (or lets it fill the image) and draws everything at its turned
// place. Glyphs are rendered by FreeType through the turn itself (unhinted,
// at their exact sub-pixel origins), so text lines have exactly the angle.
//
// Sheet coordinates: u to the right, v down, in pixels, (0, 0) the sheet's
// top-left corner. Positive angles make text lines descend to the right (y
// down), as in fixtures::sheet::angle_deg.
#ifndef UNTILT_TESTS_TEXT_FIXTURES_H
#define UNTILT_TESTS_TEXT_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace untilt::text_fixtures {

enum class layout {
    one_column,       // justified paragraphs across the text width
    two_columns,      // two narrower columns
    table,            // paragraphs around a table with ruled lines
    photo_block,      // paragraphs around a photo (gradient and noise)
    gutter_shadow,    // one column, a dark band along the left side
    faded_ink,        // one column, light ink under uneven lighting
    title_two_lines,  // a bold title and two lines of text, nothing else
    blank,            // paper only
    photo_only,       // two photos, no text
    scribbles,        // random curved pen strokes, no lines
};

enum class typeface { serif, sans };

// The unturned sheet.
struct page {
    layout kind = layout::one_column;
    typeface face = typeface::serif;
    double dpi = 300;
    double width_in = 210.0 / 25.4, height_in = 297.0 / 25.4;  // A4
    double point_size = 10;                                    // body text
    uint32_t seed = 1;                                         // words, photos and strokes
};

struct glyph_place {
    int font = 0;  // index into design::fonts
    char code = 0;
    double u = 0, v = 0;  // pen origin on the baseline
};
struct box {
    double u0 = 0, v0 = 0, u1 = 0, v1 = 0;
};
struct photo {
    box area;
    uint32_t seed = 0;
};
struct dot {
    double u = 0, v = 0, radius = 0;
};
struct font_use {
    std::string file;
    double pixels = 0;  // em size
};

// The sheet laid out, not yet drawn.
struct design {
    int32_t width = 0, height = 0;  // the sheet, in pixels
    uint8_t paper = 235, ink = 25;
    bool faded_light = false;  // uneven lighting across the sheet
    double shadow_width = 0;   // a gutter shadow along the left side, pixels
    std::vector<font_use> fonts;
    std::vector<glyph_place> glyphs;
    std::vector<box> rules;  // solid ink boxes
    std::vector<photo> photos;
    std::vector<dot> dots;  // pen strokes
    std::string error;      // non-empty when a font could not be loaded
};

// Path of a font file, from the folder the build names.
std::string font_path(const char* file_name);

design lay_out(const page& p);

struct shot {
    double angle_deg = 0;
    int32_t format = FMT_GRAY8;  // FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR
    // Background visible around the sheet, in sheet pixels on each side; at
    // 0 the sheet fills the image and what turning uncovers shows
    // `background` too (a white lid by default).
    int32_t margin = 0;
    uint8_t background = 255;
    bool mirror = false;  // left-right mirror of the whole image
    double bow = 0;       // text lines bend: pixels a line's ends sit below its middle
    int noise = 0;        // +-noise on every gray sample
    uint32_t seed = 1;    // for the noise
    int32_t stride_padding = 0;
    // The sheet falls this many sheet pixels short of its laid-out size at
    // each side, over which the background shows: bands along the sheet's
    // edges, square to its lines, what text lies under them hidden.
    struct sides {
        int32_t top = 0, bottom = 0, left = 0, right = 0;
    } short_by;
    // Quarter turns clockwise (0 to 3) on top of the angle: the sheet lies
    // sideways or upside down, and odd turns swap the image's sides.
    int quarter_turns = 0;
};

// Bilevel: bit set (white) where the gray value is at least midway between
// paper and ink. Colour: slightly different channels, as in fixtures::draw.
// An empty design or an unknown format gives an empty image; a font that
// does not load gives an empty image and the reason in `error`.
fixtures::image shoot(const design& d, const shot& s, std::string* error = nullptr);

}  // namespace untilt::text_fixtures

#endif  // UNTILT_TESTS_TEXT_FIXTURES_H
