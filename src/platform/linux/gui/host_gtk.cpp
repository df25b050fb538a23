// The Linux window host: an undecorated GTK 3 window holding one WebKitGTK view that shows the
// embedded page from the korvane:// scheme. The bridge between page and back end is the host
// core's (platform/host_core.h); this file is the GTK and WebKit glue under it.
//
// Threads: GTK owns the thread that called runHost ("main"). Every window and view call runs
// there; the core's queue of work for it is drained by an idle source. Page calls run on a
// growing GLib thread pool, so a slow operation never blocks the page or other calls.

#include <gtk/gtk.h>
// For the window's XID. Xlib defines Status as a macro, which our error type also names.
#include <gdk/gdkx.h>
#undef Status
#include <webkit2/webkit2.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "assets.h"
#include "platform/dialog.h"
#include "platform/host.h"
#include "platform/host_core.h"
#include "platform/links.h"
#include "platform/page_protocol.h"
#include "platform/paths.h"
#include "rendering.h"
#include "tray_gtk.h"

namespace kv::platform {
namespace {

using gui::findAsset;

constexpr const char* kScheme = "korvane";
constexpr std::string_view kAppPrefix = "korvane://app/";
constexpr const char* kAppOrigin = "korvane://app";
constexpr const char* kStartUri = "korvane://app/index.html";
constexpr const char* kChannel = "korvane";
// Width of the band along the window's edges where a press resizes the frameless window.
constexpr int kResizeBorder = 5;
// How long a close that minimises (there is no tray to hide in) waits for the window manager
// to minimise the window; a tiling window manager ignores the request, and the close then ends
// the program, since nothing else would.
constexpr guint kMinimiseWaitMs = 1500;
// The smallest overlay: the overlay's rectangle wins over the window's usual minimum.
constexpr int kOverlayMinWidth = 640, kOverlayMinHeight = 480;
// How long the window manager may take to let go of a window being mapped again (it answers
// within a few milliseconds; a hung one must not hold the overlay for long).
constexpr int kWithdrawWaitMs = 500;
// The longest a window shown again stays covered when the page does not say it has drawn. A
// page that works answers within its own hold of the list (1 s) even on a loaded machine (its
// process took up to 450 ms to draw after a show at a load of 12 on two cores, where a bound
// of 300 ms let the old frame through); the bound is for a page that cannot answer, such as one
// reloading after its process died.
constexpr guint kCoverLimitMs = 1500;

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

class GtkHost final : public HostCore {
  public:
    GtkHost(const WindowOptions& o, const HostCallbacks& cb)
        : HostCore(cb), options_(o), imgOrigin_(gui::originOf(o.apiBase)) {
        if (callbacks().tray)
            tray_.emplace(
                *callbacks().tray, [this](const std::function<void()>& fn) { guard(fn); },
                [this] { return window_ && gtk_widget_get_visible(window_); });
    }

    Status run();

    // ---- HostContext: the window ----
    void show() override {
        onMain([this] {
            if (!window_) return;
            gtk_window_present(GTK_WINDOW(window_));
        });
    }
    void hide() override {
        onMain([this] { hideNow(); });
    }
    void minimise() override {
        onMain([this] {
            if (window_) gtk_window_iconify(GTK_WINDOW(window_));
        });
    }
    void unminimise() override {
        onMain([this] {
            if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
        });
    }
    void maximise() override {
        onMain([this] {
            if (window_) gtk_window_maximize(GTK_WINDOW(window_));
        });
    }
    void unmaximise() override {
        onMain([this] {
            if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
        });
    }
    void setOverlayPlacement(std::optional<OverlayPlacement> placement) override {
        // Waited for: the caller's next look at the window must see it unmapped if it was.
        ask<bool>([&] { return setOverlayPlacementNow(placement), true; }, false);
    }
    bool isMaximised() override {
        return ask<bool>([this] { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); },
                         false);
    }
    void quit() override {
        onMain([this] {
            if (loop_) g_main_loop_quit(loop_);
        });
    }
    Status setClipboardText(std::string text) override {
        return ask<Status>([this, &text]() -> Status { return setClipboardNow(text); },
                           fail("clipboard: the window host has stopped"));
    }
    void startDrag() override {
        onMain([this] { startDragNow(); });
    }
    std::uint64_t nativeWindow() override { return xid_.load(); }

    void showDialog(const std::string& caption, const std::string& text) {
        // Built by hand: GTK 3's message dialog no longer shows the error icon.
        auto show = [&] {
            GtkWidget* d = gtk_dialog_new_with_buttons(
                caption.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, "_OK",
                GTK_RESPONSE_OK, nullptr);
            gtk_window_set_icon_name(GTK_WINDOW(d), "dialog-error");
            gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
            gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            gtk_container_set_border_width(GTK_CONTAINER(row), 12);
            GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
            gtk_widget_set_valign(icon, GTK_ALIGN_START);
            GtkWidget* label = gtk_label_new(text.c_str());
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
            gtk_label_set_selectable(GTK_LABEL(label), TRUE);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
            gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(d))), row);
            gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
            gtk_widget_show_all(d);
            gtk_widget_grab_focus(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK));
            gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
        };
        if (onMainThread() || !ask<bool>([&] { return show(), true; }, false)) show();
    }

  protected:
    // ---- HostCore: what WebKitGTK and GLib provide ----
    void evaluateScript(const std::string& js, std::uint64_t token) override {
        if (!view_) {
            scriptFinished(token, nullptr);  // no page to run it
            return;
        }
        webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()),
                                            nullptr, nullptr, nullptr, &GtkHost::evaluated,
                                            new Evaluation{this, token});
    }
    void wakeMain() override {
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drainThunk, this, nullptr);
    }
    void runOnWorker(std::function<void()> task) override {
        g_thread_pool_push(pool_, new std::function<void()>(std::move(task)), nullptr);
    }
    void stopLoop() override {
        if (loop_) g_main_loop_quit(loop_);
    }
    void startDragFromPage() override { startDragNow(); }
    void uncoverFromPage(std::uint64_t cover) override {
        // Only the answer to this show's cover counts: one the page sent for an earlier show
        // may arrive after the window has been hidden and mapped again.
        if (covered_ && coverAnnounced_ && cover == coverNumber_) uncover();
    }

  private:
    struct Evaluation {
        GtkHost* host;
        std::uint64_t token;
    };
    static void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        // Only a script that threw counts; a result the engine cannot hand back is no failure.
        bool threw = error && g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR,
                                              WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED);
        e->host->scriptFinished(e->token, threw ? error->message : nullptr);
        if (error) g_error_free(error);
    }

    // On screen means mapped and not iconified; the back end hears of each change.
    static gboolean onMapChange(GtkWidget*, GdkEvent* ev, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->mapped_ = ev->type == GDK_MAP;
        host->visibilityMayHaveChanged();
        return FALSE;
    }
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->iconified_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        host->visibilityMayHaveChanged();
        // The page's maximise button follows what the window manager did, also when it
        // maximised the window itself or refused the page's request.
        if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
            host->emit("window-maximised",
                       (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) ? "true" : "false");
        return FALSE;
    }
    // GTK's own map and unmap signals miss a window the window manager minimises, so the
    // X events and the window state decide.
    void visibilityMayHaveChanged() {
        bool onScreen = mapped_ && !iconified_;
        // Only a window coming back is told to the page: a hide starts with the window still
        // mapped, and the state events that come before its unmap are no show. Before its first
        // map the window has drawn nothing that could be old.
        if (onScreen && !onScreen_)
            announceCover();
        else if (!onScreen && onScreen_)
            cover();
        onScreen_ = onScreen;
        visibilityChanged(onScreen);
    }

    // The cover over the page while the window is off screen and just after it is back. The
    // web view draws nothing while it is unmapped, and when mapped again it puts the last frame
    // from before the hide on screen until the page has drawn anew (50-140 ms seen): a list
    // that is no longer true. Covered from before the hide on, the window is mapped with a
    // plain frame in the page's background colour instead; the map itself waits for nothing.
    // The cover goes once the page says it has drawn its current state after this show (the
    // window-covered event names the cover and the frames to wait, the page answers
    // {"uncover": n}), or after
    // kCoverLimitMs should the page not answer. Each time the window leaves the screen the
    // cover gets a new number and its bound stops: a window hidden again before the page
    // answered stays covered, and neither the bound of that show nor a late answer to it may
    // take the cover off while hidden or at the next show.
    void cover() {
        if (!cover_) return;
        dropCoverLimit();
        coverAnnounced_ = false;
        ++coverNumber_;
        if (covered_) return;
        covered_ = true;
        gtk_widget_show(cover_);
    }
    void announceCover() {
        if (!covered_ || coverAnnounced_) return;
        coverAnnounced_ = true;
        coverLimit_ = g_timeout_add(kCoverLimitMs, &GtkHost::onCoverLimit, this);
        emit("window-covered", "{\"cover\":" + std::to_string(coverNumber_) +
                                   ",\"frames\":" + std::to_string(coverFrames_) + "}");
    }
    void uncover() {
        dropCoverLimit();
        covered_ = false;
        if (cover_) gtk_widget_hide(cover_);
    }
    void dropCoverLimit() {
        if (coverLimit_) g_source_remove(coverLimit_);
        coverLimit_ = 0;
    }
    static gboolean onCoverLimit(gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->coverLimit_ = 0;
        host->uncover();
        return G_SOURCE_REMOVE;
    }
    static gboolean drawCover(GtkWidget*, cairo_t* cr, gpointer self) {
        const WindowOptions& o = static_cast<GtkHost*>(self)->options_;
        cairo_set_source_rgb(cr, o.bgR / 255.0, o.bgG / 255.0, o.bgB / 255.0);
        cairo_paint(cr);
        return TRUE;
    }
    static gboolean drainThunk(gpointer self) {
        static_cast<GtkHost*>(self)->drainMain();
        return G_SOURCE_REMOVE;
    }
    static void runTask(gpointer data, gpointer) {
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        (*task)();
    }

    void hideNow() {
        if (!window_) return;
        cover();
        gtk_widget_hide(window_);
    }

    void setMinimumSize(int width, int height) {
        GdkGeometry hints{};
        hints.min_width = width;
        hints.min_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    // A window mapped again before the window manager has finished withdrawing it can be lost
    // between the two: icewm took the map request for the frame it was tearing down and left the
    // window unmapped for good, about one first overlay in six. The window manager says it is
    // done by taking WM_STATE off the window or setting it Withdrawn; without one, nothing is
    // waited for.
    static void waitWithdrawn(GdkWindow* gw) {
        GdkDisplay* display = gdk_window_get_display(gw);
        Display* dpy = GDK_WINDOW_XDISPLAY(gw);
        Window xid = GDK_WINDOW_XID(gw);
        Atom wmState = XInternAtom(dpy, "WM_STATE", False);
        constexpr long kWithdrawnState = 0;
        auto withdrawn = [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            gdk_x11_display_error_trap_push(display);
            int rc = XGetWindowProperty(dpy, xid, wmState, 0, 1, False, wmState, &type, &format,
                                        &count, &after, &data);
            gdk_x11_display_error_trap_pop_ignored(display);
            bool done = rc != Success || type == None || format != 32 || count < 1 ||
                        reinterpret_cast<long*>(data)[0] == kWithdrawnState;
            if (data) XFree(data);
            return done;
        };
        for (int waited = 0; waited < kWithdrawWaitMs && !withdrawn(); waited += 5)
            g_usleep(5000);
    }

    void setOverlayPlacementNow(const std::optional<OverlayPlacement>& p) {
        GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
        GtkWindow* win = GTK_WINDOW(window_);
        bool sameHints =
            p.has_value() == overlay_.has_value() && (!p || p->owner == overlay_->owner);
        bool remap = !sameHints && gtk_widget_get_visible(window_);
        if (remap) {
            cover();
            gtk_widget_hide(window_);
            waitWithdrawn(gw);
        }
        if (!sameHints) {
            Display* dpy = GDK_WINDOW_XDISPLAY(gw);
            Window xid = GDK_WINDOW_XID(gw);
            gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
            if (p && p->owner)
                XSetTransientForHint(dpy, xid, static_cast<Window>(p->owner));
            else
                XDeleteProperty(dpy, xid, XInternAtom(dpy, "WM_TRANSIENT_FOR", False));
            // A game window gone meanwhile is no failure of ours.
            gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
            gtk_window_set_type_hint(win,
                                     p ? GDK_WINDOW_TYPE_HINT_DIALOG : GDK_WINDOW_TYPE_HINT_NORMAL);
        }
        if (p) {
            int w = p->rect ? std::min(p->rect->width, kOverlayMinWidth) : kOverlayMinWidth;
            int h = p->rect ? std::min(p->rect->height, kOverlayMinHeight) : kOverlayMinHeight;
            setMinimumSize(w, h);
            if (p->rect && !gtk_widget_get_visible(window_)) {
                // Mapped where it goes: a tiling window manager floats it there at once.
                gtk_window_move(win, p->rect->x, p->rect->y);
                gtk_window_resize(win, p->rect->width, p->rect->height);
            }
        } else {
            setMinimumSize(options_.minWidth, options_.minHeight);
        }
        overlay_ = p;
        if (remap || (p && !gtk_widget_get_visible(window_))) gtk_widget_show(window_);
        if (p && iconified_) gtk_window_deiconify(win);
        gdk_display_sync(gdk_window_get_display(gw));
    }

    // A close that minimises: when the window manager has not minimised the window after a
    // while, nothing would ever take it off the screen, so the close ends the program.
    void minimiseForClose() {
        gtk_window_iconify(GTK_WINDOW(window_));
        if (closeCheck_) g_source_remove(closeCheck_);
        closeCheck_ = g_timeout_add(kMinimiseWaitMs, &GtkHost::afterMinimiseForClose, this);
    }
    static gboolean afterMinimiseForClose(gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->closeCheck_ = 0;
        if (host->window_ && host->mapped_ && !host->iconified_) {
            host->logWarning("the window manager did not minimise the window: quitting");
            host->stopLoop();
        }
        return G_SOURCE_REMOVE;
    }

    Status setClipboardNow(const std::string& text) {
        GtkClipboard* cb = window_ ? gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD)
                                   : gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!cb) return fail("clipboard: not available");
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        gtk_clipboard_set_text(cb, valid, -1);
        g_free(valid);
        // Offer the text to a clipboard manager so it outlives the program.
        gtk_clipboard_set_can_store(cb, nullptr, 0);
        return {};
    }

    void startDragNow() {
        if (!window_ || !press_.valid) return;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkModifierType mask{};
        if (pointer && gtk_widget_get_window(window_)) {
            gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &mask);
        }
        // A drag request that arrives after the button was released would start a move that
        // follows the pointer until the next click.
        if (!(mask & (GDK_BUTTON1_MASK << (press_.button - 1)))) return;
        press_.valid = false;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                                   press_.rootX, press_.rootY, press_.time);
    }

    // ---- signal handlers ----

    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkHost*>(self)->serve(request);
    }
    void serve(WebKitURISchemeRequest* request) {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::string path;
        if (uri.starts_with(kAppPrefix)) {
            const char* p = webkit_uri_scheme_request_get_path(request);
            gchar* unescaped = g_uri_unescape_string(p && *p == '/' ? p + 1 : p, nullptr);
            if (unescaped) path = unescaped;
            g_free(unescaped);
            if (path.empty()) path = "index.html";
        }
        const gui::Asset* asset = path.empty() ? nullptr : findAsset(path);
        if (!asset) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s",
                                    static_cast<int>(uri.size()), uri.data());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        std::string_view type = gui::mimeType(path);
        GInputStream* stream;
        gint64 size;
        if (type == "text/html") {
            auto* doc = new std::string(gui::withImageOrigin(
                std::string_view(reinterpret_cast<const char*>(asset->data), asset->size),
                imgOrigin_));
            size = static_cast<gint64>(doc->size());
            GBytes* bytes = g_bytes_new_with_free_func(
                doc->data(), doc->size(), [](gpointer d) { delete static_cast<std::string*>(d); },
                doc);
            stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
        } else {
            size = static_cast<gint64>(asset->size);
            stream = g_memory_input_stream_new_from_data(asset->data,
                                                         static_cast<gssize>(asset->size), nullptr);
        }
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        std::string typeText(type);
        webkit_uri_scheme_response_set_content_type(response, typeText.c_str());
        // Module scripts are fetched in CORS mode, and this engine checks even a request to the
        // page's own custom-scheme origin: name that origin, and only that one.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
        soup_message_headers_append(headers, "Content-Type", typeText.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Every message is answered at once; a call's answer travels apart from it, settled by
        // the core.
        JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        gchar* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "";
        g_free(json);
        host->guard([&] { host->receive(text); });
        return TRUE;
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* host = static_cast<GtkHost*>(self);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uriText =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = uriText ? uriText : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kAppPrefix)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action) && page::isExternalLink(uri)) {
            host->openExternal(uri);
        }
        return TRUE;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        bool keep = false;
        host->guard(
            [&] { keep = host->callbacks().beforeClose && host->callbacks().beforeClose(); });
        if (!keep) return FALSE;
        // With no tray to bring it back from, a hidden window would be lost: minimise.
        if (host->tray_ && !host->tray_->embedded())
            host->minimiseForClose();
        else
            host->hideNow();
        return TRUE;
    }

    static void onDestroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->window_ = nullptr;
        host->view_ = nullptr;
        host->cover_ = nullptr;
        host->dropCoverLimit();
        host->xid_ = 0;
        if (host->loop_) g_main_loop_quit(host->loop_);
    }

    static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* ev, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        if (ev->type != GDK_BUTTON_PRESS || ev->button < 1 || ev->button > 3) return FALSE;
        if (ev->button == 1 && host->options_.resizable && host->window_ &&
            !gtk_window_is_maximized(GTK_WINDOW(host->window_))) {
            int w = gtk_widget_get_allocated_width(widget);
            int h = gtk_widget_get_allocated_height(widget);
            bool left = ev->x < kResizeBorder, right = ev->x >= w - kResizeBorder;
            bool top = ev->y < kResizeBorder, bottom = ev->y >= h - kResizeBorder;
            if (left || right || top || bottom) {
                GdkWindowEdge edge = top      ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                                                 : right ? GDK_WINDOW_EDGE_NORTH_EAST
                                                         : GDK_WINDOW_EDGE_NORTH)
                                     : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                                                 : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                                                         : GDK_WINDOW_EDGE_SOUTH)
                                     : left   ? GDK_WINDOW_EDGE_WEST
                                              : GDK_WINDOW_EDGE_EAST;
                gtk_window_begin_resize_drag(
                    GTK_WINDOW(host->window_), edge, static_cast<gint>(ev->button),
                    static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
                return TRUE;
            }
        }
        host->press_ = {ev->button, static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root),
                        ev->time, true};
        return FALSE;
    }

    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;
    }
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) {
        return !static_cast<GtkHost*>(self)->inspector_;
    }
    static void onDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
        webkit_download_cancel(download);
    }
    static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->logWarning(reason == WEBKIT_WEB_PROCESS_CRASHED
                             ? "the page's web process crashed; reloading"
                             : "the page's web process ran out of memory; reloading");
        // The scripts it was running will never finish.
        host->pageGone();
        // Reload once per incident burst: a page that kills its process at once stays down.
        gint64 now = g_get_monotonic_time();
        if (now - host->lastReload_ < 10 * G_USEC_PER_SEC) return;
        host->lastReload_ = now;
        webkit_web_view_load_uri(view, kStartUri);
    }

    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Korvane");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationWebView), self);
    }
    static WebKitWebView* onAutomationWebView(WebKitAutomationSession*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        if (host->window_) gtk_window_present(GTK_WINDOW(host->window_));
        return host->view_;
    }

    // ---- building the window, step by step ----
    WebKitWebContext* buildWebContext();
    WebKitUserContentManager* buildContentManager();
    WebKitSettings* buildSettings(WebKitUserContentManager* content);
    void buildView(WebKitUserContentManager* content, WebKitSettings* settings);
    void buildWindow();
    Status startCallThreads();
    Status build();
    void stop();

    WindowOptions options_;
    std::optional<gui::GtkTray> tray_;
    std::string imgOrigin_;
    bool inspector_ = envFlag("KORVANE_INSPECTOR");

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* cover_ = nullptr;  // over the view, shown while covered_
    bool covered_ = false;
    bool coverAnnounced_ = false;  // the page was told the cover's number since the map
    std::uint64_t coverNumber_ = 0;
    guint coverLimit_ = 0;
    // The page's frames to wait before it answers: when its animation frame callbacks have run,
    // its frame may still be on its way to this process. Painting without GPU compositing, the
    // frame is here once the callbacks' task is over (no old frame in 40 shows, also with the
    // two cores busy); with GPU compositing, untried, the next frame's callbacks, which come
    // only once the frame before was handed over.
    int coverFrames_ = 2;
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GThreadPool* pool_ = nullptr;
    std::atomic<std::uint64_t> xid_{0};  // set once the window is realised
    bool mapped_ = false;
    bool iconified_ = false;
    bool onScreen_ = false;                    // as visibilityMayHaveChanged last saw it
    std::optional<OverlayPlacement> overlay_;  // the hints set now (UI thread)
    guint closeCheck_ = 0;

    struct Press {
        guint button = 0;
        gint rootX = 0, rootY = 0;
        guint32 time = 0;
        bool valid = false;
    } press_;
    gint64 lastReload_ = 0;
};

std::atomic<GtkHost*> g_host{nullptr};

void gtkErrorDialog(const std::string& caption, const std::string& text) {
    if (GtkHost* host = g_host.load()) host->showDialog(caption, text);
}

// The web context: the page's storage, its scheme and what the engine may do with it.
WebKitWebContext* GtkHost::buildWebContext() {
    std::error_code ec;
    std::filesystem::path dataDir = platform::dataDir() / "webview";
    std::filesystem::create_directories(dataDir, ec);
    if (ec) logWarning("page data folder " + dataDir.string() + ": " + ec.message());

    // Persistent storage keyed by the app's fixed origin: local storage survives restarts.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", (dataDir / "cache").c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Not the document viewer's model: it turns the memory cache off, so that every new flag
    // image of the list went to the network process and parsed its picture again (about 1.5 ms
    // per row made, most of a filter's frame). A moderate cache keeps the few dozen flags.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkHost::onSchemeRequest, this,
                                           nullptr);
    // Top-level loads from a custom scheme need it secure and CORS-enabled; local keeps
    // ordinary web pages from reaching it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    g_signal_connect(context, "download-started", G_CALLBACK(onDownload), this);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }
    return context;
}

// The channel the page posts its messages on.
WebKitUserContentManager* GtkHost::buildContentManager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(onMessage),
                     this);
    return content;
}

// The view's settings; without GPU compositing also the page's canvas colour (a style sheet in
// content).
WebKitSettings* GtkHost::buildSettings(WebKitUserContentManager* content) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, inspector_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                envFlag("KORVANE_PAGE_CONSOLE"));
    if (gui::preferPaintingWithoutCompositing("/dev/dri")) {
        coverFrames_ = 1;
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Plain painting draws the view's transparent parts black instead of letting the
        // window show through, so the page's canvas takes the window's own colour: the
        // corners outside the page's rounded shell look the same either way.
        gchar* canvas = g_strdup_printf("html { background-color: rgb(%d,%d,%d) !important; }",
                                        options_.bgR, options_.bgG, options_.bgB);
        WebKitUserStyleSheet* sheet =
            webkit_user_style_sheet_new(canvas, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        g_free(canvas);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    return settings;
}

// The web view and the page's guards: no navigation away, no new windows, no downloads.
void GtkHost::buildView(WebKitUserContentManager* content, WebKitSettings* settings) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation",
                                         static_cast<gboolean>(options_.automation), nullptr));
    // The view is transparent and the window behind it carries the background colour. An
    // opaque view colour would not hold: a document that declares a dark colour scheme gets
    // the engine's dark canvas colour instead, and it would show in the page's rounded corners.
    // Before the first paint the window's colour shows, so there is no white flash either.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
}

// The frameless top-level window around the view, realised so that its native id is known.
void GtkHost::buildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options_.title.c_str());
    gtk_window_set_default_size(win, options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.minWidth;
    hints.min_height = options_.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(win, !options_.frameless);
    gtk_window_set_resizable(win, options_.resizable);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);

    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%.3f); }", options_.bgR,
                                  options_.bgG, options_.bgB, options_.bgA / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The cover lies over the view in the same window: GTK draws the two in one frame, so the
    // view's old frame never reaches the screen under it. It only hides: clicks and drags go
    // through it to the page, whose document is current, as to the window's resize edges.
    GtkWidget* stack = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(stack), GTK_WIDGET(view_));
    // A widget without a window of its own (a drawing area has one, which takes the pointer
    // whatever the overlay's pass-through says).
    cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_no_show_all(cover_, TRUE);
    g_signal_connect(cover_, "draw", G_CALLBACK(drawCover), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(stack), cover_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(stack), cover_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), stack);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(onMapChange), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(onMapChange), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    gui::setWindowIcon(win);
    gtk_widget_realize(window_);
    if (GdkWindow* gw = gtk_widget_get_window(window_); gw && GDK_IS_X11_WINDOW(gw))
        xid_.store(GDK_WINDOW_XID(gw));
}

Status GtkHost::startCallThreads() {
    GError* err = nullptr;
    pool_ = g_thread_pool_new(&GtkHost::runTask, nullptr, -1, FALSE, &err);
    if (!pool_) {
        Status s = fail(std::string("start call threads: ") + (err ? err->message : "failed"));
        if (err) g_error_free(err);
        return s;
    }
    return {};
}

Status GtkHost::build() {
    context_ = buildWebContext();
    WebKitUserContentManager* content = buildContentManager();
    WebKitSettings* settings = buildSettings(content);
    buildView(content, settings);
    g_object_unref(content);
    g_object_unref(settings);
    buildWindow();
    return startCallThreads();
}

Status GtkHost::run() {
    beginRun();
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (Status s = build(); !s) {
        stop();
        return s;
    }
    guard([&] {
        if (callbacks().startup) callbacks().startup(*this);
    });
    if (tray_) tray_->start();
    // While the window runs, links open on this thread with the display's launch context, so
    // the browser or the game may take the focus from us.
    setLinkLauncher([this](const std::string& uri) -> Status {
        auto launched = ask<std::optional<Status>>(
            [this, &uri]() -> std::optional<Status> {
                GdkDisplay* display =
                    window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
                GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(display);
                gdk_app_launch_context_set_timestamp(launch, gtk_get_current_event_time());
                Status st = launchLinkIn(uri, G_APP_LAUNCH_CONTEXT(launch));
                g_object_unref(launch);
                return st;
            },
            std::nullopt);
        // The window host has stopped meanwhile: launch without a display's context.
        return launched ? *launched : launchLinkIn(uri, nullptr);
    });
    if (!failed() && window_) {
        gtk_widget_show_all(window_);
        // Centred once; after that a window shown again stays where the user left it.
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
        webkit_web_view_load_uri(view_, kStartUri);
        g_main_loop_run(loop_);
    }
    stop();
    rethrowFailure();
    return {};
}

void GtkHost::stop() {
    // From here on no work is queued; what was queued before still runs, so nobody who waits
    // for an answer is left waiting.
    setLinkLauncher(nullptr);
    endRun();
    guard([&] {
        if (callbacks().shutdown) callbacks().shutdown();
    });
    if (tray_) tray_->stop();
    xid_.store(0);
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // Scripts the shutdown started went with the page.
    pageGone();
    if (context_) g_object_unref(context_);
    context_ = nullptr;
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
    // The call pool is left alone: a call still running ends on its own, its answer dropped.
}

}  // namespace

Status runHost(const WindowOptions& options, const HostCallbacks& callbacks) {
    if (!findAsset("runtime.js") || !findAsset("index.html")) {
        return fail("the page or the host's runtime script is missing from the program");
    }
    // The desktop integration (tray, hotkey, window lookup) speaks X11; under Wayland the
    // window goes through XWayland.
    gdk_set_allowed_backends("x11");
    // WM_CLASS korvane/Korvane. The application name stays unset: GDK gives it to its hidden
    // group-leader window as the title, and "Korvane" must name the main window alone.
    g_set_prgname("korvane");
    gdk_set_program_class("Korvane");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail(std::string("cannot open the X display") +
                    (display && *display ? std::string(" ") + display : " (DISPLAY is not set)"));
    }
    // The host stays allocated for the life of the process: the back end may keep its
    // HostContext and call it from other threads after runHost has returned.
    auto* host = new GtkHost(options, callbacks);
    g_host.store(host);
    setErrorDialog(&gtkErrorDialog);
    return host->run();
}

}  // namespace kv::platform
