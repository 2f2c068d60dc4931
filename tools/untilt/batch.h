// The files of a run done one after the other or side by side: those the
// command line names on a pool of workers, or those --files-from gives one
// at a time as they come. Apart from run(), which only sets them going.
#pragma once

#include <cstddef>
#include <vector>

#include "untilt/cli.h"
#include "untilt/console.h"
#include "untilt/options.h"
#include "untilt/run_records.h"
#include "untilt/streams.h"

namespace untilt::cli {

// The planned jobs on -j workers, one engine each, told in the order given
// whatever order they finish in. After a stop signal no file is begun.
void run_given(const options& o, const std::vector<file_job>& jobs, run_settings& rs, teller& t,
               const console& con);

// Each name `names` gives, planned alone and done as it comes. Returns how
// many names it gave.
size_t run_listed(const options& o, name_list& names, run_settings& rs, teller& t,
                  report_sink& report);

}  // namespace untilt::cli
