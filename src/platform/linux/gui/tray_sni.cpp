/*
 * Publishes the icon and its menu as two D-Bus objects on a private connection and announces them
 * to a status notifier watcher. start() connects asynchronously; connected() exports the objects,
 * asks for a bus name and looks out for the watcher. Name and watcher may turn up in either order,
 * so both paths end in tryRegister(), whose reply leads through readHosted() to State::Registered.
 * Hosts then read properties and call methods, answered from options_ and icon_ or passed to
 * handlers_. State changes go through setState(), except in stop(), which cancels pending calls
 * before it releases the connection.
 */
#include "tray_sni.h"

#include "platform/notify.h"

#include <unistd.h>

#include <cstdio>

namespace kv::platform::gui {

namespace {

// Copies an "as" array. "&s" only borrows each string from the variant, so the copies let the
// caller unref it afterwards.
std::vector<std::string> strings(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    const gchar* s = nullptr;
    g_variant_iter_init(&it, as);
    while (g_variant_iter_next(&it, "&s", &s))
        out.emplace_back(s);
    return out;
}

std::vector<int> ints(GVariant* ai) {
    std::vector<int> out;
    GVariantIter it;
    gint32 i = 0;
    g_variant_iter_init(&it, ai);
    while (g_variant_iter_next(&it, "i", &i))
        out.push_back(i);
    return out;
}

// Answers the call with an error. That uses up the invocation, so callers return at once and send
// no second reply.
void unknownId(GDBusMethodInvocation* call, int id) {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
}

// A null e is no match and gives false, so callbacks can ask before they know whether the call
// failed.
bool cancelled(GError* e) {
    return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

SniTray::SniTray(const TrayOptions& options, std::vector<sni::Pixmap> icon, Handlers handlers)
    : options_(options), icon_(std::move(icon)), handlers_(std::move(handlers)) {}

SniTray::~SniTray() {
    stop();
}

void SniTray::setState(State s, bool hosted) {
    // Repeated news, such as a second host registering, stops here and does not reach the owner.
    if (s == state_ && hosted == hosted_) return;
    state_ = s;
    hosted_ = hosted;
    // Runs last, so a handler that asks state() or shown() already gets the new values.
    if (handlers_.changed) handlers_.changed();
}

void SniTray::start() {
    std::string address = sessionBusAddress();
    GError* e = nullptr;
    itemInfo_ = g_dbus_node_info_new_for_xml(sni::kItemXml, &e);
    // The second parse runs only after the first succeeded, so e is set at most once and a null
    // menuInfo_ stands for either failure.
    if (itemInfo_) menuInfo_ = g_dbus_node_info_new_for_xml(sni::kMenuXml, &e);
    if (address.empty() || !menuInfo_) {
        if (e) {
            std::fprintf(stderr, "tray: %s\n", e->message);
            g_error_free(e);
        }
        // Reported from within start() itself, before it returns. Any node info parsed so far
        // stays until stop() frees it.
        setState(State::Absent, false);
        return;
    }
    cancel_ = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, onConnected, this);
}

void SniTray::stop() {
    // Cancelled first: calls still under way then finish with G_IO_ERROR_CANCELLED, and their
    // callbacks return before they touch self, which may be destroyed by that time.
    if (cancel_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        cancel_ = nullptr;
    }
    if (bus_) {
        // The ids are released while the connection still exists. A zero id means that step was
        // never reached, as when the export failed halfway.
        if (hostSignals_) g_dbus_connection_signal_unsubscribe(bus_, hostSignals_);
        if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
        if (nameOwner_) g_bus_unown_name(nameOwner_);
        if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
        if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
        // Disconnected before the close below, so that our own closing does not come back through
        // onClosed().
        if (closedHandler_) g_signal_handler_disconnect(bus_, closedHandler_);
        // Closed now, not when the last reference goes: the watcher drops the item at once.
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    // With ids and pointers cleared, a further stop() finds nothing to release; the destructor
    // calls it even after an explicit one.
    hostSignals_ = watcherWatch_ = nameOwner_ = itemObject_ = menuObject_ = 0;
    closedHandler_ = 0;
    if (itemInfo_) g_dbus_node_info_unref(itemInfo_);
    if (menuInfo_) g_dbus_node_info_unref(menuInfo_);
    itemInfo_ = menuInfo_ = nullptr;
    watcher_ = false;
    watcherOwner_.clear();
    name_.clear();
    // Set directly and not by setState(), so the changed handler does not run during the teardown.
    state_ = State::Absent;
    hosted_ = false;
}

void SniTray::onConnected(GObject*, GAsyncResult* result, gpointer self) {
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &e);
    if (cancelled(e)) {
        g_error_free(e);
        return;  // stopped: self may be gone
    }
    auto* tray = static_cast<SniTray*>(self);
    if (!bus) {
        std::fprintf(stderr, "tray: no session bus (%s)\n", e ? e->message : "?");
        if (e) g_error_free(e);
        tray->setState(State::Absent, false);
        return;
    }
    tray->connected(bus);
}

// Takes over the reference to bus, which stop() gives back. The objects are exported before the
// name is requested and the watcher looked for, so a host that reacts to the registration at once
// finds them there.
void SniTray::connected(GDBusConnection* bus) {
    bus_ = bus;
    closedHandler_ = g_signal_connect(bus_, "closed", G_CALLBACK(onClosed), this);
    static const GDBusInterfaceVTable item = {onItemCall, onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menu = {onMenuCall, onMenuProperty, nullptr, {}};
    GError* e = nullptr;
    itemObject_ = g_dbus_connection_register_object(bus_, sni::kItemPath, itemInfo_->interfaces[0],
                                                    &item, this, nullptr, &e);
    if (itemObject_)
        menuObject_ = g_dbus_connection_register_object(
            bus_, sni::kMenuPath, menuInfo_->interfaces[0], &menu, this, nullptr, &e);
    // Covers both exports: if the item failed, the menu was not tried and its id is still 0. The
    // connection stays open until stop().
    if (!menuObject_) {
        std::fprintf(stderr, "tray: %s\n", e ? e->message : "cannot export the item");
        if (e) g_error_free(e);
        setState(State::Absent, false);
        return;
    }
    // Null for the sender and the signal name takes in whatever watcher is there, now or later,
    // with one subscription; onHostSignal() sorts the signals out.
    hostSignals_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, sni::kWatcherInterface, nullptr, sni::kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onHostSignal, this, nullptr);
    nameOwner_ = g_bus_own_name_on_connection(bus_, sni::itemBusName(getpid()).c_str(),
                                              G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired,
                                              onNameLost, this, nullptr);
    // Called at once with the answer, and again whenever a watcher comes or goes.
    watcherWatch_ =
        g_bus_watch_name_on_connection(bus_, sni::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       onWatcherAppeared, onWatcherVanished, this, nullptr);
}

void SniTray::onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // bus_ is kept for stop() to release. With watcher_ false, tryRegister() sends nothing on the
    // closed connection.
    tray->watcher_ = false;
    tray->watcherOwner_.clear();
    tray->setState(State::Absent, false);
}

void SniTray::onNameAcquired(GDBusConnection*, const gchar* name, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->name_ = name;
    tray->tryRegister();
}

void SniTray::onNameLost(GDBusConnection* bus, const gchar*, gpointer self) {
    // Someone else has the name (or the bus is gone, which onClosed handles): the item is
    // still reachable by the connection's own name.
    auto* tray = static_cast<SniTray*>(self);
    if (g_dbus_connection_is_closed(bus)) return;
    const gchar* unique = g_dbus_connection_get_unique_name(bus);
    // When the unique name is already in use there is nothing new to tell the watcher, so it is
    // not asked again.
    if (!unique || tray->name_ == unique) return;
    tray->name_ = unique;
    tray->tryRegister();
}

void SniTray::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->watcher_ = true;
    // The owner is the watcher's unique name, not the well-known one. Calls go to exactly this
    // process, and onHostSignal() can compare it with a signal's sender.
    tray->watcherOwner_ = owner;
    tray->tryRegister();
}

void SniTray::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->watcher_ = false;
    tray->watcherOwner_.clear();
    tray->setState(State::Absent, false);
}

// Called when the name is settled and when a watcher appears; whichever comes first returns here,
// and the second one sends the call. If the watcher is up before the name is acquired, name_ is
// still empty and onNameAcquired() does the work.
void SniTray::tryRegister() {
    if (!watcher_ || name_.empty() || !bus_) return;
    g_dbus_connection_call(bus_, watcherOwner_.c_str(), sni::kWatcherPath, sni::kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, onRegistered,
                           this);
}

void SniTray::onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    // Must come before any use of self, as in the other replies.
    if (cancelled(e)) {
        g_error_free(e);
        return;
    }
    auto* tray = static_cast<SniTray*>(self);
    if (reply) g_variant_unref(reply);
    if (e) {
        // A watcher that refuses the item: the icon goes the other way.
        std::fprintf(stderr, "tray: the status notifier watcher refused the icon (%s)\n",
                     e->message);
        g_error_free(e);
        // If the watcher left in the meantime, onWatcherVanished() has already set the state.
        if (tray->watcher_) tray->setState(State::Absent, false);
        return;
    }
    // The state is not Registered yet: it waits for the host answer, so the owner hears of both in
    // one change.
    if (tray->watcher_) tray->readHosted();
}

void SniTray::readHosted() {
    g_dbus_connection_call(
        bus_, watcherOwner_.c_str(), sni::kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", sni::kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, onHosted, this);
}

void SniTray::onHosted(GObject* source, GAsyncResult* result, gpointer self) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    if (cancelled(e)) {
        g_error_free(e);
        return;
    }
    auto* tray = static_cast<SniTray*>(self);
    // A watcher without the property is taken to have its host (it registered the item).
    bool hosted = true;
    if (reply) {
        GVariant* v = nullptr;
        g_variant_get(reply, "(v)", &v);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) hosted = g_variant_get_boolean(v);
        g_variant_unref(v);
        g_variant_unref(reply);
    }
    if (e) g_error_free(e);
    if (tray->watcher_) tray->setState(State::Registered, hosted);
}

void SniTray::onHostSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* signal, GVariant*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // Only the watcher speaks for the hosts; anyone else on the bus could send these.
    if (tray->state_ != State::Registered || tray->watcherOwner_ != sender) return;
    std::string s = signal;
    if (s == "StatusNotifierHostRegistered") tray->setState(State::Registered, true);
    // One host leaving does not mean none is left. With two hosts and one gone the property may
    // still be true, so the watcher is asked again.
    if (s == "StatusNotifierHostUnregistered") tray->readHosted();
}

void SniTray::onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                         gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    std::string m = method;
    gint32 x = 0, y = 0;
    if (m == "Activate" || m == "ContextMenu") g_variant_get(params, "(ii)", &x, &y);
    // Answered first: what the click does may take a while, the host need not wait for it.
    g_dbus_method_invocation_return_value(call, nullptr);
    if (m == "Activate" && tray->handlers_.action) tray->handlers_.action(TrayAction::Click);
    if (m == "ContextMenu" && tray->handlers_.contextMenu) tray->handlers_.contextMenu(x, y);
}

GVariant* SniTray::onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    GVariant* v = sni::itemProperty(name, tray->options_.tooltip, tray->icon_);
    // GDBus needs either a value or an error from a property getter, so a null from itemProperty()
    // has to set one.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

// Serves the menu's methods by name. Each path answers the call exactly once, and actions run
// after the answer. Variants fetched with "@" are references of our own to unref; strings fetched
// with "&" belong to params.
void SniTray::onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                         gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::vector<TrayMenuItem>& menu = tray->options_.menu;
    std::string m = method;
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        GVariant* layout = sni::menuLayout(menu, parent, depth, strings(names));
        g_variant_unref(names);
        // No layout means the parent id is not in the menu.
        if (!layout) return unknownId(call, parent);
        g_dbus_method_invocation_return_value(call, layout);
    } else if (m == "GetGroupProperties") {
        GVariant *ids = nullptr, *names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        GVariant* props = sni::menuGroupProperties(menu, ints(ids), strings(names));
        g_variant_unref(ids);
        g_variant_unref(names);
        // A method's reply must be a tuple, so the single array is wrapped in one.
        g_dbus_method_invocation_return_value(call, g_variant_new_tuple(&props, 1));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* v = sni::menuProperty(menu, id, name);
        if (!v) {
            g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu item %d has no %s", id, name);
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", v));
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        // The two nulls skip the event's data and timestamp, which play no part here.
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!sni::menuHasId(menu, id)) return unknownId(call, id);
        std::optional<TrayAction> a = sni::menuEvent(menu, id, event);
        g_dbus_method_invocation_return_value(call, nullptr);
        // An event without an action, for which menuEvent() gives an empty optional, is still
        // answered but runs nothing.
        if (a && tray->handlers_.action) tray->handlers_.action(*a);
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Actions are gathered first and run after the reply, so the host gets its list of unknown
        // ids without waiting for them. With events for id 1 and an unknown id 99, the reply is
        // [99] and the action of item 1, if it has one, follows.
        std::vector<TrayAction> actions;
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            if (!sni::menuHasId(menu, id)) g_variant_builder_add(&errors, "i", id);
            if (auto a = sni::menuEvent(menu, id, event)) actions.push_back(*a);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (TrayAction a : actions)
            if (tray->handlers_.action) tray->handlers_.action(a);
    } else if (m == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(params, "(i)", &id);
        if (!sni::menuHasId(menu, id)) return unknownId(call, id);
        // FALSE tells the host that the layout it has needs no refresh before the menu opens.
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(params, "(@ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (int id : ints(ids))
            if (!sni::menuHasId(menu, id)) g_variant_builder_add(&errors, "i", id);
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                g_variant_builder_end(&errors)));
    } else {
        // An answer is due even here, or the caller would wait until its own timeout.
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

// The values are the same for every menu, so the instance pointer is not used.
GVariant* SniTray::onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer) {
    std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // A length of 0 makes an empty string array; the null pointer is not read.
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace kv::platform::gui
