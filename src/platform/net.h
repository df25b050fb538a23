// Addresses and name resolution for the ping engine, and how many descriptors it may still open.
// src/platform/<os>/net_<os>.cpp implements these. All functions are safe to call from any
// thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace kv::platform {

// An IPv4 or IPv6 address with a port. IPv4 octets stand in the first four bytes, in written
// order; the port is in host order.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
};

// True when host is an IPv4 or IPv6 literal (no brackets), which resolves without asking
// anyone.
bool isIpLiteral(const std::string& host);

// The addresses of host, in the resolver's order, with the port given as a number or a service
// name ("27015", "http"); an empty port gives port 0. Literals resolve to themselves without a
// look-up; names ask the system resolver and may block for as long as it takes. Fails with
// "lookup <host>: <resolver's text>".
Result<std::vector<SocketAddress>> resolveAddress(const std::string& host, const std::string& port);

// The address as text: "203.0.113.5:27015" or "[2001:db8::1]:27015".
std::string addressText(const SocketAddress& address);

// How many more descriptors this process may open before it reaches its limit (the soft
// RLIMIT_NOFILE less the descriptors open now); at least 0.
int descriptorHeadroom();

}  // namespace kv::platform
