// The query protocol's bytes: requests as sent, the strict decoders on hand-made replies (valid,
// cut, oversized, hostile), split reassembly and the exchange's handshake, without a network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "query/a2s.h"
#include "query/exchange.h"

namespace kv::query {
namespace {

// Builds wire bytes the way a server would, independently of the code under test.
struct Wire {
    Bytes b;
    // Each writer appends and returns the builder, so a reply is written as one chain in wire
    // order.
    Wire& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first: 0x1234 goes out as 34 12. The wider writers build on this one, so they share
    // the order.
    Wire& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Wire& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Wire& u64(std::uint64_t v) { return u32(std::uint32_t(v)).u32(std::uint32_t(v >> 32)); }
    // Copies the bits instead of converting the value, so NaN and infinity reach the decoder as
    // they are.
    Wire& f32(float f) {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    // Text on the wire ends with a zero byte; raw below adds none and serves for bytes that are
    // already complete.
    Wire& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return u8(0);
    }
    Wire& raw(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// An info reply from its type byte on, without the datagram header. It stops right after the
// version, so a test that wants extra data appends the flag byte and the fields itself.
Wire infoPayload(std::string_view name = "Frankfurt #1", int players = 12, int bots = 2) {
    Wire w;
    w.u8(0x49).u8(17).str(name).str("de_dust2").str("csgo").str("Counter-Strike 2").u16(730);
    w.u8(std::uint8_t(players)).u8(32).u8(std::uint8_t(bots)).u8('d').u8('l').u8(0).u8(1);
    w.str("1.40.2.3");
    return w;
}

// The announced count and the entries written are separate, so a test can make them disagree.
// Player i has score 3 * i and 60.5 + i seconds.
Wire playersPayload(int count, int listed) {
    Wire w;
    w.u8(0x44).u8(std::uint8_t(count));
    for (int i = 0; i < listed; ++i)
        w.u8(0).str("player" + std::to_string(i)).u32(std::uint32_t(i * 3)).f32(60.5f + i);
    return w;
}

// Puts the header of an unsplit reply in front. A reply to be split goes through here first,
// because the header is part of the bytes that get cut up.
Bytes single(const Wire& payload) {
    Wire w;
    w.u32(0xFFFFFFFF).raw({reinterpret_cast<const char*>(payload.b.data()), payload.b.size()});
    return w.b;
}

// Packets of one reply share the id and are numbered from 0, so the last number is total - 1.
Bytes splitPacket(std::uint32_t id, int total, int number, std::span<const std::uint8_t> part) {
    Wire w;
    w.u32(0xFFFFFFFE).u32(id).u8(std::uint8_t(total)).u8(std::uint8_t(number)).u16(1248);
    w.b.insert(w.b.end(), part.begin(), part.end());
    return w.b;
}

TEST(QueryRequests, AreTheProtocolsBytes) {
    const Bytes info{0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S', 'o', 'u', 'r', 'c', 'e', ' ', 'E',
                     'n',  'g',  'i',  'n',  'e', ' ', 'Q', 'u', 'e', 'r', 'y', 0};
    EXPECT_EQ(buildRequest(Kind::info, std::nullopt), info);
    Bytes withChallenge = info;
    // The challenge follows the text low byte first: 0x12345678 becomes 78 56 34 12.
    withChallenge.insert(withChallenge.end(), {0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(buildRequest(Kind::info, 0x12345678), withChallenge);
    // Unlike info, this request has a challenge field even when none is known yet; four FF bytes
    // fill it.
    EXPECT_EQ(buildRequest(Kind::players, std::nullopt),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(buildRequest(Kind::rules, 0x01020304),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x56, 0x04, 0x03, 0x02, 0x01}));
}

TEST(QueryDecoders, InfoWithAndWithoutExtraData) {
    auto plain = decodeInfo(infoPayload().b);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->name, "Frankfurt #1");
    EXPECT_EQ(plain->map, "de_dust2");
    EXPECT_EQ(plain->appId, 730);
    EXPECT_EQ(plain->players, 12);
    EXPECT_EQ(plain->maxPlayers, 32);
    EXPECT_EQ(plain->bots, 2);
    EXPECT_EQ(plain->serverType, 'd');
    EXPECT_TRUE(plain->secure);
    EXPECT_FALSE(plain->passworded);
    EXPECT_EQ(plain->version, "1.40.2.3");
    // Without a flag byte the port is absent, not 0.
    EXPECT_FALSE(plain->gamePort);

    Wire w = infoPayload();
    // The fields follow in the protocol's order, not in the order of the bits: port, steam id, the
    // 0x40 pair of port and name, keywords, game id. The 0x40 pair is not checked below but has to
    // be read past, or the keywords would start at the wrong byte.
    w.u8(0x80 | 0x10 | 0x40 | 0x20 | 0x01).u16(27015).u64(90000000000000001ull);
    w.u16(27020).str("tv").str("secure,retake").u64(730);
    auto extra = decodeInfo(w.b);
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(extra->gamePort, 27015);
    EXPECT_EQ(extra->steamId, 90000000000000001ull);
    EXPECT_EQ(extra->keywords, "secure,retake");
    EXPECT_EQ(extra->gameId, 730u);
}

TEST(QueryDecoders, InfoCutAnywhereFails) {
    Wire w = infoPayload();
    w.u8(0x80 | 0x20).u16(27015).str("kw");
    const Bytes whole = w.b;
    ASSERT_TRUE(decodeInfo(whole));
    // Every cut inside the fixed part or inside a flagged extra fails; only the end of the
    // version (where the extra data may stop) is a valid place to end.
    const std::size_t versionEnd = infoPayload().b.size();
    // The plain payload is 64 bytes and the whole 70. A cut at 64 is a full reply without extras;
    // at 65 the flag byte promises a port that is not there, so 65 to 69 fail like 0 to 63.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto r = decodeInfo(std::span(whole).first(n));
        EXPECT_EQ(bool(r), n == versionEnd) << "cut at " << n;
        if (!r) {
            // With no bytes at all the type is what is missing; later cuts are reported as such.
            EXPECT_NE(r.error().text().find(n == 0 ? "type" : "cut short"), std::string::npos);
        }
    }
}

TEST(QueryDecoders, HostileInfoFields) {
    struct Case {
        const char* what;
        Bytes payload;
        bool ok;
        std::string name;  // when ok
        int bots;
    };
    // The cap counts the text without its closing zero: exactly kMaxStringBytes passes and one
    // more fails the whole reply.
    std::string longName(kMaxStringBytes, 'x');
    std::string tooLong(kMaxStringBytes + 1, 'x');
    Wire wrongType = infoPayload();
    wrongType.b[0] = 0x6D;  // the old engine's info reply
    // Bad text does not fail a reply: each undecodable byte becomes one U+FFFD, so the four bytes
    // F4 90 80 80, past the last code point, give four. Bots are limited to the player count, so 9
    // bots among 3 players read as 3.
    const Case cases[] = {
        {"longest name", infoPayload(longName).b, true, longName, 2},
        {"name over the cap", infoPayload(tooLong).b, false, "", 0},
        {"not UTF-8", infoPayload("a\xFF\xC0\x80z").b, true, "a\uFFFD\uFFFD\uFFFDz", 2},
        {"surrogate and overlong", infoPayload("\xED\xA0\x80|\xE0\x80\xAF|\xF4\x90\x80\x80").b,
         true, "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD", 2},
        {"cut multibyte at the end", infoPayload("ab\xE2\x82").b, true, "ab\uFFFD\uFFFD", 2},
        {"valid multibyte", infoPayload("Сервер 🎯 <b>").b, true, "Сервер 🎯 <b>", 2},
        {"more bots than players", infoPayload("n", 3, 9).b, true, "n", 3},
        {"wrong type", wrongType.b, false, "", 0},
    };
    for (const auto& c : cases) {
        auto r = decodeInfo(c.payload);
        ASSERT_EQ(bool(r), c.ok) << c.what << ": " << (r ? "" : r.error().text());
        if (!r) continue;
        EXPECT_EQ(r->name, c.name) << c.what;
        EXPECT_EQ(r->bots, c.bots) << c.what;
    }
}

TEST(QueryDecoders, Players) {
    // 255 is the most the one-byte count can announce.
    for (int n : {0, 1, 255}) {
        auto r = decodePlayers(playersPayload(n, n).b);
        ASSERT_TRUE(r) << n << ": " << r.error().text();
        ASSERT_EQ(r->size(), std::size_t(n));
        // An empty list has no back() to look at.
        if (n == 0) continue;
        EXPECT_EQ(r->back().name, "player" + std::to_string(n - 1));
        EXPECT_EQ(r->back().score, (n - 1) * 3);
        EXPECT_FLOAT_EQ(r->back().seconds, 60.5f + float(n - 1));
    }
    // A count the list does not hold is a cut reply.
    auto shortList = decodePlayers(playersPayload(3, 2).b);
    ASSERT_FALSE(shortList);
    EXPECT_NE(shortList.error().text().find("cut short"), std::string::npos);

    // Scores are signed, so -5 survives its trip as an unsigned field. A time that is negative or
    // not finite is read as 0 and the player stays in the list.
    Wire odd;
    odd.u8(0x44).u8(3);
    odd.u8(0).str("nan").u32(std::uint32_t(-5)).f32(std::numeric_limits<float>::quiet_NaN());
    odd.u8(0).str("inf").u32(0).f32(std::numeric_limits<float>::infinity());
    odd.u8(0).str("neg").u32(0).f32(-3.0f);
    auto r = decodePlayers(odd.b);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].score, -5);
    for (const auto& p : *r)
        EXPECT_EQ(p.seconds, 0.0f) << p.name;
}

TEST(QueryDecoders, RulesAndChallenge) {
    Wire rules;
    rules.u8(0x45).u16(2).str("mp_maxrounds").str("24").str("sv_cheats").str("0");
    auto r = decodeRules(rules.b);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].name, "sv_cheats");
    EXPECT_EQ((*r)[1].value, "0");

    Wire many;
    // One rule over the cap in the two-byte count.
    many.u8(0x45).u16(std::uint16_t(kMaxRules + 1));
    EXPECT_FALSE(decodeRules(many.b));
    Wire cut;
    // Two rules are announced, but the second has a name and no value.
    cut.u8(0x45).u16(2).str("a").str("b").str("c");
    EXPECT_FALSE(decodeRules(cut.b));

    Wire challenge;
    challenge.u8(0x41).u32(0xCAFEF00D);
    EXPECT_EQ(decodeChallenge(challenge.b).value(), 0xCAFEF00D);
    // A challenge reply is five bytes, the type and four of value; this leaves out the last one.
    EXPECT_FALSE(decodeChallenge(std::span(challenge.b).first(4)));
}

TEST(QueryDatagrams, HeadersAndSplitFields) {
    Bytes part{0xFF, 0xFF, 0xFF, 0xFF, 0x44};
    struct Case {
        const char* what;
        Bytes datagram;
        const char* error;  // nullptr: accepted
    };
    // The top bit of the split id marks a compressed reply, hence 0x80000007. Numbers start at 0,
    // so number 2 of 2 is out of range, and 33 packets are one more than the 32 allowed. The
    // oversized datagram starts with a valid header and is refused for its length.
    const Case cases[] = {
        {"single", single(infoPayload()), nullptr},
        {"split", splitPacket(7, 2, 1, part), nullptr},
        {"header only", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, "cut short"},
        {"three bytes", Bytes{0xFF, 0xFF, 0xFF}, "cut short"},
        {"unknown header", Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0x49}, "unknown packet header"},
        {"compressed", splitPacket(0x80000007, 2, 0, part), "compressed"},
        {"no packets", splitPacket(7, 0, 0, part), "out of range"},
        {"number past total", splitPacket(7, 2, 2, part), "out of range"},
        {"too many packets", splitPacket(7, 33, 0, part), "33 packets"},
        {"split header cut", Bytes{0xFE, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 2}, "cut short"},
        {"oversized", Bytes(kMaxDatagram + 1, 0xFF), "datagram of 1401 bytes"},
    };
    for (const auto& c : cases) {
        auto r = parseDatagram(c.datagram);
        ASSERT_EQ(bool(r), c.error == nullptr) << c.what << (r ? "" : ": " + r.error().text());
        if (c.error) {
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.what;
        }
    }
}

// A reply cut into packets of `size` bytes, each with its split header, in order.
std::vector<Bytes> splitInto(const Bytes& whole, std::size_t size, std::uint32_t id) {
    std::vector<Bytes> packets;
    // Rounds up so that a remainder gets its own packet: 450 bytes at 200 make (450 + 199) / 200 =
    // 3.
    int total = int((whole.size() + size - 1) / size);
    for (int n = 0; n < total; ++n) {
        // The last part is what remains: for those 450 bytes, min(200, 450 - 400) = 50.
        auto part = std::span(whole).subspan(std::size_t(n) * size,
                                             std::min(size, whole.size() - std::size_t(n) * size));
        packets.push_back(splitPacket(id, total, n, part));
    }
    return packets;
}

// For datagrams known to be valid split packets; std::get throws on the other kind.
Split asSplit(const Bytes& datagram) {
    return std::get<Split>(parseDatagram(datagram).value());
}

TEST(QueryReassembly, AnyOrderJoinsAndMistakesFail) {
    const Bytes whole = single(playersPayload(40, 40));
    auto packets = splitInto(whole, 200, 99);
    ASSERT_GE(packets.size(), 3u);
    {
        Reassembly r;  // backwards
        // The index is unsigned, so the test comes before the decrement; k >= 0 would hold
        // forever.
        for (std::size_t k = packets.size(); k-- > 0;) {
            auto got = r.add(asSplit(packets[k]));
            ASSERT_TRUE(got);
            // add has three outcomes: an error, an empty optional while packets are missing, and
            // the joined reply. Going backwards, packet 0 is the one that completes it.
            ASSERT_EQ(bool(*got), k == 0);
            if (*got) {
                // The joined bytes go straight to the decoder, so reassembly must have taken off
                // the header that single() put in front.
                auto players = decodePlayers(**got);
                ASSERT_TRUE(players);
                EXPECT_EQ(players->size(), 40u);
            }
        }
    }
    {
        Reassembly r;
        ASSERT_TRUE(r.add(asSplit(packets[0])));
        auto again = r.add(asSplit(packets[0]));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "split packet repeated");
    }
    {
        Reassembly r;
        ASSERT_TRUE(r.add(asSplit(packets[0])));
        // Takes packet 1, not 0, so that the foreign id is the only thing wrong with it.
        auto other = r.add(asSplit(splitInto(whole, 200, 100)[1]));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().text(), "split packet of another reply");
    }
    {
        // 32 packets of 1,300 bytes hold more than the reply cap.
        Reassembly r;
        Bytes big(1300, 0x41);
        Result<std::optional<Bytes>> last;
        // Stops at the first refusal; the n == 0 test gets the first packet in before last holds
        // an outcome. With its 12 header bytes each datagram is 1312 long, within the datagram
        // limit, so it is the sum that fails.
        for (int n = 0; n < 32 && (n == 0 || last); ++n)
            last = r.add(asSplit(splitPacket(5, 32, n, big)));
        ASSERT_FALSE(last);
        EXPECT_NE(last.error().text().find("over"), std::string::npos);
    }
}

TEST(QueryExchange, ChallengesSplitsAndTheChallengeCarriedOn) {
    using namespace std::chrono_literals;
    // The kinds are asked one after the other. start gives the first request, and receive takes a
    // reply with its round trip and returns the next datagram to send, if there is one.
    Exchange ex({Kind::info, Kind::players});
    EXPECT_EQ(ex.start(), buildRequest(Kind::info, std::nullopt));
    Wire challenge;
    challenge.u8(0x41).u32(0x11223344);
    auto again = ex.receive(single(challenge), 20ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, buildRequest(Kind::info, 0x11223344));
    auto next = ex.receive(single(infoPayload()), 21ms);
    ASSERT_TRUE(next);
    // The players request carries the challenge the server gave for info.
    EXPECT_EQ(*next, buildRequest(Kind::players, 0x11223344));
    auto packets = splitInto(single(playersPayload(255, 255)), 1200, 3);
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // Nothing to send can mean waiting for more packets or being finished; done() tells the
        // two apart and turns true with the last packet only.
        EXPECT_FALSE(ex.receive(packets[k], 5ms));
        EXPECT_EQ(ex.done(), k + 1 == packets.size());
    }
    const Answer& a = ex.answer();
    EXPECT_TRUE(a.error.empty()) << a.error;
    EXPECT_EQ(a.info->name, "Frankfurt #1");
    EXPECT_EQ(a.players->size(), 255u);
    // The time of the very first reply counts, although it was a challenge; the 21 ms of the info
    // reply do not replace it.
    EXPECT_EQ(a.firstRoundTrip, 20ms);
}

TEST(QueryExchange, MisbehavingServersEndIt) {
    using namespace std::chrono_literals;
    Wire challenge;
    challenge.u8(0x41).u32(1);
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        const char* error;
    };
    // Each packet claims to be the first of two under a new id, so the second one already clashes
    // with the reply being joined.
    std::vector<Bytes> endless;
    for (int n = 0; n < 40; ++n)  // a new split reply every time, never complete
        endless.push_back(splitPacket(std::uint32_t(n), 2, 0, single(infoPayload())));
    const Case cases[] = {
        {"challenge forever",
         {single(challenge), single(challenge), single(challenge)},
         "info: challenge repeated"},
        {"wrong reply", {single(playersPayload(1, 1))}, "info: reply of type 0x44, not 0x49"},
        {"garbage", {Bytes{1, 2, 3, 4, 5}}, "info: unknown packet header"},
        {"endless splits", endless, "info: split packet of another reply"},
    };
    for (const auto& c : cases) {
        Exchange ex({Kind::info});
        (void)ex.start();
        // Feeds in the whole list even after the exchange has ended; in the endless case the later
        // packets must leave the first error standing.
        for (const auto& r : c.replies)
            (void)ex.receive(r, 1ms);
        EXPECT_TRUE(ex.done()) << c.what;
        EXPECT_EQ(ex.answer().error, c.error) << c.what;
        EXPECT_FALSE(ex.answer().info) << c.what;
    }
    // A timeout ends the exchange but keeps what was already answered. The error names the kind
    // still being waited for, here rules.
    Exchange silent({Kind::info, Kind::rules});
    (void)silent.start();
    (void)silent.receive(single(infoPayload()), 1ms);
    silent.timedOut();
    EXPECT_TRUE(silent.answer().info);
    EXPECT_EQ(silent.answer().error, "rules: no answer");
}

}  // namespace
}  // namespace kv::query
