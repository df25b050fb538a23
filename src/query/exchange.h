// One server's queries as a state machine with no I/O: it says what to send and takes what came
// back. The query client and the ping engine drive it on their loops; the loop delivers only
// datagrams whose source is the server's own address and applies the deadline.
//
// Queries run one after the other, each with its challenge handshake: a request, then either
// the reply or a challenge (after which the same request goes again carrying it). A server may
// ask for a challenge twice in one query, not more. Any reply that does not fit (a wrong type, a
// malformed packet, a split reply over its caps or mixed with another) ends the whole exchange:
// what the server sends after that cannot be told apart from the same fault.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "query/a2s.h"

namespace kv::query {

struct Answer {
    std::optional<Info> info;
    std::optional<std::vector<Player>> players;
    std::optional<std::vector<Rule>> rules;
    // The round trip of the server's first reply (a challenge or the answer itself).
    std::optional<std::chrono::nanoseconds> firstRoundTrip;
    // Why the exchange ended before every query was answered; empty when all were.
    std::string error;
};

class Exchange {
  public:
    // Datagrams one query may take, challenges and split packets together: more is a server
    // that never finishes its reply.
    static constexpr int kMaxDatagramsPerQuery = int(kMaxSplitPackets) + 4;

    explicit Exchange(std::vector<Kind> kinds);

    // The first request.
    Bytes start();
    // A datagram from the server and the time since the last request went. Returns the next
    // request to send, if any; done() tells whether the exchange is over.
    std::optional<Bytes> receive(std::span<const std::uint8_t> datagram,
                                 std::chrono::nanoseconds sinceRequest);
    // The deadline passed: the query under way is recorded as unanswered.
    void timedOut();

    bool done() const { return done_; }
    const Answer& answer() const { return answer_; }
    Answer takeAnswer() { return std::move(answer_); }

  private:
    std::optional<Bytes> stop(const Error& why);
    std::optional<Bytes> finishQuery(std::span<const std::uint8_t> payload);

    std::vector<Kind> kinds_;
    std::size_t current_ = 0;
    int challenges_ = 0;
    std::optional<std::uint32_t> challenge_;
    int datagrams_ = 0;
    std::optional<Reassembly> split_;
    bool done_ = false;
    Answer answer_;
};

// The name of a kind in error texts: "info", "players", "rules".
const char* kindName(Kind kind);

}  // namespace kv::query
