// ICMP echo on Linux, the parts shared by the one-request handle (icmp_linux.cpp) and the
// many-request probe loop (probe_linux.cpp): opening the socket, building requests, reading
// messages with their kernel stamps, and deciding whether a message answers a given request.
//
// An unprivileged ICMP datagram socket is preferred: the kernel picks the identifier, computes
// the checksum and hands the socket only the replies that carry its identifier. Where
// net.ipv4.ping_group_range shuts the process out, a raw socket does the same work by hand;
// every raw ICMP socket of the machine sees every ICMP message, so replies are matched on
// identifier, sequence, payload and source, and everything else is skipped.
#pragma once

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "platform/icmp.h"

namespace kv::platform::icmpwire {

inline Error osError(int err) {
    char buf[256];
    // The GNU variant may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(text);
}

// Identifiers for raw sockets: distinct for every socket this process has open (a socket lives
// far shorter than 65536 openings), starting at a random point so two processes rarely share one.
inline std::uint16_t nextRawIdent() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
    return next.fetch_add(1, std::memory_order_relaxed);
}

inline std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (len & 1) sum += std::uint32_t(data[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t get16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}

// Lets through echo replies that carry the socket's identifier and the error messages that may
// concern an echo request, so a raw socket is not woken for the traffic of other measurements.
inline void attachRawFilter(int fd, std::uint16_t ident) {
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

struct OpenedSocket {
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::datagram;
    std::uint16_t ident = 0;
};

// Opens a non-blocking ICMP socket of one kind (datagram or raw) with receive stamps and send
// stamps on the error queue; each send stamp carries the number of the send it belongs to
// (0 for the first send on the socket), so many requests in flight each find their own.
inline Result<OpenedSocket> openSocket(IcmpSocketKind kind) {
    int type = kind == IcmpSocketKind::raw ? SOCK_RAW : SOCK_DGRAM;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) return fail(Error::wrap("icmp socket failed", osError(errno)));
    OpenedSocket s{fd, kind, 0};
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Send stamps come back on the error queue, without a copy of the packet.
    int tx = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
             SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &tx, sizeof tx);
    if (kind == IcmpSocketKind::datagram) {
        // Binding to port 0 makes the kernel choose the identifier now, so it is known before
        // the first request goes out. Error messages for our requests arrive on the error queue.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            Error e = osError(errno);
            ::close(fd);
            return fail(Error::wrap("icmp socket failed", e));
        }
        s.ident = ntohs(bound.sin_port);
        (void)setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    } else {
        s.ident = nextRawIdent();
        attachRawFilter(fd, s.ident);
    }
    return s;
}

// automatic: the datagram kind first, the raw kind where that is refused.
inline Result<OpenedSocket> openSocketOfChoice(IcmpSocketKind choice) {
    if (choice != IcmpSocketKind::automatic) return openSocket(choice);
    auto dgram = openSocket(IcmpSocketKind::datagram);
    if (dgram) return dgram;
    return openSocket(IcmpSocketKind::raw);
}

inline std::int64_t nanos(const timespec& ts) {
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return nanos(ts);
}

// When a request left and when its answer came in. The kernel's stamps (taken as the packet
// passed the device on the way out and in) leave out how long this thread took to send and to
// wake up, which on a busy machine is often more than the path itself. They are wall-clock
// times, so they are trusted only while they agree with the monotonic clock around them.
struct Timing {
    std::int64_t monoSent = 0;  // monotonic, just before the send call
    std::int64_t realSent = 0;  // wall clock, just before the send call
    std::optional<std::int64_t> kernelSent;
    std::optional<std::int64_t> kernelReceived;

    std::int64_t roundTripNs(std::int64_t monoNow) const {
        std::int64_t elapsed = monoNow - monoSent;
        std::int64_t rtt = elapsed;
        if (kernelReceived) {
            std::int64_t from = kernelSent ? *kernelSent : realSent;
            std::int64_t k = *kernelReceived - from;
            if (k >= 0 && k <= elapsed) rtt = k;
        }
        return rtt < 0 ? 0 : rtt;
    }
};

// Errors that the kernel reports on a socket because an ICMP error arrived. The error message
// itself is read separately, so these only tell us to look again.
inline bool isIcmpDerivedErrno(int err) {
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

inline std::vector<std::uint8_t> buildEcho(const Request& req) {
    std::vector<std::uint8_t> packet(8 + req.payload.size());
    std::copy(req.payload.begin(), req.payload.end(), packet.begin() + 8);
    packet[0] = ICMP_ECHO;
    packet[4] = std::uint8_t(req.ident >> 8);
    packet[5] = std::uint8_t(req.ident);
    packet[6] = std::uint8_t(req.seq >> 8);
    packet[7] = std::uint8_t(req.seq);
    std::uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = std::uint8_t(sum >> 8);
    packet[3] = std::uint8_t(sum);
    return packet;
}

// An echo request header (8 bytes) as we sent it, quoted inside an error message or returned
// on the error queue.
inline bool quotesRequest(const std::uint8_t* icmp, std::size_t len, const Request& req,
                          bool checkIdent) {
    if (len < 8 || icmp[0] != ICMP_ECHO) return false;
    if (checkIdent && get16(icmp + 4) != req.ident) return false;
    return get16(icmp + 6) == req.seq;
}

inline bool isOurEchoReply(const std::uint8_t* icmp, std::size_t len, const Request& req) {
    if (len != 8 + req.payload.size() || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) return false;
    if (get16(icmp + 4) != req.ident || get16(icmp + 6) != req.seq) return false;
    return std::memcmp(icmp + 8, req.payload.data(), req.payload.size()) == 0;
}

enum class Match { none, reply, error };
struct Parsed {
    Match match = Match::none;
    std::uint32_t type = 0;
};

// The ICMP part of a message read from a raw socket, and for an error message the echo request
// it quotes; null where the message is neither an echo reply nor such an error.
struct RawView {
    const std::uint8_t* icmp = nullptr;
    std::size_t icmpLen = 0;
    std::uint32_t src = 0;
    const std::uint8_t* quoted = nullptr;  // the quoted request's ICMP header, errors only
    std::size_t quotedLen = 0;
    std::uint32_t quotedDst = 0;
};

inline std::optional<RawView> viewRaw(const std::uint8_t* p, std::size_t len) {
    if (len < 20 || (p[0] >> 4) != 4) return std::nullopt;
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + 8) return std::nullopt;
    RawView v;
    std::memcpy(&v.src, p + 12, 4);
    v.icmp = p + ihl;
    v.icmpLen = len - ihl;
    if (v.icmp[0] == ICMP_ECHOREPLY) return v;
    if (v.icmp[0] != ICMP_DEST_UNREACH && v.icmp[0] != ICMP_TIME_EXCEEDED &&
        v.icmp[0] != ICMP_PARAMETERPROB)
        return std::nullopt;
    // Error message: 8 bytes of ICMP header, then the quoted IP header and 8 bytes of ours.
    const std::uint8_t* inner = v.icmp + 8;
    std::size_t innerLen = v.icmpLen - 8;
    if (innerLen < 20 || (inner[0] >> 4) != 4 || inner[9] != IPPROTO_ICMP) return std::nullopt;
    std::size_t innerIhl = std::size_t(inner[0] & 0x0f) * 4;
    if (innerIhl < 20 || innerLen < innerIhl + 8) return std::nullopt;
    std::memcpy(&v.quotedDst, inner + 16, 4);
    v.quoted = inner + innerIhl;
    v.quotedLen = innerLen - innerIhl;
    return v;
}

// The sequence number a raw message would answer, to find the request it may belong to.
inline std::optional<std::uint16_t> rawSequence(const RawView& v) {
    if (v.quoted) return get16(v.quoted + 6);
    return get16(v.icmp + 6);
}

// A raw socket delivers the IP header too: replies come from the destination, and error
// messages quote our request's IP header (sent to the destination) and its first 8 bytes.
inline Parsed parseRaw(const std::uint8_t* p, std::size_t len, const Request& req) {
    auto v = viewRaw(p, len);
    if (!v) return {};
    if (!v->quoted) {
        if (v->src == req.dest && isOurEchoReply(v->icmp, v->icmpLen, req))
            return {Match::reply, 0};
        return {};
    }
    if (v->quotedDst != req.dest || !quotesRequest(v->quoted, v->quotedLen, req, true)) return {};
    return {Match::error, v->icmp[0]};
}

struct IcmpErrorInfo {
    std::uint32_t type = 0;
};

struct Received {
    std::size_t length = 0;
    std::uint32_t from = 0;  // network order
    std::optional<std::int64_t> stamp;
    std::optional<std::uint32_t> stampId;    // a send stamp: the number of the send it belongs to
    std::optional<IcmpErrorInfo> icmpError;  // error queue: an ICMP error, not a send stamp
};

// One message from the socket or its error queue into buffer. Empty when there is nothing to
// read (err 0 or EAGAIN) or on failure (err set).
inline std::optional<Received> receive(int fd, std::vector<std::uint8_t>& buffer, int flags,
                                       int* errOut = nullptr) {
    alignas(cmsghdr) char control[512];
    iovec iov{buffer.data(), buffer.size()};
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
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
            if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) r.stampId = ee.ee_data;
        }
    }
    r.stamp = stampNs ? stampNs : stamping;
    return r;
}

}  // namespace kv::platform::icmpwire
