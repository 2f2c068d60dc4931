// The stop signals' handlers, kept apart from the run so that what a
// handler may touch is plain to see.
#include "untilt/stop.h"

#include <unistd.h>

#include "untilt/files.h"

namespace untilt::cli {

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// The first signal lets the pages under way finish; a second one means
// leave now, and only the hidden temporaries need removing.
extern "C" void on_stop_signal(int signal) {
    if (stop_signal.exchange(signal) != 0) {
        remove_temporaries_from_handler();
        ::_exit(128 + signal);
    }
}

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

}  // namespace

stop_handlers::stop_handlers() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &action, &previous[i]);
}

stop_handlers::~stop_handlers() {
    for (int i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

}  // namespace untilt::cli
