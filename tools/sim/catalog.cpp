/*
 * Holds the fixed tables of countries, modes, maps and names, and answers lookups on them. Each
 * table is a function-local static, built on the first call and then handed out by const
 * reference, so references and pointers into it stay valid while the program runs normally and
 * threads may read it together. Two tables depend on others: mapsWithArt is derived from the pools
 * in modes, and the region names in countries have to agree with the list in regions. Lookups
 * compare exact bytes, so case matters.
 */
#include "catalog.h"

#include <algorithm>

namespace kvsim {

// Columns are code, name, region, continent, latitude, longitude and weight. Region and continent
// differ only for the Middle East rows, whose continent is Asia. Weights are relative and need no
// fixed total: they now add up to 199, so Germany's 20 is about a tenth, and adding a row makes
// every other share a little smaller.
const std::vector<CountryInfo>& countries() {
    static const std::vector<CountryInfo> list = {
        // Europe
        {"de", "Germany", "Europe", "Europe", 51.16, 10.45, 20},
        {"ru", "Russia", "Europe", "Europe", 55.75, 37.62, 16},
        {"fr", "France", "Europe", "Europe", 46.60, 2.20, 8},
        {"pl", "Poland", "Europe", "Europe", 52.07, 19.48, 8},
        {"ua", "Ukraine", "Europe", "Europe", 49.00, 31.40, 7},
        {"gb", "United Kingdom", "Europe", "Europe", 53.80, -1.55, 7},
        {"nl", "Netherlands", "Europe", "Europe", 52.13, 5.29, 6},
        {"se", "Sweden", "Europe", "Europe", 60.13, 15.64, 5},
        {"fi", "Finland", "Europe", "Europe", 61.92, 25.75, 4},
        {"cz", "Czechia", "Europe", "Europe", 49.82, 15.47, 4},
        {"es", "Spain", "Europe", "Europe", 40.46, -3.75, 4},
        {"tr", "Türkiye", "Europe", "Europe", 39.93, 32.86, 4},
        {"dk", "Denmark", "Europe", "Europe", 56.26, 9.50, 3},
        {"it", "Italy", "Europe", "Europe", 42.83, 12.83, 3},
        {"ro", "Romania", "Europe", "Europe", 45.94, 24.97, 3},
        {"bg", "Bulgaria", "Europe", "Europe", 42.73, 25.49, 3},
        {"no", "Norway", "Europe", "Europe", 60.47, 8.47, 2},
        {"at", "Austria", "Europe", "Europe", 47.52, 14.55, 2},
        {"ch", "Switzerland", "Europe", "Europe", 46.82, 8.23, 2},
        {"be", "Belgium", "Europe", "Europe", 50.50, 4.47, 2},
        {"pt", "Portugal", "Europe", "Europe", 39.40, -8.22, 2},
        {"hu", "Hungary", "Europe", "Europe", 47.16, 19.50, 2},
        {"lt", "Lithuania", "Europe", "Europe", 55.17, 23.88, 2},
        {"by", "Belarus", "Europe", "Europe", 53.71, 27.95, 2},
        {"rs", "Serbia", "Europe", "Europe", 44.02, 21.01, 2},
        {"lv", "Latvia", "Europe", "Europe", 56.88, 24.60, 1},
        {"ee", "Estonia", "Europe", "Europe", 58.60, 25.01, 1},
        {"gr", "Greece", "Europe", "Europe", 39.07, 21.82, 1},
        // North America
        {"us", "United States", "North America", "North America", 39.83, -98.58, 12},
        {"ca", "Canada", "North America", "North America", 49.28, -95.10, 3},
        {"mx", "Mexico", "North America", "North America", 23.63, -102.55, 1},
        // South America
        {"br", "Brazil", "South America", "South America", -14.24, -51.93, 6},
        {"ar", "Argentina", "South America", "South America", -38.42, -63.62, 3},
        {"cl", "Chile", "South America", "South America", -35.68, -71.54, 2},
        {"pe", "Peru", "South America", "South America", -9.19, -75.02, 1},
        {"co", "Colombia", "South America", "South America", 4.57, -74.30, 1},
        // Asia
        {"cn", "China", "Asia", "Asia", 35.86, 104.20, 6},
        {"sg", "Singapore", "Asia", "Asia", 1.35, 103.82, 3},
        {"jp", "Japan", "Asia", "Asia", 36.20, 138.25, 2},
        {"kr", "South Korea", "Asia", "Asia", 35.91, 127.77, 2},
        {"hk", "Hong Kong", "Asia", "Asia", 22.32, 114.17, 2},
        {"in", "India", "Asia", "Asia", 20.59, 78.96, 2},
        {"kz", "Kazakhstan", "Asia", "Asia", 48.02, 66.92, 2},
        {"th", "Thailand", "Asia", "Asia", 15.87, 100.99, 1},
        {"vn", "Vietnam", "Asia", "Asia", 14.06, 108.28, 1},
        {"ph", "Philippines", "Asia", "Asia", 12.88, 121.77, 1},
        {"id", "Indonesia", "Asia", "Asia", -0.79, 113.92, 1},
        {"mn", "Mongolia", "Asia", "Asia", 46.86, 103.85, 1},
        // Middle East
        {"ae", "United Arab Emirates", "Middle East", "Asia", 23.42, 53.85, 2},
        {"il", "Israel", "Middle East", "Asia", 31.05, 34.85, 2},
        {"sa", "Saudi Arabia", "Middle East", "Asia", 23.89, 45.08, 1},
        {"qa", "Qatar", "Middle East", "Asia", 25.35, 51.18, 1},
        {"bh", "Bahrain", "Middle East", "Asia", 26.07, 50.56, 1},
        {"jo", "Jordan", "Middle East", "Asia", 30.59, 36.24, 1},
        // Oceania
        {"au", "Australia", "Oceania", "Oceania", -25.27, 133.78, 4},
        {"nz", "New Zealand", "Oceania", "Oceania", -40.90, 174.89, 1},
        // Africa
        {"za", "South Africa", "Africa", "Africa", -30.56, 22.94, 2},
        {"eg", "Egypt", "Africa", "Africa", 26.82, 30.80, 1},
        {"ng", "Nigeria", "Africa", "Africa", 9.08, 8.68, 1},
        {"ma", "Morocco", "Africa", "Africa", 31.79, -7.09, 1},
        {"ke", "Kenya", "Africa", "Africa", -0.42, 36.95, 1},
        {"ci", "Côte d’Ivoire", "Africa", "Africa", 7.54, -5.55, 1},
    };
    return list;
}

// Kept by hand beside the country table. A region used there must appear here with the same
// spelling, or a group built from this list will miss its countries. "Middle East" is a region
// here though no country has it as its continent.
const std::vector<std::string>& regions() {
    static const std::vector<std::string> list = {
        "Europe", "North America", "South America", "Asia", "Middle East", "Oceania", "Africa"};
    return list;
}

// A linear search, enough for a table this short. Codes are stored in lower case, so "DE" finds
// nothing and callers must lower it first, as flagSvg does. An unknown or empty code gives
// nullptr; otherwise the pointer refers to the static table and must not be freed.
const CountryInfo* findCountry(std::string_view lowerCode) {
    for (const auto& c : countries())
        if (c.code == lowerCode) return &c;
    return nullptr;
}

// Columns are name, map pool, least and most slots, bot share and weight. Competitive, for
// example, has 10 to 12 slots, no servers filled by bots and a weight of 10 out of 72 in all,
// about one server in seven. A map may stand in several pools: de_dust2 is in four.
const std::vector<ModeInfo>& modes() {
    // Must be declared before the list, whose first entry copies it. The workshop map carries its
    // full path, and that whole string is its name wherever maps are compared.
    static const std::vector<std::string> defuse = {
        "de_dust2",   "de_mirage", "de_inferno", "de_nuke",  "de_overpass",
        "de_ancient", "de_anubis", "de_vertigo", "de_train", "workshop/3070284539/de_cache"};
    static const std::vector<ModeInfo> list = {
        {"Competitive", defuse, 10, 12, 0.0, 10},
        {"Casual",
         {"de_dust2", "de_mirage", "de_inferno", "cs_office", "cs_italy", "de_overpass"},
         20,
         24,
         0.35,
         8},
        {"Deathmatch",
         {"de_dust2", "de_mirage", "de_inferno", "aim_redline", "de_nuke", "de_cbble_classic"},
         16,
         20,
         0.5,
         8},
        {"Retake",
         {"de_dust2", "de_mirage", "de_inferno", "de_nuke", "de_ancient", "de_anubis"},
         9,
         10,
         0.25,
         8},
        {"Surf",
         {"surf_mesa", "surf_kitsune", "surf_utopia_njv", "surf_beginner", "surf_rebel_scaz",
          "surf_whiteout", "surf_ski_2"},
         24,
         64,
         0.0,
         9},
        {"Bhop", {"bhop_arcane", "bhop_monster_jam", "bhop_eazy", "bhop_badges"}, 24, 32, 0.0, 5},
        {"KZ", {"kz_grotto", "kz_checkmate", "kz_beginnerblock"}, 24, 32, 0.0, 4},
        {"AWP", {"awp_lego_2", "awp_india", "awp_bhop_rocket"}, 20, 24, 0.1, 5},
        {"Arena", {"am_must2", "am_aim_desert", "am_dust2_nuke"}, 16, 24, 0.0, 4},
        {"Zombie",
         {"ze_ffvii_mako_reactor", "ze_minecraft_adventure", "zm_office"},
         40,
         64,
         0.0,
         4},
        {"Aim", {"aim_map", "aim_redline", "aim_ag_texture2", "aim_botz"}, 10, 20, 0.2, 4},
        {"Jailbreak", {"jb_minecraft_v3", "jb_summer_jail", "jb_lego_jail"}, 32, 64, 0.0, 3},
    };
    return list;
}

// Sorted and free of duplicates. The pools hold 58 entries with 43 different maps; taking out the
// six exceptions leaves 37.
const std::vector<std::string>& mapsWithArt() {
    // Everything in the pools except a handful of community and workshop maps.
    static const std::vector<std::string> list = [] {
        // Entries must match the pool spelling exactly, workshop path included; a misspelt one
        // excludes nothing. A map newly added to a pool counts as having art unless it is also
        // named here.
        static const std::vector<std::string> without = {
            "surf_ski_2",       "bhop_badges",
            "jb_lego_jail",     "ze_minecraft_adventure",
            "de_cbble_classic", "workshop/3070284539/de_cache"};
        std::vector<std::string> out;
        // The first search drops the exceptions, the second drops maps already taken from an
        // earlier pool, so de_dust2 is added once, from Competitive. Both are linear, which
        // matters little because this runs only once.
        for (const auto& m : modes())
            for (const auto& map : m.maps)
                if (std::find(without.begin(), without.end(), map) == without.end() &&
                    std::find(out.begin(), out.end(), map) == out.end())
                    out.push_back(map);
        // mapHasArt uses a binary search, which gives wrong answers on an unsorted list.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return list;
}

// Uses the same byte order as the sort, and needs the full name in the right case: "de_dust2" is
// found, "DE_DUST2" and "dust2" are not. A pool map can still answer false, as surf_ski_2 does.
// mapWebp uses this as its gate before drawing.
bool mapHasArt(std::string_view map) {
    const auto& l = mapsWithArt();
    return std::binary_search(l.begin(), l.end(), map);
}

// UTF-8 in several scripts, with emoji, so the length in bytes is often more than the number of
// characters shown; cutting a name at a byte count can split a character. One name holds a plain
// ampersand, which has to be escaped in HTML even though the name is an ordinary one.
const std::vector<std::string>& communityNames() {
    static const std::vector<std::string> list = {
        "FragHouse",    "Nordic Gaming",   "Skyline",      "LowGrav",
        "Pulse",        "Hyperion",        "Toxic Tigers", "Bolt",
        "Oldschool.gg", "Café Crème",      "Headshot Hub", "Night Owls",
        "Sandstorm",    "Iron Lynx",       "Polar Bears",  "ПАНДОРА",
        "Снайпер Клуб", "Братство Кольца", "Ночной Дозор", "星光社区",
        "龙之谷",       "東京サーバー",    "한국 서버",    "🔥 BLAZE 🔥",
        "⚡Voltage⚡",    "👾 Pixel Cats",    "Ωmega",        "Ärger & Ölfass",
        "Żubr Gaming",  "Fenrir",          "Aurora",       "BlackMesa",
        "Cyber Wolves", "Deadline",        "Eclipse",      "Gamma Ray",
        "Jungle Juice", "Kaiju",           "Maple Syrup",  "Samba Squad",
    };
    return list;
}

// Short tags rather than whole names. They too mix scripts and symbols, so the byte length of a
// name built with one can't be judged from its character count.
const std::vector<std::string>& nameExtras() {
    static const std::vector<std::string> list = {
        "!ws !knife !gloves", "128 tick",   "Tier 1-3",    "Beginner friendly",
        "VIP free",           "RTV",        "FastDL",      "Rank system",
        "Mapchooser",         "24/7",       "No lag",      "Skins",
        "Discord.gg/x",       "Anti-cheat", "Weekly cups", "Бесплатный VIP",
        "新手友好",           "★ Top 10 ★", "Fun & Chill", "Pro only",
    };
    return list;
}

// Test data to be carried and shown as literal text. The last entry already looks escaped: a page
// that shows it correctly displays the &amp; itself, and one that shows a bare ampersand has
// decoded the name once too often. The backslashes before quotes belong to C++ and not to the
// names.
const std::vector<std::string>& hostileNames() {
    static const std::vector<std::string> list = {
        "<img src=x onerror=alert(1)>",
        "</script><script>alert(\"pwned\")</script>",
        "Tom & Jerry's \"Fun\" Server",
        "<b>Bold</b> & <i>italic</i> | Retake",
        "' OR 1=1 -- | Surf",
        "${7*7} {{7*7}} <%= 7*7 %>",
        "javascript:alert(document.cookie)",
        "\"><svg onload=alert(1)>",
        "a&amp;b &lt;not a tag&gt;",
    };
    return list;
}

// Unlike the server names, the awkward entries sit in the same list as the ordinary ones, so any
// pick may yield markup, quotes or an entity that must come out as plain text. The list also
// covers a lone emoji, accented letters and a 52-character nickname for layouts that have to cut
// or wrap.
const std::vector<std::string>& playerNames() {
    static const std::vector<std::string> list = {
        "s1mple_fan",
        "NiKo",
        "dev1ce",
        "ZywOo-wannabe",
        "shroud",
        "AimGod",
        "b1t",
        "Zeus",
        "flusha",
        "GeT_RiGhT",
        "xX_Sn1per_Xx",
        "ropz",
        "olof",
        "kennyS",
        "coldzera",
        "Вася",
        "Игрок123",
        "Медведь",
        "玩家一号",
        "小明",
        "プレイヤー",
        "김민수",
        "🎯Headshot🎯",
        "💀",
        "Ñandú",
        "Jürgen",
        "Ólafur",
        "Zoë",
        "Łukasz",
        "Çağrı",
        "<script>alert('p')</script>",
        "\"><img src=x onerror=alert(2)>",
        "&amp; friends",
        "Bob'); DROP TABLE players;--",
        "A very very long nickname that goes on and on and on",
        "bot_Eli",
        "noob",
        "pro",
        "afk",
        "unnamed",
    };
    return list;
}

}  // namespace kvsim
