/*
 * Reads the directory over REST: the server list, the two filter vocabularies, one server's detail
 * and its players. A fetch builds its URL with apiURL and goes through getJSON, which requests,
 * parses within the given limits and hands the JSON to a decoder. Standard exceptions from parsing
 * or decoding come back as failed results, so callers handle one kind of error. List answers take
 * a second step, serversOf, which DecodeServerList shares for a body already at hand.
 */
#include "directory/korvane_provider.h"

#include <curl/curl.h>

#include "core/crashlog.h"
#include "directory/wire.h"
#include "http/json_body.h"
#include "util/strings.h"

namespace kv {
namespace {

// The distance is set after the shared decoding, so it replaces whatever that step left in the
// field.
Server toServer(const jr::json& j) {
    const auto& o = jr::object(j, "server");
    Server s = wire::listedServer(o);
    s.DistanceKm = jr::optNumber(o, "distance_km");
    return s;
}

// Takes the record by value so its strings can be moved out. Fields not assigned here keep the
// defaults of APIServerDetail.
APIServerDetail detailOf(Server s) {
    APIServerDetail d;
    d.ID = s.ID;
    d.Name = std::move(s.Name);
    d.Map = std::move(s.Map);
    d.PublicAddress = std::move(s.Address);
    d.ServerMod = std::move(s.Mod);
    d.OnlinePlayers = s.OnlinePlayers;
    d.MaxPlayers = s.MaxPlayers;
    d.Bots = s.Bots;
    d.Status = s.Status;
    return d;
}

std::shared_ptr<HttpClient> defaultClient() {
    // Built on first use, once even when threads race here, then shared by every provider that was
    // given no client.
    static auto client = std::make_shared<HttpClient>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kRestTimeout));
    return client;
}

}  // namespace

KorvaneProvider::KorvaneProvider(std::string baseURL, std::shared_ptr<HttpClient> client)
    : BaseURL(std::move(baseURL)),
      HTTPClient(std::move(client)),
      Log([](const std::string& line) { logCrash(line); }) {}

// Percent-encodes an address so it stays one path segment: "[::1]:27015" becomes
// "%5B::1%5D:27015", and a slash becomes "%2F".
std::string AddressInPath(std::string_view address) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    // The byte must be unsigned: for values of 0x80 and up, a signed char would shift to a
    // negative index into hex.
    for (unsigned char c : address) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("$&+-.:=@_~").find(char(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    // Colons always stay literal, however an encoder treats them.
    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A "%3A" already in the input left the first loop as "%253A", which does not match here,
        // so escaped text is not turned into a colon.
        if (out.compare(i, 3, "%3A") == 0) {
            result.push_back(':');
            i += 2;
        } else {
            result.push_back(out[i]);
        }
    }
    return result;
}

// Trailing slashes are trimmed because the paths begin with one. Passing the text through
// libcurl's URL parser makes a malformed base fail here, before a request is made.
Result<std::string> KorvaneProvider::apiURL(const std::string& path) const {
    std::string base = trimTrailingSlashes(BaseURL);
    if (base.empty()) return fail("KorvaneProvider.BaseURL is required");
    std::string raw = base + path;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return fail("parse \"" + raw + "\": out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail("parse \"" + raw + "\": " + curl_url_strerror(rc));
    char* text = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_URL, &text, 0);
    if (rc != CURLUE_OK) return fail("parse \"" + raw + "\": " + curl_url_strerror(rc));
    std::string out(text);
    // libcurl allocated the text, so it is copied first and released with curl_free, not free or
    // delete.
    curl_free(text);
    return out;
}

// Failures come back in order: bad URL, transport error, any status but 200, then parsing or
// decoding. The path is named in the status message, since the caller sees only text.
template <class T, class Decode, class Limits>
Result<T> KorvaneProvider::getJSON(const ContextPtr& ctx, const std::string& path,
                                   const Limits& limits, Decode decode) {
    static_assert(std::is_same_v<Limits, wire::AnswerLimits>);
    auto url = apiURL(path);
    if (!url) return fail(url.error());
    auto client = HTTPClient ? HTTPClient : defaultClient();
    auto resp = client->get(ctx, *url, limits.bodyBytes);
    if (!resp) return fail(resp.error());
    if (resp->status != 200)
        return fail("api " + path + " returned status " + std::to_string(resp->status));
    try {
        jr::ParseLimits parse = limits.parse;
        // A raw pointer is enough, as the caller's ctx outlives this call. It is set on a local
        // copy, leaving the shared limits unchanged.
        parse.ctx = ctx.get();
        // The value must own its data, because the body is emptied before decode runs.
        auto value = http::parseFirstValue(resp->body, parse);
        // The body is no longer needed; a large one is not kept through the decoding.
        std::string().swap(resp->body);
        // A request cancelled by now fails before the cost of decoding.
        if (ctx && ctx->done()) return fail("api " + path + ": " + ctx->err());
        return decode(value);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {

// Carries the hub's error flag and the skip tally out of the decoder beside the records, so
// serversOf can judge them together.
struct ServerList {
    std::vector<Server> servers;
    bool error = false;
    std::string message;
    wire::Skipped skipped;
};

ServerList serverList(const jr::json& j) {
    const auto& o = jr::object(j, "list");
    ServerList l;
    l.error = jr::boolean(o, "error");
    l.message = jr::text(o, "message", 512);
    l.servers = wire::records<Server>(jr::array(o, "servers"), toServer, l.skipped);
    return l;
}

// The answer's own error wins over its records. With 3 skipped and 500 decoded, one line is logged
// and the 500 are returned; with 3 skipped and none decoded, the call fails; with none of either,
// an empty list is a success.
Result<std::vector<Server>> serversOf(ServerList l,
                                      const std::function<void(const std::string&)>& log) {
    if (l.error) return fail(l.message.empty() ? "api error" : l.message);
    if (l.skipped.count > 0) {
        // A list of which nothing decodes is a changed or broken interface, not an empty
        // directory: the list shown is kept.
        if (l.servers.empty()) return fail(l.skipped.firstError);
        if (log) log(l.skipped.describe("api /api/servers"));
    }
    // The move is needed: returning a member of a local object would otherwise copy the vector.
    return std::move(l.servers);
}

}  // namespace

// Uses the same parse limits as Fetch, so a body is judged alike by both; there is no status or
// cancellation to check.
Result<std::vector<Server>> DecodeServerList(std::string_view body,
                                             const std::function<void(const std::string&)>& log) {
    try {
        return serversOf(serverList(http::parseFirstValue(body, wire::kListAnswer.parse)), log);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::vector<Server>> KorvaneProvider::Fetch(const ContextPtr& ctx) {
    auto r = getJSON<ServerList>(ctx, "/api/servers", wire::kListAnswer, serverList);
    if (!r) return fail(r.error());
    return serversOf(std::move(*r), Log);
}

Result<std::vector<GameMode>> KorvaneProvider::FetchGameModes(const ContextPtr& ctx) {
    return getJSON<std::vector<GameMode>>(ctx, "/api/gamemodes", wire::kVocabularyAnswer,
                                          [](const jr::json& j) { return wire::gameModes(j); });
}

Result<LocationsData> KorvaneProvider::FetchLocations(const ContextPtr& ctx) {
    return getJSON<LocationsData>(ctx, "/api/locations", wire::kVocabularyAnswer,
                                  [](const jr::json& j) { return wire::locations(j); });
}

// The two requests run one after the other and fail independently. An error can therefore come
// with half the data filled in, and its text names the half that failed.
FilterMetaResult KorvaneProvider::FetchFilterMeta(const ContextPtr& ctx) {
    FilterMetaResult out;
    auto modes = FetchGameModes(ctx);
    auto locs = FetchLocations(ctx);
    if (modes) out.meta.GameModes = std::move(*modes);
    if (locs) out.meta.Locations = std::move(*locs);
    if (!modes && !locs)
        out.error =
            kv::Error("gamemodes: " + modes.error().text() + "; locations: " + locs.error().text());
    else if (!modes)
        out.error = kv::Error::wrap("gamemodes", modes.error());
    else if (!locs)
        out.error = kv::Error::wrap("locations", locs.error());
    return out;
}

Result<APIServerDetail> KorvaneProvider::FetchServer(const ContextPtr& ctx,
                                                     const std::string& address) {
    auto r = getJSON<APIServerDetail>(
        ctx, "/api/server/" + AddressInPath(address), wire::kDetailAnswer, [](const jr::json& j) {
            return detailOf(wire::serverRecord(jr::object(j, "server detail")));
        });
    if (!r) return r;
    // Either field is enough to count as a server; only an answer lacking both is reported as not
    // found.
    if (r->PublicAddress.empty() && r->Name.empty()) return fail("server not found");
    return r;
}

PlayersResult KorvaneProvider::FetchServerPlayers(const ContextPtr& ctx,
                                                  const std::string& address) {
    auto r = getJSON<ServerPlayersResponse>(
        ctx, "/api/server/" + AddressInPath(address) + "/players", wire::kPlayersAnswer,
        [](const jr::json& j) {
            const auto& o = jr::object(j, "players");
            ServerPlayersResponse p;
            p.ServerID = jr::i64(o, "server_id");
            p.TotalPlayers = wire::count(o, "total_players");
            // Players is empty both for an empty list and for a missing one; this flag tells them
            // apart.
            p.PlayersPresent = jr::member(o, "players") != nullptr;
            for (const auto& pj : jr::array(o, "players")) {
                const auto& po = jr::object(pj, "player");
                p.Players.push_back(ServerPlayer{jr::text(po, "name", wire::kNameChars),
                                                 jr::i64(po, "score"),
                                                 jr::text(po, "time", wire::kTextChars)});
            }
            p.Type = jr::text(o, "type", wire::kTextChars);
            p.Cache = jr::boolean(o, "cache");
            p.Error = jr::text(o, "error", 512);
            return p;
        });
    if (!r) return PlayersResult{{}, r.error()};
    if (!r->Error.empty()) {
        // Copied before the response is moved, since braces evaluate left to right and r->Error
        // would already be gone. The caller gets the decoded answer along with the error.
        kv::Error e(r->Error);
        return PlayersResult{std::move(*r), e};
    }
    return PlayersResult{std::move(*r), std::nullopt};
}

// Plain concatenation without apiURL's checks: an empty BaseURL gives a bare "/server/..." path,
// not an error.
std::string KorvaneProvider::ServerPageURL(const std::string& address) const {
    return trimTrailingSlashes(BaseURL) + "/server/" + AddressInPath(address);
}

}  // namespace kv
