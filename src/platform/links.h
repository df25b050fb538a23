// Links that leave the program: which ones may, and handing one to the system's default handler
// for its scheme (the browser for web links, the game client for connect links).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kv::platform {

// True for an http(s) URL with a host, or a steam://connect/ link whose address passes the
// strict server address check (parseServerAddress); schemes in any letter case. Every byte
// must be printable ASCII: a URL in its encoded form has no white space or control characters.
bool isAllowedExternalLink(std::string_view uri);

// Opens uri with the default handler of its scheme, as one argument and without a shell. Fails
// with noHandlerText(scheme) when no application handles the scheme, else with the system's
// text. The caller checks the link first.
Status openLink(const std::string& uri);

// "no application handles steam:// links"
std::string noHandlerText(std::string_view scheme);

// While a window runs, its host launches links on its UI thread with its display's launch
// context, so that the launched program may take the focus; an empty function goes back to
// launching without one. `launchLinkIn` is what such a host calls there; on Linux the context is
// a GAppLaunchContext (may be null).
using LinkLauncher = std::function<Status(const std::string& uri)>;
void setLinkLauncher(LinkLauncher launcher);
Status launchLinkIn(const std::string& uri, void* launchContext);

}  // namespace kv::platform
