// libFuzzer target: un_tilt with arguments, buffers and pixels chosen by the
// input (layout in tilt_check.h). Any broken property aborts, so the input
// is saved as a crash.
#include <cstdio>
#include <cstdlib>

#include "tilt_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string faults = untilt::fuzz::check_tilt_input(data, size);
    if (!faults.empty()) {
        std::fprintf(stderr, "un_tilt property broken:\n%s", faults.c_str());
        std::abort();
    }
    return 0;
}
