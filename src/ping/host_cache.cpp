// The process-wide cache of IPv4 addresses by host text. Entries never expire and are never
// removed; a host that did not resolve to an IPv4 address stays "none", so a dead name costs one
// resolver call per process instead of one per measurement.
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ping/ping_internal.h"
#include "platform/net.h"

namespace kv::ping {
namespace {

struct HostCache {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::optional<IPv4>> entries;  // nullopt: "none"
};

HostCache& cache() {
    static HostCache* c = new HostCache;  // outlives threads still running at exit
    return *c;
}

void store(const std::string& host, std::optional<IPv4> value) {
    auto& c = cache();
    std::unique_lock lk(c.mu);
    c.entries[host] = value;
}

// An IPv4 address, or an IPv6 address that maps one (::ffff:a.b.c.d).
std::optional<IPv4> ipv4Of(const platform::SocketAddress& a) {
    IPv4 ip;
    if (!a.v6) {
        std::copy_n(a.ip.begin(), 4, ip.begin());
        return ip;
    }
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(kMapped), std::end(kMapped), a.ip.begin())) return std::nullopt;
    std::copy_n(a.ip.begin() + 12, 4, ip.begin());
    return ip;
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
    auto addresses = platform::resolveAddress(host, "");
    if (!addresses) {
        store(host, std::nullopt);
        return fail(addresses.error());
    }
    std::optional<IPv4> found;
    for (const auto& a : *addresses)
        if ((found = ipv4Of(a))) break;
    store(host, found);
    if (!found) return fail("no ipv4 address");
    return *found;
}

}  // namespace kv::ping
