// What the StatusNotifierItem tray puts on D-Bus, read without a bus: the menu a panel draws
// (com.canonical.dbusmenu), what its events do, the item's properties against its own
// introspection data, and the icon's pixels.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "tray_sni_wire.h"

namespace sni = kv::platform::gui::sni;
using kv::platform::TrayAction;
using kv::platform::TrayMenuItem;

namespace {

// The program's menu (src/app/tray.cpp), with one title that needs its underscore doubled.
const std::vector<TrayMenuItem> kMenu = {{"Open", "Show Korvane", TrayAction::Open},
                                         {"Settings", "Open settings", TrayAction::Settings},
                                         {"", "", TrayAction::Open},
                                         {"Quit_now", "Quit Korvane", TrayAction::Quit}};

// Prints a (floating or not) variant and drops it; "null" for none.
std::string text(GVariant* v) {
    if (!v) return "null";
    g_variant_ref_sink(v);
    gchar* s = g_variant_print(v, FALSE);
    std::string out = s;
    g_free(s);
    g_variant_unref(v);
    return out;
}

}  // namespace

TEST(SniMenu, LayoutIsTheTraysMenu) {
    struct Case {
        int parent;
        int depth;
        std::vector<std::string> names;
        const char* layout;
    };
    const Case cases[] = {
        // The whole menu, every property: what a panel asks for first.
        {0,
         -1,
         {},
         "(1, (0, {'children-display': <'submenu'>}, ["
         "<(1, {'label': <'Open'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
         "<(2, {'label': <'Settings'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
         "<(3, {'type': <'separator'>}, @av [])>, "
         "<(4, {'label': <'Quit__now'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))"},
        // Only the named properties; a name no item has gives empty dictionaries.
        {0,
         1,
         {"type", "label"},
         "(1, (0, {}, [<(1, {'label': <'Open'>}, @av [])>, "
         "<(2, {'label': <'Settings'>}, @av [])>, <(3, {'type': <'separator'>}, @av [])>, "
         "<(4, {'label': <'Quit__now'>}, @av [])>]))"},
        {0,
         -1,
         {"icon-name"},
         "(1, (0, {}, [<(1, @a{sv} {}, @av [])>, <(2, @a{sv} {}, @av [])>, "
         "<(3, @a{sv} {}, @av [])>, <(4, @a{sv} {}, @av [])>]))"},
        // Depth 0: the node alone; an item as parent: the item alone.
        {0, 0, {}, "(1, (0, {'children-display': <'submenu'>}, []))"},
        {2, -1, {"label"}, "(1, (2, {'label': <'Settings'>}, []))"},
        // No such node.
        {5, -1, {}, "null"},
        {-1, -1, {}, "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(sni::menuLayout(kMenu, c.parent, c.depth, c.names)), c.layout)
            << "parent " << c.parent << " depth " << c.depth;
}

TEST(SniMenu, PropertiesOfGroupsAndSingleItems) {
    EXPECT_EQ(text(sni::menuGroupProperties(kMenu, {4, 9, 3, -2, 0}, {"label", "type"})),
              "[(4, {'label': <'Quit__now'>}), (3, {'type': <'separator'>}), (0, {})]");
    EXPECT_EQ(text(sni::menuProperty(kMenu, 1, "label")), "'Open'");
    EXPECT_EQ(text(sni::menuProperty(kMenu, 3, "label")), "null");
    EXPECT_EQ(text(sni::menuProperty(kMenu, 0, "children-display")), "'submenu'");
    EXPECT_EQ(text(sni::menuProperty(kMenu, 7, "label")), "null");
}

TEST(SniMenu, OnlyAClickOnAnItemActs) {
    struct Case {
        int id;
        const char* event;
        std::optional<TrayAction> action;
    };
    const Case cases[] = {
        {1, "clicked", TrayAction::Open}, {2, "clicked", TrayAction::Settings},
        {4, "clicked", TrayAction::Quit}, {3, "clicked", std::nullopt},  // separator
        {0, "clicked", std::nullopt},     {5, "clicked", std::nullopt},
        {-1, "clicked", std::nullopt},    {1, "hovered", std::nullopt},
        {4, "opened", std::nullopt},      {4, "closed", std::nullopt},
        {2, "Clicked", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sni::menuEvent(kMenu, c.id, c.event), c.action) << c.id << " " << c.event;
}

TEST(SniMenu, UnderscoresAreNotAccessKeys) {
    EXPECT_EQ(sni::menuLabel("Open"), "Open");
    EXPECT_EQ(sni::menuLabel("_a__b_"), "__a____b__");
    EXPECT_EQ(sni::menuLabel(""), "");
}

// Every property the item declares answers with the declared type, and nothing else answers:
// a host that reads a property of the wrong type drops the item.
TEST(SniItem, PropertiesMatchTheIntrospection) {
    GError* e = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni::kItemXml, &e);
    ASSERT_NE(node, nullptr) << (e ? e->message : "");
    GDBusInterfaceInfo* item = g_dbus_node_info_lookup_interface(node, sni::kItemInterface);
    ASSERT_NE(item, nullptr);
    std::vector<sni::Pixmap> icon = {
        sni::pixmapFromRgba(std::vector<std::uint8_t>(16 * 16 * 4, 7).data(), 16, 16, 64, 4)};
    int count = 0;
    for (GDBusPropertyInfo** p = item->properties; p && *p; ++p, ++count) {
        GVariant* v = sni::itemProperty((*p)->name, "tip", icon);
        ASSERT_NE(v, nullptr) << (*p)->name;
        g_variant_ref_sink(v);
        EXPECT_STREQ(g_variant_get_type_string(v), (*p)->signature) << (*p)->name;
        g_variant_unref(v);
    }
    EXPECT_EQ(count, 16);
    EXPECT_EQ(text(sni::itemProperty("NoSuchThing", "tip", icon)), "null");
    g_dbus_node_info_unref(node);

    GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(sni::kMenuXml, &e);
    ASSERT_NE(menu, nullptr) << (e ? e->message : "");
    EXPECT_NE(g_dbus_node_info_lookup_interface(menu, sni::kMenuInterface), nullptr);
    g_dbus_node_info_unref(menu);
}

TEST(SniItem, WhatAHostShows) {
    EXPECT_EQ(text(sni::itemProperty("ItemIsMenu", "tip", {})), "false");
    EXPECT_EQ(text(sni::itemProperty("Menu", "tip", {})), "'/MenuBar'");
    EXPECT_EQ(text(sni::itemProperty("Status", "tip", {})), "'Active'");
    EXPECT_EQ(text(sni::itemProperty("ToolTip", "Korvane \u2014 click", {})),
              "('', [], 'Korvane \u2014 click', '')");
    const std::uint8_t px[] = {1, 2, 3, 4};
    EXPECT_EQ(text(sni::itemProperty("IconPixmap", "", {sni::pixmapFromRgba(px, 1, 1, 4, 4)})),
              "[(1, 1, [0x04, 0x01, 0x02, 0x03])]");
    EXPECT_EQ(sni::itemBusName(4242), "org.kde.StatusNotifierItem-4242-1");
}

TEST(SniItem, PixmapsAreArgbInNetworkOrder) {
    // Two rows of two pixels with two bytes of padding at each row's end.
    const std::uint8_t rgba[] = {10, 20, 30, 40, 50, 60, 70, 80,  0xee, 0xee,
                                 1,  2,  3,  0,  4,  5,  6,  255, 0xee, 0xee};
    sni::Pixmap p = sni::pixmapFromRgba(rgba, 2, 2, 10, 4);
    EXPECT_EQ(p.width, 2);
    EXPECT_EQ(p.height, 2);
    EXPECT_EQ(p.argb, (std::vector<std::uint8_t>{40, 10, 20, 30, 80, 50, 60, 70, 0, 1, 2, 3, 255, 4,
                                                 5, 6}));
    // Without alpha every pixel is opaque.
    const std::uint8_t rgb[] = {9, 8, 7, 6, 5, 4};
    EXPECT_EQ(sni::pixmapFromRgba(rgb, 2, 1, 6, 3).argb,
              (std::vector<std::uint8_t>{255, 9, 8, 7, 255, 6, 5, 4}));
    // Nothing to convert.
    EXPECT_TRUE(sni::pixmapFromRgba(rgb, 2, 1, 6, 2).argb.empty());
    EXPECT_TRUE(sni::pixmapFromRgba(nullptr, 2, 1, 6, 3).argb.empty());
    EXPECT_TRUE(sni::pixmapFromRgba(rgb, 0, 1, 6, 3).argb.empty());
}
