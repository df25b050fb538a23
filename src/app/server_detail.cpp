// One server in detail: the list's values, the directory's current ones and its players, and on
// a refresh what changed since the list last saw it. The lock is taken only to copy or assign;
// the measurement, the requests and the row building run without it.
#include <cstdio>
#include <future>
#include <system_error>

#include "app/app.h"
#include "app/ui_state.h"
#include "core/crashlog.h"
#include "ping/ping.h"
#include "query/query.h"
#include "util/strings.h"

namespace kv {

namespace {

std::string msLabel(std::int64_t ms) {
    return std::to_string(ms) + " ms";
}

// The first server of the list with the address, and what its row needs besides it.
struct ListEntry {
    Server server;
    PingState ping;  // this address's entries only
    UserPosition user;
};

std::optional<ListEntry> findEntry(const AppState& st, const std::string& address) {
    for (const auto& s : st.servers) {
        if (s.Address != address) continue;
        ListEntry e{s, {}, {st.userGeoReady, st.userLat, st.userLon}};
        if (auto it = st.ping.results.find(address); it != st.ping.results.end())
            e.ping.results.emplace(address, it->second);
        if (auto it = st.ping.probeDone.find(address); it != st.ping.probeDone.end())
            e.ping.probeDone.emplace(address, it->second);
        return e;
    }
    return std::nullopt;
}

// Why an answer about `address` names another server, or nothing when it does not: its address
// differs, or its id differs from the one the list holds for the address. Such an answer would
// write another server's values into the row, and a join would go to the wrong server.
std::optional<std::string> otherServer(const std::string& address, std::int64_t listedID,
                                       std::int64_t answerID, const std::string& answerAddress) {
    if (!answerAddress.empty() && answerAddress != address)
        return "The directory answered for another server (" + answerAddress +
               "); its answer was not used.";
    if (listedID > 0 && answerID > 0 && answerID != listedID)
        return "The directory answered for another server (id " + std::to_string(answerID) +
               ", not " + std::to_string(listedID) + "); its answer was not used.";
    return std::nullopt;
}

// Time on the server as the directory writes it: "12:34" under an hour, "1:02:03" above.
std::string playedText(float seconds) {
    long long total = static_cast<long long>(seconds);
    char buf[32];
    if (total < 3600)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    return buf;
}

// What the server itself said takes the place of the directory's: map, counts, players, rules.
void applyLive(ServerDetailView& view, query::Answer& live) {
    if (!live.info) return;
    view.Live = true;
    if (!live.info->map.empty()) view.Map = live.info->map;
    view.OnlinePlayers = live.info->players;
    view.MaxPlayers = live.info->maxPlayers;
    view.Bots = live.info->bots;
    view.Online = true;
    Server s;
    s.OnlinePlayers = view.OnlinePlayers;
    s.MaxPlayers = view.MaxPlayers;
    s.Bots = view.Bots;
    s.Status = 1;
    view.PlayersLabel = s.PlayersLabel();
    if (live.players) {
        std::vector<ServerDetailPlayer> list;
        list.reserve(live.players->size());
        for (auto& p : *live.players)
            list.push_back({std::move(p.name), p.score, playedText(p.seconds)});
        view.Players = std::move(list);
        view.PlayersError.clear();
    }
    if (live.rules) {
        std::vector<std::pair<std::string, std::string>> rules;
        rules.reserve(live.rules->size());
        for (auto& r : *live.rules)
            rules.emplace_back(std::move(r.name), std::move(r.value));
        view.Rules = std::move(rules);
    }
}

}  // namespace

void ServerDetailView::applyRemoteServer(const APIServerDetail& d) {
    if (d.ID > 0) ID = d.ID;
    if (!d.Name.empty()) Name = d.Name;
    if (!d.Map.empty()) Map = d.Map;
    if (!d.ServerMod.empty()) Mod = d.ServerMod;
    OnlinePlayers = d.OnlinePlayers;
    MaxPlayers = d.MaxPlayers;
    Bots = d.Bots;
    Online = d.Status == 1;
    Server s;
    s.OnlinePlayers = d.OnlinePlayers;
    s.MaxPlayers = d.MaxPlayers;
    s.Bots = d.Bots;
    s.Status = d.Status;
    PlayersLabel = s.PlayersLabel();
}

ServerDetailChanges detailChanges(const ServerDetailSnapshot& previous,
                                  const ServerDetailView& now) {
    ServerDetailChanges c;
    if (previous.Ping >= 2 && now.Ping >= 2) c.PingDelta = now.Ping - previous.Ping;
    std::int64_t delta = humanPlayers(now.OnlinePlayers, now.Bots) -
                         humanPlayers(previous.OnlinePlayers, previous.Bots);
    if (delta != 0) c.OnlinePlayersDelta = delta;
    c.MapChanged = !previous.Map.empty() && !now.Map.empty() && previous.Map != now.Map;
    c.ModChanged = !previous.Mod.empty() && !now.Mod.empty() && previous.Mod != now.Mod;
    c.OnlineChanged = previous.Online != now.Online;
    return c;
}

ServerDetailView App::GetServerDetail(const std::string& address) {
    return buildServerDetail(address, false);
}

ServerDetailRefreshView App::RefreshServerDetail(const std::string& address) {
    std::string trimmed = trimSpace(address);
    ServerDetailSnapshot previous = snapshotForAddress(trimmed);
    ServerDetailRefreshView out;
    static_cast<ServerDetailView&>(out) = buildServerDetail(trimmed, true);
    out.Changes = detailChanges(previous, out);
    out.Previous = std::move(previous);
    return out;
}

ServerDetailSnapshot App::snapshotForAddress(const std::string& address) {
    std::optional<ListEntry> entry;
    {
        std::shared_lock lk(mu_);
        entry = findEntry(st_, address);
    }
    ServerDetailSnapshot snap;
    if (!entry) return snap;
    ServerRow row = toServerRow(entry->server, entry->ping, entry->user);
    snap.Ping = row.Ping;
    snap.PingLabel = row.PingLabel;
    snap.PlayersLabel = row.PlayersLabel;
    snap.Online = row.Online;
    snap.OnlinePlayers = entry->server.OnlinePlayers;
    snap.MaxPlayers = entry->server.MaxPlayers;
    snap.Bots = entry->server.Bots;
    snap.Map = entry->server.Map;
    snap.Mod = entry->server.Mod;
    return snap;
}

void App::mergeRemoteServer(const std::string& address, std::int64_t ping,
                            const APIServerDetail& d) {
    std::unique_lock lk(mu_);
    for (auto& s : st_.servers) {
        if (s.Address != address) continue;
        st_.rowMarks.touch(address);
        if (!d.Name.empty()) s.Name = d.Name;
        if (!d.Map.empty()) s.Map = d.Map;
        if (!d.ServerMod.empty()) s.Mod = d.ServerMod;
        s.OnlinePlayers = d.OnlinePlayers;
        s.MaxPlayers = d.MaxPlayers;
        s.Bots = d.Bots;
        s.Status = d.Status;
        if (ping > 1) s.Ping = ping;
        return;
    }
}

ServerDetailView App::buildServerDetail(const std::string& rawAddress, bool refresh) {
    const std::string address = trimSpace(rawAddress);
    ServerDetailView view;
    view.Address = address;

    std::optional<ListEntry> entry;
    {
        // An exclusive lock: the ask is noted, so this address's latency outlives the list.
        std::unique_lock lk(mu_);
        entry = findEntry(st_, address);
        st_.ping.askedAt[address] = clock_.steady();
    }
    const std::int64_t listedID = entry ? entry->server.ID : 0;
    if (entry) {
        ServerRow row = toServerRow(entry->server, entry->ping, entry->user);
        view.ID = row.ID;
        view.Name = row.Name;
        view.Mod = row.Mod;
        view.Map = row.Map;
        view.PlayersLabel = row.PlayersLabel;
        view.PingLabel = row.PingLabel;
        view.Ping = row.Ping;
        view.Online = row.Online;
        view.OnlinePlayers = entry->server.OnlinePlayers;
        view.MaxPlayers = entry->server.MaxPlayers;
        view.Bots = entry->server.Bots;
        view.Listed = true;
    }

    // The server itself is asked meanwhile (UDP, at most 1.5 s); a refresh only.
    std::future<query::Answer> live;
    if (refresh) {
        try {
            live = std::async(std::launch::async, [ctx = lifetime_, address] {
                query::Options options;
                options.kinds = {query::Kind::info, query::Kind::players, query::Kind::rules};
                return query::QueryServer(ctx, address, options);
            });
        } catch (const std::system_error& e) {
            logCrash(std::string("server query start: ") + e.what());
        }
    }

    if (refresh) {
        Result<std::int64_t> measured =
            measureAddress_ ? measureAddress_(address) : ping::MeasureAddress(address);
        {
            std::unique_lock lk(mu_);
            st_.ping.probeDone[address] = true;
            st_.rowMarks.touch(address);
            if (measured && *measured == 1) {
                // An answer under 2 ms: no latency to show, but the row must not read as a
                // server that blocks pings (the rows give it as 1).
                st_.ping.results[address] = 1;
                view.Ping = 1;
            } else if (measured && *measured >= 2) {
                st_.ping.results[address] = *measured;
                st_.latencyHistory.record(address, *measured);
                view.Ping = *measured;
                view.PingLabel = msLabel(*measured);
                for (auto& s : st_.servers) {
                    if (s.Address != address) continue;
                    s.Ping = *measured;
                    break;
                }
            } else if (auto it = st_.ping.results.find(address);
                       it != st_.ping.results.end() && it->second > 1) {
                view.Ping = it->second;
                view.PingLabel = msLabel(it->second);
            }
        }
    }

    KorvaneProvider rest(apiBase_);
    view.PageURL = rest.ServerPageURL(address);
    auto deadline = Context::withTimeout(lifetime_, detailDeadline_);

    if (refresh) {
        if (auto remote = rest.FetchServer(deadline, address)) {
            if (auto why = otherServer(address, listedID, remote->ID, remote->PublicAddress)) {
                view.ServerError = *why;
                logCrash("server detail " + address + ": " + *why);
            } else {
                view.applyRemoteServer(*remote);
                view.Listed = true;
                mergeRemoteServer(address, view.Ping, *remote);
            }
        }
        // The push goes out once the directory's values are in the list: pushed before, the
        // row behind the dialog kept the old ones until some later push.
        spawn([this] { emitServersUpdated(); });
    }
    if (view.Name.empty()) view.Name = address;

    query::Answer answer;
    if (live.valid()) answer = live.get();
    applyLive(view, answer);
    if (view.Live && view.Players) {
        deadline->cancel();
        return view;
    }

    PlayersResult players = rest.FetchServerPlayers(deadline, address);
    const std::int64_t knownID = view.ID > 0 ? view.ID : listedID;
    if (players.error) {
        view.PlayersError = players.error->text();
    } else if (auto why = otherServer(address, knownID, players.response.ServerID, "")) {
        view.PlayersError = *why;
        logCrash("server players " + address + ": " + *why);
    } else {
        std::vector<ServerDetailPlayer> list;
        list.reserve(players.response.Players.size());
        for (const auto& p : players.response.Players)
            list.push_back(ServerDetailPlayer{p.Name, p.Score, p.Time});
        view.Players = std::move(list);
    }
    deadline->cancel();
    return view;
}

}  // namespace kv
