/*
 * Runs one server's queries in order, answering each datagram with the next request, an end or
 * nothing. The caller sends what start returns, then passes datagrams to receive until done().
 * receive parses them, joins split packets and hands a whole payload to finishQuery, which repeats
 * the request with a challenge or stores the answer and moves on. Failures go through stop, which
 * keeps the answers already decoded.
 */
#include "query/exchange.h"

namespace kv::query {

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::info:
            return "info";
        case Kind::players:
            return "players";
        case Kind::rules:
            return "rules";
    }
    return "?";
}

Exchange::Exchange(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {
    if (kinds_.empty()) done_ = true;
}

// Needs at least one kind.
Bytes Exchange::start() {
    return buildRequest(kinds_.front(), std::nullopt);
}

std::optional<Bytes> Exchange::stop(const Error& why) {
    done_ = true;
    // Reads the current kind, so it may run only while a query is under way; callers test done_
    // first.
    answer_.error = std::string(kindName(kinds_[current_])) + ": " + why.text();
    return std::nullopt;
}

void Exchange::timedOut() {
    if (done_) return;
    (void)stop(Error(split_ ? "split reply incomplete" : "no answer"));
}

std::optional<Bytes> Exchange::receive(std::span<const std::uint8_t> datagram,
                                       std::chrono::nanoseconds sinceRequest) {
    if (done_) return std::nullopt;
    if (!answer_.firstRoundTrip) answer_.firstRoundTrip = sinceRequest;
    // The cap is 36: a full split reply of 32 packets and two challenges still fit.
    if (++datagrams_ > kMaxDatagramsPerQuery) return stop(Error("too many packets"));
    auto packet = parseDatagram(datagram);
    if (!packet) return stop(packet.error());
    if (auto* split = std::get_if<Split>(&*packet)) {
        if (!split_) split_.emplace();
        auto whole = split_->add(std::move(*split));
        if (!whole) return stop(whole.error());
        if (!*whole) return std::nullopt;  // more to come
        Bytes payload = std::move(**whole);
        // Cleared so that the next reply starts with a fresh Reassembly.
        split_.reset();
        return finishQuery(payload);
    }
    if (split_) return stop(Error("single packet inside a split reply"));
    return finishQuery(std::get<Single>(*packet).payload);
}

std::optional<Bytes> Exchange::finishQuery(std::span<const std::uint8_t> payload) {
    Kind kind = kinds_[current_];
    // The first byte exists: parseDatagram and Reassembly::add both refuse a reply without one.
    if (payload[0] == kChallengeReply) {
        auto challenge = decodeChallenge(payload);
        if (!challenge) return stop(challenge.error());
        // The third challenge within one query ends the exchange.
        if (++challenges_ > 2) return stop(Error("challenge repeated"));
        challenge_ = *challenge;
        return buildRequest(kind, *challenge);
    }
    switch (kind) {
        case Kind::info: {
            auto info = decodeInfo(payload);
            if (!info) return stop(info.error());
            answer_.info = std::move(*info);
            break;
        }
        case Kind::players: {
            auto players = decodePlayers(payload);
            if (!players) return stop(players.error());
            answer_.players = std::move(*players);
            break;
        }
        case Kind::rules: {
            auto rules = decodeRules(payload);
            if (!rules) return stop(rules.error());
            answer_.rules = std::move(*rules);
            break;
        }
    }
    // Both counters are per query; challenge_ stays for the next one.
    challenges_ = 0;
    datagrams_ = 0;
    if (++current_ == kinds_.size()) {
        done_ = true;
        return std::nullopt;
    }
    // The server's challenge holds for this client's address, so the next query carries it
    // and saves the round trip of asking again.
    return buildRequest(kinds_[current_], challenge_);
}

}  // namespace kv::query
