// ICMP echo on Linux. An unprivileged ICMP datagram socket is preferred: the kernel picks the
// identifier, computes the checksum and hands the socket only the replies that carry its
// identifier. Where net.ipv4.ping_group_range shuts the process out, a raw socket does the same
// work by hand; every raw ICMP socket of the machine sees every ICMP message, so replies are
// matched on identifier, sequence, payload and source, and everything else is skipped. That is
// what keeps dozens of parallel measurements from taking each other's answers.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/icmp.h"

namespace kv::platform {

struct IcmpHandle {
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::datagram;
    std::uint16_t ident = 0;
    std::uint16_t nextSeq = 1;
    std::vector<std::uint8_t> buffer;  // receive buffer, reused by every attempt
};

namespace {

std::atomic<IcmpSocketKind> gKind{IcmpSocketKind::automatic};

Error osError(int err) {
    char buf[256];
    // The GNU variant may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(text);
}

// Identifiers for raw sockets: distinct for every handle this process has open (a handle lives
// far shorter than 65536 openings), starting at a random point so two processes rarely share one.
std::uint16_t nextRawIdent() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (len & 1) sum += std::uint32_t(data[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t get16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}

// Lets through echo replies that carry the handle's identifier and the error messages that may
// concern an echo request, so a raw socket is not woken for the traffic of other measurements.
void attachRawFilter(int fd, std::uint16_t ident) {
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                         // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                          // A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 4, 0),      //
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_DEST_UNREACH, 6, 0),   //
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_TIME_EXCEEDED, 5, 0),  //
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_PARAMETERPROB, 4, 0),  //
        BPF_STMT(BPF_RET | BPF_K, 0),                                   // anything else: drop
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                          // A = identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ident, 1, 0),               //
        BPF_STMT(BPF_RET | BPF_K, 0),                                   // not ours
        BPF_STMT(BPF_RET | BPF_K, 0xffff),                              // keep
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Only an optimisation: without the filter the matching below still skips foreign packets.
    (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

Result<IcmpHandlePtr> openKind(IcmpSocketKind kind) {
    int type = kind == IcmpSocketKind::raw ? SOCK_RAW : SOCK_DGRAM;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) return fail(Error::wrap("icmp socket failed", osError(errno)));
    IcmpHandlePtr h(new IcmpHandle);
    h->fd = fd;
    h->kind = kind;
    h->buffer.resize(2048);
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Send stamps come back on the error queue, without a copy of the packet.
    int tx = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &tx, sizeof tx);
    if (kind == IcmpSocketKind::datagram) {
        // Binding to port 0 makes the kernel choose the identifier now, so it is known before
        // the first request goes out. Error messages for our requests arrive on the error queue.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return fail(Error::wrap("icmp socket failed", osError(errno)));
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
            return fail(Error::wrap("icmp socket failed", osError(errno)));
        h->ident = ntohs(bound.sin_port);
        (void)setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    } else {
        h->ident = nextRawIdent();
        attachRawFilter(fd, h->ident);
    }
    std::minstd_rand rng(std::random_device{}());
    h->nextSeq = static_cast<std::uint16_t>(rng());
    return h;
}

std::int64_t nanos(const timespec& ts) {
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return nanos(ts);
}

// When the request left and when its answer came in. The kernel's stamps (taken as the packet
// passed the device on the way out and in) leave out how long this thread took to send and to
// wake up, which on a busy machine is often more than the path itself. They are wall-clock
// times, so they are trusted only while they agree with the monotonic clock around them.
struct Timing {
    std::int64_t monoSent = 0;  // monotonic, just before the send call
    std::int64_t realSent = 0;  // wall clock, just before the send call
    std::optional<std::int64_t> kernelSent;
    std::optional<std::int64_t> kernelReceived;

    std::uint32_t roundTripMs() const {
        std::int64_t elapsed = nowNs(CLOCK_MONOTONIC) - monoSent;
        std::int64_t rtt = elapsed;
        if (kernelReceived) {
            std::int64_t from = kernelSent ? *kernelSent : realSent;
            std::int64_t k = *kernelReceived - from;
            if (k >= 0 && k <= elapsed) rtt = k;
        }
        if (rtt < 0) rtt = 0;
        return static_cast<std::uint32_t>(rtt / 1'000'000);
    }
};

// Errors that the kernel reports on a socket because an ICMP error arrived. The error message
// itself is read separately, so these only tell us to look again.
bool isIcmpDerivedErrno(int err) {
    switch (err) {
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ECONNREFUSED:
        case EPROTO:
        case ENOPROTOOPT:
        case EMSGSIZE:
        case EACCES:
        case EPERM:
        case ETIMEDOUT:
        case ENONET:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

struct Request {
    std::uint32_t dest = 0;  // network order
    std::uint16_t ident = 0;
    std::uint16_t seq = 0;
    std::span<const std::uint8_t> payload;
};

// An echo request header (8 bytes) as we sent it, quoted inside an error message or returned
// on the error queue.
bool quotesRequest(const std::uint8_t* icmp, std::size_t len, const Request& req, bool checkIdent) {
    if (len < 8 || icmp[0] != ICMP_ECHO) return false;
    if (checkIdent && get16(icmp + 4) != req.ident) return false;
    return get16(icmp + 6) == req.seq;
}

bool isOurEchoReply(const std::uint8_t* icmp, std::size_t len, const Request& req) {
    if (len != 8 + req.payload.size() || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) return false;
    if (get16(icmp + 4) != req.ident || get16(icmp + 6) != req.seq) return false;
    return std::memcmp(icmp + 8, req.payload.data(), req.payload.size()) == 0;
}

enum class Match { none, reply, error };
struct Parsed {
    Match match = Match::none;
    std::uint32_t type = 0;
};

// A raw socket delivers the IP header too: replies come from the destination, and error
// messages quote our request's IP header (sent to the destination) and its first 8 bytes.
Parsed parseRaw(const std::uint8_t* p, std::size_t len, const Request& req) {
    if (len < 20 || (p[0] >> 4) != 4) return {};
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + 8) return {};
    std::uint32_t src;
    std::memcpy(&src, p + 12, 4);
    const std::uint8_t* icmp = p + ihl;
    std::size_t icmpLen = len - ihl;
    if (icmp[0] == ICMP_ECHOREPLY) {
        if (src == req.dest && isOurEchoReply(icmp, icmpLen, req)) return {Match::reply, 0};
        return {};
    }
    if (icmp[0] != ICMP_DEST_UNREACH && icmp[0] != ICMP_TIME_EXCEEDED &&
        icmp[0] != ICMP_PARAMETERPROB)
        return {};
    // Error message: 8 bytes of ICMP header, then the quoted IP header and 8 bytes of ours.
    const std::uint8_t* inner = icmp + 8;
    std::size_t innerLen = icmpLen - 8;
    if (innerLen < 20 || (inner[0] >> 4) != 4 || inner[9] != IPPROTO_ICMP) return {};
    std::size_t innerIhl = std::size_t(inner[0] & 0x0f) * 4;
    if (innerIhl < 20 || innerLen < innerIhl + 8) return {};
    std::uint32_t innerDst;
    std::memcpy(&innerDst, inner + 16, 4);
    if (innerDst != req.dest || !quotesRequest(inner + innerIhl, innerLen - innerIhl, req, true))
        return {};
    return {Match::error, icmp[0]};
}

struct IcmpErrorInfo {
    std::uint32_t type = 0;
};

struct Received {
    std::size_t length = 0;
    std::uint32_t from = 0;  // network order
    std::optional<std::int64_t> stamp;
    std::optional<IcmpErrorInfo> icmpError;  // error queue: an ICMP error, not a send stamp
};

// One message from the socket or its error queue into the handle's buffer. Empty when there is
// nothing to read (err 0 or EAGAIN) or on failure (err set).
std::optional<Received> receive(IcmpHandle& h, int flags, int* errOut = nullptr) {
    alignas(cmsghdr) char control[512];
    iovec iov{h.buffer.data(), h.buffer.size()};
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(h.fd, &msg, flags | MSG_DONTWAIT);
    if (got < 0) {
        if (errOut) *errOut = errno;
        return std::nullopt;
    }
    Received r;
    r.length = (msg.msg_flags & MSG_TRUNC) ? 0 : std::size_t(got);
    r.from = from.sin_addr.s_addr;
    std::optional<std::int64_t> stampNs, stamping;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            stampNs = nanos(ts);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            scm_timestamping st;
            std::memcpy(&st, CMSG_DATA(c), sizeof st);
            if (st.ts[0].tv_sec || st.ts[0].tv_nsec) stamping = nanos(st.ts[0]);
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // For an ICMP error the name read is the destination of the request it concerns.
            if (ee.ee_origin == SO_EE_ORIGIN_ICMP) r.icmpError = IcmpErrorInfo{ee.ee_type};
        }
    }
    r.stamp = stampNs ? stampNs : stamping;
    return r;
}

}  // namespace

void setIcmpSocketKind(IcmpSocketKind kind) {
    gKind.store(kind);
}
IcmpSocketKind icmpSocketKind() {
    return gKind.load();
}

void IcmpHandleCloser::operator()(IcmpHandle* h) const {
    if (!h) return;
    if (h->fd >= 0) ::close(h->fd);
    delete h;
}

Result<IcmpHandlePtr> icmpCreateHandle() {
    IcmpSocketKind kind = gKind.load();
    if (kind != IcmpSocketKind::automatic) return openKind(kind);
    auto dgram = openKind(IcmpSocketKind::datagram);
    if (dgram) return dgram;
    return openKind(IcmpSocketKind::raw);
}

IcmpSocketKind icmpHandleKind(const IcmpHandle& handle) {
    return handle.kind;
}

Result<IcmpEchoReply> icmpSendEcho(IcmpHandle& h, const std::array<std::uint8_t, 4>& dest,
                                   std::span<const std::uint8_t> payload,
                                   std::chrono::milliseconds timeout) {
    Request req;
    std::memcpy(&req.dest, dest.data(), 4);
    req.ident = h.ident;
    req.seq = h.nextSeq++;
    req.payload = payload;

    std::vector<std::uint8_t> packet(8);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet[0] = ICMP_ECHO;
    packet[4] = std::uint8_t(req.ident >> 8);
    packet[5] = std::uint8_t(req.ident);
    packet[6] = std::uint8_t(req.seq >> 8);
    packet[7] = std::uint8_t(req.seq);
    std::uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = std::uint8_t(sum >> 8);
    packet[3] = std::uint8_t(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = req.dest;

    Timing timing;
    timing.monoSent = nowNs(CLOCK_MONOTONIC);
    timing.realSent = nowNs(CLOCK_REALTIME);
    const std::int64_t deadline =
        timing.monoSent + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();

    if (::sendto(h.fd, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0)
        return fail(Error::wrap("icmp send failed", osError(errno)));

    for (;;) {
        std::int64_t left = deadline - nowNs(CLOCK_MONOTONIC);
        if (left <= 0) return fail("icmp reply timed out");
        timespec wait{static_cast<time_t>(left / 1'000'000'000),
                      static_cast<long>(left % 1'000'000'000)};
        pollfd pfd{h.fd, POLLIN, 0};
        int n = ::ppoll(&pfd, 1, &wait, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::wrap("icmp receive failed", osError(errno)));
        }
        if (n == 0) continue;

        if (pfd.revents & POLLERR) {
            // The error queue holds the send stamps and, on a datagram socket, the ICMP errors
            // that concern this socket's requests.
            while (auto got = receive(h, MSG_ERRQUEUE)) {
                if (got->icmpError) {
                    // The kernel rewrote our identifier, so only the sequence tells.
                    if (got->from == req.dest &&
                        quotesRequest(h.buffer.data(), got->length, req, false))
                        return IcmpEchoReply{got->icmpError->type, timing.roundTripMs()};
                } else if (got->stamp && *got->stamp >= timing.realSent) {
                    timing.kernelSent = got->stamp;  // only one request of ours is in flight
                }
            }
        }
        if (!(pfd.revents & (POLLIN | POLLERR))) continue;

        for (;;) {
            std::optional<Received> got;
            int err = 0;
            got = receive(h, 0, &err);
            if (!got) {
                if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) break;
                // An error the kernel set on the socket because of an ICMP error: those are
                // read whole from the error queue or the socket, so this is only a nudge.
                if (err == EINTR || isIcmpDerivedErrno(err)) continue;
                return fail(Error::wrap("icmp receive failed", osError(err)));
            }
            Parsed parsed;
            if (h.kind == IcmpSocketKind::raw) {
                parsed = parseRaw(h.buffer.data(), got->length, req);
            } else if (got->from == req.dest && isOurEchoReply(h.buffer.data(), got->length, req)) {
                parsed = {Match::reply, 0};
            }
            if (parsed.match == Match::none) continue;  // stray, late or someone else's
            timing.kernelReceived = got->stamp;
            return IcmpEchoReply{parsed.type, timing.roundTripMs()};
        }
    }
}

}  // namespace kv::platform
