// Name resolution through getaddrinfo, and the descriptor headroom from RLIMIT_NOFILE and
// /proc/self/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/net.h"

namespace kv::platform {

// Only a return of 1 from inet_pton counts as parsed; 0 means the text is no address of that
// family. The 16 bytes fit the larger family, and what lands in them is thrown away.
bool isIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

namespace {

// A literal with a numeric port, without getaddrinfo: a batch asks this for thousands of hosts
// on the thread that paces its requests.
std::optional<SocketAddress> parseLiteral(const std::string& host, const std::string& port) {
    // The length limit keeps std::stoi from overflowing on a long digit string. A service name
    // such as "http" ends here too and is left to getaddrinfo.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // An empty port passes the digit check, since all_of holds for an empty range, but std::stoi
    // would throw on it.
    int number = port.empty() ? 0 : std::stoi(port);
    // Five digits reach 99999; without this, 70000 would wrap to port 4464 in the cast.
    if (number > 65535) return std::nullopt;
    SocketAddress a;
    a.port = std::uint16_t(number);
    if (inet_pton(AF_INET, host.c_str(), a.ip.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) == 1) return a;
    return std::nullopt;
}

}  // namespace

// Literals with a numeric port return early; the rest may block in getaddrinfo. An empty host is
// passed as null, which yields loopback addresses because AI_PASSIVE is not set.
Result<std::vector<SocketAddress>> resolveAddress(const std::string& host,
                                                  const std::string& port) {
    if (auto literal = parseLiteral(host, port)) return std::vector<SocketAddress>{*literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    // Reached by a literal whose port is a service name: the port still needs a lookup, the host
    // must not cause one.
    if (isIpLiteral(host)) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                         port.empty() ? nullptr : port.c_str(), &hints, &res);
    if (rc != 0) {
        // With EAI_SYSTEM the real cause is in errno.
        std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return fail("lookup " + host + ": " + text);
    }
    std::vector<SocketAddress> out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        SocketAddress a;
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // Address bytes stay in network order, as addressText expects them; only the port is
            // turned to host order.
            std::memcpy(a.ip.data(), &sin->sin_addr, 4);
            a.port = ntohs(sin->sin_port);
        } else if (ai->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            a.v6 = true;
            std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
            a.port = ntohs(sin6->sin6_port);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
}

// The brackets keep a v6 address apart from its port, as in "[::1]:443".
std::string addressText(const SocketAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.ip.data(), buf, sizeof buf);
    std::string host = address.v6 ? "[" + std::string(buf) + "]" : std::string(buf);
    return host + ":" + std::to_string(address.port);
}

// A limit of 1024 with 30 descriptors open gives 994. An unreadable limit gives 0, and the result
// never exceeds 1048576.
int descriptorHeadroom() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    long open = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++open;
        ::closedir(d);
        --open;  // the directory's own descriptor
    }
    // Must come before the cast: RLIM_INFINITY as a long is negative and would clamp to 0.
    if (lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
    long left = long(lim.rlim_cur) - open;
    return int(std::clamp(left, 0L, long(1 << 20)));
}

}  // namespace kv::platform
