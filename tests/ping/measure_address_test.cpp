// MeasureAddress and the steps under it against hosts in network namespaces: the median of four
// attempts, time-outs, late replies, ICMP errors, the TCP fallback's errors, sub-millisecond
// paths.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "ping_lab.h"

namespace {

using kv::platform::IcmpSocketKind;
using kvtest::nearDelay;
using kvtest::netns::hostIp;
using kvtest::netns::hostIp6;
using Clock = std::chrono::steady_clock;

std::int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string errorText(const kv::Result<std::int64_t>& r) {
    return r ? "value " + std::to_string(*r) : r.error().text();
}

kv::ping::IPv4 ipv4(const std::string& text) {
    auto ip = kv::ping::cachedHostIP(text);
    EXPECT_TRUE(ip) << text;
    return ip ? *ip : kv::ping::IPv4{};
}

std::span<const std::uint8_t> payload() {
    return {reinterpret_cast<const std::uint8_t*>(kv::ping::kEchoPayload.data()),
            kv::ping::kEchoPayload.size()};
}

class MeasureAddressLab : public kvtest::PingLabTest {};

// The slow cases run side by side, each on its own host, so the test takes as long as the
// slowest (four echo time-outs) instead of their sum.
TEST_F(MeasureAddressLab, AttemptsMedianAndTimeouts) {
    const std::string spread = hostIp(0), halfLost = hostIp(1), late = hostIp(2),
                      silentNoPort = hostIp(3);
    lab_->setDelays(spread, {40, 10, 30, 20});
    lab_->setDelays(halfLost, {30, -1, 50, -1});
    lab_->setDelay(late, 1050);  // each answer comes after its attempt gave up
    lab_->setDelay(silentNoPort, 20);
    lab_->blockIcmp({silentNoPort});

    auto timed = [](auto fn) {
        return std::async(std::launch::async, [fn] {
            auto start = Clock::now();
            auto r = fn();
            return std::make_pair(r, msSince(start));
        });
    };
    auto median = timed([&] { return kv::ping::MeasureAddress(withPort(spread)); });
    auto lost = timed([&] { return kv::ping::MeasureAddress(withPort(halfLost)); });
    auto stale = timed([&] { return kv::ping::measureICMPAttempts(late, 2); });
    auto noPort = timed([&] { return kv::ping::MeasureAddress(silentNoPort); });

    auto [m, mTook] = median.get();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(nearDelay(*m, 25));  // (20 + 30) / 2
    EXPECT_EQ(lab_->echoRequests(spread), 4);
    EXPECT_EQ(lab_->tcpSyns(spread), 0);

    auto [l, lTook] = lost.get();
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(nearDelay(*l, 40));  // (30 + 50) / 2; the lost two are left out
    EXPECT_GE(lTook, 2000);
    EXPECT_EQ(lab_->tcpSyns(halfLost), 0);

    // Attempt 1's reply arrives during attempt 2 and must not be taken for attempt 2's.
    auto [s, sTook] = stale.get();
    EXPECT_EQ(errorText(s), "icmp unreachable");
    EXPECT_GE(sTook, 2000);
    EXPECT_EQ(lab_->echoRequests(late), 2);

    // Without a port nothing falls back to TCP.
    auto [n, nTook] = noPort.get();
    EXPECT_EQ(errorText(n), "unreachable");
    EXPECT_GE(nTook, 4000);
    EXPECT_EQ(lab_->echoRequests(silentNoPort), 4);
    EXPECT_EQ(lab_->tcpSyns(silentNoPort), 0);
}

// An ICMP error that answers the request ends the attempt at once with its type, on either
// kind of socket (the raw socket reads it as a packet, the datagram socket from its error queue).
TEST_F(MeasureAddressLab, IcmpErrorsAndTimeout) {
    const std::string refused = hostIp(0), dead = hostIp(1), fine = hostIp(2);
    lab_->refuse({refused});
    lab_->makeDead({dead});
    lab_->setDelay(fine, 15);
    allowDatagramPing(true);
    for (auto kind : {IcmpSocketKind::datagram, IcmpSocketKind::raw}) {
        SCOPED_TRACE(kind == IcmpSocketKind::raw ? "raw" : "datagram");
        kv::platform::setIcmpSocketKind(kind);
        auto h = kv::platform::icmpCreateHandle();
        ASSERT_TRUE(h) << h.error().text();
        auto start = Clock::now();
        auto r = kv::ping::icmpSendOnce(**h, ipv4(refused), payload());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "icmp status 3");
        EXPECT_LT(msSince(start), 500);
        // The same handle goes on working for the next request.
        auto ok = kv::ping::icmpSendOnce(**h, ipv4(fine), payload());
        ASSERT_TRUE(ok) << ok.error().text();
        EXPECT_TRUE(nearDelay(*ok, 15));
    }
    auto h = kv::platform::icmpCreateHandle();
    ASSERT_TRUE(h);
    auto start = Clock::now();
    auto r = kv::ping::icmpSendOnce(**h, ipv4(dead), payload());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "icmp reply timed out");
    EXPECT_GE(msSince(start), 1000);
    EXPECT_EQ(kv::ping::MeasureAddress(withPort(refused)).error().text(), "unreachable");
}

TEST_F(MeasureAddressLab, TcpFallbackErrors) {
    const std::string dead = hostIp(0), open = hostIp(1), v6 = hostIp6(2);
    lab_->makeDead({dead});
    lab_->setDelay(open, 30);
    lab_->setDelay(v6, 30);

    auto start = Clock::now();
    auto timedOut = kv::ping::measureTCP(withPort(dead));
    auto took = msSince(start);
    EXPECT_EQ(errorText(timedOut), "tcp connect " + withPort(dead) + ": Connection timed out");
    EXPECT_GE(took, 1200);
    EXPECT_LT(took, 1500);

    auto refused = kv::ping::measureTCP(withPort(open, 1234));
    EXPECT_EQ(errorText(refused), "tcp connect " + withPort(open, 1234) + ": Connection refused");

    auto ok = kv::ping::measureTCP(withPort(open));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_TRUE(nearDelay(*ok, 30));
    auto ok6 = kv::ping::measureTCP(withPort(v6));
    ASSERT_TRUE(ok6) << ok6.error().text();
    EXPECT_TRUE(nearDelay(*ok6, 30));

    // An IPv6 host is never pinged; the fallback reaches it in brackets.
    auto addr6 = kv::ping::MeasureAddress(withPort(v6));
    ASSERT_TRUE(addr6) << addr6.error().text();
    EXPECT_TRUE(nearDelay(*addr6, 30));
    EXPECT_EQ(lab_->echoRequests(v6), 0);
    EXPECT_EQ(kv::ping::measureICMPFast(v6).error().text(), "no ipv4 address");
}

// Under a millisecond by ICMP and under two by TCP is no measurement: a host on this machine's
// loopback is "unreachable". The kernel's stamps make the ICMP case exact; the TCP case is timed
// by this thread, which a busy machine may delay, so it gets a few tries.
TEST_F(MeasureAddressLab, SubMillisecondPathsAreNoMeasurement) {
    auto h = kv::platform::icmpCreateHandle();
    ASSERT_TRUE(h) << h.error().text();
    for (int i = 0; i < 3; ++i) {
        auto r = kv::ping::icmpSendOnce(**h, ipv4("127.0.0.1"), payload());
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().text(), "icmp rtt zero");
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    ASSERT_EQ(::getsockname(fd, (sockaddr*)&a, &len), 0);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    std::string tcp, whole;
    for (int i = 0; i < 5 && (tcp != "tcp rtt too low" || whole != "unreachable"); ++i) {
        tcp = errorText(kv::ping::measureTCP(address));
        whole = errorText(kv::ping::MeasureAddress(address));
    }
    EXPECT_EQ(tcp, "tcp rtt too low");
    EXPECT_EQ(whole, "unreachable");
    ::close(fd);
}

TEST(MeasureAddress, EmptyHost) {
    for (const char* address : {"", ":27015", "[]:27015"})
        EXPECT_EQ(errorText(kv::ping::MeasureAddress(address)), "empty host") << address;
}

}  // namespace
