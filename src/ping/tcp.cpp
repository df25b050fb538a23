// The TCP fallback: the time a connection to the game port takes to open. Servers that drop
// ICMP still answer there, and the handshake costs one round trip.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ping/ping_internal.h"

namespace kv::ping {
namespace {

using Steady = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Connects within the deadline; 0 on success, else the errno that ended the attempt.
int connectBy(const addrinfo* ai, Steady::time_point deadline) {
    Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (s.fd < 0) return errno;
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    for (;;) {
        auto left = deadline - Steady::now();
        if (left <= Steady::duration::zero()) return ETIMEDOUT;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
        pollfd pfd{s.fd, POLLOUT, 0};
        int n = ::ppoll(&pfd, 1, &wait, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;  // closed on the way out: nothing is ever sent
    }
}

}  // namespace

Result<std::int64_t> measureTCP(const std::string& address) {
    const auto start = Steady::now();
    const auto deadline = start + std::chrono::milliseconds(kTcpTimeoutMs);

    auto [host, port] = splitAddress(address);
    if (port.empty()) return fail("tcp connect " + address + ": missing port in address");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return fail("lookup " + host + ": " + text);
    }
    int err = ETIMEDOUT;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        err = connectBy(ai, deadline);
        if (err == 0 || err == ETIMEDOUT) break;
    }
    freeaddrinfo(res);
    if (err != 0) return fail("tcp connect " + address + ": " + std::strerror(err));

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    if (ms <= 1) return fail("tcp rtt too low");
    return static_cast<std::int64_t>(ms);
}

}  // namespace kv::ping
