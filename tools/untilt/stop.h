// Stopping a run: the first SIGHUP, SIGINT or SIGTERM lets the pages under
// way finish and begins nothing more; a second one leaves at once. Apart,
// as every part of the run looks for the stop.
#pragma once

#include <csignal>

#include <atomic>

namespace untilt::cli {

// The signal that asked the run to stop, 0 while none has. A lock-free
// atomic is safe to set from a handler.
extern std::atomic<int> stop_signal;

// The tool's handlers for the run's length; the caller's come back after,
// as run() is also called inside other programs' processes (the tests).
struct stop_handlers {
    struct sigaction previous[3];
    stop_handlers();
    ~stop_handlers();
    stop_handlers(const stop_handlers&) = delete;
    stop_handlers& operator=(const stop_handlers&) = delete;
};

// "SIGINT" and the like, for the line that says the run was stopped.
const char* signal_name(int signal);

}  // namespace untilt::cli
