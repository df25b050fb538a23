// Server addresses as text: the strict syntax a join accepts, and IP literals in their usual
// written form. Pure functions, shared by the link check and the join.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// A server address split into host and port. The host is an IPv4 literal, an IPv6 literal
// (without brackets) or an ASCII host name; the port text is as written (digits, 1-65535).
struct ServerAddress {
    enum class Kind { ipv4, ipv6, name };
    Kind kind = Kind::name;
    std::string host;
    std::optional<std::string> port;
    bool bracketed = false;  // an IPv6 host was written in brackets
};

// Accepts only "host", "host:port", "[v6]" or "[v6]:port" and a bare IPv6 literal, where host
// is an IPv4 literal (four decimal octets, no leading zeros), an IPv6 literal or a name of
// letters, digits, hyphens and dots. Anything else (white space, paths, query or percent
// signs, other scripts, a port outside 1-65535) gives nothing. The unspecified addresses
// (0.0.0.0, ::, ::ffff:0.0.0.0) name no server: a game handed one joins whatever listens on
// the player's own machine, so they give nothing too.
std::optional<ServerAddress> parseServerAddress(std::string_view text);

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

// The usual form: dotted quad, or IPv6 in lower case with the longest run of zero groups
// shortened to "::". An IPv4-mapped IPv6 address is written as its IPv4 address.
std::string formatIPv4(const std::array<std::uint8_t, 4>& ip);
std::string formatIPv6(const std::array<std::uint8_t, 16>& ip);

// Whether text is an IP literal of the unspecified address ("0.0.0.0", "::" or IPv4-mapped).
bool isUnspecifiedIp(std::string_view text);

// An IP literal in its usual form (IPv4-mapped IPv6 as IPv4), or nothing when the text is not
// one.
std::optional<std::string> canonicalIp(std::string_view text);

}  // namespace kv
