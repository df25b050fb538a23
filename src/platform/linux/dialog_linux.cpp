#include <atomic>
#include <cstdio>

#include "platform/dialog.h"

namespace kv::platform {
namespace {
std::atomic<ErrorDialogFn> g_dialog{nullptr};
}

void setErrorDialog(ErrorDialogFn fn) {
    g_dialog.store(fn);
}

void showErrorDialog(const std::string& caption, const std::string& text) {
    // Always on stderr too: whoever started us from a terminal sees why it ended.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    if (auto fn = g_dialog.load()) fn(caption, text);
}

}  // namespace kv::platform
