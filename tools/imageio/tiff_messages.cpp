// libtiff's errors and warnings, caught for each handle rather than by the
// process: the reader and the writer both open their handles through here.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "imageio/tiff_internal.h"

namespace untilt::io {

namespace {

int on_error(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
    auto* messages = static_cast<tiff_messages*>(user_data);
    if (messages->error[0] == '\0')
        std::vsnprintf(messages->error, sizeof messages->error, fmt, ap);
    return 1;  // handled: not passed on to the process-wide handlers
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TIFFOpenOptions* open_options(tiff_messages& messages) {
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    }
    return options;
}

std::string libtiff_reason(const char* what, const tiff_messages& messages) {
    if (messages.error[0] == '\0') return what;
    std::string reason = std::string(what) + ": " + messages.error;
    for (char& c : reason)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
}

}  // namespace untilt::io
