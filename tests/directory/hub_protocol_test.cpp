// The hub's protocol on its own: URLs, the client's messages and the decoding of the hub's.
#include <gtest/gtest.h>

#include "directory/hub_protocol.h"

namespace kv {
namespace {

TEST(HubURL, WebSocketURLs) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://hub.test", "wss://hub.test/ws"},
        {"http://127.0.0.1:9780//", "ws://127.0.0.1:9780/ws"},
        {"127.0.0.1:9780", "ws://127.0.0.1:9780/ws"},
        {"wss://h/x/", "wss://h/x/ws"},
        {"ws://h:1", "ws://h:1/ws"},
        {"HTTP://h", "ws://HTTP://h/ws"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(toWebSocketURL(in), want) << in;
}

// Whole strings are compared, so member order, spacing and the newline that ends hello but not
// resync are all fixed here. An empty key drops the api_key member instead of sending an empty
// string.
TEST(HubMessages, ClientMessagesByteExact) {
    EXPECT_EQ(helloMessage("k_1"),
              "{\"type\":\"hello\",\"version\":1,\"api_key\":\"k_1\",\"app\":\"Korvane\","
              "\"client_version\":\"1.0.0\"}\n");
    EXPECT_EQ(
        helloMessage(""),
        "{\"type\":\"hello\",\"version\":1,\"app\":\"Korvane\",\"client_version\":\"1.0.0\"}\n");
    EXPECT_EQ(resyncMessage("k_1"), "{\"type\":\"resync\",\"api_key\":\"k_1\"}");
    EXPECT_EQ(resyncMessage(""), "{\"type\":\"resync\"}");
}

TEST(HubURL, DialTargets) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9780/ws", false, "127.0.0.1", "9780", "/ws", "127.0.0.1:9780"},
        {"wss://hub.test/ws", true, "hub.test", "443", "/ws", "hub.test"},
        {"wss://hub.test:80/ws", true, "hub.test", "80", "/ws", "hub.test:80"},
        {"ws://user:pw@[::1]:81/a/ws?x=1", false, "::1", "81", "/a/ws?x=1", "[::1]:81"},
        {"ws://[::1]", false, "::1", "80", "/", "[::1]"},
        {"ws://h?q", false, "h", "80", "/?q", "h"},
    };
    for (const auto& c : cases) {
        auto u = parseWebSocketURL(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
        EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.url;
    }
    // Wrong scheme, no host, a port without a host and an unclosed bracket share one error text.
    for (const char* bad : {"http://h/ws", "ws://", "ws://:80/ws", "ws://[::1/ws"})
        EXPECT_EQ(parseWebSocketURL(bad).error().text(), "malformed ws or wss URL") << bad;
}

// The expected numbers are positions in the HubMessage variant, so reordering its alternatives
// breaks this table. A wrongly typed field rejects the whole message.
TEST(HubMessages, DecodedTypes) {
    struct Case {
        const char* text;
        std::optional<std::size_t> kind;  // index in HubMessage, none when skipped
    };
    const Case cases[] = {
        {R"({"type":"welcome","snapshot_version":3,"total":4})", 0},
        {R"({"type":"batch","servers":[]})", 1},
        {R"({"type":"delta","upsert":[],"remove":[1]})", 2},
        {R"({"type":"progress","loaded":1,"total":2,"warming":true})", 3},
        {R"({"type":"snapshot_complete","total":2})", 4},
        {R"({"type":"filter_options"})", 5},
        {R"({"type":"error","message":"no"})", 6},
        {R"({"type":"surprise"})", 7},
        {R"({"type":null})", 7},
        {R"({"type":"welcome","snapshot_version":"3"})", std::nullopt},
        {R"({"type":"delta","remove":["1"]})", 2},  // the bad id alone is skipped
        {R"({"type":"delta","remove":"1"})", std::nullopt},
        {R"({"type":"error","message":5})", std::nullopt},
        {R"({"type":["batch"]})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = decodeHubMessage(c.text);
        // Must stop the test on a mismatch: the check below dereferences c.kind whenever a message
        // was decoded.
        ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.text;
        if (m) {
            EXPECT_EQ(m->index(), *c.kind) << c.text;
        }
    }

    auto d = decodeHubMessage(R"({"type":"delta","upsert":[{"id":3,"continent":"Asia"}],
        "remove":[7,8]})");
    ASSERT_TRUE(d);
    const auto& delta = std::get<hubmsg::Delta>(*d);
    EXPECT_EQ(delta.remove, (std::vector<std::int64_t>{7, 8}));
    ASSERT_EQ(delta.upsert.size(), 1u);
    EXPECT_EQ(delta.upsert[0].Continent, "Asia");
    auto p = decodeHubMessage(R"({"type":"progress","loaded":5,"total":9})");
    EXPECT_EQ(std::get<hubmsg::Progress>(*p).loaded, 5);
    EXPECT_FALSE(std::get<hubmsg::Progress>(*p).warming);
}

}  // namespace
}  // namespace kv
