// The hub's protocol without I/O or list state: where a hub's stream lives, the two messages the
// client sends, and what each message the hub sends says, as typed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/server.h"
#include "util/error.h"

namespace kv {

// ws:// or wss:// URL of the hub's stream endpoint for a configured hub URL.
std::string toWebSocketURL(std::string_view hubURL);

// A ws:// or wss:// URL taken apart for dialling.
struct WebSocketURL {
    bool tls = false;
    std::string host;    // without brackets
    std::string port;    // the scheme's default when the URL names none
    std::string target;  // path and query
    // The Host header: brackets around an IPv6 host, the port unless it is the default.
    std::string hostHeader() const;
};
Result<WebSocketURL> parseWebSocketURL(std::string_view url);

// The client's two messages, byte for byte as the hub expects them.
std::string helloMessage(const std::string& apiKey);
std::string resyncMessage(const std::string& apiKey);

namespace hubmsg {

struct Welcome {
    std::int64_t total = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
// Records that do not decode are left out of a batch or delta; `skipped` then says how many,
// for one log line per message.
struct Batch {
    std::vector<Server> servers;  // in message order, duplicates kept
    std::string skipped;
    friend bool operator==(const Batch&, const Batch&) = default;
};
struct Delta {
    std::vector<Server> upsert;
    std::vector<std::int64_t> remove;
    std::string skipped;
    friend bool operator==(const Delta&, const Delta&) = default;
};
struct Progress {
    std::int64_t loaded = 0;
    std::int64_t total = 0;
    bool warming = false;
    friend bool operator==(const Progress&, const Progress&) = default;
};
struct SnapshotComplete {
    std::int64_t total = 0;
    friend bool operator==(const SnapshotComplete&, const SnapshotComplete&) = default;
};
struct Filters {
    FilterMeta meta;
    friend bool operator==(const Filters&, const Filters&) = default;
};
// The hub refuses the session (a wrong key, for one); its text is shown as it is.
struct Refusal {
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};
// A type this client does not know, or a message without one.
struct Other {
    friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace hubmsg

using HubMessage =
    std::variant<hubmsg::Welcome, hubmsg::Batch, hubmsg::Delta, hubmsg::Progress,
                 hubmsg::SnapshotComplete, hubmsg::Filters, hubmsg::Refusal, hubmsg::Other>;

// Nothing when the text is not a message this client can use: not a JSON object, a type that is
// not a string, or a known type whose own fields do not decode. Such messages are skipped. Text
// that is not UTF-8 is repaired, not refused; long texts are cut (see the directory's caps). A
// message past the parse limits (nesting, elements, values) is skipped too. `error`, when given,
// says why a message was skipped. The lists of a batch or a delta are read as the parser meets
// them, without a JSON document of them: a tick costs its records and little more.
std::optional<HubMessage> decodeHubMessage(std::string_view text, std::string* error = nullptr);

// The same decoding through a whole JSON document: the reference decodeHubMessage must equal,
// message and `error` alike. For the tests and the fuzzer that compare the two.
std::optional<HubMessage> decodeHubMessageTree(std::string_view text, std::string* error = nullptr);

}  // namespace kv
