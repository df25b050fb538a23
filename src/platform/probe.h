// Many latency probes at once on one thread: echo requests over one ICMP socket, non-blocking
// TCP connects and UDP datagrams (the game's query protocol) over one socket per address family,
// all waited for together. The ping engine drives one loop per batch;
// src/platform/<os>/probe_<os>.cpp implements it (epoll on Linux).
//
// A loop belongs to the thread that drives it: every member except wake() must be called from
// that one thread. Probes are named by tags the caller chooses (below 2^63, each in use once at a
// time); answers come back from wait() as events carrying the tag. The loop never times a
// probe out by itself: the caller decides when to give up (forgetEcho, closeConnect), after
// which a late answer is skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/icmp.h"
#include "platform/net.h"
#include "util/error.h"

namespace kv::platform {

struct ProbeEvent {
    enum class Kind {
        // The answer to an echo request: an echo reply, or an ICMP error about the request.
        echoAnswered,
        // A connect completed; its socket is already closed, nothing was sent on it.
        connected,
        // A connect failed; error holds the system's text ("Connection refused").
        connectFailed,
        // A UDP datagram from the address the tag last sent to; payload holds it whole.
        datagram,
        // An ICMP error about a datagram the tag sent (the port is closed, the host
        // unreachable); error holds the system's text ("Connection refused").
        datagramFailed,
    };
    Kind kind = Kind::echoAnswered;
    std::uint64_t tag = 0;
    // echoAnswered: 0 for an echo reply, else the ICMP type of the error (3, 11 or 12).
    std::uint32_t icmpStatus = 0;
    // echoAnswered: the round trip, from the kernel's send and receive stamps where they agree
    // with the monotonic clock. connected: the handshake's round trip as the kernel measured it
    // where it has a sample (no SYN repeated), else from just before the connect call to when the
    // loop saw it complete. datagram: from the tag's last send to when the loop read it.
    std::chrono::nanoseconds elapsed{0};
    Error error;
    std::vector<std::uint8_t> payload;
};

class ProbeLoop {
  public:
    virtual ~ProbeLoop() = default;

    // Opens the loop's ICMP socket, of the kind setIcmpSocketKind chose; fails with
    // "icmp socket failed: <os error>" when no kind may be opened. Once is enough; later calls
    // return the first call's outcome.
    virtual Status openIcmp() = 0;
    // The kind the open socket uses (datagram or raw).
    virtual IcmpSocketKind icmpKind() const = 0;

    // Sends one echo request carrying payload to an IPv4 destination (octets in written order).
    // Its answer is matched by identifier, sequence, payload and source; answers to other
    // requests, sockets or processes are skipped. Fails with "icmp send failed: <os error>".
    virtual Status sendEcho(std::uint64_t tag, const std::array<std::uint8_t, 4>& dest,
                            std::span<const std::uint8_t> payload) = 0;
    // Gives up on an echo request; an answer that comes later is skipped.
    virtual void forgetEcho(std::uint64_t tag) = 0;

    // Starts a TCP connect (one descriptor until it ends). An attempt that fails at once gives
    // the system's text as the error and no event.
    virtual Status startConnect(std::uint64_t tag, const SocketAddress& to) = 0;
    // Gives up on a connect and closes its socket at once.
    virtual void closeConnect(std::uint64_t tag) = 0;

    // Sends one UDP datagram to `to` from the loop's socket for its family (opened on first use,
    // an ephemeral port). From then on, until forgetDatagrams, datagrams whose source is exactly
    // `to` (address and port) come back as events with this tag, and so do the ICMP errors about
    // datagrams sent to it; datagrams from anywhere else are dropped unread. An address belongs to
    // one tag at a time: "address in use" otherwise. Fails with "udp send failed: <os error>".
    virtual Status sendDatagram(std::uint64_t tag, const SocketAddress& to,
                                std::span<const std::uint8_t> payload) = 0;
    // Stops reporting datagrams for the tag.
    virtual void forgetDatagrams(std::uint64_t tag) = 0;

    // Waits until at least one event is there, wake() is called or `until` passes (no limit
    // when absent), then appends every event that is ready to out.
    virtual void wait(std::optional<std::chrono::steady_clock::time_point> until,
                      std::vector<ProbeEvent>& out) = 0;
    // Ends a wait() under way or the next one at once. Safe from any thread.
    virtual void wake() = 0;
};

// A loop with no probes yet; fails with "probe loop: <os error>".
Result<std::unique_ptr<ProbeLoop>> openProbeLoop();

}  // namespace kv::platform
