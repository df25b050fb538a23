/*
 * Turns request parameters into a ServerEdit and applies it to the world as a new view. Parsing
 * checks only the form of the values; World::edit checks them against the server's record, since
 * the limits depend on fields the request may leave out. Either step fails by filling `why` and
 * returning nullopt, with the current view untouched.
 */
#include "world_edit.h"

#include <algorithm>
#include <charconv>

namespace kvsim {

namespace {

// The whole string must be one decimal number: "12x", "+5", " 5", an empty string and values
// beyond 64 bits all give nullopt.
std::optional<std::int64_t> integer(const std::string& v) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<ServerEdit> parseServerEdit(
    const std::vector<std::pair<std::string, std::string>>& params, std::string& why) {
    ServerEdit e;
    bool haveId = false;
    for (const auto& [k, v] : params) {
        if (k == "map") {
            e.map = v;
            continue;
        }
        if (k == "hub") {
            if (v != "0" && v != "1") {
                why = "hub must be 0 or 1";
                return std::nullopt;
            }
            e.publish = v == "1";
            continue;
        }
        // Null for "id" as well as for unknown keys, hence the separate id test below. A repeated
        // key overwrites its earlier value.
        std::optional<std::int64_t>* slot = k == "online"   ? &e.online
                                            : k == "bots"   ? &e.bots
                                            : k == "status" ? &e.status
                                            : k == "max"    ? &e.maxPlayers
                                                            : nullptr;
        if (k != "id" && !slot) {
            why = "unknown parameter " + k + " (id, map, online, bots, max, status, hub)";
            return std::nullopt;
        }
        auto n = integer(v);
        if (!n) {
            why = k + " must be an integer";
            return std::nullopt;
        }
        if (k == "id") {
            e.id = *n;
            haveId = true;
        } else {
            *slot = *n;
        }
    }
    if (!haveId) {
        why = "id is required";
        return std::nullopt;
    }
    return e;
}

std::optional<TickResult> World::edit(const ServerEdit& e, std::string& why) {
    std::lock_guard lock(mu_);
    const auto& old = view_->servers();
    auto it = std::find_if(old.begin(), old.end(), [&](const RecPtr& r) { return r->id == e.id; });
    if (it == old.end()) {
        why = "no server with id " + std::to_string(e.id);
        return std::nullopt;
    }
    // Work on a private copy, because readers may still hold the old record through their view.
    auto s = std::make_shared<ServerRec>(**it);
    if (e.map) s->map = *e.map;
    if (e.status) s->status = *e.status;
    if (e.online) s->online = *e.online;
    if (e.bots) s->bots = *e.bots;
    if (e.maxPlayers) s->maxPlayers = *e.maxPlayers;
    // Limits apply to the merged record: with 20 online, max=16 alone fails, but max=16 with
    // online=10 passes if bots are at most 10.
    if (s->maxPlayers < 1 || s->maxPlayers > 1000) {
        why = "need 1 <= max <= 1000";
        return std::nullopt;
    }
    if (s->online < 0 || s->online > s->maxPlayers || s->bots < 0 || s->bots > s->online) {
        why = "need 0 <= bots <= online <= " + std::to_string(s->maxPlayers);
        return std::nullopt;
    }
    ++s->revision;
    s->serialise();

    // The view's version moves on, so hub sessions order the change among the ticks.
    ++edits_;
    // Copies only the pointers, so unchanged servers are shared between both views.
    std::vector<RecPtr> next = old;
    next[static_cast<std::size_t>(it - old.begin())] = s;
    auto view = std::make_shared<const WorldView>(ticks_ + edits_, std::move(next));
    TickResult result;
    result.upserted.push_back(e.id);
    result.delta = deltaMessage(*view, result.upserted, {});
    // `old` and `it` point into the previous view, which this assignment may free, so neither may
    // be used afterwards.
    view_ = view;
    result.view = std::move(view);
    return result;
}

}  // namespace kvsim
