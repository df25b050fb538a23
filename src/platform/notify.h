// Desktop notifications: a short message in the desktop's notification area through the
// freedesktop notification service on the session bus. Nothing is shown, and nothing fails
// loudly, when no such service runs: a notification is a courtesy, never the only report.
#pragma once

#include <string>

#include "util/error.h"

namespace kv::platform {

// Sends one notification. `body` is plain text: characters the service could read as markup
// are escaped. Fails (with the bus's text) when there is no session bus or no service on it;
// waits at most about two seconds for the service's answer.
Status notifyDesktop(const std::string& summary, const std::string& body);

// The session bus the desktop runs, or "" when there is none to reach: the address the
// environment names, else the socket at $XDG_RUNTIME_DIR/bus. Never GIO's own fallback, which
// would start a bus daemon of its own (dbus-launch). The tray's item reaches the bus this way too.
std::string sessionBusAddress();

// The body as a service that reads markup shows it as the given plain text.
std::string escapeNotificationMarkup(const std::string& text);

}  // namespace kv::platform
