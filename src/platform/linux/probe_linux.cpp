// The probe loop on Linux: one epoll set holding the ICMP socket, every connect under way, a UDP
// socket per address family once one is used, an eventfd for wake() and a timerfd for waits shorter
// than a millisecond (epoll's own time-out counts in whole milliseconds, which would bunch paced
// requests together).
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>

#include <random>
#include <unordered_map>

#include "platform/linux/icmp_wire.h"
#include "platform/probe.h"

namespace kv::platform {
namespace {

using namespace icmpwire;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kConnectBit = std::uint64_t(1) << 63;
constexpr std::uint64_t kIcmpKey = 1, kWakeKey = 2, kTimerKey = 3, kUdp4Key = 4, kUdp6Key = 5;

// Many replies may arrive while this thread is kept from running; the default receive buffer
// holds only a few hundred of them.
constexpr int kIcmpReceiveBuffer = 4 << 20;

class LinuxProbeLoop final : public ProbeLoop {
  public:
    ~LinuxProbeLoop() override {
        if (savedSlack_ > 0) (void)prctl(PR_SET_TIMERSLACK, savedSlack_);
        for (auto& [tag, c] : connects_)
            ::close(c.fd);
        for (int fd : {icmp_.fd, udp4_, udp6_, wake_, timer_, epoll_})
            if (fd >= 0) ::close(fd);
    }

    Status init() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0 || timer_ < 0)
            return fail(Error::wrap("probe loop", osError(errno)));
        if (!watch(wake_, kWakeKey, EPOLLIN) || !watch(timer_, kTimerKey, EPOLLIN))
            return fail(Error::wrap("probe loop", osError(errno)));
        buffer_.resize(2048);
        // Paced requests wait out a fraction of a millisecond at a time; the default slack of
        // 50 us added to each wait would stretch a long run by several percent. Given back
        // when the loop goes (it belongs to this thread).
        savedSlack_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (savedSlack_ > 0) (void)prctl(PR_SET_TIMERSLACK, 1UL);
        return {};
    }

    Status openIcmp() override {
        if (icmpTried_) return icmpStatus_;
        icmpTried_ = true;
        auto s = openSocketOfChoice(icmpSocketKind());
        if (!s) return icmpStatus_ = fail(s.error());
        icmp_ = *s;
        int size = kIcmpReceiveBuffer;
        // The forced variant passes net.core.rmem_max where the process may.
        if (setsockopt(icmp_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            (void)setsockopt(icmp_.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (!watch(icmp_.fd, kIcmpKey, EPOLLIN))
            return icmpStatus_ = fail(Error::wrap("icmp socket failed", osError(errno)));
        std::minstd_rand rng(std::random_device{}());
        nextSeq_ = static_cast<std::uint16_t>(rng());
        return icmpStatus_;
    }

    IcmpSocketKind icmpKind() const override { return icmp_.kind; }

    Status sendEcho(std::uint64_t tag, const std::array<std::uint8_t, 4>& dest,
                    std::span<const std::uint8_t> payload) override {
        if (icmp_.fd < 0) return fail("icmp send failed: no socket");
        // Sequence numbers still waiting for an answer are not handed out again.
        std::uint16_t seq = nextSeq_++;
        for (int i = 0; i < 65536 && pending_.count(seq); ++i)
            seq = nextSeq_++;
        if (pending_.count(seq)) return fail("icmp send failed: too many requests in flight");

        Pending p;
        p.tag = tag;
        p.payload.assign(payload.begin(), payload.end());
        std::memcpy(&p.dest, dest.data(), 4);
        Request req = requestOf(p, seq);
        std::vector<std::uint8_t> packet = buildEcho(req);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = p.dest;

        p.timing.monoSent = nowNs(CLOCK_MONOTONIC);
        p.timing.realSent = nowNs(CLOCK_REALTIME);
        if (::sendto(icmp_.fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return fail(Error::wrap("icmp send failed", osError(errno)));
        // The kernel numbers the sends of a socket from 0; its send stamps carry that number.
        stampIds_[sendCount_++] = seq;
        echoByTag_[tag] = seq;
        pending_.emplace(seq, std::move(p));
        return {};
    }

    void forgetEcho(std::uint64_t tag) override {
        auto it = echoByTag_.find(tag);
        if (it == echoByTag_.end()) return;
        dropPending(it->second);
    }

    Status startConnect(std::uint64_t tag, const SocketAddress& to) override {
        sockaddr_storage ss{};
        socklen_t len = toSockaddr(to, ss);
        int fd =
            ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(osError(errno));
        Connect c{fd, Steady::now()};
        if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
            // Done at once (a local address): reported by the next wait, like any other.
            ::close(fd);
            ready_.push_back({ProbeEvent::Kind::connected, tag, 0, Steady::now() - c.started, {}});
            return {};
        }
        if (errno != EINPROGRESS) {
            Error e = osError(errno);
            ::close(fd);
            return fail(e);
        }
        if (!watch(fd, kConnectBit | tag, EPOLLOUT)) {
            Error e = osError(errno);
            ::close(fd);
            return fail(e);
        }
        connects_.emplace(tag, c);
        return {};
    }

    void closeConnect(std::uint64_t tag) override {
        auto it = connects_.find(tag);
        if (it == connects_.end()) return;
        ::close(it->second.fd);  // also leaves the epoll set
        connects_.erase(it);
    }

    Status sendDatagram(std::uint64_t tag, const SocketAddress& to,
                        std::span<const std::uint8_t> payload) override {
        int& fd = to.v6 ? udp6_ : udp4_;
        if (fd < 0) {
            fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail(Error::wrap("udp send failed", osError(errno)));
            int size = kIcmpReceiveBuffer;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            // ICMP errors about our datagrams (a closed port answers at once) come to the error
            // queue with the destination they were about.
            int on = 1;
            (void)setsockopt(fd, to.v6 ? SOL_IPV6 : SOL_IP, to.v6 ? IPV6_RECVERR : IP_RECVERR, &on,
                             sizeof on);
            if (!watch(fd, to.v6 ? kUdp6Key : kUdp4Key, EPOLLIN)) {
                Error e = osError(errno);
                ::close(fd);
                fd = -1;
                return fail(Error::wrap("udp send failed", e));
            }
        }
        std::string key = peerKey(to);
        auto [it, added] = peers_.try_emplace(key, Peer{tag, {}});
        if (!added && it->second.tag != tag) return fail("udp send failed: address in use");
        auto old = peerByTag_.find(tag);
        if (old != peerByTag_.end() && old->second != key) {
            peers_.erase(old->second);
            old->second = key;
        } else {
            peerByTag_[tag] = key;
        }
        sockaddr_storage ss{};
        socklen_t len = toSockaddr(to, ss);
        // An ICMP error about an earlier datagram (another server's closed port) is also handed
        // to the next call on the socket, this send: it did not go, and goes again. The error
        // itself waits in the error queue, where readUdp reports it for its own server.
        for (int attempt = 0;; ++attempt) {
            it->second.lastSent = Steady::now();
            if (::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len) >= 0)
                return {};
            if (attempt < 8 && (errno == EINTR || isIcmpDerivedErrno(errno))) continue;
            return fail(Error::wrap("udp send failed", osError(errno)));
        }
    }

    void forgetDatagrams(std::uint64_t tag) override {
        auto it = peerByTag_.find(tag);
        if (it == peerByTag_.end()) return;
        peers_.erase(it->second);
        peerByTag_.erase(it);
    }

    void wait(std::optional<Steady::time_point> until, std::vector<ProbeEvent>& out) override {
        int timeout = -1;
        if (!ready_.empty()) {
            timeout = 0;
        } else if (until) {
            auto left = *until - Steady::now();
            if (left <= Steady::duration::zero()) {
                timeout = 0;
            } else {
                auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch())
                        .count();
                itimerspec at{};
                at.it_value = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
                if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
                    timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        epoll_event events[256];
        int n = ::epoll_wait(epoll_, events, 256, timeout);
        if (until && timeout != 0) {
            itimerspec off{};
            (void)::timerfd_settime(timer_, 0, &off, nullptr);
        }
        for (int i = 0; i < n; ++i) {
            std::uint64_t key = events[i].data.u64;
            if (key & kConnectBit) {
                finishConnect(key & ~kConnectBit);
            } else if (key == kIcmpKey) {
                readIcmp();
            } else if (key == kUdp4Key || key == kUdp6Key) {
                readUdp(key == kUdp4Key ? udp4_ : udp6_);
            } else {
                std::uint64_t drain;
                (void)!::read(key == kWakeKey ? wake_ : timer_, &drain, sizeof drain);
            }
        }
        for (auto& e : ready_)
            out.push_back(std::move(e));
        ready_.clear();
    }

    void wake() override {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

  private:
    struct Pending {
        std::uint64_t tag = 0;
        std::uint32_t dest = 0;  // network order
        std::vector<std::uint8_t> payload;
        Timing timing;
    };
    struct Connect {
        int fd = -1;
        Steady::time_point started;
    };
    struct Peer {
        std::uint64_t tag = 0;
        Steady::time_point lastSent;
    };

    static socklen_t toSockaddr(const SocketAddress& to, sockaddr_storage& ss) {
        if (to.v6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(to.port);
            std::memcpy(&sin6->sin6_addr, to.ip.data(), 16);
            return sizeof *sin6;
        }
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(to.port);
        std::memcpy(&sin->sin_addr, to.ip.data(), 4);
        return sizeof *sin;
    }

    // Family, address and port as one map key.
    static std::string peerKey(const SocketAddress& a) {
        std::string k(1, a.v6 ? '6' : '4');
        k.append(reinterpret_cast<const char*>(a.ip.data()), a.v6 ? 16 : 4);
        k.push_back(char(a.port >> 8));
        k.push_back(char(a.port & 0xFF));
        return k;
    }

    static std::optional<SocketAddress> fromSockaddr(const sockaddr_storage& from) {
        SocketAddress a;
        if (from.ss_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
            std::memcpy(a.ip.data(), &sin->sin_addr, 4);
            a.port = ntohs(sin->sin_port);
        } else if (from.ss_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
            a.v6 = true;
            std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
            a.port = ntohs(sin6->sin6_port);
        } else {
            return std::nullopt;
        }
        return a;
    }

    // ICMP errors about datagrams we sent, each naming the destination it was about.
    void readUdpErrors(int fd) {
        for (;;) {
            sockaddr_storage dest{};
            std::uint8_t control[512];
            iovec iov{udpBuffer_.data(), udpBuffer_.size()};
            msghdr msg{};
            msg.msg_name = &dest;
            msg.msg_namelen = sizeof dest;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
            int err = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                    sock_extended_err ee;
                    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                    if (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6)
                        err = int(ee.ee_errno);
                }
            }
            auto to = fromSockaddr(dest);
            if (err == 0 || !to) continue;
            auto it = peers_.find(peerKey(*to));
            if (it == peers_.end()) continue;
            ready_.push_back({ProbeEvent::Kind::datagramFailed, it->second.tag, 0,
                              Steady::now() - it->second.lastSent, osError(err)});
        }
    }

    void readUdp(int fd) {
        // Large enough for any datagram, so a long one is seen whole and refused by its size.
        if (udpBuffer_.size() < 65536) udpBuffer_.resize(65536);
        readUdpErrors(fd);
        for (int errors = 0; errors < 64;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd, udpBuffer_.data(), udpBuffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // Interrupted, or the socket's note of an ICMP error that the error queue holds.
                readUdpErrors(fd);
                ++errors;
                continue;
            }
            auto now = Steady::now();
            auto src = fromSockaddr(from);
            if (!src) continue;
            auto it = peers_.find(peerKey(*src));
            if (it == peers_.end()) continue;  // not an address we asked
            ProbeEvent e{
                ProbeEvent::Kind::datagram, it->second.tag, 0, now - it->second.lastSent, {}};
            e.payload.assign(udpBuffer_.begin(), udpBuffer_.begin() + n);
            ready_.push_back(std::move(e));
        }
    }

    bool watch(int fd, std::uint64_t key, std::uint32_t what) {
        epoll_event ev{};
        ev.events = what;
        ev.data.u64 = key;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    Request requestOf(const Pending& p, std::uint16_t seq) const {
        return Request{p.dest, icmp_.ident, seq, p.payload};
    }

    void dropPending(std::uint16_t seq) {
        auto it = pending_.find(seq);
        if (it == pending_.end()) return;
        echoByTag_.erase(it->second.tag);
        pending_.erase(it);
    }

    void answer(std::uint16_t seq, std::uint32_t status) {
        auto it = pending_.find(seq);
        std::int64_t rtt = it->second.timing.roundTripNs(nowNs(CLOCK_MONOTONIC));
        ready_.push_back({ProbeEvent::Kind::echoAnswered,
                          it->second.tag,
                          status,
                          std::chrono::nanoseconds(rtt),
                          {}});
        dropPending(seq);
    }

    void finishConnect(std::uint64_t tag) {
        auto it = connects_.find(tag);
        if (it == connects_.end()) return;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(it->second.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        std::chrono::nanoseconds elapsed = Steady::now() - it->second.started;
        // The kernel's own sample of the handshake (SYN out to SYN-ACK in) leaves out how late
        // this thread got round to the socket, which on a busy loop can be more than the path.
        // A repeated SYN gives no sample; the time since the connect call stands then.
        tcp_info info{};
        socklen_t infoLen = sizeof info;
        if (err == 0 && ::getsockopt(it->second.fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
            info.tcpi_rtt > 0 && info.tcpi_total_retrans == 0 &&
            std::chrono::microseconds(info.tcpi_rtt) <= elapsed)
            elapsed = std::chrono::microseconds(info.tcpi_rtt);
        ::close(it->second.fd);  // nothing is ever sent
        connects_.erase(it);
        if (err == 0)
            ready_.push_back({ProbeEvent::Kind::connected, tag, 0, elapsed, {}});
        else
            ready_.push_back({ProbeEvent::Kind::connectFailed, tag, 0, elapsed, osError(err)});
    }

    void readIcmp() {
        // The error queue first: it holds the send stamps of requests whose replies may be
        // waiting behind them, and on a datagram socket the ICMP errors about our requests.
        while (auto got = receive(icmp_.fd, buffer_, MSG_ERRQUEUE)) {
            if (got->icmpError) {
                // The kernel rewrote our identifier, so only the sequence and the destination tell.
                if (got->length < 8) continue;
                auto it = pending_.find(get16(buffer_.data() + 6));
                if (it == pending_.end()) continue;
                Request req = requestOf(it->second, it->first);
                if (got->from == req.dest && quotesRequest(buffer_.data(), got->length, req, false))
                    answer(it->first, got->icmpError->type);
            } else if (got->stamp && got->stampId) {
                auto id = stampIds_.find(*got->stampId);
                if (id == stampIds_.end()) continue;
                auto it = pending_.find(id->second);
                if (it != pending_.end() && *got->stamp >= it->second.timing.realSent)
                    it->second.timing.kernelSent = got->stamp;
                stampIds_.erase(id);
            }
        }
        for (;;) {
            int err = 0;
            auto got = receive(icmp_.fd, buffer_, 0, &err);
            if (!got) {
                // Errors the kernel sets on the socket because an ICMP error arrived are read
                // whole from the error queue or the socket; they only say "look again".
                if (err == EINTR || isIcmpDerivedErrno(err)) continue;
                break;
            }
            const std::uint8_t* p = buffer_.data();
            if (icmp_.kind == IcmpSocketKind::raw) {
                auto view = viewRaw(p, got->length);
                if (!view) continue;
                auto it = pending_.find(*rawSequence(*view));
                if (it == pending_.end()) continue;  // late, or someone else's
                Parsed parsed = parseRaw(p, got->length, requestOf(it->second, it->first));
                if (parsed.match == Match::none) continue;
                it->second.timing.kernelReceived = got->stamp;
                answer(it->first, parsed.type);
            } else {
                if (got->length < 8) continue;
                auto it = pending_.find(get16(p + 6));
                if (it == pending_.end()) continue;
                Request req = requestOf(it->second, it->first);
                if (got->from != req.dest || !isOurEchoReply(p, got->length, req)) continue;
                it->second.timing.kernelReceived = got->stamp;
                answer(it->first, 0);
            }
        }
        // Send stamps of requests that were answered, forgotten or never stamped.
        if (stampIds_.size() > 4 * pending_.size() + 1024) {
            for (auto it = stampIds_.begin(); it != stampIds_.end();)
                it = pending_.count(it->second) ? std::next(it) : stampIds_.erase(it);
        }
    }

    int epoll_ = -1, wake_ = -1, timer_ = -1;
    int savedSlack_ = -1;
    OpenedSocket icmp_{};
    bool icmpTried_ = false;
    Status icmpStatus_;
    std::uint16_t nextSeq_ = 1;
    std::uint32_t sendCount_ = 0;
    std::unordered_map<std::uint16_t, Pending> pending_;  // by sequence
    std::unordered_map<std::uint64_t, std::uint16_t> echoByTag_;
    std::unordered_map<std::uint32_t, std::uint16_t> stampIds_;  // send number -> sequence
    std::unordered_map<std::uint64_t, Connect> connects_;
    std::vector<std::uint8_t> buffer_;
    std::vector<ProbeEvent> ready_;
    int udp4_ = -1, udp6_ = -1;
    std::unordered_map<std::string, Peer> peers_;  // by peerKey
    std::unordered_map<std::uint64_t, std::string> peerByTag_;
    std::vector<std::uint8_t> udpBuffer_;
};

}  // namespace

Result<std::unique_ptr<ProbeLoop>> openProbeLoop() {
    auto loop = std::make_unique<LinuxProbeLoop>();
    if (auto ok = loop->init(); !ok) return fail(ok.error());
    return std::unique_ptr<ProbeLoop>(std::move(loop));
}

}  // namespace kv::platform
