// The notification-area icon of the Linux host and the program's embedded icons. The icon is a
// StatusNotifierItem (tray_sni.h) where a watcher takes it, else the GtkStatusIcon, the XEmbed
// icon every X11 tray takes; the two change places as watchers come and go, with the same
// menu, tool tip and clicks. On the GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/tray.h"
#include "tray_sni.h"

namespace kv::platform::gui {

// The embedded icon of exactly this size (a new reference), or null.
GdkPixbuf* iconPixbuf(int size);
// The window's icon in every embedded size.
void setWindowIcon(GtkWindow* window);

class GtkTray {
  public:
    // Runs a handler so that no C++ exception leaves GTK's signal emission.
    using Guard = std::function<void(const std::function<void()>&)>;

    // options must outlive the icon; windowVisible tells whether the main window is shown.
    GtkTray(const TrayOptions& options, Guard guard, std::function<bool()> windowVisible);
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;
    ~GtkTray();

    // Shows the icon; it appears in a tray whenever one is there.
    void start();
    // Removes the icon and its menu.
    void stop();
    // The icon sits in a tray now (either kind).
    bool embedded() const;

  private:
    void startXembed();
    void stopXembed();
    // Runs the XEmbed icon exactly while no watcher shows the item, and reports the change.
    void place();
    void report();
    void popupAt(int x, int y);
    void setIconSize(int size);
    void act(TrayAction a);

    static gboolean onLookingTooLong(gpointer self);

    static gboolean onSize(GtkStatusIcon*, gint size, gpointer self);
    static void onActivate(GtkStatusIcon*, gpointer self);
    static void onPopup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static void onItem(GtkMenuItem* item, gpointer self);
    static void onEmbedded(GObject*, GParamSpec*, gpointer self);

    const TrayOptions& options_;
    Guard guard_;
    std::function<bool()> windowVisible_;
    GtkStatusIcon* status_ = nullptr;
    GtkWidget* menu_ = nullptr;
    int size_ = 0;
    std::unique_ptr<SniTray> sni_;
    // A bus that does not answer holds the icon back this long, then XEmbed goes ahead.
    guint lookingTimer_ = 0;
    bool lookedTooLong_ = false;
    bool reported_ = false;  // what onEmbedded last heard
    int popupX_ = 0, popupY_ = 0;
};

}  // namespace kv::platform::gui
