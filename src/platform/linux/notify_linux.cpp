// Notifications through org.freedesktop.Notifications over GIO's D-Bus client: one call, no
// GApplication and no desktop file needed, so it works from any thread of the program.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/notify.h"

namespace kv::platform {

// One pass over the input, so the ampersands it writes are not escaped again: "a<b" becomes
// "a&lt;b".
std::string escapeNotificationMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// An empty result means no bus was found, which notifyDesktop reports as a failure. The explicit
// variable wins over the socket in the runtime directory.
std::string sessionBusAddress() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) return env;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "";
    std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // The path must exist and be a socket, so a missing bus is noticed here, before any connection
    // attempt.
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
    // Characters such as a comma or semicolon separate parts of a D-Bus address, so they must be
    // escaped in the path.
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Blocks the caller while it connects, and then for up to two seconds waiting for the answer.
Status notifyDesktop(const std::string& summary, const std::string& body) {
    const std::string address = sessionBusAddress();
    if (address.empty()) return fail("notify: no session bus");
    // A connection of its own: GIO's shared one ends the whole program when the bus goes away.
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
        std::string why = err ? err->message : "no session bus";
        g_clear_error(&err);
        return fail("notify: " + why);
    }
    // Text that is not UTF-8 would make GVariant refuse the whole call.
    auto valid = [](const std::string& s) {
        gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
        std::string out = v;
        g_free(v);
        return out;
    };
    const std::string title = valid(summary);
    // Repair comes before escaping, and only the body is escaped: the notification specification
    // allows markup there, while the summary is plain text.
    const std::string text = escapeNotificationMarkup(valid(body));
    // Left empty, so the notification has no buttons. g_variant_new consumes both builders, so
    // neither is cleared here.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("korvane"));
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time
    // to the server. The call takes over the floating argument tuple.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "korvane", title.c_str(), text.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    // Both the success and the failure path need the connection released, so it happens before the
    // reply is looked at; reply and err do not depend on it.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        std::string why = err ? err->message : "no answer";
        g_clear_error(&err);
        return fail("notify: " + why);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace kv::platform
