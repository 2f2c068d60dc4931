// Turning a page by an angle the library did not measure itself (the
// text's), through the library's own rotation routines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/page_view.h"

namespace untilt::page {

// The paper's tone per channel (one for gray and 1-bit pages): the median of
// the samples on the paper's side of `threshold`, so a fill of it leaves no
// edge a border measurement could take for a sheet.
void paper_tone(const page_view& p, int32_t threshold, bool dark_paper, uint8_t tone[3]);

// The whole of `in` turned by `radians` (positive: lines that descend to
// the right come out level) about its centre into `out`, which has the
// input's layout. What the turned page does not cover takes `fill` (per
// channel; a 1-bit page takes white for a fill of 128 and above).
void turn_page(const page_view& in, uint8_t* out, double radians, bool smooth,
               const uint8_t fill[3]);

// For the sample formats: the paper's tone per channel at the format's
// depth, by the paper side of `threshold` in the page's 8-bit copy `eight`
// (per channel for RGB, by brightness otherwise); the alpha channel's
// entry is left alone.
void paper_tone_samples(const page_view& p, const page_view& eight, int32_t threshold,
                        bool dark_paper, uint32_t tone[4]);

// turn_page for the sample formats: `fill` per channel, alpha included.
void turn_samples(const page_view& in, uint8_t* out, double radians, bool smooth,
                  const uint32_t fill[4]);

// Every pixel of the width x height rectangle at `out`'s corner (rows of
// the format's stride `stride`) set to `fill`; for the sample formats.
void fill_samples(int32_t format, uint8_t* out, int32_t stride, int32_t width, int32_t height,
                  const uint32_t fill[4]);

// Bytes of a buffer with `p`'s layout.
size_t buffer_bytes(const page_view& p);

}  // namespace untilt::page
