// The notification-area icon and its menu, as the window host shows it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv::platform {

enum class TrayAction { Click, Open, QuickJoin, Settings, Quit };

struct TrayMenuItem {
    std::string title;    // empty: a separator
    std::string tooltip;  // kept with the item; menus need not show it
    TrayAction action = TrayAction::Open;
};

struct TrayOptions {
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // A left click (TrayAction::Click) or a menu item. Runs on the host's UI thread: it must
    // only hand the action on, never wait. Every click arrives here, one call each.
    std::function<void(TrayAction)> onAction;
    // The icon was put into a tray (true) or lost its tray (false); windowVisible tells whether
    // the main window is shown at that moment. Runs on the UI thread, like onAction.
    std::function<void(bool embedded, bool windowVisible)> onEmbedded;
};

}  // namespace kv::platform
