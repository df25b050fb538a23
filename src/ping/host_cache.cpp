// The process-wide cache of IPv4 addresses by host text. Entries never expire and are never
// removed; a host that did not resolve to an IPv4 address stays "none", so a dead name costs one
// resolver call per process instead of one per measurement.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ping/ping_internal.h"

namespace kv::ping {
namespace {

struct HostCache {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::optional<IPv4>> entries;  // nullopt: "none"
};

HostCache& cache() {
    static HostCache* c = new HostCache;  // outlives worker threads still running at exit
    return *c;
}

void store(const std::string& host, std::optional<IPv4> value) {
    auto& c = cache();
    std::unique_lock lk(c.mu);
    c.entries[host] = value;
}

Error resolverError(const std::string& host, int rc) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + text);
}

}  // namespace

Result<IPv4> cachedHostIP(const std::string& host) {
    {
        auto& c = cache();
        std::shared_lock lk(c.mu);
        auto it = c.entries.find(host);
        if (it != c.entries.end()) {
            if (it->second) return *it->second;
            return fail("no ipv4 address");
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        Error err = resolverError(host, rc);
        store(host, std::nullopt);
        return fail(err);
    }
    std::optional<IPv4> found;
    for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
        IPv4 ip;
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::memcpy(ip.data(), &sin->sin_addr, 4);
            found = ip;
        } else if (ai->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
                std::memcpy(ip.data(), sin6->sin6_addr.s6_addr + 12, 4);
                found = ip;
            }
        }
    }
    freeaddrinfo(res);
    store(host, found);
    if (!found) return fail("no ipv4 address");
    return *found;
}

}  // namespace kv::ping
