// ICMP echo for the ping engine: open a handle, send one echo request and wait for its answer,
// close the handle. Each measurement opens its own handle, so handles are never shared between
// threads. src/platform/<os>/icmp_<os>.cpp implements these.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.h"

namespace kv::platform {

// Which kind of socket a handle uses. Linux offers an unprivileged ICMP datagram socket where
// net.ipv4.ping_group_range admits the process's group, and a raw socket to processes that hold
// CAP_NET_RAW. Other platforms have one kind and ignore the choice.
enum class IcmpSocketKind { automatic, datagram, raw };

// Chooses the socket kind for handles opened from now on, process-wide. automatic (the default)
// tries the datagram socket first and falls back to a raw one.
void setIcmpSocketKind(IcmpSocketKind kind);
IcmpSocketKind icmpSocketKind();

struct IcmpHandle;
struct IcmpHandleCloser {
    void operator()(IcmpHandle* h) const;
};
using IcmpHandlePtr = std::unique_ptr<IcmpHandle, IcmpHandleCloser>;

// Fails with "icmp socket failed: <os error>" when no kind of ICMP socket may be opened.
Result<IcmpHandlePtr> icmpCreateHandle();

// The kind the handle really uses (datagram or raw; never automatic).
IcmpSocketKind icmpHandleKind(const IcmpHandle& handle);

// What answered one echo request.
struct IcmpEchoReply {
    // 0 for an echo reply; otherwise the ICMP type of the error message that came back for the
    // request instead (3 destination unreachable, 11 time exceeded, 12 parameter problem).
    std::uint32_t status = 0;
    // Round-trip time in whole milliseconds, the fraction dropped.
    std::uint32_t roundTripMs = 0;
};

// Sends one echo request carrying the payload to an IPv4 destination (octets in written order)
// and blocks until its own answer arrives or the time-out passes. Answers to other requests,
// other handles or other processes are skipped. Fails with "icmp send failed: <os error>",
// "icmp receive failed: <os error>" or "icmp reply timed out".
Result<IcmpEchoReply> icmpSendEcho(IcmpHandle& handle, const std::array<std::uint8_t, 4>& dest,
                                   std::span<const std::uint8_t> payload,
                                   std::chrono::milliseconds timeout);

}  // namespace kv::platform
