/*
 * Checks how the configuration loader turns a JSON document, a fallback API origin and environment
 * lookups into the API base, hub URL, hub key and geo origin. The first tables pin the text
 * helpers that add a scheme, parse a port and resolve a hub address. The later tests run whole
 * loads, where environment values are applied over the document and unusable ones leave it
 * standing. Environments are in-memory maps passed in as a callback, so the process's own
 * variables play no part and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/config.h"

namespace kv::config {
namespace {

// Serves as the fallback API origin; an apiBase equal to it shows that neither the document nor
// the environment supplied a usable one.
constexpr const char* kBase = "https://directory.example.test";

// A name missing from the map reads as an empty string, so the loader cannot tell an unset
// variable from one set to "". The callback captures this object by pointer, so the Env must
// outlive every call made through it.
struct Env {
    std::map<std::string, std::string> vars;
    Getenv fn() const {
        return [this](const char* k) {
            auto it = vars.find(k);
            return it == vars.end() ? std::string() : it->second;
        };
    }
};

Loaded load(const std::string& doc, std::map<std::string, std::string> vars = {}) {
    // A named local keeps the map alive until loadFrom returns, as the callback needs.
    Env e{std::move(vars)};
    return loadFrom(doc, kBase, e.fn());
}

TEST(EnsureHTTPScheme, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:9780", "http://127.0.0.1:9780"},
        {"  host:1//  ", "http://host:1"},
        {"http://h:1/", "http://h:1"},
        {"https://h///", "https://h"},
        {"ws://h:2/", "ws://h:2"},
        {"wss://h", "wss://h"},
        {"HTTP://h", "http://HTTP://h"},
        {"", "http://"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(ensureHTTPScheme(in), want) << in;
}

TEST(ParsePort, Table) {
    // A want of -1 marks input that must be refused. Parsing takes the leading digits after an
    // optional sign and ignores what follows, so "8080x" gives 8080 but "x80" fails. The result
    // must lie in 1 to 65535, and a number too long for an integer is an error, not a wrapped
    // value.
    const std::pair<const char*, int> cases[] = {
        {"8080", 8080},
        {"8080x", 8080},
        {"1", 1},
        {"65535", 65535},
        {"+81", 81},
        {"0", -1},
        {"65536", -1},
        {"abc", -1},
        {"", -1},
        {"-5", -1},
        {"99999999999999999999", -1},
        {"x80", -1},
    };
    for (auto [in, want] : cases) {
        auto r = parsePort(in);
        if (want < 0) {
            ASSERT_FALSE(r.has_value()) << in;
            EXPECT_EQ(r.error().text(), "invalid port");
        } else {
            // The assertion ends the test before the dereference below could read a result that
            // holds no value.
            ASSERT_TRUE(r.has_value()) << in;
            EXPECT_EQ(*r, want);
        }
    }
}

TEST(ResolveHubURL, Table) {
    struct Case {
        BakedConfig c;
        const char* want;
    };
    const Case cases[] = {
        {{.HubURL = "h:1"}, "http://h:1"},
        {{.HubURL = "wss://h/", .HubHost = "other"}, "wss://h"},
        {{.HubHost = "  "}, ""},
        {{.HubHost = "10.0.0.1"}, "http://10.0.0.1:9780"},
        {{.HubHost = "10.0.0.1", .HubPort = -3}, "http://10.0.0.1:9780"},
        {{.HubHost = "10.0.0.1", .HubPort = 81}, "http://10.0.0.1:81"},
        {{.HubHost = "https://10.0.0.1:99"}, "http://10.0.0.1:99"},
        {{.HubHost = "http://https://h:5"}, "http://h:5"},
        {{.HubHost = "HTTPS://h"}, "http://HTTPS://h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveHubURL(c.c), c.want) << c.c.HubHost;
}

TEST(Load, EmbeddedDocumentAndDefaults) {
    auto l = load(R"({"api_base":" https://api.test// ","hub_url":"","hub_host":"127.0.0.5",
                     "hub_port":81,"hub_api_key":"  k  "})");
    EXPECT_EQ(l.apiBase, "https://api.test");
    // The empty hub_url counts as absent, so the address is built from hub_host and hub_port.
    EXPECT_EQ(l.hubURL, "http://127.0.0.5:81");
    EXPECT_EQ(l.hubAPIKey, "k");

    // No document, a broken one, or a non-object: the built-in origin and no hub.
    for (const char* doc : {"", "{not json", "[1,2]", R"({"api_base":"  /// "})"}) {
        // The last document's api_base is only blanks and slashes; trimming leaves nothing, so the
        // fallback applies.
        auto d = load(doc);
        EXPECT_EQ(d.apiBase, kBase) << doc;
        EXPECT_EQ(d.hubURL, "") << doc;
        EXPECT_EQ(d.hubAPIKey, "") << doc;
    }

    // A key of the wrong type keeps the earlier value; the other keys still apply.
    auto w = load(R"({"api_base":5,"hub_host":"h","hub_port":"99","hub_api_key":"x"})");
    EXPECT_EQ(w.apiBase, kBase);
    // The port "99" is a string, not a number, so it is dropped and the default 9780 is used.
    EXPECT_EQ(w.hubURL, "http://h:9780");
    EXPECT_EQ(w.hubAPIKey, "x");
}

TEST(Load, EnvironmentOverrides) {
    const std::string withURL = R"({"hub_url":"http://127.0.0.1:9780/","hub_api_key":"k"})";
    const std::string withHost = R"({"hub_host":"127.0.0.2"})";
    struct Case {
        const char* name;
        std::string doc;
        std::map<std::string, std::string> env;
        const char* api;
        const char* hub;
        const char* key;
    };
    const Case cases[] = {
        {"url from document", withURL, {}, kBase, "http://127.0.0.1:9780", "k"},
        {"api base trailing slashes",
         withURL,
         {{"KORVANE_API_BASE", " http://a.test/x// "}},
         "http://a.test/x",
         "http://127.0.0.1:9780",
         "k"},
        {"empty hub url does not switch the hub off",
         withURL,
         {{"KORVANE_HUB_URL", ""}},
         kBase,
         "http://127.0.0.1:9780",
         "k"},
        {"blank hub url is ignored",
         withURL,
         {{"KORVANE_HUB_URL", "  "}},
         kBase,
         "http://127.0.0.1:9780",
         "k"},
        {"hub url gets no scheme",
         withURL,
         {{"KORVANE_HUB_URL", "127.0.0.9:1/"}},
         kBase,
         "127.0.0.9:1",
         "k"},
        {"host and port change nothing beside a document url",
         withURL,
         {{"KORVANE_HUB_HOST", "127.0.0.3"}, {"KORVANE_HUB_PORT", "81"}},
         kBase,
         "http://127.0.0.1:9780",
         "k"},
        {"host with default port", withHost, {}, kBase, "http://127.0.0.2:9780", ""},
        {"host from environment",
         "{}",
         {{"KORVANE_HUB_HOST", "127.0.0.3"}},
         kBase,
         "http://127.0.0.3:9780",
         ""},
        {"port from environment",
         withHost,
         {{"KORVANE_HUB_PORT", " 8080x "}},
         kBase,
         "http://127.0.0.2:8080",
         ""},
        {"port 0 ignored",
         withHost,
         {{"KORVANE_HUB_PORT", "0"}},
         kBase,
         "http://127.0.0.2:9780",
         ""},
        {"port 65536 ignored",
         withHost,
         {{"KORVANE_HUB_PORT", "65536"}},
         kBase,
         "http://127.0.0.2:9780",
         ""},
        {"port abc ignored",
         withHost,
         {{"KORVANE_HUB_PORT", "abc"}},
         kBase,
         "http://127.0.0.2:9780",
         ""},
        {"https host keeps its port",
         R"({"hub_host":"https://127.0.0.4:7000"})",
         {},
         kBase,
         "http://127.0.0.4:7000",
         ""},
        {"env url wins over env host",
         withHost,
         {{"KORVANE_HUB_URL", "ws://127.0.0.6:1"}, {"KORVANE_HUB_HOST", "127.0.0.7"}},
         kBase,
         "ws://127.0.0.6:1",
         ""},
        {"blank env url still counts as set for host",
         withHost,
         {{"KORVANE_HUB_URL", " "}, {"KORVANE_HUB_HOST", "127.0.0.7"}},
         kBase,
         "http://127.0.0.2:9780",
         ""},
        {"key override trimmed",
         withURL,
         {{"KORVANE_HUB_API_KEY", "  new "}},
         kBase,
         "http://127.0.0.1:9780",
         "new"},
        {"blank key clears the token",
         withURL,
         {{"KORVANE_HUB_API_KEY", "   "}},
         kBase,
         "http://127.0.0.1:9780",
         ""},
        {"no hub at all", "{}", {}, kBase, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = load(c.doc, c.env);
        EXPECT_EQ(l.apiBase, c.api);
        EXPECT_EQ(l.hubURL, c.hub);
        EXPECT_EQ(l.hubAPIKey, c.key);
    }
}

TEST(Load, GeoOriginFromEnvironment) {
    const std::string builtIn = "http://127.0.0.1:9780";
    const struct {
        const char* name;
        const char* value;  // nullptr: unset
        const char* want;
    } cases[] = {
        {"unset keeps the build setting", nullptr, "http://127.0.0.1:9780"},
        {"blank keeps the build setting", "  ", "http://127.0.0.1:9780"},
        {"a run names its own, trimmed", " http://127.0.0.1:41234/ ", "http://127.0.0.1:41234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> vars;
        // A null value leaves the name out of the map; assigning a null pointer to a std::string
        // is undefined.
        if (c.value) vars["KORVANE_GEO_ORIGIN"] = c.value;
        Env e{vars};
        // Calls loadFrom directly because the load helper does not pass the fourth argument, the
        // geo origin to fall back on.
        auto l = loadFrom("{}", kBase, e.fn(), builtIn);
        EXPECT_EQ(l.geoOrigin, c.want);
        EXPECT_EQ(l.apiBase, kBase);
    }
}

TEST(Load, BuildSettingsStayOnThisMachine) {
    // The default build points at the local simulator only.
    auto l = loadFrom(embeddedDocument(), defaultAPIBase(), [](const char*) { return ""; });
    EXPECT_TRUE(l.apiBase.starts_with("http://127.")) << l.apiBase;
    // An empty hub URL is accepted because it means no hub is configured.
    EXPECT_TRUE(l.hubURL.empty() || l.hubURL.starts_with("http://127.")) << l.hubURL;
    EXPECT_TRUE(std::string(geoOrigin()).starts_with("http://127.")) << geoOrigin();
}

}  // namespace
}  // namespace kv::config

namespace kv::config {
namespace {

TEST(Load, HostAndPortFromEnvironmentTogether) {
    // A URL derived from a host follows a port given after it.
    auto l = load("{}", {{"KORVANE_HUB_HOST", "127.0.0.3"}, {"KORVANE_HUB_PORT", "81"}});
    EXPECT_EQ(l.hubURL, "http://127.0.0.3:81");
    // Only the host is overridden, so the document's port 5 carries over to the new host.
    auto d = load(R"({"hub_host":"127.0.0.2","hub_port":5})", {{"KORVANE_HUB_HOST", "127.0.0.8"}});
    EXPECT_EQ(d.hubURL, "http://127.0.0.8:5");
}

}  // namespace
}  // namespace kv::config
