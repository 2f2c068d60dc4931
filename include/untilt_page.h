/* untilt_page: the page engine. It measures a scanned page two ways, by
 * its sheet's borders (the untilt library) and by the direction of its
 * text lines, decides which measurement to trust, and straightens the page
 * by that angle.
 *
 * Notes:
 *  1. A context per caller: contexts share nothing, so threads that each
 *     have their own may run at once. A context must not be used by two
 *     threads at a time.
 *  2. Options are set one at a time by number, so that later versions can
 *     add options without changing any structure callers compile in.
 *  3. Results are written into a caller's record whose `size` member the
 *     caller sets to sizeof(untilt_page_result): later versions only add
 *     members at the end. A record of 1.0's size or larger is taken, a
 *     smaller one refused; the engine fills no more than the caller's size
 *     and no more than the members it knows, leaving the bytes past them as
 *     the caller set them, so that a caller built against a later version
 *     can tell the members an earlier engine did not fill.
 *  4. Every call returns UNTILT_PAGE_OK (0) or an error code;
 *     untilt_page_strerror() names a code and untilt_page_last_error() says
 *     what the context's last failed call found wrong. No call lets an
 *     exception out; one that runs out of memory returns
 *     UNTILT_PAGE_ERR_MEMORY (untilt_page_new returns NULL), except in the
 *     text measurement, which then finds no text and lets the call go on.
 *  5. Images are in the untilt library's formats (untilt.h): FMT_BILEVEL
 *     (1 bit a pixel, set bit = white, rows of at least (width + 7) / 8
 *     bytes), FMT_GRAY8, FMT_RGB24 and FMT_RGB_PLANAR (three plane rows of
 *     `stride` bytes per image row), and the engine's own sample formats
 *     below. An output has its input's format, width, height and stride.
 *  6. Sample formats hold what the library's do not: alpha, CMYK and 16-bit
 *     samples, interleaved, 16-bit ones in the machine's byte order, alpha
 *     last and not premultiplied. They are measured on an 8-bit copy (gray
 *     for gray and CMYK, whose brightness is taken, RGB for RGB) and
 *     written by the same geometry as that copy, channel by channel, at
 *     their own depth. Outside the page, alpha is 0 (transparent) under
 *     UNTILT_PAGE_FILL_PAPER and the full value under UNTILT_PAGE_FILL_BLACK
 *     and UNTILT_PAGE_FILL_OPAQUE_PAPER.
 *  7. Orientation: every call that reads the text (METHOD_AUTO and
 *     METHOD_TEXT; METHOD_BORDER under UNTILT_PAGE_OPT_ORIENT) says how far
 *     the page as stored lies turned clockwise from upright, 0, 90, 180 or
 *     270 degrees, from its text lines: whether they run across the page or
 *     down it, and on which side of them the letters' ascenders and
 *     capitals stand. Where the page does not show both clearly (no text,
 *     fewer than about five lines, a script or a drawing that leans
 *     neither way) it says -1, and why. Straightening never turns a page by
 *     it: an output keeps its input's orientation (note 5), and
 *     untilt_page_upright() turns an image, the input or the straightened
 *     output, upright by the quarter turns reported, pixel for pixel. Under
 *     UNTILT_PAGE_OPT_ORIENT a page lying a quarter turn is also measured by
 *     its text as its lines run, down the page, and straightened by them.
 */
#ifndef UNTILT_PAGE_H
#define UNTILT_PAGE_H

#include <stddef.h>
#include <stdint.h>

#include "untilt.h"

/* Exported while the engine itself is built (UNTILT_PAGE_BUILDING, which
 * its build defines for itself alone); imported by everything else. */
#if defined(_WIN32)
#if defined(UNTILT_PAGE_BUILDING)
#define UNTILT_PAGE_API __declspec(dllexport)
#else
#define UNTILT_PAGE_API __declspec(dllimport)
#endif
#elif defined(UNTILT_PAGE_BUILDING) && defined(__GNUC__)
#define UNTILT_PAGE_API __attribute__((visibility("default")))
#else
#define UNTILT_PAGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define UNTILT_PAGE_VERSION_MAJOR 1
#define UNTILT_PAGE_VERSION_MINOR 2
#define UNTILT_PAGE_VERSION_PATCH 0

/* Error codes. */
enum {
    UNTILT_PAGE_OK = 0,
    UNTILT_PAGE_ERR_ARGUMENT = 1, /* a null pointer, a result of unknown size */
    UNTILT_PAGE_ERR_OPTION = 2,   /* an unknown option or a value out of range */
    UNTILT_PAGE_ERR_FORMAT = 3,   /* an unknown pixel format */
    UNTILT_PAGE_ERR_SIZE = 4,     /* a size the engine cannot take */
    UNTILT_PAGE_ERR_BUFFER = 5,   /* the output buffer is too small */
    UNTILT_PAGE_ERR_MEMORY = 6,   /* out of memory */
    UNTILT_PAGE_ERR_INTERNAL = 7  /* the engine failed in a way it does not foresee */
};

/* Options (untilt_page_set_option); defaults in brackets. */
enum {
    UNTILT_PAGE_OPT_METHOD = 1,         /* UNTILT_PAGE_METHOD_* [AUTO] */
    UNTILT_PAGE_OPT_THRESHOLD = 2,      /* -1 automatic, or 0..255 [-1] */
    UNTILT_PAGE_OPT_DARK_PAPER = 3,     /* 0 or 1 [0] */
    UNTILT_PAGE_OPT_INTERPOLATE = 4,    /* 0 or 1: bilinear sampling [0] */
    UNTILT_PAGE_OPT_FILL = 5,           /* UNTILT_PAGE_FILL_* [PAPER] */
    UNTILT_PAGE_OPT_NO_END_RUNS = 6,    /* 0 or 1 [0] */
    UNTILT_PAGE_OPT_MAX_TEXT_ANGLE = 7, /* degrees the text sweep covers, 1..45 [45] */
    UNTILT_PAGE_OPT_CROP_ONLY = 8,      /* 0 or 1: cut the sheet out unturned, by the border [0] */
    UNTILT_PAGE_OPT_MAX_ANGLE = 9,      /* degrees, 0..90, or -1 for none: a page measured at
                                           more is left as it was [-1] */
    UNTILT_PAGE_OPT_MIN_ANGLE = 10,     /* degrees, 0..90, or -1 for none: a page measured at
                                           less is not turned; its sheet, where the border finds
                                           one, is cut out unturned [-1] */
    UNTILT_PAGE_OPT_ORIENT = 11,        /* 0 or 1: the caller turns pages upright (note 7): the
                                           orientation is measured under every method, and a
                                           page lying sideways straightened by its text [0] */
    UNTILT_PAGE_OPT_TURN_IN_PLACE = 12  /* 0 or 1: the whole image turned about its centre by
                                           the angle decided, at its own size, the corners in
                                           the fill; nothing cut, nothing moved (a page that
                                           keeps its place, as in a PDF) [0] */
};

/* How the angle is found (UNTILT_PAGE_OPT_METHOD). */
typedef enum untilt_page_method {
    UNTILT_PAGE_METHOD_AUTO = 0,   /* decide between the two measurements */
    UNTILT_PAGE_METHOD_BORDER = 1, /* the sheet's borders only */
    UNTILT_PAGE_METHOD_TEXT = 2    /* the text only */
} untilt_page_method;

enum {
    UNTILT_PAGE_FILL_PAPER = 0,       /* what the page does not cover: the paper's tone */
    UNTILT_PAGE_FILL_BLACK = 1,       /* 0 */
    UNTILT_PAGE_FILL_OPAQUE_PAPER = 2 /* the paper's tone, alpha opaque (note 6) */
};

/* Where the angle came from. */
enum {
    UNTILT_PAGE_SOURCE_NONE = 0,
    UNTILT_PAGE_SOURCE_BORDER = 1,
    UNTILT_PAGE_SOURCE_TEXT = 2,
    UNTILT_PAGE_SOURCE_GIVEN = 3 /* untilt_page_turn: the caller's angle */
};

/* Why the decision went as it did (untilt_page_reason_text). */
enum {
    UNTILT_PAGE_REASON_BORDER_AGREES = 1,  /* enough kept sides, in agreement */
    UNTILT_PAGE_REASON_BOTH_AGREE = 2,     /* both hold and agree: the border's exact angle */
    UNTILT_PAGE_REASON_TEXT_ONLY = 3,      /* the border cannot check itself */
    UNTILT_PAGE_REASON_TEXT_DISAGREES = 4, /* both hold but differ: the text is what is read */
    UNTILT_PAGE_REASON_NEITHER = 5,        /* neither measurement holds */
    UNTILT_PAGE_REASON_BORDER_ASKED = 6,   /* METHOD_BORDER */
    UNTILT_PAGE_REASON_TEXT_ASKED = 7,     /* METHOD_TEXT */
    UNTILT_PAGE_REASON_ANGLE_GIVEN = 8,    /* untilt_page_turn */
    UNTILT_PAGE_REASON_BOTH_WEAK = 9,      /* each falls short alone, but they agree:
                                              the border's angle */
    UNTILT_PAGE_REASON_HALVES_AGREE = 10,  /* the text's halves agree, its whole page's
                                              peak does not: their angle */
    UNTILT_PAGE_REASON_WHOLE_DISAGREES = 11 /* neither holds: the text's whole page
                                               disagrees with its halves */
};

/* Whether the angle limits (UNTILT_PAGE_OPT_MAX_ANGLE, _MIN_ANGLE) held
 * the decided angle back; the result's angle is still the one decided. */
enum {
    UNTILT_PAGE_GATE_NONE = 0,     /* the page was turned (or cut out) as decided */
    UNTILT_PAGE_GATE_OVER_MAX = 1, /* more than the largest: the page is left as it was */
    UNTILT_PAGE_GATE_UNDER_MIN = 2 /* less than the least: not turned, its sheet cut out */
};

/* Why the orientation is what it is (untilt_page_orientation_text). */
enum {
    UNTILT_PAGE_ORIENT_NOT_MEASURED = 0, /* the text was not read: METHOD_BORDER alone,
                                            untilt_page_turn */
    UNTILT_PAGE_ORIENT_TOLD = 1,         /* the lines and their letters tell it */
    UNTILT_PAGE_ORIENT_NO_LINES = 2,     /* no lines stand out: no text, a photo, a drawing */
    UNTILT_PAGE_ORIENT_BOTH_WAYS = 3,    /* lines stand out down the page as much as across */
    UNTILT_PAGE_ORIENT_FEW_LINES = 4,    /* too few lines to trust */
    UNTILT_PAGE_ORIENT_NO_LEAN = 5       /* the letters stand clearly neither way up */
};

/* The sheet's sides, as untilt_page_result.sides numbers them. */
enum {
    UNTILT_PAGE_SIDE_TOP = 0,
    UNTILT_PAGE_SIDE_LEFT = 1,
    UNTILT_PAGE_SIDE_RIGHT = 2,
    UNTILT_PAGE_SIDE_BOTTOM = 3,
    UNTILT_PAGE_SIDES = 4
};

/* The sample formats (note 6); rows of at least width * channels *
 * bytes-per-sample bytes. */
enum {
    UNTILT_PAGE_FMT_GRAY_ALPHA8 = 0x102,  /* gray, alpha: 2 bytes a pixel */
    UNTILT_PAGE_FMT_RGBA8 = 0x104,        /* 4 bytes a pixel */
    UNTILT_PAGE_FMT_CMYK8 = 0x114,        /* 0 = no ink; 4 bytes a pixel */
    UNTILT_PAGE_FMT_GRAY16 = 0x201,       /* 2 bytes a pixel */
    UNTILT_PAGE_FMT_GRAY_ALPHA16 = 0x202, /* 4 bytes a pixel */
    UNTILT_PAGE_FMT_RGB16 = 0x203,        /* 6 bytes a pixel */
    UNTILT_PAGE_FMT_RGBA16 = 0x204,       /* 8 bytes a pixel */
    UNTILT_PAGE_FMT_CMYK16 = 0x214        /* 8 bytes a pixel */
};

typedef struct untilt_page_ctx untilt_page_ctx;

/* A caller's image. `pixels` is only read. dpi: 0 when unknown. */
typedef struct untilt_page_image {
    const uint8_t* pixels;
    int32_t format;
    int32_t width;
    int32_t height;
    int32_t stride;
    double dpi;
} untilt_page_image;

/* One side of the sheet as the border measurement saw it, for callers that
 * report or draw it. The edge is a line in the image's pixels: row =
 * intercept + slope * column for the top and bottom, column = intercept +
 * slope * row for the left and right. */
typedef struct untilt_page_side {
    int32_t found;      /* an edge was fitted to the side */
    int32_t kept;       /* and it set the page region */
    double intercept;
    double slope;
    double angle_rad;   /* the edge's tilt, signed as the page's angle */
    int32_t run_length; /* the border samples it was fitted to */
    /* The angle vote. */
    int32_t group;      /* the side number (1..4: top, left, right, bottom) of the group
                           it joined; 0 for none or cast out */
    int32_t weight;
    int32_t votes;      /* members of the group, on the side that opened it; else 0 */
    double vote_angle_rad;
} untilt_page_side;

typedef struct untilt_page_result {
    size_t size; /* set by the caller: sizeof(untilt_page_result) */

    int32_t source;    /* UNTILT_PAGE_SOURCE_* */
    int32_t reason;    /* UNTILT_PAGE_REASON_* */
    double angle_deg;  /* the turn applied (or to apply); 0 for SOURCE_NONE;
                          positive when the page's lines descend to the right */
    int32_t threshold; /* the paper threshold the border measurement used */
    int32_t threshold_auto;

    /* The border measurement. */
    int32_t border_found; /* the library found an angle */
    double border_angle_deg;
    int32_t border_sides_found;
    int32_t border_sides_kept;
    double border_spread_deg; /* largest difference between kept sides */

    /* The text measurement. */
    int32_t text_found;
    double text_angle_deg;
    double text_clarity;    /* how clearly its lines stand out */
    double text_spread_deg; /* largest difference between its halves */

    /* The page region: the straightened page is the region_width x
     * region_height rectangle at the output's top-left corner. region_x and
     * region_y are the corner the library reports for a page straightened
     * by its border, the corner in the image of a page cut out unturned
     * (UNTILT_PAGE_GATE_UNDER_MIN), and 0 otherwise. */
    int32_t region_x;
    int32_t region_y;
    int32_t region_width;
    int32_t region_height;

    /* Since 1.2. */
    int32_t gate;          /* UNTILT_PAGE_GATE_* */
    int32_t border_status; /* the library's return: 0 an angle, 1 none, negative
                              when it cannot take the image */
    /* The page as the library's slant_info gives it, for the output written
     * (for untilt_page_measure, as measured): the angle in radians,
     * SLANT_NONE when there is none; the corner in the image, which is the
     * library's for a page straightened by its border (it may lie outside
     * the image, and the size reach past it), the sheet's where a page was
     * cut out unturned or turned by its text and cut to its sheet (there,
     * the corner in the page as turned), and 0 otherwise. */
    slant_info page;
    /* The page region's tilt in the image: the turn it was given, or would
     * have been given over the largest angle; 0 where it is an upright
     * rectangle there (cut out unturned, no angle). */
    double region_tilt_rad;
    /* The turn's fixed point in the image, and where it lands in the
     * output, from the page region's corner. */
    int32_t source_anchor_x;
    int32_t source_anchor_y;
    int32_t dest_anchor_x;
    int32_t dest_anchor_y;
    /* The border measurement's detail: its sides, the vote's winner (a
     * side number, 0 for none) and votes, and its working region. */
    untilt_page_side sides[UNTILT_PAGE_SIDES];
    int32_t vote_winner;
    int32_t vote_votes;
    int32_t work_x;
    int32_t work_y;
    int32_t work_width;
    int32_t work_height;
    /* The text measurement's detail: the angle of the page's left, right,
     * top and bottom halves (NaN where a half has none), and the resolution
     * the text was measured at. */
    double text_halves_deg[4];
    double text_work_dpi;
    /* The orientation (note 7): how far the page as stored lies turned
     * clockwise from upright, 0, 90, 180 or 270, or -1 where unsure; why
     * (UNTILT_PAGE_ORIENT_*); and how sure, 0 to 1: at least 0.5 where a
     * turn is given, and short of it where not. */
    int32_t orientation_deg;
    int32_t orientation_reason;
    double orientation_confidence;
} untilt_page_result;

UNTILT_PAGE_API untilt_page_ctx* untilt_page_new(void);
UNTILT_PAGE_API void untilt_page_free(untilt_page_ctx* ctx);

UNTILT_PAGE_API int untilt_page_set_option(untilt_page_ctx* ctx, int option, double value);
UNTILT_PAGE_API int untilt_page_get_option(const untilt_page_ctx* ctx, int option, double* value);

/* Measures and decides; writes nothing but `result`. */
UNTILT_PAGE_API int untilt_page_measure(untilt_page_ctx* ctx, const untilt_page_image* image,
                                        untilt_page_result* result);

/* The bytes an output of `image` needs: stride x height (x 3 for planar). */
UNTILT_PAGE_API int untilt_page_output_size(const untilt_page_image* image, size_t* bytes);

/* Measures, decides and writes the straightened image into `out`, which
 * must hold untilt_page_output_size() bytes. The page region in `result`
 * says which part of it is the page. */
UNTILT_PAGE_API int untilt_page_straighten(untilt_page_ctx* ctx, const untilt_page_image* image,
                                           uint8_t* out, size_t out_size,
                                           untilt_page_result* result);

/* As untilt_page_straighten, into memory the engine allocates; release it
 * with untilt_page_release(). */
UNTILT_PAGE_API int untilt_page_straighten_alloc(untilt_page_ctx* ctx,
                                                 const untilt_page_image* image, uint8_t** out,
                                                 size_t* out_size, untilt_page_result* result);
UNTILT_PAGE_API void untilt_page_release(uint8_t* buffer);

/* Turns the whole image by `angle_deg` (-360..360) about its centre into
 * `out` (untilt_page_output_size() bytes), measuring nothing: positive
 * turns a page whose lines descend to the right back to level. What the
 * image no longer covers takes the fill option's tone at the paper's ideal
 * (white, or black for dark paper), as nothing was measured to take it
 * from. `result` says SOURCE_GIVEN and the whole image as the region. */
UNTILT_PAGE_API int untilt_page_turn(untilt_page_ctx* ctx, const untilt_page_image* image,
                                     double angle_deg, uint8_t* out, size_t out_size,
                                     untilt_page_result* result);

/* `image` (any format but FMT_RGB_PLANAR) in `format` (a sample format,
 * FMT_GRAY8 or FMT_RGB24), rows of `out_stride` bytes into `out`, which
 * holds `out_size` bytes: samples scaled to the new depth, alpha dropped or
 * made opaque, CMYK shown as RGB by (1 - C)(1 - K), colour to gray by luma.
 * The bytes past each row's pixels are left as they were. */
UNTILT_PAGE_API int untilt_page_convert(const untilt_page_image* image, int32_t format,
                                        uint8_t* out, int32_t out_stride, size_t out_size);

/* The layout of `image` turned upright from lying turned clockwise by
 * `deg` (0, 90, 180 or 270, as untilt_page_result.orientation_deg gives
 * it): `upright` gets its format, width and height (swapped for 90 and
 * 270), the stride of packed rows and the image's dpi, with no pixels;
 * `bytes` is what it takes. */
UNTILT_PAGE_API int untilt_page_upright_size(const untilt_page_image* image, int32_t deg,
                                             untilt_page_image* upright, size_t* bytes);

/* `image` (any format) turned back counter-clockwise by `deg`, pixel for
 * pixel, into `out`, which holds `out_size` bytes, at least
 * untilt_page_upright_size()'s, laid out as it says; the bytes past each
 * row's pixels are zero. */
UNTILT_PAGE_API int untilt_page_upright(const untilt_page_image* image, int32_t deg, uint8_t* out,
                                        size_t out_size);

UNTILT_PAGE_API const char* untilt_page_strerror(int code);
UNTILT_PAGE_API const char* untilt_page_reason_text(int reason);
UNTILT_PAGE_API const char* untilt_page_orientation_text(int reason);
UNTILT_PAGE_API const char* untilt_page_last_error(const untilt_page_ctx* ctx);

/* The automatic paper threshold the engine would choose (Otsu's, over the
 * samples the library's paper test looks at), for callers that want it. */
UNTILT_PAGE_API int untilt_page_auto_threshold(const untilt_page_image* image, int dark_paper,
                                               int32_t* threshold);

#ifdef __cplusplus
}
#endif

#endif /* UNTILT_PAGE_H */
