/*
 * Builds request bytes and turns reply bytes into checked values. A datagram first goes through
 * parseDatagram, which yields either a whole payload or one numbered piece; Reassembly::add joins
 * pieces into a payload of the same shape, and a decoder reads that from its type byte on. The
 * decoders share Reader, a cursor that checks the bytes left before it moves, and give up at the
 * first read that fails. Bytes after the last field a decoder knows are ignored.
 */
#include "query/a2s.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kv::query {

namespace {

constexpr char kInfoText[] = "Source Engine Query";  // sent with its terminating zero

void put32(Bytes& out, std::uint32_t v) {
    // Shifts make the order independent of the host: 0x11223344 goes out as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

// Reads a payload from the front; every read fails once the bytes run out.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

    bool empty() const { return pos_ >= p_.size(); }

    Result<std::uint8_t> u8(const char* what) {
        // pos_ never passes p_.size(), so this difference cannot wrap below zero.
        if (p_.size() - pos_ < 1) return cut(what);
        return p_[pos_++];
    }
    Result<std::uint16_t> u16(const char* what) {
        if (p_.size() - pos_ < 2) return cut(what);
        std::uint16_t v = std::uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32(const char* what) {
        if (p_.size() - pos_ < 4) return cut(what);
        std::uint32_t v = 0;
        // From the highest byte down, each step moving the earlier ones up: 01 02 00 00 gives 0,
        // 0, 2 and then 0x0201, which is 513.
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | p_[pos_ + std::size_t(i)];
        pos_ += 4;
        return v;
    }
    Result<std::uint64_t> u64(const char* what) {
        auto lo = u32(what);
        if (!lo) return fail(lo.error());
        auto hi = u32(what);
        if (!hi) return fail(hi.error());
        // The low half comes first on the wire. The cast has to precede the shift, since a 32-bit
        // value cannot be shifted by 32.
        return (std::uint64_t(*hi) << 32) | *lo;
    }
    // A string up to its terminating zero, which must come within kMaxStringBytes.
    Result<std::string> str(const char* what) {
        // One byte beyond the longest string, so that a string of exactly 512 bytes still finds
        // its zero at offset 512.
        std::size_t limit = std::min(p_.size(), pos_ + kMaxStringBytes + 1);
        for (std::size_t i = pos_; i < limit; ++i) {
            if (p_[i] != 0) continue;
            // The cap counts wire bytes. The result can be longer, as each bad byte becomes three:
            // at most 1,536 bytes.
            std::string s = validUtf8(p_.subspan(pos_, i - pos_));
            pos_ = i + 1;
            return s;
        }
        // No zero was found. A full window of 513 bytes means the string is too long; a shorter
        // one ended with the payload, so the reply was cut.
        if (limit - pos_ > kMaxStringBytes)
            return fail(std::string(what) + " longer than " + std::to_string(kMaxStringBytes) +
                        " bytes");
        return cut(what);
    }

  private:
    static std::unexpected<Error> cut(const char* what) {
        return fail(std::string("reply cut short in ") + what);
    }
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

// Declares var with the value read, or returns the read's error from the enclosing function. It
// expands to several statements, so it needs a braced block around it, and it also takes the name
// var_r in that scope.
#define KV_READ(var, expr)                      \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r.error()); \
    auto var = *var##_r

// Consumes the type byte, so the decoder goes on at the first field.
Status expectType(Reader& r, std::uint8_t type) {
    auto t = r.u8("type");
    if (!t) return fail(t.error());
    if (*t != type) {
        // The text comes to 28 characters and the terminating zero, as in "reply of type 0x49, not
        // 0x44".
        char buf[48];
        std::snprintf(buf, sizeof buf, "reply of type 0x%02X, not 0x%02X", *t, type);
        return fail(buf);
    }
    return {};
}

}  // namespace

Bytes buildRequest(Kind kind, std::optional<std::uint32_t> challenge) {
    Bytes out;
    put32(out, kSingleHeader);
    switch (kind) {
        case Kind::info:
            out.push_back(kInfoRequest);
            // The text takes 20 bytes, so the request has 25 bytes without a challenge and 29 with
            // one.
            out.insert(out.end(), kInfoText, kInfoText + sizeof kInfoText);
            if (challenge) put32(out, *challenge);
            break;
        case Kind::players:
            out.push_back(kPlayerRequest);
            // The field is filled even without a challenge, so this request has 9 bytes either
            // way.
            put32(out, challenge.value_or(kNoChallenge));
            break;
        case Kind::rules:
            out.push_back(kRulesRequest);
            put32(out, challenge.value_or(kNoChallenge));
            break;
    }
    return out;
}

Result<std::variant<Single, Split>> parseDatagram(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > kMaxDatagram)
        return fail("datagram of " + std::to_string(datagram.size()) + " bytes");
    Reader r(datagram);
    KV_READ(header, r.u32("header"));
    if (header == kSingleHeader) {
        // At least the type byte must follow the header. A Single payload is therefore never
        // empty, and Exchange::finishQuery reads its first byte without a test.
        if (datagram.size() < 5) return fail("reply cut short in type");
        return Single{Bytes(datagram.begin() + 4, datagram.end())};
    }
    if (header != kSplitHeader) return fail("unknown packet header");
    Split s;
    // The split header has 12 bytes: 4 of header, 4 of id, one each for total and number, 2 of
    // size. Once these reads succeed, the payload copy from offset 12 stays in range, though it
    // may be empty.
    KV_READ(id, r.u32("split header"));
    KV_READ(total, r.u8("split header"));
    KV_READ(number, r.u8("split header"));
    KV_READ(size, r.u16("split header"));
    (void)size;  // the server's packet size: says nothing about this packet
    // The top bit of the id marks a compressed reply, which this program does not take.
    if (id & 0x80000000u) return fail("compressed reply");
    if (total == 0 || number >= total) return fail("split packet out of range");
    if (total > kMaxSplitPackets)
        return fail("split reply of " + std::to_string(total) + " packets");
    s.id = id;
    s.total = total;
    s.number = number;
    s.payload.assign(datagram.begin() + 12, datagram.end());
    return s;
}

// The first packet to arrive, whatever its number, fixes the id and the total. Packets are stored
// by number, so order of arrival does not matter. One object serves one reply: after the join
// every slot is taken.
Result<std::optional<Bytes>> Reassembly::add(Split packet) {
    if (!id_) {
        id_ = packet.id;
        total_ = packet.total;
        parts_.resize(total_);
    } else if (packet.id != *id_ || packet.total != total_) {
        return fail("split packet of another reply");
    }
    // parseDatagram tests the number against the packet's own total; this test guards the index
    // for a Split that came any other way.
    if (packet.number >= parts_.size()) return fail("split packet out of range");
    auto& slot = parts_[packet.number];
    if (slot) return fail("split packet repeated");
    // Counted before the payload is stored, so the packet that breaks the cap is not kept.
    bytes_ += packet.payload.size();
    if (bytes_ > kMaxReplyBytes)
        return fail("split reply over " + std::to_string(kMaxReplyBytes) + " bytes");
    slot = std::move(packet.payload);
    // Repeats were refused above, so have_ counts distinct slots. When it reaches total_ each slot
    // is filled, and the join can dereference them all. An empty optional here is success with
    // more to come, not an error.
    if (++have_ < total_) return std::optional<Bytes>();
    Bytes whole;
    whole.reserve(bytes_);
    for (auto& part : parts_)
        whole.insert(whole.end(), part->begin(), part->end());
    // The joined reply starts with the single-packet header, as if it had come in one piece.
    if (whole.size() < 5 || std::memcmp(whole.data(), "\xFF\xFF\xFF\xFF", 4) != 0)
        return fail("split reply without a header");
    return std::optional<Bytes>(Bytes(whole.begin() + 4, whole.end()));
}

Result<std::uint32_t> decodeChallenge(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    if (auto t = expectType(r, kChallengeReply); !t) return fail(t.error());
    // The value is not interpreted: put32 later sends the same four bytes back in the same order.
    return r.u32("challenge");
}

Result<Info> decodeInfo(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    if (auto t = expectType(r, kInfoReply); !t) return fail(t.error());
    Info in;
    // Nothing on the wire names a field, so the order of these reads is the format. One read
    // missing or out of place shifts all that follow.
    KV_READ(protocol, r.u8("protocol"));
    KV_READ(name, r.str("name"));
    KV_READ(map, r.str("map"));
    KV_READ(folder, r.str("folder"));
    KV_READ(game, r.str("game"));
    KV_READ(appId, r.u16("app id"));
    KV_READ(players, r.u8("players"));
    KV_READ(maxPlayers, r.u8("max players"));
    KV_READ(bots, r.u8("bots"));
    KV_READ(type, r.u8("server type"));
    KV_READ(env, r.u8("environment"));
    KV_READ(visibility, r.u8("visibility"));
    KV_READ(vac, r.u8("vac"));
    in.protocol = protocol;
    in.name = std::move(name);
    in.map = std::move(map);
    in.folder = std::move(folder);
    in.game = std::move(game);
    in.appId = appId;
    in.players = players;
    in.maxPlayers = maxPlayers;
    // Bots are among the players; a server that says otherwise has its bots cut to fit.
    in.bots = std::min(bots, players);
    // Only printable letters are kept; anything else reads as not given.
    in.serverType = (type >= 'a' && type <= 'z') ? char(type) : 0;
    in.environment = (env >= 'a' && env <= 'z') ? char(env) : 0;
    in.passworded = visibility != 0;
    in.secure = vac != 0;
    // One old game puts three more bytes here; its app id says so.
    if (appId == 2400) {
        // Read only to move the cursor on to the version string.
        for (int i = 0; i < 3; ++i) {
            KV_READ(skip, r.u8("game fields"));
            (void)skip;
        }
    }
    KV_READ(version, r.str("version"));
    in.version = std::move(version);
    if (r.empty()) return in;  // the extra data is optional
    // Each bit announces one optional field. The tests follow the order on the wire, not the order
    // of the bits: 0xB1 brings the game port, steam id, keywords and game id, in that order.
    KV_READ(edf, r.u8("extra data flag"));
    if (edf & 0x80) {
        KV_READ(port, r.u16("game port"));
        in.gamePort = port;
    }
    if (edf & 0x10) {
        KV_READ(steamId, r.u64("steam id"));
        in.steamId = steamId;
    }
    if (edf & 0x40) {
        // Not kept, but both must be read to reach the keywords and game id behind them.
        KV_READ(tvPort, r.u16("tv port"));
        KV_READ(tvName, r.str("tv name"));
        (void)tvPort;
        (void)tvName;
    }
    if (edf & 0x20) {
        KV_READ(keywords, r.str("keywords"));
        in.keywords = std::move(keywords);
    }
    if (edf & 0x01) {
        KV_READ(gameId, r.u64("game id"));
        in.gameId = gameId;
    }
    return in;
}

Result<std::vector<Player>> decodePlayers(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    if (auto t = expectType(r, kPlayerReply); !t) return fail(t.error());
    KV_READ(count, r.u8("player count"));
    std::vector<Player> players;
    // The count is one byte, so it cannot exceed 255 and needs no cap test. A count above the
    // entries actually sent fails in the loop.
    players.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        KV_READ(index, r.u8("player"));
        (void)index;  // the server's slot numbering, often all zero
        KV_READ(name, r.str("player name"));
        KV_READ(score, r.u32("player score"));
        KV_READ(secondsBits, r.u32("player time"));
        // The wire holds the bits of a 32-bit float; copying them reinterprets without converting,
        // so 0x42280000 becomes 42.0.
        float seconds;
        std::memcpy(&seconds, &secondsBits, sizeof seconds);
        // The finite test is needed as well, because a NaN is not less than zero.
        if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
        // The score is signed: 0xFFFFFFFF reads as -1.
        players.push_back({std::move(name), std::int32_t(score), seconds});
    }
    return players;
}

Result<std::vector<Rule>> decodeRules(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    if (auto t = expectType(r, kRulesReply); !t) return fail(t.error());
    KV_READ(count, r.u16("rule count"));
    // Two bytes can announce 65,535 rules, so the cap is tested before memory is reserved.
    if (count > kMaxRules) return fail("reply of " + std::to_string(count) + " rules");
    std::vector<Rule> rules;
    rules.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        KV_READ(name, r.str("rule name"));
        KV_READ(value, r.str("rule value"));
        rules.push_back({std::move(name), std::move(value)});
    }
    return rules;
}

// Copies well-formed sequences whole. At a bad one it replaces a single byte and tries again from
// the next, so a cut sequence E2 82 at the end gives two replacement characters.
std::string validUtf8(std::span<const std::uint8_t> b) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        // C0 and C1 could only start overlong forms. They, stray continuation bytes and F5 to FF
        // match no branch, keep len at 0 and are replaced.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // A lower second byte would encode a value below U+10000, which fits in three bytes.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        // The length test must stand before the reads of b[i + 1]; it keeps them inside the input.
        bool ok = len > 0 && i + len <= b.size() && b[i + 1] >= lo && b[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < len; ++k)
            ok = (b[i + k] & 0xC0) == 0x80;
        if (!ok) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(&b[i]), len);
        i += len;
    }
    return out;
}

}  // namespace kv::query
