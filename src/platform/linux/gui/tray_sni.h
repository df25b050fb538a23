// The tray icon as a StatusNotifierItem: the D-Bus icon that KDE Plasma, Xfce, Cinnamon, Budgie
// and GNOME's appindicator extension show, where an XEmbed icon survives only through proxies.
// Our own GIO code rather than libayatana-appindicator: no further library, and the item gets
// Activate (a left click opens the window) where an app indicator has only its menu.
//
// The item lives on a session bus connection of its own, so a bus that goes away takes nothing
// else with it (the process-wide connection would end the process). It is published when a
// watcher (org.kde.StatusNotifierWatcher) is on the bus, and published again whenever a watcher
// appears. No bus is ever launched for it: without $DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus there is no watcher to be had. On the GTK main thread only; every handler
// runs there.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "tray_sni_wire.h"

namespace kv::platform::gui {

class SniTray {
  public:
    enum class State {
        Looking,     // connecting, or asking whether a watcher is there
        Absent,      // no bus or no watcher: the icon needs another way to the screen
        Registered,  // the watcher has the item
    };
    struct Handlers {
        std::function<void(TrayAction)> action;  // Activate (Click) and the menu's items
        // A host that shows no menu of its own asks for ours at this place on the screen.
        std::function<void(int x, int y)> contextMenu;
        std::function<void()> changed;  // state() or shown() changed
    };

    // options must outlive the item; icon: the images a host may choose from.
    SniTray(const TrayOptions& options, std::vector<sni::Pixmap> icon, Handlers handlers);
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;
    ~SniTray();

    // Connects and looks for a watcher; state() is Absent at once when there is no bus.
    void start();
    // Takes the item off the bus and closes the connection; no handler runs after it.
    void stop();

    State state() const { return state_; }
    // Registered with a watcher that has a host showing the items: the icon is on screen.
    bool shown() const { return state_ == State::Registered && hosted_; }

  private:
    void setState(State s, bool hosted);
    void connected(GDBusConnection* connection);
    void tryRegister();
    void registered(bool ok);
    void readHosted();

    static void onConnected(GObject*, GAsyncResult* result, gpointer self);
    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self);
    static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self);
    static void onNameLost(GDBusConnection*, const gchar*, gpointer self);
    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
    static void onRegistered(GObject* source, GAsyncResult* result, gpointer self);
    static void onHosted(GObject* source, GAsyncResult* result, gpointer self);
    static void onHostSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant*, gpointer self);
    static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);
    static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer self);
    static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                           gpointer self);
    static GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer self);

    const TrayOptions& options_;
    std::vector<sni::Pixmap> icon_;
    Handlers handlers_;
    State state_ = State::Looking;
    bool hosted_ = false;

    GCancellable* cancel_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* itemInfo_ = nullptr;
    GDBusNodeInfo* menuInfo_ = nullptr;
    std::string name_;          // the name the item is registered under
    std::string watcherOwner_;  // the watcher's unique name while there is one
    guint itemObject_ = 0;
    guint menuObject_ = 0;
    guint nameOwner_ = 0;
    guint watcherWatch_ = 0;
    guint hostSignals_ = 0;
    gulong closedHandler_ = 0;
    bool watcher_ = false;
};

}  // namespace kv::platform::gui
