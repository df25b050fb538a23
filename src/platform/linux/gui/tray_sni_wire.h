// What the StatusNotifierItem tray says on D-Bus, without any bus: the interfaces' shapes, the
// item's properties, the icon's pixels and the menu (com.canonical.dbusmenu) built from the
// tray's menu items. tray_sni.cpp puts these on a connection; the tests read them directly.
//
// Menu ids: 0 is the root, item i of TrayOptions::menu is id i + 1. The layout never changes,
// so its revision is always kMenuRevision. GVariants returned here are floating (a method
// reply or property getter sinks them) or null for "no such thing".
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace kv::platform::gui::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr std::uint32_t kMenuRevision = 1;

// Introspection data of the item and of its menu (for g_dbus_node_info_new_for_xml).
extern const char* const kItemXml;
extern const char* const kMenuXml;

// The well-known name an item of process pid owns and registers with the watcher.
std::string itemBusName(pid_t pid);

// One image of the icon: width × height pixels, each A, R, G, B (straight alpha), in rows
// from the top, which is ARGB32 in network byte order.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// From rows of R, G, B[, A] bytes (GdkPixbuf's layout: channels 3 or 4, rowstride bytes
// from one row to the next). Without an alpha channel every pixel is opaque.
Pixmap pixmapFromRgba(const std::uint8_t* pixels, int width, int height, int rowstride,
                      int channels);

// The item's property of that name (a(iiay) for the pixmaps, (sa(iiay)ss) for the tool
// tip), null when the item has none of that name.
GVariant* itemProperty(std::string_view name, const std::string& tooltip,
                       const std::vector<Pixmap>& icon);

// A menu item's label: dbusmenu reads "_" as the mark of an access key, so a literal one is
// doubled.
std::string menuLabel(std::string_view title);

// GetLayout's answer (u(ia{sv}av)) for the subtree at parent, children down to depth levels
// (-1: all), with only the named properties (none named: all). Null for an unknown parent.
GVariant* menuLayout(const std::vector<TrayMenuItem>& menu, int parent, int depth,
                     const std::vector<std::string>& names);

// GetGroupProperties' answer (a(ia{sv})): the ids that exist, in the order asked.
GVariant* menuGroupProperties(const std::vector<TrayMenuItem>& menu, const std::vector<int>& ids,
                              const std::vector<std::string>& names);

// One property of one item (the value inside GetProperty's variant), null when it has none.
GVariant* menuProperty(const std::vector<TrayMenuItem>& menu, int id, std::string_view name);

// Whether id names a node of the menu (the root or an item).
bool menuHasId(const std::vector<TrayMenuItem>& menu, int id);

// What an Event does: "clicked" on an item that is not a separator is its action; anything
// else (hover, opened, closed, the root, a separator, an unknown id) does nothing.
std::optional<TrayAction> menuEvent(const std::vector<TrayMenuItem>& menu, int id,
                                    std::string_view eventId);

}  // namespace kv::platform::gui::sni
