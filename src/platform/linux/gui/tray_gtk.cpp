#include "tray_gtk.h"

#include <iterator>
#include <string>

#include "assets.h"

namespace kv::platform::gui {

namespace {
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
}

GdkPixbuf* iconPixbuf(int size) {
    std::string name = "desktop-icons/korvane-" + std::to_string(size) + ".png";
    const Asset* a = findAsset(name);
    if (!a) return nullptr;
    GInputStream* in =
        g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
    GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    return pb;
}

void setWindowIcon(GtkWindow* window) {
    GList* list = nullptr;
    for (int size : kIconSizes)
        if (GdkPixbuf* pb = iconPixbuf(size)) list = g_list_append(list, pb);
    if (list) gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
}

GtkTray::GtkTray(const TrayOptions& options, Guard guard, std::function<bool()> windowVisible)
    : options_(options), guard_(std::move(guard)), windowVisible_(std::move(windowVisible)) {}

// GTK 3 marks GtkStatusIcon deprecated in favour of desktop-specific replacements.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool GtkTray::embedded() const {
    return status_ && gtk_status_icon_is_embedded(status_);
}

void GtkTray::start() {
    status_ = gtk_status_icon_new();
    // No title: the icon's window would carry it, and "Korvane" must name the main window
    // alone (it is found by that title).
    gtk_status_icon_set_name(status_, "korvane");
    gtk_status_icon_set_tooltip_text(status_, options_.tooltip.c_str());
    size_ = 22;
    setIconSize(size_);
    g_signal_connect(status_, "size-changed", G_CALLBACK(onSize), this);
    g_signal_connect(status_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(status_, "popup-menu", G_CALLBACK(onPopup), this);
    g_signal_connect(status_, "notify::embedded", G_CALLBACK(onEmbedded), this);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
        const TrayMenuItem& item = options_.menu[i];
        GtkWidget* w = item.title.empty() ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(item.title.c_str());
        if (!item.title.empty()) {
            g_object_set_data(G_OBJECT(w), "kv-index", GSIZE_TO_POINTER(i));
            g_signal_connect(w, "activate", G_CALLBACK(onItem), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    gtk_status_icon_set_visible(status_, TRUE);
}

void GtkTray::stop() {
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
    if (status_) {
        g_signal_handlers_disconnect_by_data(status_, this);
        gtk_status_icon_set_visible(status_, FALSE);
        g_object_unref(status_);
        status_ = nullptr;
    }
}

// The embedded icon nearest in size (the next larger one, scaled down when it differs).
void GtkTray::setIconSize(int size) {
    int pick = kIconSizes[std::size(kIconSizes) - 1];
    for (int s : kIconSizes) {
        if (s >= size) {
            pick = s;
            break;
        }
    }
    GdkPixbuf* pb = iconPixbuf(pick);
    if (!pb) return;
    if (pick != size && size > 0) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_BILINEAR);
        g_object_unref(pb);
        pb = scaled;
    }
    gtk_status_icon_set_from_pixbuf(status_, pb);
    g_object_unref(pb);
}

gboolean GtkTray::onSize(GtkStatusIcon*, gint size, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    if (size != tray->size_) {
        tray->size_ = size;
        tray->setIconSize(size);
    }
    return TRUE;
}

void GtkTray::onActivate(GtkStatusIcon*, gpointer self) {
    static_cast<GtkTray*>(self)->act(TrayAction::Click);
}

void GtkTray::onPopup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    gtk_menu_popup(GTK_MENU(static_cast<GtkTray*>(self)->menu_), nullptr, nullptr,
                   gtk_status_icon_position_menu, icon, button, time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void GtkTray::onItem(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "kv-index"));
    if (i < tray->options_.menu.size()) tray->act(tray->options_.menu[i].action);
}

void GtkTray::onEmbedded(GObject*, GParamSpec*, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    tray->guard_([&] {
        if (tray->options_.onEmbedded)
            tray->options_.onEmbedded(tray->embedded(), tray->windowVisible_());
    });
}

void GtkTray::act(TrayAction a) {
    guard_([&] {
        if (options_.onAction) options_.onAction(a);
    });
}

}  // namespace kv::platform::gui
