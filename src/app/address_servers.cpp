/*
 * Turns typed server addresses into one canonical spelling, queries those servers directly and
 * writes the outcome as JSON rows. App::QueryServersByAddress runs each input through
 * favoriteAddress, resolves names to an IP and sends the surviving targets out in one batch;
 * addressServerOf then turns each answer into a row. A bad address or failed lookup is recorded in
 * its own row, while too many addresses or a hidden window fails the whole call. The code here
 * takes no lock and leaves the App's server list alone.
 */
#include "app/address_servers.h"

#include <charconv>

#include "app/app.h"
#include "app/connect_link.h"
#include "model/server.h"
#include "query/query.h"
#include "util/address.h"
#include "util/strings.h"

namespace kv {

Result<std::string> favoriteAddress(std::string_view text) {
    std::string trimmed = trimSpace(std::string(text));
    if (trimmed.empty()) return fail("Enter a server address as host:port.");
    auto parsed = parseServerAddress(trimmed);
    if (!parsed) return fail("Not a server address: use host:port, e.g. 203.0.113.7:27015.");
    if (!parsed->port) return fail("The address needs the server's port, e.g. host:27015.");
    unsigned port = 0;
    // Going through a number drops leading zeros, so two spellings of one port give the same key.
    std::from_chars(parsed->port->data(), parsed->port->data() + parsed->port->size(), port);
    std::string host;
    if (parsed->kind == ServerAddress::Kind::name) {
        host = parsed->host;
        // Folds ASCII letters only, independent of the locale: "Play.Example:27015" becomes
        // "play.example:27015".
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        host = canonicalIp(parsed->host).value_or(parsed->host);
    }
    // An IPv4-mapped IPv6 literal is written as its IPv4 address, without brackets.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

namespace {

// What the server's answer (or its silence) says about the favourite at `address`.
AddressServer addressServerOf(std::string address, const query::Answer& answer) {
    // Without info the row stays offline with its counts and ping at 0, but still valid, since
    // only the address check decides that.
    AddressServer s;
    s.Address = std::move(address);
    s.Valid = true;
    if (!answer.info) {
        s.Error = answer.error.empty() ? "no answer" : answer.error;
        return s;
    }
    const query::Info& info = *answer.info;
    s.Online = true;
    s.Name = info.name;
    s.Map = info.map;
    s.OnlinePlayers = info.players;
    s.MaxPlayers = info.maxPlayers;
    s.Bots = info.bots;
    if (answer.firstRoundTrip) {
        // Rounds nanoseconds to the nearest millisecond before the comparison below: 1,499,999
        // gives 1, while 1,500,000 gives 2 and is kept as 2.
        auto ms = (answer.firstRoundTrip->count() + 500'000) / 1'000'000;
        // Under 2 ms is an answer too fast to show, as the list gives it.
        s.Ping = ms < 2 ? 1 : ms;
    }
    return s;
}

// Borrows the label from a temporary Server, so these rows word their player counts as listed
// servers do.
std::string playersLabelOf(const AddressServer& s) {
    Server counts;
    counts.OnlinePlayers = s.OnlinePlayers;
    counts.MaxPlayers = s.MaxPlayers;
    counts.Bots = s.Bots;
    return counts.PlayersLabel();
}

}  // namespace

void writeJSON(JsonWriter& w, const std::vector<AddressServer>& servers) {
    w.beginArray();
    for (const auto& s : servers) {
        std::int64_t status = s.Online ? 1 : 0;
        w.beginObject()
            .field("address", s.Address)
            .field("valid", s.Valid)
            .field("name", s.Name)
            .field("map", s.Map)
            .field("online_players", s.OnlinePlayers)
            .field("max_players", s.MaxPlayers)
            .field("bots", s.Bots)
            .field("players_label", playersLabelOf(s))
            .field("ping", s.Ping)
            .field("ping_label", pingLabelFor(status, s.Ping))
            .field("ping_probe_done", s.Online)
            .field("ping_ok", s.Ping >= 2)
            .field("status", status)
            .field("online", s.Online)
            .field("error", s.Error)
            .endObject();
    }
    w.endArray();
}

Result<std::vector<AddressServer>> App::QueryServersByAddress(
    const std::vector<std::string>& addresses) {
    if (addresses.size() > kMaxAddressQueries)
        return fail("at most " + std::to_string(kMaxAddressQueries) + " addresses at once");
    // One row per input, at the same index; failures fill their row in place, so order and
    // duplicates are kept.
    std::vector<AddressServer> out(addresses.size());
    // The window is off screen: nothing is asked, the page keeps what it shows.
    if (!pusher_->visible()) return fail("window hidden");

    std::vector<std::string> targets;
    // Runs parallel to targets: targets[k] belongs to row targetOf[k]. With three addresses and
    // the second rejected it holds {0, 2}, so answer 1 lands in row 2.
    std::vector<std::size_t> targetOf;
    ResolveFn resolve = resolve_ ? resolve_ : systemResolver();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        AddressServer& s = out[i];
        auto written = favoriteAddress(addresses[i]);
        if (!written) {
            s.Address = addresses[i];
            s.Error = written.error().text();
            continue;
        }
        s.Address = *written;
        s.Valid = true;
        auto parsed = parseServerAddress(*written);
        std::string ip = parsed->host;
        if (parsed->kind == ServerAddress::Kind::name) {
            // Lookups run one after another, each with its own time limit. An empty outer value
            // means the time ran out, an inner error is the resolver's, and otherwise no address
            // was chosen.
            auto found = resolveWithin(resolve, parsed->host, addressLookupLimit_);
            std::optional<std::string> chosen;
            if (found && *found) chosen = chooseServerIp(**found);
            if (!chosen) {
                s.Error = !found    ? "lookup " + parsed->host + ": no answer in time"
                          : !*found ? (*found).error().text()
                                    : "lookup " + parsed->host + ": no address";
                continue;
            }
            ip = *chosen;
        }
        // Only the target carries the resolved IP; the row keeps the written name, under which the
        // favourite is known.
        targets.push_back((ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                          *parsed->port);
        targetOf.push_back(i);
    }
    query::Options options;
    options.kinds = {query::Kind::info};
    options.deadline = addressQueryDeadline_;
    // The callback refers to locals of this call, so it must not run after QueryServers returns.
    query::QueryServers(lifetime_, targets, options, [&](std::size_t k, query::Answer a) {
        out[targetOf[k]] = addressServerOf(out[targetOf[k]].Address, a);
    });
    return out;
}

}  // namespace kv
