// One input straightened from its first page to its last, with whatever
// it leads to written: image files a page at a time, PDFs with their
// pages done in parallel. Each kind has a file of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "untilt/outputs.h"
#include "untilt/run_records.h"
#include "untilt_page.h"

namespace untilt::cli {

// One input, on `engine` (one context per thread); no exception passes.
file_done process_guarded(const file_job& job, const run_settings& rs, untilt_page_ctx& engine);

// A PDF input, read whole into `bytes`, for the outputs `outs` holds.
file_done process_pdf(file_outputs& outs, untilt_page_ctx& engine,
                      const std::vector<uint8_t>& bytes);

}  // namespace untilt::cli
