// The StatusNotifierItem on a real session bus (a private dbus-daemon) with a watcher of our
// own, which can come, go, have a host or not: registration and re-registration, whom the item
// believes, what a host's calls do, and that the item leaves the bus when stopped.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray_sni.h"

namespace gui = kv::platform::gui;
namespace sni = kv::platform::gui::sni;
using kv::platform::TrayAction;
using kv::platform::TrayOptions;

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Iterates the default main context until pred holds or 5 s have passed.
bool spinUntil(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

GDBusConnection* tryConnect(const std::string& address, GError** e) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, e);
}

GDBusConnection* connect(const std::string& address) {
    GError* e = nullptr;
    GDBusConnection* c = tryConnect(address, &e);
    EXPECT_NE(c, nullptr) << (e ? e->message : "");
    g_clear_error(&e);
    return c;
}

// A watcher on a connection of its own: records what registers, says whether it has a host.
struct Watcher {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint object = 0;
    guint name = 0;
    bool owned = false;
    bool hosted = true;
    std::vector<std::string> registered;

    Watcher(const std::string& address, bool hasHost) : hosted(hasHost) {
        bus = connect(address);
        info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable table = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, GDBusMethodInvocation* call, gpointer self) {
                const gchar* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                static_cast<Watcher*>(self)->registered.emplace_back(service);
                g_dbus_method_invocation_return_value(call, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer self) -> GVariant* {
                return g_variant_new_boolean(static_cast<Watcher*>(self)->hosted);
            },
            nullptr,
            {}};
        object = g_dbus_connection_register_object(bus, sni::kWatcherPath, info->interfaces[0],
                                                   &table, this, nullptr, nullptr);
        name = g_bus_own_name_on_connection(
            bus, sni::kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<Watcher*>(self)->owned = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(spinUntil([&] { return owned; }));
    }
    void hostArrives(GDBusConnection* from) {
        hosted = true;
        g_dbus_connection_emit_signal(from, nullptr, sni::kWatcherPath, sni::kWatcherInterface,
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }
    ~Watcher() {
        g_bus_unown_name(name);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(info);
    }
};

class SniBus : public ::testing::Test {
  public:
    void SetUp() override {
        dir_ = g_dir_make_tmp("kv-sni-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        address_ = std::string("unix:path=") + dir_ + "/bus";
        std::string arg = "--address=" + address_;
        const gchar* argv[] = {"dbus-daemon", "--session", "--nofork",
                               "--nopidfile", arg.c_str(), nullptr};
        GError* e = nullptr;
        ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &daemon_, &e))
            << (e ? e->message : "");
        // The socket file appears at bind(), a moment before the daemon listens on it: the bus is
        // up once a connection is taken.
        ASSERT_TRUE(spinUntil([&] {
            client_ = tryConnect(address_, nullptr);
            return client_ != nullptr;
        }));
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        options_.tooltip = "tip";
        options_.menu = {{"Open", "", TrayAction::Open},
                         {"Settings", "", TrayAction::Settings},
                         {"", "", TrayAction::Open},
                         {"Quit", "", TrayAction::Quit}};
    }
    void TearDown() override {
        tray_.reset();
        if (client_) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        if (daemon_) {
            kill(daemon_, SIGTERM);
            g_spawn_close_pid(daemon_);
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (dir_) {
            g_remove((std::string(dir_) + "/bus").c_str());
            g_rmdir(dir_);
            g_free(dir_);
        }
    }

    gui::SniTray& startTray() {
        gui::SniTray::Handlers h;
        h.action = [this](TrayAction a) { actions_.push_back(a); };
        h.changed = [this] { ++changes_; };
        tray_.emplace(options_, std::vector<sni::Pixmap>{}, std::move(h));
        tray_->start();
        return *tray_;
    }

    // A call on our item as a host makes it; the reply printed, or "error: ...".
    std::string call(const char* path, const char* iface, const char* method, GVariant* args) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(client_, sni::itemBusName(getpid()).c_str(), path,
                                                  iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) {
            std::string out = std::string("error: ") + e->message;
            g_error_free(e);
            return out;
        }
        gchar* s = g_variant_print(r, FALSE);
        std::string out = s;
        g_free(s);
        g_variant_unref(r);
        return out;
    }

    bool nameOnBus(const std::string& name) {
        GVariant* r = g_dbus_connection_call_sync(
            client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        return has;
    }

    gchar* dir_ = nullptr;
    std::string address_;
    GPid daemon_ = 0;
    GDBusConnection* client_ = nullptr;
    TrayOptions options_;
    std::optional<gui::SniTray> tray_;
    std::vector<TrayAction> actions_;
    int changes_ = 0;
};

using State = gui::SniTray::State;

TEST_F(SniBus, RegistersWithEveryWatcherThatAppears) {
    gui::SniTray& tray = startTray();
    ASSERT_TRUE(spinUntil([&] { return tray.state() == State::Absent; }));
    const std::string ours = sni::itemBusName(getpid());
    {
        Watcher w(address_, true);
        ASSERT_TRUE(spinUntil([&] { return tray.shown(); }));
        EXPECT_EQ(w.registered, std::vector<std::string>{ours});
    }
    ASSERT_TRUE(spinUntil([&] { return tray.state() == State::Absent; }));
    EXPECT_FALSE(tray.shown());
    Watcher again(address_, true);
    ASSERT_TRUE(spinUntil([&] { return tray.shown(); }));
    EXPECT_EQ(again.registered, std::vector<std::string>{ours});
    tray.stop();
    EXPECT_TRUE(spinUntil([&] { return !nameOnBus(ours); }));
}

TEST_F(SniBus, ShownOnlyOnceTheWatcherSaysItHasAHost) {
    Watcher w(address_, false);
    gui::SniTray& tray = startTray();
    ASSERT_TRUE(spinUntil([&] { return tray.state() == State::Registered; }));
    EXPECT_FALSE(tray.shown());
    // Anyone else on the bus claiming a host is not believed.
    w.hostArrives(client_);
    for (int i = 0; i < 50; ++i)
        g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
    EXPECT_FALSE(tray.shown());
    w.hostArrives(w.bus);
    EXPECT_TRUE(spinUntil([&] { return tray.shown(); }));
}

TEST_F(SniBus, AHostsCallsDoWhatTheTraysClicksDo) {
    Watcher w(address_, true);
    gui::SniTray& tray = startTray();
    ASSERT_TRUE(spinUntil([&] { return tray.shown(); }));
    // The item answers on this thread's loop, so the host calls from a thread of its own.
    struct Host {
        SniBus* test;
        std::vector<std::string> replies;
        std::atomic<bool> done{false};
    } host{this, {}, {}};
    GThread* thread = g_thread_new(
        "host",
        [](gpointer data) -> gpointer {
            auto* h = static_cast<Host*>(data);
            auto event = [&](int id) {
                return h->test->call(
                    sni::kMenuPath, sni::kMenuInterface, "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            };
            h->replies.push_back(h->test->call(sni::kItemPath, sni::kItemInterface, "Activate",
                                               g_variant_new("(ii)", 10, 10)));
            h->replies.push_back(event(4));
            h->replies.push_back(event(3));
            h->replies.push_back(event(9));
            h->replies.push_back(
                h->test->call(sni::kMenuPath, sni::kMenuInterface, "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
            h->replies.push_back(
                h->test->call(sni::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", sni::kItemInterface, "ItemIsMenu")));
            h->done = true;
            return nullptr;
        },
        &host);
    ASSERT_TRUE(spinUntil([&] { return host.done.load(); }));
    g_thread_join(thread);
    const std::vector<std::string>& replies = host.replies;
    EXPECT_EQ(actions_, (std::vector<TrayAction>{TrayAction::Click, TrayAction::Quit}));
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[0], "()");
    EXPECT_EQ(replies[1], "()");
    EXPECT_EQ(replies[2], "()");  // a separator: answered, nothing done
    EXPECT_NE(replies[3].find("error:"), std::string::npos) << replies[3];
    EXPECT_NE(replies[4].find("'Settings'"), std::string::npos) << replies[4];
    EXPECT_EQ(replies[5], "(<false>,)");
}

TEST_F(SniBus, NoBusToReachMeansAbsentAtOnce) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string runtime = std::string(dir_) + "/empty";
    g_mkdir(runtime.c_str(), 0700);
    const char* old = getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    gui::SniTray& tray = startTray();
    EXPECT_EQ(tray.state(), State::Absent);
    EXPECT_EQ(changes_, 1);
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    g_rmdir(runtime.c_str());
}

}  // namespace
