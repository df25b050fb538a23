/*
 * Builds the configuration in layers: the default base, the embedded JSON document, then
 * environment variables, a later layer replacing only what it supplies. Load hands the build's
 * values and the process environment to loadFrom, which does the merging and keeps nothing between
 * calls. The hub URL is either given outright or derived from host and port by resolveHubURL, so
 * it is worked out again as host and then port are read.
 */
#include "config/config.h"

#include <cstdlib>

#include "util/json_read.h"
#include "util/strings.h"

namespace kv::config {

std::string ensureHTTPScheme(std::string_view text) {
    std::string t = trimSpace(text);
    for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"})
        if (t.starts_with(scheme)) return trimTrailingSlashes(t);
    return "http://" + trimTrailingSlashes(t);
}

std::string resolveHubURL(const BakedConfig& c) {
    if (!c.HubURL.empty()) return ensureHTTPScheme(c.HubURL);
    std::string host = trimSpace(c.HubHost);
    if (host.empty()) return {};
    if (host.starts_with("http://")) host.erase(0, 7);
    if (host.starts_with("https://")) host.erase(0, 8);
    if (host.find(':') != std::string::npos) return ensureHTTPScheme(host);
    std::int64_t port = c.HubPort > 0 ? c.HubPort : 9780;
    return "http://" + host + ":" + std::to_string(port);
}

Result<int> parsePort(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t digitsStart = i;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Growth stops once the value passes 1,000,000, so a long run of digits cannot overflow;
        // "99999999" stays at 9999999 and the range check below rejects it.
        if (value <= 1'000'000) value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == digitsStart) return fail("invalid port");
    if (negative) value = -value;
    if (value < 1 || value > 65535) return fail("invalid port");
    return static_cast<int>(value);
}

namespace {

// Applies the keys of the embedded document that have the right type; others are left alone.
void decodeOver(std::string_view doc, BakedConfig& c) {
    // With exceptions off, malformed text yields a discarded value, and the return below leaves
    // the defaults in place.
    jr::json j = jr::json::parse(doc, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return;
    auto text = [&](const char* key, std::string& field) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) field = it->get<std::string>();
    };
    text("api_base", c.APIBase);
    text("hub_url", c.HubURL);
    text("hub_host", c.HubHost);
    text("hub_api_key", c.HubAPIKey);
    auto it = j.find("hub_port");
    if (it != j.end() && it->is_number_integer()) c.HubPort = it->get<std::int64_t>();
}

}  // namespace

Loaded loadFrom(std::string_view embedded, std::string_view defaultBase, const Getenv& env,
                std::string_view defaultGeoOrigin) {
    BakedConfig c;
    c.APIBase = std::string(defaultBase);
    if (!embedded.empty()) decodeOver(embedded, c);

    c.APIBase = trimTrailingSlashes(trimSpace(c.APIBase));
    c.HubURL = trimTrailingSlashes(trimSpace(c.HubURL));
    c.HubHost = trimSpace(c.HubHost);
    c.HubAPIKey = trimSpace(c.HubAPIKey);
    if (c.APIBase.empty()) c.APIBase = std::string(defaultBase);
    // Only a URL that was given counts as set when host or port change later; a URL derived
    // from the host must follow a port given afterwards.
    const std::string givenURL = c.HubURL;
    auto resolve = [&] {
        BakedConfig r = c;
        r.HubURL = givenURL;
        return resolveHubURL(r);
    };
    c.HubURL = resolve();

    if (auto v = trimSpace(env("KORVANE_API_BASE")); !v.empty()) c.APIBase = trimTrailingSlashes(v);
    const std::string rawHubURL = env("KORVANE_HUB_URL");
    if (auto v = trimSpace(rawHubURL); !v.empty()) c.HubURL = trimTrailingSlashes(v);
    if (auto v = trimSpace(env("KORVANE_HUB_HOST")); !v.empty()) {
        c.HubHost = v;
        // If the document gave a hub URL, resolve returns that one again, so the new host shows
        // only in a derived URL.
        if (rawHubURL.empty()) c.HubURL = resolve();
    }
    if (auto v = trimSpace(env("KORVANE_HUB_PORT")); !v.empty()) {
        // A port that does not parse leaves both the earlier port and the URL untouched.
        if (auto port = parsePort(v)) {
            c.HubPort = *port;
            if (rawHubURL.empty()) c.HubURL = resolve();
        }
    }
    // Tested before trimming, unlike the variables above: a value of blanks clears the embedded
    // key, an empty one keeps it.
    if (auto raw = env("KORVANE_HUB_API_KEY"); !raw.empty()) c.HubAPIKey = trimSpace(raw);

    // The geolocation service is a build setting; a run against a directory on another origin
    // (the simulator on a free port) names its own.
    std::string geo = trimTrailingSlashes(trimSpace(env("KORVANE_GEO_ORIGIN")));
    if (geo.empty()) geo = std::string(defaultGeoOrigin);
    return Loaded{c.APIBase, c.HubURL, c.HubAPIKey, geo};
}

Loaded Load() {
    return loadFrom(
        embeddedDocument(), defaultAPIBase(),
        [](const char* name) {
            // getenv returns null for an unset variable, and a std::string must not be built from
            // null.
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        },
        geoOrigin());
}

}  // namespace kv::config
