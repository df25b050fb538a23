#include "directory/hub_protocol.h"

#include "directory/wire.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// URLs

std::string toWebSocketURL(std::string_view hubURL) {
    std::string u = trimTrailingSlashes(hubURL);
    if (u.starts_with("wss://") || u.starts_with("ws://")) {
        // used unchanged
    } else if (u.starts_with("https://")) {
        u = "wss://" + u.substr(8);
    } else if (u.starts_with("http://")) {
        u = "ws://" + u.substr(7);
    } else {
        u = "ws://" + u;
    }
    return u + "/ws";
}

Result<WebSocketURL> parseWebSocketURL(std::string_view rest) {
    WebSocketURL p;
    if (rest.starts_with("wss://")) {
        p.tls = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        return fail("malformed ws or wss URL");
    }
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("malformed ws or wss URL");
        p.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(":")) p.port = std::string(after.substr(1));
    } else {
        auto colon = authority.rfind(':');
        p.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
    }
    if (p.host.empty()) return fail("malformed ws or wss URL");
    if (p.port.empty()) p.port = p.tls ? "443" : "80";
    return p;
}

std::string WebSocketURL::hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!((tls && port == "443") || (!tls && port == "80"))) h += ":" + port;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Client messages

namespace {

std::string clientMessage(const char* type, int version, const std::string& key, const char* app,
                          const char* clientVersion) {
    JsonWriter w;
    w.beginObject().field("type", type);
    if (version != 0) w.field("version", version);
    if (!key.empty()) w.field("api_key", key);
    if (*app) w.field("app", app);
    if (*clientVersion) w.field("client_version", clientVersion);
    w.endObject();
    return w.take();
}

}  // namespace

std::string helloMessage(const std::string& apiKey) {
    return clientMessage("hello", 1, apiKey, "Korvane", "1.0.0") + "\n";
}

std::string resyncMessage(const std::string& apiKey) {
    return clientMessage("resync", 0, apiKey, "", "");
}

// ---------------------------------------------------------------------------------------------
// Hub messages

namespace {

Server hubServer(const jr::json& j) {
    const auto& o = jr::object(j, "server");
    Server s = wire::listedServer(o);
    s.Continent = jr::str(o, "continent");
    s.Latitude = jr::optNumber(o, "latitude");
    s.Longitude = jr::optNumber(o, "longitude");
    return s;
}

std::vector<Server> serverList(const jr::json& o, const char* key, wire::Skipped& skipped) {
    return wire::records<Server>(jr::array(o, key), hubServer, skipped);
}

std::string note(const wire::Skipped& skipped, const char* what) {
    return skipped.count ? skipped.describe(what) : std::string();
}

FilterMeta filterMeta(const jr::json& o) {
    FilterMeta m;
    m.GameModes = wire::gameModes(o.contains("game_modes") ? o["game_modes"] : jr::json());
    if (const jr::json* loc = jr::member(o, "locations")) m.Locations = wire::locations(*loc);
    return m;
}

HubMessage decodeTyped(const std::string& type, const jr::json& msg) {
    using namespace hubmsg;
    if (type == "welcome") {
        Welcome w{jr::i64(msg, "total")};
        jr::i64(msg, "snapshot_version");  // must decode, not used
        return w;
    }
    if (type == "batch") {
        wire::Skipped skipped;
        Batch b{serverList(msg, "servers", skipped), {}};
        b.skipped = note(skipped, "hub batch");
        return b;
    }
    if (type == "delta") {
        wire::Skipped skipped;
        Delta d{serverList(msg, "upsert", skipped), {}, {}};
        d.remove = wire::records<std::int64_t>(
            jr::array(msg, "remove"), [](const jr::json& id) { return jr::integer(id, "remove"); },
            skipped, wire::Shape::Integer);
        d.skipped = note(skipped, "hub delta");
        return d;
    }
    if (type == "progress") {
        Progress p;
        p.loaded = jr::i64(msg, "loaded");
        p.total = jr::i64(msg, "total");
        p.warming = jr::boolean(msg, "warming");
        return p;
    }
    if (type == "snapshot_complete") return SnapshotComplete{jr::i64(msg, "total")};
    if (type == "filter_options") return Filters{filterMeta(msg)};
    if (type == "error") return Refusal{jr::text(msg, "message", 512)};
    return Other{};
}

}  // namespace

std::optional<HubMessage> decodeHubMessage(std::string_view text, std::string* error) {
    auto failed = [&](std::string why) -> std::optional<HubMessage> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    std::string parseError;
    jr::json msg = jr::parseLenient(text, false, wire::kHubMessage, &parseError);
    if (msg.is_discarded())
        return failed(parseError.starts_with("json: ") ? parseError : "json: syntax error");
    if (!msg.is_object()) return failed(std::string("json: a message that is ") + msg.type_name());
    std::string type;
    if (auto it = msg.find("type"); it != msg.end() && !it->is_null()) {
        if (!it->is_string()) return failed("json: a type that is not text");
        type = it->get<std::string>();
    }
    try {
        return decodeTyped(type, msg);
    } catch (const std::exception& e) {
        // A message whose own fields do not decode is skipped as a whole.
        return failed(e.what());
    }
}

}  // namespace kv
