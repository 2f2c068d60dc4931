/*
 * untilt: straightens scanned pages.
 *
 * The library finds the borders of a sheet scanned skewed against a
 * background of contrasting tone, measures the skew angle and the page
 * region, and writes the straightened page into a buffer the caller owns.
 *
 * Usage:
 *   unt_modeset(MODE_INTERPOLATE | MODE_PAPER_FILL);   // holds for later calls
 *   int32_t rc = un_tilt(src, dst, stride, width, height, FMT_GRAY8, 60);
 *   double angle = get_slant();                         // SLANT_NONE if none
 *
 * The library keeps one module state shared by all callers in the process:
 * calls must not overlap. It allocates nothing and logs nothing.
 */
#ifndef UNTILT_H
#define UNTILT_H

#include <stdint.h>

/* Exported while the library itself is built (UNTILT_BUILDING, which its
 * build defines for itself alone); imported by everything else. */
#if defined(_WIN32)
#if defined(UNTILT_BUILDING)
#define UNTILT_API __declspec(dllexport)
#else
#define UNTILT_API __declspec(dllimport)
#endif
#elif defined(UNTILT_BUILDING) && defined(__GNUC__)
#define UNTILT_API __attribute__((visibility("default")))
#else
#define UNTILT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats, for input and output alike. */
#define FMT_BILEVEL 1      /* 1 bit per pixel, most significant bit leftmost */
#define FMT_GRAY8 8        /* 1 byte per pixel */
#define FMT_RGB24 24       /* 3 bytes per pixel, side by side */
#define FMT_RGB_PLANAR 124 /* each image row is three plane rows of `stride` bytes */

/* Mode bits for unt_modeset; any combination, only the low byte is examined. */
#define MODE_INTERPOLATE 0x01 /* bilinear sampling instead of nearest pixel */
#define MODE_PAPER_FILL 0x02  /* fill uncovered output with the paper tone; borders ~2 px inside */
#define MODE_NO_END_RUNS 0x04 /* skip the analysis of the top profile's ends */
#define MODE_CROP_ONLY 0x08   /* copy the page region unrotated */
#define MODE_DARK_PAPER 0x10  /* sheet darker than the background (FMT_GRAY8, FMT_RGB24 only) */

/* `slant` of a call that measured no angle. */
#define SLANT_NONE 10.0

/* Result of the last call: 24 bytes, little-endian, no padding. */
typedef struct slant_info {
    double slant;   /* radians, positive when the top border descends to the right */
    int32_t x;      /* left column of the page region */
    int32_t y;      /* top row of the page region */
    int32_t width;  /* page region width in pixels */
    int32_t height; /* page region height in rows */
} slant_info;

/* C99 has no static assertion: a negative array size stops the build. */
typedef char untilt_slant_info_is_24_bytes[(sizeof(slant_info) == 24) ? 1 : -1];

/*
 * Straightens one image.
 *
 * source       stride * height bytes (3 * stride * height for FMT_RGB_PLANAR); only read.
 * destination  as many bytes as the source, not overlapping it; or NULL to only measure.
 * stride       bytes from one row to the next (one plane row for FMT_RGB_PLANAR).
 * format       FMT_BILEVEL, FMT_GRAY8, FMT_RGB24 or FMT_RGB_PLANAR.
 * threshold    paper threshold, compared with 8-bit samples.
 *
 * Returns 0 when an angle was measured, 1 when none was (an image without a
 * visible sheet is copied through; a sheet without a usable border line gets
 * its working region copied unrotated), -1 when the call is refused.
 *
 * Refused with -1 (the threshold is still stored and the paper-tone totals
 * cleared; nothing else changes, so the previous result stays readable):
 *   - a format code other than the four above;
 *   - MODE_DARK_PAPER with FMT_BILEVEL or FMT_RGB_PLANAR;
 *   - a null source;
 *   - a width or height of 0 or less;
 *   - a stride smaller than one row's pixels: (width + 7) / 8 bytes for
 *     FMT_BILEVEL, width for FMT_GRAY8 and FMT_RGB_PLANAR, 3 * width for
 *     FMT_RGB24 (a negative stride included);
 *   - a buffer of more than 2^31 - 1 bytes (stride * height, three times
 *     that for FMT_RGB_PLANAR);
 *   - an image whose sides need more than 4096 border samples. The top is
 *     sampled every 32 columns up to a width of 2048, every 128 beyond; the
 *     sides and the bottom every 32 lines up to a height of 1024, else like
 *     the top. So with a width up to 2048 the height may reach 131072; wider
 *     images may be up to 524160 wide, but only 131072 wide when at most
 *     1024 high, and up to 524288 high.
 * Calls whose buffers are smaller than the arguments say, or that overlap,
 * cannot be recognised and remain the caller's fault.
 */
UNTILT_API int32_t un_tilt(const uint8_t* source, uint8_t* destination, int32_t stride,
                           int32_t width, int32_t height, int32_t format, int32_t threshold);

/* Angle of the last call in radians, or SLANT_NONE. */
UNTILT_API double get_slant(void);

/* Width and height of the last call's page region. */
UNTILT_API int32_t unt_getwidth(void);
UNTILT_API int32_t unt_getheight(void);

/* Sets the mode word and returns it; -1 returns the current mode unchanged. */
UNTILT_API int32_t unt_modeset(int32_t mode);

/* Copies the 24 bytes of the last result to `info`, which must not be null; returns 0. */
UNTILT_API int32_t unt_getinfo(slant_info* info);

#ifdef __cplusplus
}
#endif

#endif /* UNTILT_H */
