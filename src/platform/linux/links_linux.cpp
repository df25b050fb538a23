// Links through GIO: the default handler of the URI's scheme is started with the URI as one
// argument. No shell and no helper program stand between, so nothing in the link is ever read
// as a command.
#include <gio/gio.h>

#include <mutex>

#include "platform/links.h"

namespace kv::platform {

namespace {

std::mutex launcherMu;
LinkLauncher& installedLauncher() {
    static LinkLauncher launcher;
    return launcher;
}

std::string schemeOf(const std::string& uri) {
    auto colon = uri.find(':');
    std::string s = uri.substr(0, colon == std::string::npos ? 0 : colon);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

void setLinkLauncher(LinkLauncher launcher) {
    std::lock_guard lk(launcherMu);
    installedLauncher() = std::move(launcher);
}

Status launchLinkIn(const std::string& uri, void* launchContext) {
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(
        uri.c_str(), static_cast<GAppLaunchContext*>(launchContext), &err);
    if (ok) return {};
    // GIO reports a scheme nobody handles only as "Operation not supported"; say what it means.
    bool noHandler = err && (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                             g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    std::string text = err && err->message ? err->message : "the link could not be opened";
    if (err) g_error_free(err);
    if (noHandler) return fail(noHandlerText(schemeOf(uri)));
    return fail(text);
}

Status openLink(const std::string& uri) {
    LinkLauncher launcher;
    {
        std::lock_guard lk(launcherMu);
        launcher = installedLauncher();
    }
    if (launcher) return launcher(uri);
    return launchLinkIn(uri, nullptr);
}

}  // namespace kv::platform
