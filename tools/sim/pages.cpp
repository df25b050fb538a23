/*
 * Builds complete HTML documents as strings for a server, a country and the index. head() opens
 * the document and its body; the page function appends the content and closes both. Record text
 * goes through htmlEscape() at the point where it joins the markup, while numbers go in directly.
 * Nothing is kept between calls.
 */
#include "pages.h"

#include <algorithm>

#include "text.h"

namespace kvsim {

namespace {

// Sent inside each page because kPageCsp allows inline styles and would block a linked stylesheet.
const char* kStyle =
    "body{font:15px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:60rem;padding:0 1rem;"
    "color:#e6e9ef;background:#14161b}a{color:#7cb7ff}table{border-collapse:collapse;width:100%}"
    "td,th{text-align:left;padding:.25rem .5rem;border-bottom:1px solid #2a2e37}"
    "dt{color:#8a93a3}dd{margin:0 0 .5rem}img{vertical-align:middle}";

std::string head(const std::string& title) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
           htmlEscape(title) + "</title><style>" + kStyle + "</style></head><body>\n";
}

// Changes ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through unchanged.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

const char* statusText(std::int64_t status) {
    return status == 1 ? "online" : status == 2 ? "unreachable" : "offline";
}

}  // namespace

std::string serverPage(const ServerRec& s, std::uint64_t seed) {
    const CountryInfo* c = findCountry(s.location);
    // A location that the country table lacks is shown as its own code in capitals.
    std::string country = c ? c->name : upper(s.location);
    std::string out = head(s.name + " – Korvane");
    out += "<h1>" + htmlEscape(s.name) + "</h1>\n<dl>";
    // Inserts v as markup, since the Country row passes an image and a link. Callers must escape
    // text before handing it over.
    auto row = [&](const char* k, const std::string& v) {
        out += std::string("<dt>") + k + "</dt><dd>" + v + "</dd>";
    };
    row("Address", htmlEscape(s.address));
    row("Map", htmlEscape(s.map));
    row("Game mode", htmlEscape(s.mod));
    // online includes the bots, so people are the difference: 12 online with 5 bots shows "7 + 5
    // bots". The clamp shows 0 when bots exceed online.
    row("Players", std::to_string(std::max<std::int64_t>(0, s.online - s.bots)) + " + " +
                       std::to_string(s.bots) + " bots / " + std::to_string(s.maxPlayers));
    row("Status", statusText(s.status));
    row("Country", "<img src=\"/img/flags/" + htmlEscape(upper(s.location)) +
                       ".svg\" width=\"24\" height=\"16\" alt=\"\"> <a href=\"/country/" +
                       htmlEscape(addressInPath(s.location)) + "\">" + htmlEscape(country) +
                       "</a>");
    row("Rank", s.rank ? std::to_string(*s.rank) : std::string("unranked"));
    out += "</dl>\n<h2>Players</h2>\n";
    auto players = playersOf(s, seed);
    if (players.empty()) {
        out += "<p>Nobody is playing right now.</p>\n";
    } else {
        out += "<table><thead><tr><th>Name</th><th>Score</th><th>Time</th></tr></thead><tbody>";
        for (const auto& p : players)
            out += "<tr><td>" + htmlEscape(p.name) + "</td><td>" + std::to_string(p.score) +
                   "</td><td>" + htmlEscape(p.time) + "</td></tr>";
        out += "</tbody></table>\n";
    }
    out += "</body></html>\n";
    return out;
}

std::string countryPage(const CountryInfo& c, const WorldView& view) {
    std::string out = head(c.name + " – Korvane");
    // These pointers borrow records that view keeps alive, so they must not outlast this call.
    std::vector<const ServerRec*> here;
    for (const auto& s : view.servers())
        if (s->location == c.code) here.push_back(s.get());
    out += "<h1><img src=\"/img/flags/" + htmlEscape(upper(c.code)) +
           ".svg\" width=\"30\" height=\"20\" alt=\"\"> " + htmlEscape(c.name) + "</h1>\n";
    out += "<p>" + std::to_string(here.size()) + " servers in " + htmlEscape(c.region) + ".</p>\n";
    out += "<table><thead><tr><th>Server</th><th>Map</th><th>Players</th></tr></thead><tbody>";
    // Limits the rows, not the count: for 620 servers the paragraph above says 620, the table
    // holds 500 and the closing line says 120 more.
    constexpr std::size_t kShown = 500;
    for (std::size_t i = 0; i < here.size() && i < kShown; ++i) {
        const ServerRec& s = *here[i];
        out += "<tr><td><a href=\"/server/" + htmlEscape(addressInPath(s.address)) + "\">" +
               htmlEscape(s.name) + "</a></td><td>" + htmlEscape(s.map) + "</td><td>" +
               std::to_string(s.online) + "/" + std::to_string(s.maxPlayers) + "</td></tr>";
    }
    out += "</tbody></table>\n";
    if (here.size() > kShown)
        out += "<p>… and " + std::to_string(here.size() - kShown) + " more.</p>\n";
    out += "</body></html>\n";
    return out;
}

std::string indexPage() {
    return head("korvane-sim") +
           "<h1>korvane-sim</h1><p>Local stand-in for the Korvane directory service.</p><ul>"
           "<li><a href=\"/api/servers\">/api/servers</a></li>"
           "<li><a href=\"/api/gamemodes\">/api/gamemodes</a></li>"
           "<li><a href=\"/api/locations\">/api/locations</a></li>"
           "<li><a href=\"/json\">/json</a> (geolocation)</li>"
           "<li><a href=\"/_sim/stats\">/_sim/stats</a></li>"
           "<li>hub: ws://…/ws</li></ul></body></html>\n";
}

}  // namespace kvsim
