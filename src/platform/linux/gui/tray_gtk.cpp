#include "tray_gtk.h"

#include <iterator>
#include <memory>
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

GtkTray::~GtkTray() {
    stop();
}

namespace {

// The item's images: what a panel of any size picks from, without the 256 px one a host would
// only scale down (a property read carries every image).
std::vector<sni::Pixmap> sniIcon() {
    std::vector<sni::Pixmap> out;
    for (int size : kIconSizes) {
        if (size > 128) continue;
        GdkPixbuf* pb = iconPixbuf(size);
        if (!pb) continue;
        out.push_back(sni::pixmapFromRgba(gdk_pixbuf_read_pixels(pb), gdk_pixbuf_get_width(pb),
                                          gdk_pixbuf_get_height(pb), gdk_pixbuf_get_rowstride(pb),
                                          gdk_pixbuf_get_n_channels(pb)));
        g_object_unref(pb);
    }
    return out;
}

}  // namespace

void GtkTray::start() {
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

    SniTray::Handlers h;
    h.action = [this](TrayAction a) { act(a); };
    h.contextMenu = [this](int x, int y) { popupAt(x, y); };
    h.changed = [this] { place(); };
    sni_ = std::make_unique<SniTray>(options_, sniIcon(), std::move(h));
    sni_->start();
    if (sni_->state() == SniTray::State::Looking)
        lookingTimer_ = g_timeout_add_seconds(3, onLookingTooLong, this);
    place();
}

void GtkTray::stop() {
    if (lookingTimer_) g_source_remove(lookingTimer_);
    lookingTimer_ = 0;
    if (sni_) sni_->stop();
    sni_.reset();
    stopXembed();
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
}

gboolean GtkTray::onLookingTooLong(gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    tray->lookingTimer_ = 0;
    tray->lookedTooLong_ = true;
    tray->place();
    return G_SOURCE_REMOVE;
}

void GtkTray::place() {
    if (!sni_) return;
    SniTray::State s = sni_->state();
    if (s != SniTray::State::Looking && lookingTimer_) {
        g_source_remove(lookingTimer_);
        lookingTimer_ = 0;
    }
    bool xembed = !sni_->shown() && (s != SniTray::State::Looking || lookedTooLong_);
    if (xembed && !status_) startXembed();
    if (!xembed && status_) stopXembed();
    report();
}

void GtkTray::report() {
    bool now = embedded();
    if (now == reported_) return;
    reported_ = now;
    guard_([&] {
        if (options_.onEmbedded) options_.onEmbedded(now, windowVisible_());
    });
}

// GTK 3 marks GtkStatusIcon deprecated in favour of desktop-specific replacements.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool GtkTray::embedded() const {
    return (sni_ && sni_->shown()) || (status_ && gtk_status_icon_is_embedded(status_));
}

void GtkTray::startXembed() {
    status_ = gtk_status_icon_new();
    // No title: the icon's window would carry it, and "Korvane" must name the main window
    // alone (it is found by that title). No gtk_status_icon_set_name either: the icon's
    // window already exists here, and to change its class GTK hides, unrealises and shows it
    // again, with a resize of the old window still counted; the new window's first configure
    // then thaws updates never frozen (the Gdk-CRITICAL gdk_window_thaw_toplevel_updates at
    // every start under tint2). The class is korvane/Korvane anyway, from the program's name.
    gtk_status_icon_set_tooltip_text(status_, options_.tooltip.c_str());
    size_ = 22;
    setIconSize(size_);
    g_signal_connect(status_, "size-changed", G_CALLBACK(onSize), this);
    g_signal_connect(status_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(status_, "popup-menu", G_CALLBACK(onPopup), this);
    g_signal_connect(status_, "notify::embedded", G_CALLBACK(onEmbedded), this);
    gtk_status_icon_set_visible(status_, TRUE);
}

void GtkTray::stopXembed() {
    if (!status_) return;
    g_signal_handlers_disconnect_by_data(status_, this);
    gtk_status_icon_set_visible(status_, FALSE);
    g_object_unref(status_);
    status_ = nullptr;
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

// A host that draws no menu of its own (it ignores the item's Menu) asks for ours at a point
// of the screen; there is no event of ours to pop it up from, hence the older call.
void GtkTray::popupAt(int x, int y) {
    if (!menu_) return;
    popupX_ = x;
    popupY_ = y;
    gtk_menu_popup(
        GTK_MENU(menu_), nullptr, nullptr,
        [](GtkMenu*, gint* px, gint* py, gboolean* pushIn, gpointer self) {
            auto* tray = static_cast<GtkTray*>(self);
            *px = tray->popupX_;
            *py = tray->popupY_;
            *pushIn = TRUE;
        },
        this, 0, GDK_CURRENT_TIME);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void GtkTray::onItem(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "kv-index"));
    if (i < tray->options_.menu.size()) tray->act(tray->options_.menu[i].action);
}

void GtkTray::onEmbedded(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkTray*>(self)->report();
}

void GtkTray::act(TrayAction a) {
    guard_([&] {
        if (options_.onAction) options_.onAction(a);
    });
}

}  // namespace kv::platform::gui
