// The game servers' own query protocol over UDP, as bytes: the requests this program sends and
// strict decoders for what comes back. No I/O and no state beyond one reply's reassembly, so the
// table test and the fuzz target reach every path.
//
// Every value here came from a stranger. A decoder reads only inside the datagram, stops at its
// caps (packets per reply, bytes per reply, players, rules, bytes per string) and hands out
// strings that are valid UTF-8; anything that does not fit the protocol is an error, never a
// guess. Integers are little-endian on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace kv::query {

using Bytes = std::vector<std::uint8_t>;

// Reply headers and types.
inline constexpr std::uint32_t kSingleHeader = 0xFFFFFFFF;
inline constexpr std::uint32_t kSplitHeader = 0xFFFFFFFE;
inline constexpr std::uint8_t kInfoRequest = 0x54, kPlayerRequest = 0x55, kRulesRequest = 0x56;
inline constexpr std::uint8_t kChallengeReply = 0x41, kInfoReply = 0x49, kPlayerReply = 0x44,
                              kRulesReply = 0x45;
// The challenge a player or rules request carries before the server has handed one out.
inline constexpr std::uint32_t kNoChallenge = 0xFFFFFFFF;

// Caps. A split reply has at most this many packets and this many bytes in all. A Source server
// cuts at 1,248 bytes; 255 players with 32-byte names take about 11 KiB, a long rules list (a few
// hundred) about as much, so 32 KiB leaves room and nothing larger is worth waiting for. The
// byte cap binds before the packet cap for packets of more than 1 KiB.
inline constexpr std::size_t kMaxDatagram = 1400;
inline constexpr std::size_t kMaxSplitPackets = 32;
inline constexpr std::size_t kMaxReplyBytes = 32 * 1024;
inline constexpr std::size_t kMaxPlayers = 255;
inline constexpr std::size_t kMaxRules = 1024;
// Bytes a string may take on the wire (its terminating zero not counted); a longer one fails
// the reply. Names of servers and players are far shorter in practice.
inline constexpr std::size_t kMaxStringBytes = 512;

enum class Kind { info, players, rules };

// The request for kind; info carries a challenge only when the server asked for one, players
// and rules always carry one (kNoChallenge at first).
Bytes buildRequest(Kind kind, std::optional<std::uint32_t> challenge);

struct Info {
    std::uint8_t protocol = 0;
    std::string name, map, folder, game;
    std::uint16_t appId = 0;
    int players = 0;  // bots included
    int maxPlayers = 0;
    int bots = 0;
    char serverType = 0;   // 'd' dedicated, 'l' listen, 'p' relay
    char environment = 0;  // 'l', 'w', 'm' or 'o'
    bool passworded = false;
    bool secure = false;
    std::string version;
    // From the extra data, where the server sends it.
    std::optional<std::uint16_t> gamePort;
    std::optional<std::uint64_t> steamId;
    std::string keywords;
    std::optional<std::uint64_t> gameId;
};

struct Player {
    std::string name;
    std::int32_t score = 0;
    float seconds = 0;  // on the server; never negative or not a number
};

struct Rule {
    std::string name;
    std::string value;
};

// What one datagram is.
struct Single {
    Bytes payload;  // after the 4-byte header: type byte first
};
struct Split {
    std::uint32_t id = 0;
    std::uint8_t total = 0;
    std::uint8_t number = 0;  // 0-based, below total
    Bytes payload;
};
Result<std::variant<Single, Split>> parseDatagram(std::span<const std::uint8_t> datagram);

// Collects the packets of one split reply. Packets of another id than the first's, repeats and
// packets out of range are errors; the caps above hold for count and bytes.
class Reassembly {
  public:
    // The whole payload (type byte first) once the last packet is in, nothing while packets are
    // missing, or an error that ends the reply.
    Result<std::optional<Bytes>> add(Split packet);

  private:
    std::optional<std::uint32_t> id_;
    std::uint8_t total_ = 0;
    std::vector<std::optional<Bytes>> parts_;
    std::size_t have_ = 0, bytes_ = 0;
};

// Decoders of a whole payload, type byte first; each fails on any other type.
Result<std::uint32_t> decodeChallenge(std::span<const std::uint8_t> payload);
Result<Info> decodeInfo(std::span<const std::uint8_t> payload);
Result<std::vector<Player>> decodePlayers(std::span<const std::uint8_t> payload);
Result<std::vector<Rule>> decodeRules(std::span<const std::uint8_t> payload);

// Bytes as UTF-8: every byte sequence that is not well-formed UTF-8 becomes U+FFFD.
std::string validUtf8(std::span<const std::uint8_t> bytes);

}  // namespace kv::query
