// The connect link of a join: a server address as the list shows it turned into
// "steam://connect/<address>", with host names resolved to an IP address.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace kv {

// Host name → its IP addresses as text, in the resolver's order. May block; a join waits for it
// only as long as its limit.
using ResolveFn = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver.
ResolveFn systemResolver();

// Runs the look-up on a thread of its own and waits at most `limit` (nothing when it took
// longer): the system's resolver cannot be interrupted, so a slow one finishes alone and its
// answer is dropped.
std::optional<Result<std::vector<std::string>>> resolveWithin(const ResolveFn& resolve,
                                                              const std::string& host,
                                                              std::chrono::milliseconds limit);

// The address a name's look-up gives a server: the first IPv4 address (an IPv4-mapped one
// counts), else the first of any kind, in its usual form; the unspecified addresses never.
std::optional<std::string> chooseServerIp(const std::vector<std::string>& ips);

// The link for an address, cleaned as the list's addresses may come (white space around, a
// connect prefix already there, any letter case). An empty result means there was no address.
// Fails with "invalid server address" unless the address is an IP literal or a plain host name
// with an optional port, so nothing but an address ever reaches the link's handler. A name is
// resolved (the first IPv4 address, else the first address); a name that does not resolve stays
// as written; a look-up that takes longer than `lookupLimit` fails with a text naming the host.
Result<std::string> buildConnectURL(const std::string& address, const ResolveFn& resolve,
                                    std::chrono::milliseconds lookupLimit);

}  // namespace kv
