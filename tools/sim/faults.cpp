/*
 * Turns request parameters into fault settings. parseRestFault and parseHubFault start from a
 * default fault, walk the parameters in order and read values through paramNumber and paramFlag.
 * The first bad value or unknown key ends the parse with an error text, so a caller never gets a
 * half-filled fault; when a key is repeated, the last value wins.
 */
#include "faults.h"

#include <charconv>

namespace kvsim {

namespace {

// In the order of Target, because the index is cast to and from the enum. A new target needs its
// name at the same position; a missing one would leave a null pointer that targetNamed then
// compares.
constexpr std::array<const char*, kTargetCount> kNames = {
    "servers", "gamemodes", "locations", "server", "players", "flags", "maps", "geo"};

}  // namespace

std::expected<int, std::string> paramNumber(const std::string& key, const std::string& v, int lo,
                                            int hi) {
    int out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // from_chars accepts neither leading spaces nor a plus sign and reports overflow and empty
    // text as errors. The end check refuses leftovers such as "12x".
    if (ec != std::errc() || p != v.data() + v.size() || out < lo || out > hi)
        return std::unexpected(key + " must be a whole number from " + std::to_string(lo) + " to " +
                               std::to_string(hi));
    return out;
}

std::expected<bool, std::string> paramFlag(const std::string& key, const std::string& v) {
    // An empty value counts as true, so naming the key alone switches the flag on.
    if (v == "1" || v == "true" || v.empty()) return true;
    if (v == "0" || v == "false") return false;
    return std::unexpected(key + " must be 1 or 0");
}

std::optional<Target> targetNamed(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (name == kNames[i]) return static_cast<Target>(i);
    return std::nullopt;
}

const char* targetName(Target t) {
    return kNames[static_cast<std::size_t>(t)];
}

std::expected<RestFault, std::string> parseRestFault(Target t, const Params& params) {
    RestFault f;
    for (const auto& [k, v] : params) {
        if (k == "target") continue;
        if (k == "status") {
            auto n = paramNumber(k, v, 100, 599);
            if (!n) return std::unexpected(n.error());
            f.status = *n;
        } else if (k == "delay_ms") {
            auto n = paramNumber(k, v, 0, 600000);
            if (!n) return std::unexpected(n.error());
            f.delayMs = *n;
        } else if (k == "body") {
            // An empty value still sets the optional, which asks for an empty body and differs
            // from leaving the key out.
            f.body = v;
        } else if (k == "list_error" && t == Target::Servers) {
            auto b = paramFlag(k, v);
            if (!b) return std::unexpected(b.error());
            f.listError = *b;
        } else if (k == "list_message" && t == Target::Servers) {
            f.listMessage = v;
        } else if (k == "null_optionals" && t == Target::Servers) {
            auto b = paramFlag(k, v);
            if (!b) return std::unexpected(b.error());
            f.nullOptionals = *b;
        } else if (k == "players_error" && t == Target::Players) {
            f.playersError = v;
        } else {
            // Also reached by a known key on the wrong target, such as list_error for players.
            return std::unexpected("unknown parameter " + k + " for target " + targetName(t));
        }
    }
    return f;
}

std::expected<HubFault, std::string> parseHubFault(const Params& params) {
    HubFault f;
    for (const auto& [k, v] : params) {
        if (k == "target") continue;
        std::expected<int, std::string> n = 0;
        std::expected<bool, std::string> b = false;
        if (k == "drop_after") {
            // Assigns and tests in one step. The test asks whether parsing succeeded, not what the
            // value is, so 0 is accepted here and a flag of 0 below.
            if (!(n = paramNumber(k, v, 0, 100000000))) return std::unexpected(n.error());
            f.dropAfter = *n;
        } else if (k == "garbage") {
            if (!(b = paramFlag(k, v))) return std::unexpected(b.error());
            f.garbage = *b;
        } else if (k == "send_error") {
            f.sendError = v;
        } else if (k == "stall_ms") {
            if (!(n = paramNumber(k, v, 0, 600000))) return std::unexpected(n.error());
            f.stallMs = *n;
        } else if (k == "refuse") {
            if (!(b = paramFlag(k, v))) return std::unexpected(b.error());
            f.refuse = *b;
        } else if (k == "handshake_delay_ms") {
            if (!(n = paramNumber(k, v, 0, 600000))) return std::unexpected(n.error());
            f.handshakeDelayMs = *n;
        } else if (k == "batch_size") {
            // Starts at 1, so a batch of no servers is refused.
            if (!(n = paramNumber(k, v, 1, 50000))) return std::unexpected(n.error());
            f.batchSize = *n;
        } else if (k == "binary") {
            if (!(b = paramFlag(k, v))) return std::unexpected(b.error());
            f.binary = *b;
        } else if (k == "batch_delay_ms") {
            if (!(n = paramNumber(k, v, 0, 600000))) return std::unexpected(n.error());
            f.batchDelayMs = *n;
        } else {
            return std::unexpected("unknown hub parameter " + k);
        }
    }
    return f;
}

}  // namespace kvsim
