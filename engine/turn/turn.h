// Turning a page by an angle the library did not measure itself (the
// text's), through the library's own rotation routines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/content.h"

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

// Bytes of a buffer with `p`'s layout.
size_t buffer_bytes(const page_view& p);

}  // namespace untilt::page
