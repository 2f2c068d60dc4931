/*
 * Composes artificial book pages and renders them as test images at a chosen turn. lay_out turns a
 * page description into a design: lists of glyphs, rules, dots and photos in sheet pixels, with v
 * growing downwards. shoot takes that design and a shot, opens the same fonts again, and first
 * gathers ink into a coverage buffer as large as the image. It then walks the output pixels, maps
 * each one back to the sheet and mixes paper, photos, ink, shading, background and noise before
 * packing the row. Variation comes from the seeds of page and shot, and a font that fails to load
 * is reported through the design's error text.
 */
#include "text_fixtures/text_fixtures.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>

#ifndef UNTILT_TEST_FONT_DIR
#error "UNTILT_TEST_FONT_DIR names the folder of the DejaVu fonts"
#endif

namespace untilt::text_fixtures {
namespace {

using fixtures::prng;

// Takes the first draw of a generator seeded with the value, which makes it a hash: grain and
// noise depend on a pixel's coordinates and not on the order in which pixels are visited.
uint64_t mix(uint64_t a) {
    prng r{a};
    return r.next();
}

// Rounded to nearest (halves up), clamped; without a library call, since it
// runs for every pixel.
uint8_t clamp_byte(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v + 0.5); }

// Entries must begin with a lowercase ASCII letter, because sentence_word capitalises by
// arithmetic on the first character. Words are picked by index, so adding, removing or reordering
// entries changes the page that a seed produces.
constexpr const char* words[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "paper",
    "scanner",
    "margin",
    "library",
    "letters",
    "straight",
    "measure",
    "angle",
    "printed",
    "volume",
    "chapter",
    "careful",
    "together",
    "between",
    "without",
    "morning",
    "quietly",
    "northern",
    "question",
    "evidence",
    "mountain",
    "harbour",
    "journey",
    "committee",
    "household",
    "particular",
    "government",
    "experience",
    "development",
    "information",
    "understanding",
    "river",
    "window",
    "garden",
    "winter",
    "summer",
    "history",
    "village",
    "market",
    "travel",
    "number",
    "figure",
    "table",
    "record",
    "method",
    "result",
    "report",
    "season",
    "picture",
    "account",
    "light",
    "shadow",
    "corner",
    "column",
    "border",
    "little",
    "great",
    "small",
    "early",
    "later",
    "often",
    "always",
    "never",
    "under",
    "above",
    "against",
    "during",
    "before",
    "after",
    "while",
    "among",
    "toward",
    "across",
    "behind",
    "beyond",
    "within",
    "about",
    "every",
    "other",
};
constexpr int word_count = static_cast<int>(sizeof(words) / sizeof(words[0]));

// A face at one pixel size. Advances are unhinted, so a line's length does
// not depend on the pixel grid.
class face {
public:
    // On failure the message goes into `error` and ok() turns false. The other methods use the
    // handle unchecked, so they need a face that loaded.
    face(FT_Library lib, const font_use& f, std::string& error) {
        if (FT_New_Face(lib, f.file.c_str(), 0, &face_) != 0) {
            error = "cannot load the font " + f.file;
            face_ = nullptr;
            return;
        }
        // The size is in 1/64 points, and at 72 dpi a point is a pixel: 12.5 pixels become 800
        // units.
        FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(f.pixels * 64)), 72, 72);
    }
    ~face() {
        if (face_) FT_Done_Face(face_);
    }
    // A copy would hold the same handle and release it a second time.
    face(const face&) = delete;
    face& operator=(const face&) = delete;
    bool ok() const { return face_ != nullptr; }
    FT_Face get() const { return face_; }

    // Looks the character up in the cache first and asks FreeType once per character. A glyph that
    // fails to load gets width 0, and that is cached too.
    double advance(char c) {
        auto it = advances_.find(c);
        if (it != advances_.end()) return it->second;
        double a = 0;
        // A transform stays on a face until it is replaced, so it is cleared before measuring.
        FT_Set_Transform(face_, nullptr, nullptr);
        if (FT_Load_Char(face_, static_cast<unsigned char>(c), FT_LOAD_NO_HINTING) == 0)
            a = static_cast<double>(face_->glyph->linearHoriAdvance) / 65536.0;
        return advances_.emplace(c, a).first->second;
    }
    double width(const std::string& s) {
        double w = 0;
        for (char c : s) w += advance(c);
        return w;
    }

private:
    FT_Face face_ = nullptr;
    std::map<char, double> advances_;
};

// Faces for every font of a design, with their library.
struct faces {
    // The list keeps the order of the design's fonts, so a glyph's font number indexes it
    // directly. Loading stops at the first failure and leaves the list short or with a dead last
    // entry, so check `error` before indexing.
    FT_Library lib = nullptr;
    std::vector<std::unique_ptr<face>> list;
    faces(const std::vector<font_use>& fonts, std::string& error) {
        if (FT_Init_FreeType(&lib) != 0) {
            error = "FreeType did not start";
            lib = nullptr;
            return;
        }
        for (const font_use& f : fonts) {
            list.push_back(std::make_unique<face>(lib, f, error));
            if (!list.back()->ok()) return;
        }
    }
    ~faces() {
        // The faces must go while the library still exists. Left to the implicit member
        // destruction, they would be released after FT_Done_FreeType, which has already destroyed
        // them.
        list.clear();
        if (lib) FT_Done_FreeType(lib);
    }
    faces(const faces&) = delete;
    faces& operator=(const faces&) = delete;
};

std::string sentence_word(prng& rng, bool first) {
    std::string s = words[rng.below(word_count)];
    if (first) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// Writes into a design owned by the caller. The generator is shared by everything placed on the
// page, so an extra draw anywhere changes all the text that follows it.
struct layout_state {
    design& d;
    double dpi;
    prng rng;
    double px(double inches) const { return inches * dpi; }

    // (u, v) is the pen position on the baseline. Spaces move the pen but store no glyph, so shoot
    // never has to render them.
    void text(int font, face& f, const std::string& s, double u, double v) {
        for (char c : s) {
            if (c != ' ') d.glyphs.push_back({font, c, u, v});
            u += f.advance(c);
        }
    }

    // Justified paragraphs in [u0, u0 + width) from the baseline `v` down
    // while baselines stay above `v_end`; returns the next free baseline.
    double paragraphs(int font, face& f, double u0, double width, double v, double v_end,
                      double pitch, int max_lines = 1 << 30) {
        const double space = f.advance(' ');
        int lines = 0;
        while (v < v_end && lines < max_lines) {
            // A paragraph is planned with 4 to 9 lines; `v_end` or `max_lines` may cut it earlier.
            const int para_lines = 4 + rng.below(6);
            bool sentence_start = true;
            for (int l = 0; l < para_lines && v < v_end && lines < max_lines; ++l, ++lines) {
                const bool last = l == para_lines - 1;
                const double indent = l == 0 ? 2 * space : 0;
                // The closing line stops at 30 to 80 percent of the width, which gives paragraphs
                // ragged ends.
                const double limit = last ? width * (0.3 + 0.5 * rng.unit()) : width;
                std::vector<std::string> line;
                double used = indent;
                // Draws words until one does not fit. That word is dropped, not carried to the
                // next line, though its draws still advance the generator. The first word is taken
                // whatever its width, so a line is never empty.
                for (;;) {
                    std::string wd = sentence_word(rng, sentence_start);
                    sentence_start = false;
                    if (rng.below(9) == 0) {
                        wd += '.';
                        sentence_start = true;
                    } else if (rng.below(12) == 0) {
                        wd += ',';
                    }
                    const double ww = f.width(wd);
                    if (!line.empty() && used + space + ww > limit) break;
                    used += (line.empty() ? 0 : space) + ww;
                    line.push_back(std::move(wd));
                }
                // Spreads the slack over the gaps: with width 600, 570 used and 6 words, each of
                // the 5 gaps grows by 6. `used` includes the indent, so an indented line also ends
                // at the right edge. Closing lines keep the plain space, and a single word has no
                // gap to widen.
                const double gap =
                    last || line.size() < 2
                        ? space
                        : space + (width - used) / static_cast<double>(line.size() - 1);
                double u = u0 + indent;
                for (const std::string& wd : line) {
                    text(font, f, wd, u, v);
                    u += f.width(wd) + gap;
                }
                v += pitch;
            }
            // Paragraphs lie one and a half pitches apart, and the returned baseline already
            // includes this extra half.
            v += pitch * 0.5;
        }
        return v;
    }

    void scribbles() {
        const double radius = px(1.2 / 72);
        // Steps of a third of the radius make the dots overlap into a stroke: at 300 dpi the
        // radius is 5 pixels and the step about 1.7. The floor of 0.5 limits the number of dots at
        // low resolutions.
        const double step = std::max(0.5, radius / 3);
        for (int k = 0; k < 30; ++k) {
            double u = px(0.8) + rng.unit() * (d.width - px(1.6));
            double v = px(0.8) + rng.unit() * (d.height - px(1.6));
            double heading = rng.unit() * 2 * std::numbers::pi;
            double turn = 0;
            const double length = px(1.0 + 3.0 * rng.unit());
            for (double s = 0; s < length; s += step) {
                d.dots.push_back({u, v, radius});
                // The heading wanders: curves without a common direction.
                turn += (rng.unit() - 0.5) * 0.01 * step * 72 / dpi;
                // step / dpi is the step in inches, so the curve bends by at most 8 radians per
                // inch at any resolution. Without the limit the random walk could wind up into
                // tight coils.
                turn = std::clamp(turn, -8.0 * step / dpi, 8.0 * step / dpi);
                heading += turn;
                u += step * std::cos(heading);
                v += step * std::sin(heading);
            }
        }
    }
};

// A photo's tone at sheet point (u, v): a diagonal gradient, a few soft
// blobs and fine noise, all from its seed.
struct photo_tone {
    box a;
    struct blob {
        double u, v, r2, amp;
    } blobs[5];
    uint64_t salt;
    // The blobs and the salt are drawn once, here, so at() can be called for pixels in any order.
    // Blob radii are 10 to 30 percent of the photo's width, stored squared for the exponent, and
    // amplitudes run from -80 to 80.
    explicit photo_tone(const photo& p) : a(p.area) {
        prng rng{p.seed * 0x9E3779B97F4A7C15ULL + 3};
        const double w = a.u1 - a.u0, h = a.v1 - a.v0;
        for (blob& b : blobs) {
            const double r = (0.1 + 0.2 * rng.unit()) * w;
            b = {a.u0 + rng.unit() * w, a.v0 + rng.unit() * h, r * r, (rng.unit() - 0.5) * 160};
        }
        salt = rng.next();
    }
    double at(double u, double v) const {
        // Both run from 0 to 1 across the photo, so its area must have a width and a height. The
        // gradient below then goes from 50 at the top left to 170 at the bottom right.
        const double gu = (u - a.u0) / (a.u1 - a.u0), gv = (v - a.v0) / (a.v1 - a.v0);
        double t = 50 + 120 * (0.6 * gu + 0.4 * gv);
        for (const blob& b : blobs)
            t += b.amp * std::exp(-((u - b.u) * (u - b.u) + (v - b.v) * (v - b.v)) / b.r2);
        // One grain value per whole sheet pixel, so the grain turns with the sheet. The offset
        // keeps coordinates somewhat left of or above the sheet from going negative before the
        // unsigned conversion.
        const uint64_t n = mix(salt ^ (static_cast<uint64_t>(std::floor(v) + 65536) << 32) ^
                               static_cast<uint64_t>(std::floor(u) + 65536));
        // The grain adds -30 to 30. The sum may leave the byte range; shoot clamps only after all
        // its mixing.
        return t + static_cast<double>(n % 61) - 30;
    }
};

// Coverage of the pixel whose centre lies at (u, v) by box `b`, from the
// distances to its sides: exact for a side along the pixel grid, and placed
// right to well under a pixel at any turn.
double box_cover(const box& b, double u, double v) {
    // For a side at u0 = 10.25, the centre 10.5 gives 0.75 and the centre 9.5 gives 0.
    const double cu = std::clamp(0.5 + std::min(u - b.u0, b.u1 - u), 0.0, 1.0);
    const double cv = std::clamp(0.5 + std::min(v - b.v0, b.v1 - v), 0.0, 1.0);
    return cu * cv;
}

}  // namespace

std::string font_path(const char* file_name) {
    return std::string(UNTILT_TEST_FONT_DIR) + "/" + file_name;
}

// A page without a positive size yields a design with no content, and a failed font yields one
// whose error is set. Fonts are opened here only to measure text; the design keeps their paths and
// sizes for shoot to load again.
design lay_out(const page& p) {
    design d;
    d.width = static_cast<int32_t>(std::lround(p.width_in * p.dpi));
    d.height = static_cast<int32_t>(std::lround(p.height_in * p.dpi));
    d.paper = 235;
    d.ink = p.kind == layout::faded_ink ? 165 : 25;
    d.faded_light = p.kind == layout::faded_ink;
    if (p.kind == layout::gutter_shadow) d.shadow_width = 0.4 * p.dpi;
    if (d.width <= 0 || d.height <= 0) return d;

    const bool serif = p.face == typeface::serif;
    // Points to pixels: 12 points at 300 dpi are 50 pixels.
    const double body_px = p.point_size * p.dpi / 72;
    d.fonts.push_back({font_path(serif ? "DejaVuSerif.ttf" : "DejaVuSans.ttf"), body_px});
    d.fonts.push_back(
        {font_path(serif ? "DejaVuSerif-Bold.ttf" : "DejaVuSans-Bold.ttf"), body_px * 1.8});
    faces fs(d.fonts, d.error);
    if (!d.error.empty()) return d;
    face& body = *fs.list[0];
    face& bold = *fs.list[1];

    layout_state st{d, p.dpi, prng{p.seed * 0x2545F4914F6CDD1DULL + 7}};
    // A reference, not a copy: headings, cells and paragraphs must draw from the same stream.
    prng& rng = st.rng;
    const double pitch = body_px * 1.25;
    const double left = st.px(1.0), right = d.width - st.px(1.0);
    const double top = st.px(1.0) + body_px, bottom = d.height - st.px(1.0);
    const double text_w = right - left;
    // Draws the heading and returns the first body baseline below it, so it has to run before the
    // text that follows.
    auto heading = [&](double v) {
        st.text(1, bold, sentence_word(rng, true) + " " + sentence_word(rng, false), left, v);
        return v + body_px * 2.5;
    };

    switch (p.kind) {
        case layout::one_column:
        case layout::gutter_shadow:
        case layout::faded_ink:
            st.paragraphs(0, body, left, text_w, heading(top), bottom, pitch);
            break;
        case layout::two_columns: {
            const double gap = st.px(0.3), col = (text_w - gap) / 2;
            // Both columns start from this one baseline; calling heading again would draw a second
            // heading.
            const double v = heading(top);
            st.paragraphs(0, body, left, col, v, bottom, pitch);
            st.paragraphs(0, body, left + col + gap, col, v, bottom, pitch);
            break;
        }
        case layout::table: {
            double v = st.paragraphs(0, body, left, text_w, heading(top), top + st.px(2.0), pitch);
            // At least one pixel thick, so that rules do not fade away at low resolutions.
            const double rule = std::max(1.0, 0.75 * p.dpi / 72);
            const int cols = 4, rows = 14;
            const double row_h = pitch * 1.4, col_w = text_w / cols;
            const double t0 = v;
            for (int r = 0; r <= rows; ++r)
                d.rules.push_back({left, t0 + r * row_h, right, t0 + r * row_h + rule});
            // The vertical rules run one thickness past the last row line, which fills the bottom
            // right corner of the grid.
            for (int c = 0; c <= cols; ++c)
                d.rules.push_back(
                    {left + c * col_w, t0, left + c * col_w + rule, t0 + rows * row_h + rule});
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    const std::string cell = c == 0 ? sentence_word(rng, true)
                                                    : std::to_string(rng.below(100000)) + "." +
                                                          std::to_string(rng.below(10));
                    st.text(0, body, cell, left + c * col_w + body_px * 0.4,
                            t0 + r * row_h + row_h * 0.72);
                }
            v = t0 + rows * row_h + pitch * 2;
            st.paragraphs(0, body, left, text_w, v, bottom, pitch);
            break;
        }
        case layout::photo_block: {
            double v = st.paragraphs(0, body, left, text_w, heading(top), top + st.px(2.0), pitch);
            const double ph = st.px(3.5);
            d.photos.push_back({{left, v, right, v + ph}, static_cast<uint32_t>(rng.next())});
            v += ph + pitch * 1.5;
            // The end just one pixel below the start lets the loop run, and the line limit stops
            // it after one line. That line is never a paragraph's last, so it fills the 70 percent
            // width.
            v = st.paragraphs(0, body, left, text_w * 0.7, v, v + 1, pitch, 1);  // the caption
            st.paragraphs(0, body, left, text_w, v + pitch, bottom, pitch);
            break;
        }
        case layout::title_two_lines: {
            const std::string t = sentence_word(rng, true) + " " + sentence_word(rng, false) + " " +
                                  sentence_word(rng, false);
            st.text(1, bold, t, (d.width - bold.width(t)) / 2, top + st.px(0.5));
            // Two full lines: a paragraph cut after its second line, so neither
            // is a short closing line.
            st.paragraphs(0, body, left, text_w, top + st.px(1.3), bottom, pitch, 2);
            break;
        }
        case layout::blank: break;
        case layout::photo_only:
            d.photos.push_back(
                {{left, top, right, top + st.px(4.0)}, static_cast<uint32_t>(rng.next())});
            d.photos.push_back({{left + st.px(1.0), top + st.px(4.5), right - st.px(0.5), bottom},
                                static_cast<uint32_t>(rng.next())});
            break;
        case layout::scribbles: st.scribbles(); break;
    }
    return d;
}

// Refused input returns an image without pixels. `error` receives the design's own text, which is
// empty when only a size or the margin was at fault, so check the image as well.
fixtures::image shoot(const design& d, const shot& s, std::string* error) {
    fixtures::image img;
    if (d.width <= 0 || d.height <= 0 || s.margin < 0 || !d.error.empty()) {
        if (error) *error = d.error;
        return img;
    }
    // The remainder of a negative number is negative in C++; adding 4 maps -1 to 3.
    const int quarters = ((s.quarter_turns % 4) + 4) % 4;
    // The margin is added on both sides, and odd quarter turns swap width and height. The small
    // angle does not enlarge the image, so a narrow margin can cut off the sheet's corners.
    const int32_t sheet_w = d.width + 2 * s.margin, sheet_h = d.height + 2 * s.margin;
    const int32_t ow = quarters % 2 ? sheet_h : sheet_w, oh = quarters % 2 ? sheet_w : sheet_h;
    const int32_t bytes = fixtures::row_bytes(s.format, ow);
    if (bytes == 0) return img;
    std::string why;
    faces fs(d.fonts, why);
    if (!why.empty()) {
        if (error) *error = why;
        return img;
    }

    // With y pointing down, positive angles turn the sheet clockwise.
    const double rad = (s.angle_deg + 90.0 * quarters) * std::numbers::pi / 180;
    const double cs = std::cos(rad), sn = std::sin(rad);
    const double cx = ow / 2.0, cy = oh / 2.0;
    const double half_w = d.width / 2.0, half_h = d.height / 2.0;
    // Sheet point to image point, and back.
    auto to_image = [&](double u, double v, double& x, double& y) {
        const double du = u - half_w, dv = v - half_h;
        x = cx + cs * du - sn * dv;
        y = cy + sn * du + cs * dv;
    };
    // The exact inverse of to_image: the same centres with the rotation transposed. Ink is placed
    // with one and the sheet is sampled with the other, so they must change together.
    auto to_sheet = [&](double x, double y, double& u, double& v) {
        const double dx = x - cx, dy = y - cy;
        u = half_w + cs * dx + sn * dy;
        v = half_h - sn * dx + cs * dy;
    };
    // A parabola, 0 at the middle of the sheet and the full bow at its left and right edges;
    // halfway between it is a quarter. It shifts glyphs only, without turning them, while rules,
    // dots and photos stay straight.
    auto bow_at = [&](double u) {
        const double q = (u - half_w) / half_w;
        return s.bow * q * q;
    };

    // Ink coverage in image pixels, max-combined.
    std::vector<uint8_t> cov(static_cast<size_t>(ow) * oh, 0);
    // Drops points outside the image. Taking the maximum keeps overlapping shapes from adding up:
    // two half-covered marks on one pixel stay at 128.
    auto put = [&](int32_t x, int32_t y, double a) {
        if (x < 0 || y < 0 || x >= ow || y >= oh || a <= 0) return;
        uint8_t& c = cov[static_cast<size_t>(y) * ow + x];
        c = std::max(c, clamp_byte(255.0 * std::min(a, 1.0)));
    };

    // Glyphs through the turn: FreeType's y axis points up.
    FT_Matrix m;
    // In 16.16 fixed point. The signs of the sine terms are the reverse of those in to_image
    // because the y axis is flipped.
    m.xx = static_cast<FT_Fixed>(std::lround(cs * 65536));
    m.xy = static_cast<FT_Fixed>(std::lround(sn * 65536));
    m.yx = static_cast<FT_Fixed>(std::lround(-sn * 65536));
    m.yy = static_cast<FT_Fixed>(std::lround(cs * 65536));
    for (const glyph_place& g : d.glyphs) {
        FT_Face f = fs.list[static_cast<size_t>(g.font)]->get();
        double x, y;
        to_image(g.u, g.v + bow_at(g.u), x, y);
        // The whole part of the position goes into the bitmap's placement and the fraction into
        // FreeType's offset, so glyphs land at subpixel positions. At x = 10.25 the offset is 16
        // of 64 units.
        const double fx = std::floor(x), fy = std::floor(y);
        FT_Vector delta;
        delta.x = static_cast<FT_Pos>(std::lround((x - fx) * 64));
        delta.y = static_cast<FT_Pos>(-std::lround((y - fy) * 64));
        FT_Set_Transform(f, &m, &delta);
        if (FT_Load_Char(f, static_cast<unsigned char>(g.code),
                         FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0)
            continue;
        // The bitmap belongs to the face's glyph slot and is replaced by the next load, so it is
        // merged at once. Its bytes are coverage from 0 to 255, the same scale as `cov`.
        const FT_Bitmap& bm = f->glyph->bitmap;
        const auto x0 = static_cast<int32_t>(fx) + f->glyph->bitmap_left;
        // bitmap_top counts upwards from the baseline to the top row, hence the subtraction.
        const auto y0 = static_cast<int32_t>(fy) - f->glyph->bitmap_top;
        for (int32_t r = 0; r < static_cast<int32_t>(bm.rows); ++r) {
            const int32_t y = y0 + r;
            if (y < 0 || y >= oh) continue;
            const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
            uint8_t* dst = cov.data() + static_cast<size_t>(y) * ow;
            for (int32_t k = 0; k < static_cast<int32_t>(bm.width); ++k) {
                const int32_t x = x0 + k;
                if (x >= 0 && x < ow) dst[x] = std::max(dst[x], src[k]);
            }
        }
    }

    // Pixels whose centres may fall in `b` (sheet coordinates), turned.
    auto turned_bounds = [&](const box& b, double pad, int32_t& x0, int32_t& y0, int32_t& x1,
                             int32_t& y1) {
        double xs[4], ys[4];
        to_image(b.u0, b.v0, xs[0], ys[0]);
        to_image(b.u1, b.v0, xs[1], ys[1]);
        to_image(b.u0, b.v1, xs[2], ys[2]);
        to_image(b.u1, b.v1, xs[3], ys[3]);
        // The range is half-open and clipped to the image, so a box lying wholly outside gives an
        // empty loop. The padding leaves room for the soft edge.
        x0 = std::max(0, static_cast<int32_t>(std::floor(*std::min_element(xs, xs + 4) - pad)));
        y0 = std::max(0, static_cast<int32_t>(std::floor(*std::min_element(ys, ys + 4) - pad)));
        x1 = std::min(ow, static_cast<int32_t>(std::ceil(*std::max_element(xs, xs + 4) + pad)));
        y1 = std::min(oh, static_cast<int32_t>(std::ceil(*std::max_element(ys, ys + 4) + pad)));
    };
    for (const box& b : d.rules) {
        int32_t x0, y0, x1, y1;
        turned_bounds(b, 1, x0, y0, x1, y1);
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) {
                double u, v;
                // Adding 0.5 samples the pixel's centre, which is what box_cover expects.
                to_sheet(x + 0.5, y + 0.5, u, v);
                put(x, y, box_cover(b, u, v));
            }
    }
    for (const dot& p : d.dots) {
        double x, y;
        to_image(p.u, p.v, x, y);
        const auto r0 = static_cast<int32_t>(std::floor(y - p.radius - 1));
        const auto c0 = static_cast<int32_t>(std::floor(x - p.radius - 1));
        // Wide enough for the disc and its soft rim: a radius of 5 gives 13 pixels. Coverage falls
        // from 1 to 0 between half a pixel inside the radius and half a pixel outside.
        const auto n = static_cast<int32_t>(std::ceil(2 * p.radius + 3));
        for (int32_t r = r0; r < r0 + n; ++r)
            for (int32_t c = c0; c < c0 + n; ++c)
                put(c, r, p.radius + 0.5 - std::hypot(c + 0.5 - x, r + 0.5 - y));
    }

    std::vector<photo_tone> photos;
    for (const photo& p : d.photos) photos.emplace_back(p);
    const shot::sides& cut = s.short_by;
    // Cutting a side moves no content; what lies beyond the cut shows the background instead.
    const box sheet{static_cast<double>(cut.left), static_cast<double>(cut.top),
                    static_cast<double>(d.width - cut.right),
                    static_cast<double>(d.height - cut.bottom)};

    img.width = ow;
    img.height = oh;
    img.format = s.format;
    img.stride = bytes + s.stride_padding;
    img.paper = d.paper;
    img.background = s.background;
    // Rows are later written only as far as their pixels reach, so the stride padding keeps this
    // byte.
    img.pixels.assign(img.size(), fixtures::padding_byte);
    // Halfway between paper and ink: 130 for 235 and 25, 200 for faded ink at 165.
    const int threshold = (d.paper + d.ink + 1) / 2;
    std::vector<uint8_t> row(static_cast<size_t>(ow));
    for (int32_t r = 0; r < oh; ++r) {
        for (int32_t c = 0; c < ow; ++c) {
            double u, v;
            to_sheet(c + 0.5, r + 0.5, u, v);
            // The order below matters: photos cover the paper, ink covers photos, fading and
            // shadow darken them together, the sheet's edge blends into the background, and noise
            // comes last so that it reaches the background too.
            const double on_sheet = box_cover(sheet, u, v);
            double base = d.paper;
            for (const photo_tone& p : photos) {
                const double a = box_cover(p.a, u, v);
                if (a > 0) base += (p.at(u, v) - base) * a;
            }
            double t = base + (d.ink - base) * (cov[static_cast<size_t>(r) * ow + c] / 255.0);
            // Darkens by up to 14 percent towards the bottom right corner, where paper of 235
            // drops to about 202.
            if (d.faded_light) t *= 1.0 - 0.14 * (0.7 * u / d.width + 0.3 * v / d.height);
            // At the left edge 12 percent of the tone remains, so 235 becomes about 28; one shadow
            // width further in it is about 159. Holding u at 0 keeps the factor from going
            // negative left of the sheet.
            if (d.shadow_width > 0) t *= 1.0 - 0.88 * std::exp(-std::max(u, 0.0) / d.shadow_width);
            double g = s.background + (t - s.background) * on_sheet;
            if (s.noise > 0) {
                // Column and row occupy separate bits below 2^24, so pixels of one image get
                // distinct keys.
                const uint64_t h = mix((static_cast<uint64_t>(s.seed) << 48) ^
                                       (static_cast<uint64_t>(r) << 24) ^ static_cast<uint64_t>(c));
                // A noise of 3 gives one of the seven offsets from -3 to 3.
                g += static_cast<double>(h % static_cast<uint64_t>(2 * s.noise + 1)) - s.noise;
            }
            row[static_cast<size_t>(c)] = clamp_byte(g);
        }
        // Flips the finished tones before packing, so the bilevel and colour formats need no
        // mirroring of their own.
        if (s.mirror) std::reverse(row.begin(), row.end());
        const size_t plane_row = static_cast<size_t>(r) * (s.format == FMT_RGB_PLANAR ? 3 : 1);
        uint8_t* out = img.pixels.data() + plane_row * img.stride;
        switch (s.format) {
            case FMT_GRAY8: std::copy(row.begin(), row.end(), out); break;
            case FMT_BILEVEL:
                // Bits are only ever set below, so the fill byte has to be cleared first. Light
                // pixels set their bit, leftmost pixel in the highest: column 10 is 0x20 in byte
                // 1.
                std::fill(out, out + bytes, 0);
                for (int32_t c = 0; c < ow; ++c)
                    if (row[static_cast<size_t>(c)] >= threshold)
                        out[c >> 3] |= static_cast<uint8_t>(0x80u >> (c & 7));
                break;
            case FMT_RGB24:
                for (int32_t c = 0; c < ow; ++c) {
                    const int g = row[static_cast<size_t>(c)];
                    out[3 * c] = static_cast<uint8_t>(g);
                    // Green and blue lie 5 and 10 below red, so the channels differ; dark tones
                    // stop at 0.
                    out[3 * c + 1] = clamp_byte(g - 5);
                    out[3 * c + 2] = clamp_byte(g - 10);
                }
                break;
            case FMT_RGB_PLANAR:
                for (int32_t c = 0; c < ow; ++c) {
                    const int g = row[static_cast<size_t>(c)];
                    out[c] = static_cast<uint8_t>(g);
                    out[img.stride + c] = clamp_byte(g - 5);
                    out[2 * img.stride + c] = clamp_byte(g - 10);
                }
                break;
        }
    }
    return img;
}

}  // namespace untilt::text_fixtures
