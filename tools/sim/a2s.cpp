// The simulated servers' query answers: settings, the reply bytes (written here on their own,
// not with the client's code, so a fault shared by both cannot hide) and the UDP sockets.
#include "a2s.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <span>
#include <unordered_map>

#include "net.h"

namespace kvsim {

// Answers Source-style queries over UDP in the place of simulated game servers, properly or with a
// chosen kind of misbehaviour. startA2s creates an A2sServer, whose half-second timer looks for a
// new world version and opens a loopback socket for each address not yet known. A socket keeps one
// receive pending; handle looks up the server's current record, checks the challenge, builds and
// splits the reply, applies the hostile mode and passes the packets to sendLater. Settings and
// world are read afresh for each request, so changes need no new sockets. The parsers reject
// unknown parameters and leave omitted ones at their defaults.
std::expected<A2sSettings, std::string> parseA2sSettings(const Params& params) {
    A2sSettings s;
    for (const auto& [k, v] : params) {
        if (k == "challenge") {
            auto b = paramFlag(k, v);
            if (!b) return std::unexpected(b.error());
            s.challenge = *b;
        } else if (k == "split_size") {
            auto n = paramNumber(k, v, 64, 1400);
            if (!n) return std::unexpected(n.error());
            s.splitSize = *n;
        } else if (k == "delay_ms") {
            auto n = paramNumber(k, v, 0, 60000);
            if (!n) return std::unexpected(n.error());
            s.delayMs = *n;
        } else {
            return std::unexpected("unknown parameter " + k + " (challenge, split_size, delay_ms)");
        }
    }
    return s;
}

// An omitted id stays unset, which handle takes as a match for whichever server is asked; with id
// 7 only that record misbehaves. The delay_ms given here is used by the slow mode alone and is
// added to the ordinary delay.
std::expected<A2sHostile, std::string> parseA2sHostile(const Params& params) {
    static const std::pair<const char*, A2sHostileMode> kModes[] = {
        {"none", A2sHostileMode::none},
        {"silent", A2sHostileMode::silent},
        {"slow", A2sHostileMode::slow},
        {"malformed", A2sHostileMode::malformed},
        {"wrong_source", A2sHostileMode::wrongSource},
        {"endless_split", A2sHostileMode::endlessSplit},
        {"oversized", A2sHostileMode::oversized},
    };
    A2sHostile h;
    for (const auto& [k, v] : params) {
        if (k == "mode") {
            // A separate flag is needed because "none" is a valid name too, so the resulting mode
            // cannot tell whether a match was found.
            bool known = false;
            for (const auto& [name, mode] : kModes)
                if (v == name) {
                    h.mode = mode;
                    known = true;
                }
            // The names are written out by hand, so a mode added to kModes has to be added to this
            // text as well.
            if (!known)
                return std::unexpected(
                    "mode must be one of none, silent, slow, malformed, wrong_source, "
                    "endless_split, oversized");
        } else if (k == "id") {
            auto n = paramNumber(k, v, 1, 2'000'000'000);
            if (!n) return std::unexpected(n.error());
            h.id = *n;
        } else if (k == "delay_ms") {
            auto n = paramNumber(k, v, 0, 60000);
            if (!n) return std::unexpected(n.error());
            h.delayMs = *n;
        } else {
            return std::unexpected("unknown parameter " + k + " (mode, id, delay_ms)");
        }
    }
    return h;
}

namespace {

using udp = net::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kInfoRequest = 0x54, kPlayerRequest = 0x55, kRulesRequest = 0x56;
// Kept as an array so that sizeof gives 20, the 19 letters and spaces plus the ending zero byte,
// which is part of the request on the wire.
constexpr char kInfoText[] = "Source Engine Query";

// Builds a message byte by byte with the low byte first, whatever the host's own byte order: 730
// is 0x02DA and goes out as DA 02. Texts end in a zero byte, so one that contains a zero would be
// read as shorter and shift the fields after it.
struct Out {
    Bytes b;
    void u8(std::uint8_t v) { b.push_back(v); }
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(std::uint16_t(v));
        u16(std::uint16_t(v >> 16));
    }
    void str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        u8(0);
    }
};

// Limits the value instead of letting the cast wrap: 300 becomes 255 and not 44, and -1 becomes 0.
std::uint8_t clampByte(std::int64_t n) {
    return std::uint8_t(std::clamp<std::int64_t>(n, 0, 255));
}

// The fields carry no names or lengths, so a reader finds them by position alone and the order of
// these calls must not change.
Bytes infoReply(const ServerRec& s) {
    Out o;
    o.u32(0xFFFFFFFF);
    o.u8(0x49);
    o.u8(17);
    o.str(s.name);
    o.str(s.map);
    o.str("csgo");
    o.str("Counter-Strike 2");
    o.u16(730);
    o.u8(clampByte(s.online));
    o.u8(clampByte(s.maxPlayers));
    o.u8(clampByte(s.bots));
    o.u8('d');
    o.u8('l');
    o.u8(0);  // no password
    o.u8(1);  // secure
    o.str("1.40.2.3");
    // The last colon is the one before the port, even in an IPv6 address. stoi throws when no
    // number follows it.
    auto colon = s.address.rfind(':');
    // Each bit announces an optional field: 0x80 the port, 0x20 the tag text, 0x01 the 64-bit game
    // id. They must follow in that order, and a bit set without its field would make the reader
    // run past the end.
    o.u8(0x80 | 0x20 | 0x01);
    o.u16(std::uint16_t(std::stoi(s.address.substr(colon + 1))));
    o.str(s.mod);
    // The 64-bit game id is written as two halves, the low one first.
    o.u32(730);
    o.u32(0);
    return o.b;
}

Bytes playersReply(const ServerRec& s, std::uint64_t seed) {
    auto players = playersOf(s, seed);
    // The count has one byte: 256 players would be announced as 0 with their entries still
    // following.
    if (players.size() > 255) players.resize(255);
    Out o;
    o.u32(0xFFFFFFFF);
    o.u8(0x44);
    o.u8(std::uint8_t(players.size()));
    for (const auto& p : players) {
        o.u8(0);
        o.str(p.name);
        o.u32(std::uint32_t(p.score));
        float seconds = float(p.seconds);
        std::uint32_t bits;
        // Copies the float's bit pattern so that u32 can write it in wire order: 1.0 is 0x3F800000
        // and goes out as 00 00 80 3F.
        std::memcpy(&bits, &seconds, 4);
        o.u32(bits);
    }
    return o.b;
}

Bytes rulesReply(const ServerRec& s) {
    const std::pair<std::string, std::string> rules[] = {
        {"game_mode", s.mod},
        {"mp_maxrounds", s.mod == "Competitive" ? "24" : "16"},
        {"mp_timelimit", "30"},
        {"sv_cheats", "0"},
        {"sv_maxplayers", std::to_string(s.maxPlayers)},
        {"sv_region", s.location},
        {"sv_tags", s.mod + ",korvane-sim"},
        {"korvane_sim_id", std::to_string(s.id)},
    };
    Out o;
    o.u32(0xFFFFFFFF);
    o.u8(0x45);
    // Taken from the array itself, so the count stays right when a rule is added or removed.
    o.u16(std::uint16_t(std::size(rules)));
    for (const auto& [k, v] : rules) {
        o.str(k);
        o.str(v);
    }
    return o.b;
}

Bytes challengeReply(std::uint32_t challenge) {
    Out o;
    o.u32(0xFFFFFFFF);
    o.u8(0x41);
    o.u32(challenge);
    return o.b;
}

// Puts a 12-byte header before the part. The size field holds the nominal split size, also for a
// shorter last part. total and number get one byte each, so a reply may need at most 255 packets:
// 16320 bytes at 64, the smallest size the parser accepts.
Bytes splitPacket(std::uint32_t id, int total, int number, int size,
                  std::span<const std::uint8_t> part) {
    Out o;
    o.u32(0xFFFFFFFE);
    o.u32(id);
    o.u8(std::uint8_t(total));
    o.u8(std::uint8_t(number));
    o.u16(std::uint16_t(size));
    o.b.insert(o.b.end(), part.begin(), part.end());
    return o.b;
}

// A reply as the packets that carry it: one when it fits, else Source-style splits.
std::vector<Bytes> packetsOf(const Bytes& reply, int splitSize, std::uint32_t id) {
    if (reply.size() <= std::size_t(splitSize)) return {reply};
    std::vector<Bytes> out;
    std::size_t size = std::size_t(splitSize);
    // Rounds up: 3000 bytes at 1248 give 4247 / 1248 = 3 packets, of 1248, 1248 and 504 bytes. The
    // reply's own FF FF FF FF header is part of the data in the first one.
    int total = int((reply.size() + size - 1) / size);
    for (int n = 0; n < total; ++n) {
        std::size_t at = std::size_t(n) * size;
        out.push_back(splitPacket(id, total, n, splitSize,
                                  std::span(reply).subspan(at, std::min(size, reply.size() - at))));
    }
    return out;
}

class A2sServer;

// One simulated server's socket, bound to exactly its ip:port.
class A2sSocket : public std::enable_shared_from_this<A2sSocket> {
  public:
    A2sSocket(A2sServer& owner, udp::socket sock, std::string address)
        : owner_(owner), sock_(std::move(sock)), address_(std::move(address)) {}
    // Not done in the constructor, because receive calls shared_from_this, which needs a
    // shared_ptr that already owns the object.
    void start() { receive(); }

  private:
    void receive();
    void handle(std::size_t n);

    A2sServer& owner_;
    udp::socket sock_;
    std::string address_;
    std::array<std::uint8_t, 1500> buf_{};
    // Holds the sender of the latest datagram and is overwritten by the next receive, so whatever
    // outlives handle must take a copy.
    udp::endpoint from_;
    std::uint32_t nextSplitId_ = 1;
};

class A2sServer {
  public:
    A2sServer(Shared& sh, net::io_context& ioc)
        : sh_(sh), ioc_(ioc), refresh_(net::make_strand(ioc)), secret_(std::random_device{}()) {}

    void start() {
        // Must come before sync, which may open a socket for each server in the world at once.
        raiseDescriptorLimit();
        sync();
    }

    Shared& shared() { return sh_; }
    net::io_context& ioc() { return ioc_; }

    // Computes the challenge from the sender and a secret, so nothing has to be stored for each
    // client: the same endpoint gets the same number for as long as this server object lives. For
    // IPv6 only the port enters the sum.
    std::uint32_t challengeFor(const udp::endpoint& ep) const {
        std::uint64_t h = secret_ ^ (std::uint64_t(ep.port()) << 32);
        if (ep.address().is_v4()) h ^= ep.address().to_v4().to_uint();
        h *= 0x9E3779B97F4A7C15ull;
        auto c = std::uint32_t(h >> 29);
        // Clients send FFFFFFFF to say that they have no challenge yet, so it must not be handed
        // out as a real one.
        return c == 0xFFFFFFFF ? 1 : c;
    }

  private:
    // The world grows by ticks: new servers get their sockets within half a second.
    void sync() {
        auto view = sh_.world.current();
        if (view->version() != synced_) {
            synced_ = view->version();
            // Sockets are only added. One whose server has left the world stays open, and handle
            // drops its requests when the lookup finds no record.
            for (const auto& s : view->servers())
                if (!sockets_.count(s->address)) bind(s->address);
        }
        refresh_.expires_after(std::chrono::milliseconds(500));
        // Each pass arms the timer for the next one; a cancelled wait reports an error and so ends
        // the chain.
        refresh_.async_wait([this](beast::error_code ec) {
            if (!ec) sync();
        });
    }

    void bind(const std::string& address) {
        auto colon = address.rfind(':');
        beast::error_code ec;
        auto ip = net::ip::make_address(address.substr(0, colon), ec);
        // Only loopback addresses: the simulator never listens anywhere else.
        if (ec || !ip.is_loopback()) return;
        udp::endpoint ep(ip, std::uint16_t(std::stoi(address.substr(colon + 1))));
        // A strand for each socket keeps its handlers from running at the same time, so buf_,
        // from_ and nextSplitId_ need no lock, even with several threads on the io_context.
        udp::socket sock(net::make_strand(ioc_));
        sock.open(ep.protocol(), ec);
        if (!ec) sock.bind(ep, ec);
        if (ec) {
            if (!warned_)
                std::fprintf(stderr, "korvane-sim: a2s socket %s: %s (later ones not reported)\n",
                             address.c_str(), ec.message().c_str());
            warned_ = true;
            // The empty entry still counts as present in sync, which is what prevents another
            // attempt.
            sockets_[address] = nullptr;  // not tried again
            return;
        }
        auto s = std::make_shared<A2sSocket>(*this, std::move(sock), address);
        sockets_[address] = s;
        s->start();
    }

    // One socket per server: the soft descriptor limit goes up to the hard one.
    static void raiseDescriptorLimit() {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
            // A process may raise its soft limit up to the hard one without special rights.
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &rl);
        }
    }

    Shared& sh_;
    net::io_context& ioc_;
    net::steady_timer refresh_;
    std::uint64_t secret_;
    // Starts at a value that a version counter is not expected to have, so the first sync binds
    // sockets even for version 0.
    std::uint64_t synced_ = ~std::uint64_t(0);
    bool warned_ = false;
    std::unordered_map<std::string, std::shared_ptr<A2sSocket>> sockets_;
};

void A2sSocket::receive() {
    // The handler's copy of self keeps the socket object alive while a receive is pending. The
    // next receive starts only after handle has returned, so the buffer and sender do not change
    // under it. Errors other than a cancel do not end the loop; otherwise a single one would
    // silence the server for good.
    sock_.async_receive_from(net::buffer(buf_), from_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 if (ec == net::error::operation_aborted) return;
                                 if (!ec) self->handle(n);
                                 self->receive();
                             });
}

// Sends packets to `to` from `sock` after `delayMs`, `gapMs` apart.
void sendLater(net::io_context& ioc, std::shared_ptr<udp::socket> sock, udp::endpoint to,
               std::shared_ptr<std::vector<Bytes>> packets, int delayMs, int gapMs,
               std::size_t next = 0) {
    if (next >= packets->size()) return;
    // Captures copies of the shared pointers, so the socket and the packets last until the final
    // send, however late that is.
    auto send = [=, &ioc] {
        beast::error_code ec;
        for (std::size_t i = next; i < packets->size(); ++i) {
            sock->send_to(net::buffer((*packets)[i]), to, 0, ec);
            // With a gap, one packet goes out and the rest wait for a new timer that starts at i +
            // 1; without one, the loop sends them all at once. A failed send does not hold back
            // the packets after it.
            if (gapMs > 0) {
                sendLater(ioc, sock, to, packets, gapMs, gapMs, i + 1);
                return;
            }
        }
    };
    if (delayMs <= 0) {
        send();
        return;
    }
    // On the socket's own executor (its strand), so sends never overlap its receives.
    auto timer = std::make_shared<net::steady_timer>(sock->get_executor(),
                                                     std::chrono::milliseconds(delayMs));
    // The handler holds its own timer: without that copy the timer would be destroyed when this
    // function returns, and the wait cancelled.
    timer->async_wait([timer, send](beast::error_code ec) {
        if (!ec) send();
    });
}

void A2sSocket::handle(std::size_t n) {
    Shared& sh = owner_.shared();
    auto rec = sh.world.current()->byAddress(address_);
    // An offline or removed server does not answer, as a real one that is down.
    if (!rec || rec->status != 1) return;
    // Four header bytes and the type byte are the least that can be a request.
    if (n < 5 || std::memcmp(buf_.data(), "\xFF\xFF\xFF\xFF", 4) != 0) return;
    sh.stats.a2sRequest();
    A2sSettings settings = sh.a2s.settings();
    A2sHostile hostile = sh.a2s.hostile();
    // An unset id applies the mode to whichever server was asked.
    auto mode = (!hostile.id || *hostile.id == rec->id) ? hostile.mode : A2sHostileMode::none;
    if (mode == A2sHostileMode::silent) return;

    std::uint8_t type = buf_[4];
    std::optional<std::uint32_t> carried;
    // The offset at which a challenge may follow: 5 for players and rules, 5 + 20 = 25 for info.
    std::size_t fixed = type == kInfoRequest ? 5 + sizeof kInfoText : 5;
    if (type == kInfoRequest &&
        (n < fixed || std::memcmp(buf_.data() + 5, kInfoText, sizeof kInfoText) != 0))
        return;
    if (type != kInfoRequest && type != kPlayerRequest && type != kRulesRequest) return;
    if (n >= fixed + 4) {
        std::uint32_t c = 0;
        // Reads the low byte first by starting from the last one: 01 02 03 04 becomes 0x04030201.
        for (int i = 3; i >= 0; --i)
            c = (c << 8) | buf_[fixed + std::size_t(i)];
        carried = c;
    }
    std::uint32_t challenge = owner_.challengeFor(from_);
    bool needs = type != kInfoRequest || settings.challenge;
    Bytes reply;
    // An empty optional never equals a number, so a missing challenge and a wrong one both get the
    // challenge reply.
    if (needs && carried != challenge)
        reply = challengeReply(challenge);
    else if (type == kInfoRequest)
        reply = infoReply(*rec);
    else if (type == kPlayerRequest)
        reply = playersReply(*rec, sh.world.seed());
    else
        reply = rulesReply(*rec);

    // The mask keeps the top bit of the id clear, because in Source splits that bit marks a
    // compressed reply.
    auto packets = std::make_shared<std::vector<Bytes>>(
        packetsOf(reply, settings.splitSize, nextSplitId_++ & 0x7FFFFFFF));
    int delay = settings.delayMs, gap = 0;
    // Points at sock_ but shares ownership of the whole A2sSocket, so a delayed send keeps the
    // object alive without owning the socket separately.
    std::shared_ptr<udp::socket> from(std::shared_ptr<A2sSocket>(shared_from_this()), &sock_);
    switch (mode) {
        case A2sHostileMode::slow:
            delay += hostile.delayMs;
            break;
        case A2sHostileMode::malformed:
            // The reply cut in the middle of its first packet.
            packets->resize(1);
            // At least six bytes remain, so the header and type stay readable: a 9-byte challenge
            // reply is cut to 6, not 4.
            packets->front().resize(std::max<std::size_t>(6, packets->front().size() / 2));
            break;
        case A2sHostileMode::oversized: {
            Bytes big = packets->front();
            big.resize(4000, 'x');
            *packets = {big};
            break;
        }
        case A2sHostileMode::endlessSplit:
            // 200 first halves of replies that never get their second, 5 ms apart: a second of it.
            packets->clear();
            // Each packet says it is number 0 of 2 under an id of its own, so a client sees 200
            // separate unfinished replies and not repeats of one.
            for (int i = 0; i < 200; ++i)
                packets->push_back(
                    splitPacket(nextSplitId_++ & 0x7FFFFFFF, 2, 0, 1248,
                                std::span(reply).first(std::min<std::size_t>(reply.size(), 100))));
            gap = 5;
            break;
        case A2sHostileMode::wrongSource: {
            // The same address, another port: only a client that checks the port as well is safe.
            auto other = std::make_shared<udp::socket>(sock_.get_executor());
            beast::error_code ec;
            other->open(sock_.local_endpoint().protocol(), ec);
            // Port 0 lets the system choose a free port, which differs from the one that was
            // asked.
            if (!ec) other->bind(udp::endpoint(sock_.local_endpoint().address(), 0), ec);
            if (ec) return;
            from = other;
            break;
        }
        default:
            break;
    }
    // from_ is passed by value, so a delayed reply still goes to this sender after the next
    // datagram has overwritten the member.
    sendLater(owner_.ioc(), from, from_, packets, delay, gap);
}

}  // namespace

// Hides the type but still runs A2sServer's destructor when the last copy goes, so the caller has
// to keep the pointer for as long as the servers should answer.
std::shared_ptr<void> startA2s(Shared& shared, net::io_context& ioc) {
    auto server = std::make_shared<A2sServer>(shared, ioc);
    server->start();
    return server;
}

}  // namespace kvsim
