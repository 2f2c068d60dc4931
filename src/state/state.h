// The module-state operations behind the exported functions.
#pragma once

#include "state/types.h"

namespace untilt {

// Stores `mode` whole unless it is -1; returns the mode now in force.
int32_t set_mode(untilt_state& st, int32_t mode);

}  // namespace untilt
