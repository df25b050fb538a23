// ICMP echo on Linux, one request at a time through a handle of its own (see icmp_wire.h for
// how sockets are opened and answers matched).
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/icmp.h"
#include "platform/linux/icmp_wire.h"

namespace kv::platform {

struct IcmpHandle {
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::datagram;
    std::uint16_t ident = 0;
    std::uint16_t nextSeq = 1;
    std::vector<std::uint8_t> buffer;  // receive buffer, reused by every attempt
};

namespace {

using namespace icmpwire;

std::atomic<IcmpSocketKind> gKind{IcmpSocketKind::automatic};

std::uint32_t roundTripMs(const Timing& t) {
    return static_cast<std::uint32_t>(t.roundTripNs(nowNs(CLOCK_MONOTONIC)) / 1'000'000);
}

Result<IcmpHandlePtr> openKind(IcmpSocketKind kind) {
    auto s = openSocketOfChoice(kind);
    if (!s) return fail(s.error());
    IcmpHandlePtr h(new IcmpHandle);
    h->fd = s->fd;
    h->kind = s->kind;
    h->ident = s->ident;
    h->buffer.resize(2048);
    std::minstd_rand rng(std::random_device{}());
    h->nextSeq = static_cast<std::uint16_t>(rng());
    return h;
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
    return openKind(gKind.load());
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

    std::vector<std::uint8_t> packet = buildEcho(req);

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
            while (auto got = receive(h.fd, h.buffer, MSG_ERRQUEUE)) {
                if (got->icmpError) {
                    // The kernel rewrote our identifier, so only the sequence tells.
                    if (got->from == req.dest &&
                        quotesRequest(h.buffer.data(), got->length, req, false))
                        return IcmpEchoReply{got->icmpError->type, roundTripMs(timing)};
                } else if (got->stamp && *got->stamp >= timing.realSent) {
                    timing.kernelSent = got->stamp;  // only one request of ours is in flight
                }
            }
        }
        if (!(pfd.revents & (POLLIN | POLLERR))) continue;

        for (;;) {
            std::optional<Received> got;
            int err = 0;
            got = receive(h.fd, h.buffer, 0, &err);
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
            return IcmpEchoReply{parsed.type, roundTripMs(timing)};
        }
    }
}

}  // namespace kv::platform
