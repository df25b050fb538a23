/*
 * Turns plain values (the tool tip text, the icon images, the menu items) into the GVariants a
 * StatusNotifierItem and its menu answer with; nothing is remembered between calls. Icon bytes go
 * through pixmapFromRgba into a Pixmap, which itemProperty later packs for the bus. The menu stays
 * a flat vector whose ids are turned into indexes on demand, with menuHasId as the gate before
 * indexing. What a node says about itself is decided in menuProperty alone, and the layout and
 * group answers are assembled on top of it.
 */
#include "tray_sni_wire.h"

#include <algorithm>

namespace kv::platform::gui::sni {

// The types declared here and the values itemProperty builds must agree, e.g. a(iiay) for
// IconPixmap. A property added here also needs a branch there, or asking for it yields null.
const char* const kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// GetLayout's two out arguments are the whole tuple menuLayout returns. menuGroupProperties and
// menuProperty return bare values, so the caller still has to wrap those in a tuple, the latter
// inside a variant, to fit the shapes declared here.
const char* const kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

std::string itemBusName(pid_t pid) {
    // For pid 4242 this gives org.kde.StatusNotifierItem-4242-1. The final 1 is constant, so a
    // second item in the same process would get the same name.
    return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

Pixmap pixmapFromRgba(const std::uint8_t* pixels, int width, int height, int rowstride,
                      int channels) {
    Pixmap p;
    // Unusable input gives an empty 0 × 0 Pixmap, not an error. Rejecting negative sizes here also
    // matters for the reserve below, where the cast would turn them into huge values.
    if (!pixels || width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return p;
    p.width = width;
    p.height = height;
    // Widened before multiplying: 32768 × 32768 × 4 no longer fits in an int.
    p.argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows may be padded, so the step is rowstride and not width × channels: 3 RGB pixels take
        // 9 bytes, but with a rowstride of 12 row 2 starts at byte 24, not 18.
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * rowstride;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* px = row + static_cast<std::ptrdiff_t>(x) * channels;
            // Alpha moves to the front: R, G, B, A of 10, 20, 30, 80 is stored as 80, 10, 20, 30.
            // Pushing single bytes keeps that order on any host endianness. With 3 channels px[3]
            // would already belong to the next pixel, or lie past the last one.
            p.argb.push_back(channels == 4 ? px[3] : 0xff);
            p.argb.push_back(px[0]);
            p.argb.push_back(px[1]);
            p.argb.push_back(px[2]);
        }
    }
    return p;
}

namespace {

GVariant* pixmaps(const std::vector<Pixmap>& icon) {
    GVariantBuilder b;
    // The explicit type lets an empty icon list still end as a valid empty array.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& p : icon) {
        // The bytes are copied, so the result does not depend on the Pixmap staying alive. The new
        // array is floating, and "@ay" below takes it over as a finished value.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(),
                                                    p.argb.size(), sizeof(std::uint8_t));
        g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&b);
}

GVariant* noPixmaps() {
    return pixmaps({});
}

}  // namespace

GVariant* itemProperty(std::string_view name, const std::string& tooltip,
                       const std::vector<Pixmap>& icon) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("korvane");
    if (name == "Title") return g_variant_new_string("Korvane");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // False: a left click is Activate (the main window), the menu is for the right button.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "IconPixmap") return pixmaps(icon);
    // These are declared properties, so they answer with an empty array of the right type; null
    // would mean the item has no such property.
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return noPixmaps();
    // No icon names: the icon travels as pixels, so nothing depends on an installed theme.
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), tooltip.c_str(), "");
    return nullptr;
}

// "a_b" becomes "a__b". Going byte by byte is fine for UTF-8, as no multi-byte sequence contains
// the byte of "_".
std::string menuLabel(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

bool menuHasId(const std::vector<TrayMenuItem>& menu, int id) {
    // Ids are indexes shifted by one, hence <=: three items give ids 0 to 3, and an empty menu
    // still has its root. Callers that index with id - 1 must rule out 0 themselves.
    return id >= 0 && static_cast<std::size_t>(id) <= menu.size();
}

namespace {

bool wanted(const std::vector<std::string>& names, std::string_view name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// a{sv} of one node with the wanted properties.
GVariant* properties(const std::vector<TrayMenuItem>& menu, int id,
                     const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // Has to list each name menuProperty can answer; one added only there would be missing from
    // layouts and group answers.
    for (const char* name : {"children-display", "type", "label", "enabled", "visible"}) {
        if (!wanted(names, name)) continue;
        // Null means the node lacks the property, so it is left out: a separator's dictionary
        // holds at most its type.
        if (GVariant* v = menuProperty(menu, id, name)) g_variant_builder_add(&b, "{sv}", name, v);
    }
    return g_variant_builder_end(&b);
}

GVariant* node(const std::vector<TrayMenuItem>& menu, int id, int depth,
               const std::vector<std::string>& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, so the recursion ends after one level. Depth 1 from the root
    // calls each item with 0, a negative depth is passed on unchanged, and depth 0 gives the root
    // with an empty child array.
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < menu.size(); ++i)
            g_variant_builder_add(
                &children, "v",
                node(menu, static_cast<int>(i) + 1, depth < 0 ? depth : depth - 1, names));
    }
    return g_variant_new("(i@a{sv}@av)", id, properties(menu, id, names),
                         g_variant_builder_end(&children));
}

}  // namespace

GVariant* menuProperty(const std::vector<TrayMenuItem>& menu, int id, std::string_view name) {
    if (!menuHasId(menu, id)) return nullptr;
    // The root must be handled before the lookup below, where id - 1 would be -1 as an index.
    if (id == 0) return name == "children-display" ? g_variant_new_string("submenu") : nullptr;
    const TrayMenuItem& item = menu[static_cast<std::size_t>(id) - 1];
    // An empty title marks a separator. Testing it before the other names keeps a separator from
    // reporting a label or an enabled state.
    if (item.title.empty()) return name == "type" ? g_variant_new_string("separator") : nullptr;
    if (name == "label") return g_variant_new_string(menuLabel(item.title).c_str());
    if (name == "enabled" || name == "visible") return g_variant_new_boolean(TRUE);
    return nullptr;
}

GVariant* menuLayout(const std::vector<TrayMenuItem>& menu, int parent, int depth,
                     const std::vector<std::string>& names) {
    if (!menuHasId(menu, parent)) return nullptr;
    // "@" embeds the tuple from node as it is. With an item as parent, the child array is empty
    // whatever the depth.
    return g_variant_new("(u@(ia{sv}av))", kMenuRevision, node(menu, parent, depth, names));
}

GVariant* menuGroupProperties(const std::vector<TrayMenuItem>& menu, const std::vector<int>& ids,
                              const std::vector<std::string>& names) {
    GVariantBuilder b;
    // Unknown ids are skipped and repeated ones answered again: asking a three-item menu for 2, 9,
    // 2 gives two entries for 2 and none for 9.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (int id : ids)
        if (menuHasId(menu, id))
            g_variant_builder_add(&b, "(i@a{sv})", id, properties(menu, id, names));
    return g_variant_builder_end(&b);
}

std::optional<TrayAction> menuEvent(const std::vector<TrayMenuItem>& menu, int id,
                                    std::string_view eventId) {
    // menuHasId accepts the root, so id <= 0 is tested separately; it has no entry in the vector.
    // Id 2 then reads menu[1].
    if (eventId != "clicked" || id <= 0 || !menuHasId(menu, id)) return std::nullopt;
    const TrayMenuItem& item = menu[static_cast<std::size_t>(id) - 1];
    if (item.title.empty()) return std::nullopt;
    return item.action;
}

}  // namespace kv::platform::gui::sni
