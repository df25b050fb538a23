// MeasureHosts against real hosts in network namespaces: values, fallback, failures, the limit
// of hosts in flight, which answer goes to which host, the packet rate, descriptors,
// cancellation.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "ping_lab.h"

namespace {

using kv::platform::IcmpSocketKind;
using kvtest::nearDelay;
using kvtest::netns::hostIp;
using kvtest::netns::hostIp6;
using Clock = std::chrono::steady_clock;

// Everything the callback was given, in call order.
struct Recorder {
    std::mutex mu;
    std::vector<std::pair<std::string, std::int64_t>> calls;
    std::vector<Clock::time_point> times;

    kv::ping::ResultCallback callback() {
        return [this](const std::string& address, std::int64_t ms) {
            std::lock_guard lk(mu);
            calls.emplace_back(address, ms);
            times.push_back(Clock::now());
        };
    }
    std::map<std::string, std::vector<std::int64_t>> byAddress() {
        std::lock_guard lk(mu);
        std::map<std::string, std::vector<std::int64_t>> m;
        for (auto& [a, ms] : calls)
            m[a].push_back(ms);
        return m;
    }
    // The addresses in call order, for those that start with prefix.
    std::vector<std::string> order(const std::string& prefix) {
        std::lock_guard lk(mu);
        std::vector<std::string> v;
        for (auto& [a, ms] : calls)
            if (a.rfind(prefix, 0) == 0) v.push_back(a);
        return v;
    }
};

std::int64_t msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

struct KindCase {
    const char* name;
    IcmpSocketKind kind;
    bool datagramAllowed;
    IcmpSocketKind expected;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class MeasureHostsKinds : public kvtest::PingLabTest,
                          public ::testing::WithParamInterface<KindCase> {};

// A batch of hosts all in flight together, on each kind of socket.
//
// First alone, for accuracy: each value against the round trip the delay line really imposed
// on that host's echo, which on a busy machine can exceed the configured delay.
//
// Then with a separate fping process pinging the same hosts meanwhile. The batch's socket sees
// the answers to fping's requests (all of them, on a raw socket); the delays fall in classes
// 50 ms apart, so an answer taken by the wrong request shows whatever the machine's load.
TEST_P(MeasureHostsKinds, EveryHostGetsItsOwnDelay) {
    const KindCase& c = GetParam();
    allowDatagramPing(c.datagramAllowed);
    kv::platform::setIcmpSocketKind(c.kind);
    {
        auto h = kv::platform::icmpCreateHandle();
        ASSERT_TRUE(h) << h.error().text();
        EXPECT_EQ(kv::platform::icmpHandleKind(**h), c.expected);
    }

    auto measure = [&](int first, int count, auto delayOf, bool withFping) {
        std::vector<std::string> addresses;
        std::map<std::string, int> delay;
        std::vector<std::string> fping = {"fping", "-q", "-c", "3", "-p", "30", "-t", "500"};
        for (int i = first; i < first + count; ++i) {
            lab_->setDelay(hostIp(i), delayOf(i));
            addresses.push_back(withPort(hostIp(i)));
            delay[addresses.back()] = delayOf(i);
            fping.push_back(hostIp(i));
        }
        std::thread other;
        if (withFping)
            other = std::thread([&] {
                kvtest::netns::ThreadNetns in(lab_->clientNsPath());
                kvtest::netns::run(fping);
            });
        Recorder rec;
        kv::ping::MeasureHosts(kv::Context::background(), addresses, 48, rec.callback());
        if (other.joinable()) other.join();
        auto got = rec.byAddress();
        EXPECT_EQ(got.size(), addresses.size());
        std::vector<std::tuple<std::string, int, std::int64_t>> values;
        for (auto& [address, v] : got) {
            EXPECT_EQ(v.size(), 1u) << address;
            values.emplace_back(address, delay[address], v[0]);
        }
        return values;
    };

    kvtest::TightShare share;
    for (auto& [address, delay, ms] : measure(
             0, 40, [](int i) { return 20 + 9 * (i % 11); }, false)) {
        std::string ip = address.substr(0, address.find(':'));
        auto trips = lab_->echoRoundTrips(ip);
        ASSERT_EQ(trips.size(), 1u) << ip;
        EXPECT_GE(ms, delay) << address;
        EXPECT_GE(ms, std::int64_t(trips[0]) - 1) << address;
        share.add(ms, trips[0]);
    }
    EXPECT_TRUE(share.mostlyTight());

    if (!kvtest::netns::onPath("fping")) GTEST_SKIP() << "fping is not installed";
    for (auto& [address, delay, ms] : measure(
             100, 40, [](int i) { return 20 + 50 * (i % 4); }, true))
        EXPECT_TRUE(nearDelay(ms, delay, 40)) << address;
}

INSTANTIATE_TEST_SUITE_P(
    SocketKinds, MeasureHostsKinds,
    ::testing::Values(KindCase{"datagram", IcmpSocketKind::datagram, true,
                               IcmpSocketKind::datagram},
                      KindCase{"raw", IcmpSocketKind::raw, false, IcmpSocketKind::raw},
                      KindCase{"automatic_prefers_datagram", IcmpSocketKind::automatic, true,
                               IcmpSocketKind::datagram},
                      KindCase{"automatic_falls_back_to_raw", IcmpSocketKind::automatic, false,
                               IcmpSocketKind::raw}),
    [](const auto& info) { return std::string(info.param.name); });

class MeasureHostsLab : public kvtest::PingLabTest {};

// One batch with every kind of host: what is reported, with which value, how often, and which
// packets were sent for it.
TEST_F(MeasureHostsLab, FallbackFailuresGroupingAndDuplicates) {
    const std::string icmpHost = hostIp(0), tcpHost = hostIp(1), tcpNoPort = hostIp(2),
                      dead = hostIp(3), refused = hostIp(4), closedFirst = hostIp(5),
                      openFirst = hostIp(6), dup = hostIp(7), v6 = hostIp6(8);
    lab_->setDelay(icmpHost, 30);
    lab_->setDelay(tcpHost, 40);
    lab_->setDelay(tcpNoPort, 40);
    lab_->setDelay(dead, 20);
    lab_->setDelay(closedFirst, 25);
    lab_->setDelay(openFirst, 45);
    lab_->setDelay(dup, 25);
    lab_->setDelay(v6, 35);
    lab_->blockIcmp({tcpHost, tcpNoPort, closedFirst, openFirst});
    lab_->makeDead({dead});
    lab_->refuse({refused});

    const std::vector<std::string> addresses = {
        withPort(icmpHost),
        withPort(tcpHost),
        tcpNoPort,
        withPort(dead),
        withPort(refused),
        withPort(closedFirst, 1234),  // the first port seen is the one the fallback uses
        withPort(closedFirst),
        withPort(openFirst),
        withPort(openFirst, 1234),
        "",
        ":27015",  // empty host
        withPort(dup),
        withPort(dup),
        withPort(dup, 1),
        withPort(v6),
    };
    Recorder rec;
    auto start = Clock::now();
    kv::ping::MeasureHosts(kv::Context::background(), addresses, 48, rec.callback());
    auto took = msBetween(start, Clock::now());

    auto got = rec.byAddress();
    std::map<std::string, std::size_t> counts;
    for (auto& [a, v] : got)
        counts[a] = v.size();
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{withPort(icmpHost), 1},
                                                          {withPort(tcpHost), 1},
                                                          {withPort(openFirst), 1},
                                                          {withPort(openFirst, 1234), 1},
                                                          {withPort(dup), 2},
                                                          {withPort(dup, 1), 1},
                                                          {withPort(v6), 1}}));
    if (counts.size() != 7) return;
    EXPECT_TRUE(nearDelay(got[withPort(icmpHost)][0], 30));
    EXPECT_TRUE(nearDelay(got[withPort(tcpHost)][0], 40));
    EXPECT_TRUE(nearDelay(got[withPort(openFirst)][0], 45));
    EXPECT_EQ(got[withPort(openFirst, 1234)], got[withPort(openFirst)]);
    EXPECT_TRUE(nearDelay(got[withPort(dup)][0], 25));
    EXPECT_EQ(got[withPort(dup)][1], got[withPort(dup)][0]);
    EXPECT_EQ(got[withPort(dup, 1)], std::vector<std::int64_t>{got[withPort(dup)][0]});
    EXPECT_TRUE(nearDelay(got[withPort(v6)][0], 35));
    // A host's addresses are reported in list order.
    EXPECT_EQ(rec.order(dup + ":"),
              (std::vector<std::string>{withPort(dup), withPort(dup), withPort(dup, 1)}));
    EXPECT_EQ(rec.order(openFirst + ":"),
              (std::vector<std::string>{withPort(openFirst), withPort(openFirst, 1234)}));

    // What went over the wire: one echo request per IPv4 host, none to the IPv6 host; a TCP
    // connect only where the echo went unanswered and a port was given.
    for (auto& ip : {icmpHost, tcpHost, tcpNoPort, dead, refused, closedFirst, openFirst, dup})
        EXPECT_EQ(lab_->echoRequests(ip), 1) << ip;
    EXPECT_EQ(lab_->echoRequests(v6), 0);
    EXPECT_EQ(lab_->tcpSyns(icmpHost), 0);
    EXPECT_EQ(lab_->tcpSyns(dup), 0);
    EXPECT_EQ(lab_->tcpSyns(tcpNoPort), 0);
    EXPECT_EQ(lab_->tcpSyns(tcpHost), 1);
    EXPECT_GE(lab_->tcpSyns(dead), 1);  // the kernel may retransmit the SYN within 1200 ms
    EXPECT_EQ(lab_->tcpSyns(v6), 1);

    // The dead host costs one echo time-out, one query time-out and one connect time-out, in
    // parallel with the rest; the others' closed UDP ports refuse the query at once.
    EXPECT_GE(took, 1000 + 1000 + 1200);
    EXPECT_LT(took, 1000 + 1000 + 1200 + 1500);
}

// Where ICMP fails, the game's own query: a host that answers only that is measured by its
// round trip and gets no connect; a host whose query port is closed or silent goes on to TCP.
TEST_F(MeasureHostsLab, GameQueryWhereIcmpFails) {
    const std::string echo = hostIp(0), a2sOnly = hostIp(1), a2sAndTcp = hostIp(2),
                      closedUdp = hostIp(3), nothing = hostIp(4);
    for (auto& [ip, ms] : std::vector<std::pair<std::string, int>>{
             {echo, 30}, {a2sOnly, 40}, {a2sAndTcp, 50}, {closedUdp, 60}, {nothing, 20}})
        lab_->setDelay(ip, ms);
    lab_->answerA2s({echo, a2sOnly, a2sAndTcp});
    lab_->blockAllButUdp({a2sOnly});
    lab_->blockIcmp({a2sAndTcp, closedUdp});
    lab_->makeDead({nothing});

    Recorder rec;
    auto start = Clock::now();
    kv::ping::MeasureHosts(kv::Context::background(),
                           {withPort(echo), withPort(a2sOnly), withPort(a2sAndTcp),
                            withPort(closedUdp), withPort(nothing)},
                           0, rec.callback());
    auto took = msBetween(start, Clock::now());
    auto got = rec.byAddress();
    ASSERT_EQ(got.size(), 4u) << "all but the host that answers nothing";
    EXPECT_FALSE(got.count(withPort(nothing)));
    EXPECT_TRUE(nearDelay(got[withPort(echo)][0], 30));
    EXPECT_TRUE(nearDelay(got[withPort(a2sOnly)][0], 40));
    EXPECT_TRUE(nearDelay(got[withPort(a2sAndTcp)][0], 50));
    EXPECT_TRUE(nearDelay(got[withPort(closedUdp)][0], 60));

    EXPECT_EQ(lab_->a2sRequests(echo), 0);  // the echo answered: nothing more was asked
    EXPECT_EQ(lab_->a2sRequests(a2sOnly), 1);
    EXPECT_EQ(lab_->a2sRequests(a2sAndTcp), 1);
    EXPECT_EQ(lab_->tcpSyns(a2sOnly), 0);
    EXPECT_EQ(lab_->tcpSyns(a2sAndTcp), 0);
    EXPECT_EQ(lab_->tcpSyns(closedUdp), 1);
    EXPECT_GE(lab_->tcpSyns(nothing), 1);
    // The silent host: echo, query and connect time-outs one after the other.
    EXPECT_GE(took, 1000 + 1000 + 1200);
    EXPECT_LT(took, 1000 + 1000 + 1200 + 1500);
}

// The limit of hosts in flight at once is the one asked for, 4096 when none is given, also for
// fewer hosts. The delay line's peak of held echo requests is the number of hosts under way.
TEST_F(MeasureHostsLab, InFlightLimit) {
    struct Case {
        int limit;
        int hosts;
        int expectedParallel;
    };
    int next = 0;
    for (Case c : {Case{5, 20, 5}, Case{0, 40, 40}, Case{-3, 40, 40}, Case{48, 3, 3}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", hosts " + std::to_string(c.hosts));
        std::vector<std::string> addresses;
        for (int i = 0; i < c.hosts; ++i, ++next) {
            lab_->setDelay(hostIp(next), 150);
            addresses.push_back(withPort(hostIp(next)));
        }
        lab_->resetStats();
        Recorder rec;
        auto start = Clock::now();
        kv::ping::MeasureHosts(kv::Context::background(), addresses, c.limit, rec.callback());
        auto took = msBetween(start, Clock::now());
        EXPECT_EQ(rec.byAddress().size(), std::size_t(c.hosts));
        EXPECT_EQ(lab_->peakHeld(), c.expectedParallel);
        int rounds = (c.hosts + c.expectedParallel - 1) / c.expectedParallel;
        EXPECT_GE(took, rounds * 150);
    }
}

// Answers that come back in the reverse order of the requests, after their request gave up,
// from a source other than the host asked, or to another batch's socket at the same time: each
// host gets only its own answer, on either kind of socket.
TEST_F(MeasureHostsLab, AnswersGoOnlyToTheirOwnHost) {
    // Sent first, answered last; delays 70 ms apart, far more than a value's slack.
    std::vector<std::string> ordered;
    std::map<std::string, int> delay;
    for (int i = 0; i < 12; ++i) {
        ordered.push_back(withPort(hostIp(i)));
        delay[ordered.back()] = 30 + 70 * (11 - i);
        lab_->setDelay(hostIp(i), delay[ordered.back()]);
    }
    const std::string late = hostIp(20), forgedFor = hostIp(21), forgedFrom = hostIp(22),
                      slowTcp = hostIp(23);
    lab_->setDelay(late, 1100);
    // Keeps the batch running until after the late answer has come.
    lab_->setDelay(slowTcp, 300);
    lab_->blockIcmp({slowTcp});
    lab_->forgeReplies(forgedFor, forgedFrom, 30);
    lab_->setDelay(forgedFrom, 90);
    // No ports: without the fallback, a wrongly taken answer is the only way to a value.
    std::vector<std::string> batchA = ordered;
    batchA.insert(batchA.end(), {late, forgedFor, forgedFrom, withPort(slowTcp)});

    allowDatagramPing(true);
    for (auto kind : {IcmpSocketKind::datagram, IcmpSocketKind::raw}) {
        SCOPED_TRACE(kind == IcmpSocketKind::raw ? "raw" : "datagram");
        kv::platform::setIcmpSocketKind(kind);
        lab_->resetStats();
        Recorder a, b;
        std::thread other(
            [&] { kv::ping::MeasureHosts(kv::Context::background(), ordered, 0, b.callback()); });
        kv::ping::MeasureHosts(kv::Context::background(), batchA, 0, a.callback());
        other.join();

        auto gotA = a.byAddress(), gotB = b.byAddress();
        EXPECT_EQ(gotA.size(), ordered.size() + 2);
        EXPECT_EQ(gotB.size(), ordered.size());
        for (auto& address : ordered) {
            for (auto* got : {&gotA, &gotB}) {
                ASSERT_EQ((*got)[address].size(), 1u) << address;
                EXPECT_TRUE(nearDelay((*got)[address][0], delay[address])) << address;
            }
            EXPECT_EQ(lab_->echoRequests(address.substr(0, address.find(':'))), 2);
        }
        EXPECT_EQ(gotA.count(late), 0u);
        EXPECT_EQ(gotA.count(forgedFor), 0u);
        ASSERT_EQ(gotA[forgedFrom].size(), 1u);
        EXPECT_TRUE(nearDelay(gotA[forgedFrom][0], 90));
        ASSERT_EQ(gotA[withPort(slowTcp)].size(), 1u);
        EXPECT_TRUE(nearDelay(gotA[withPort(slowTcp)][0], 300));
        EXPECT_EQ(lab_->echoRequests(late), 1);
        EXPECT_EQ(lab_->echoRequests(forgedFor), 1);
    }
}

// What leaves the client namespace: echo requests and connection attempts together never more
// than kMaxPacketsPerMs in a millisecond. The delay line's clock reads packets a little late now
// and then on a busy machine, which bunches them, so the count is taken over 100 ms windows with
// room for 25 ms of such delay. Without the cap, the 1,000 requests would leave within a few ms,
// far more than a window allows; with it they take at least 1,000 / kMaxPacketsPerMs ms.
TEST_F(MeasureHostsLab, PacketRateCap) {
    constexpr int kHosts = 1000;
    std::vector<std::string> addresses, tcpOnly;
    for (int i = 0; i < kHosts; ++i) {
        lab_->setDelay(hostIp(i), 30);
        addresses.push_back(withPort(hostIp(i)));
        if (i % 3 == 0) tcpOnly.push_back(hostIp(i));
    }
    lab_->blockIcmp(tcpOnly);
    lab_->resetStats();
    Recorder rec;
    kv::ping::MeasureHosts(kv::Context::background(), addresses, 0, rec.callback());
    EXPECT_EQ(rec.byAddress().size(), addresses.size());

    auto times = lab_->probeTimes();
    EXPECT_EQ(times.size(), addresses.size() + tcpOnly.size());
    std::sort(times.begin(), times.end());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= std::chrono::milliseconds(100))
            ++first;
        most = std::max(most, last - first + 1);
    }
    EXPECT_LE(most, std::size_t(kv::ping::kMaxPacketsPerMs * (100 + 25)));
    // Echo requests all go before the first connect (which waits for the echo time-out).
    EXPECT_GE(times[kHosts - 1] - times.front(),
              std::chrono::milliseconds(kHosts / kv::ping::kMaxPacketsPerMs * 9 / 10));
}

// More hosts than the process may open descriptors: the connects are capped to what is left,
// so every host is still measured.
TEST_F(MeasureHostsLab, MoreHostsThanDescriptors) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++open;
    }
    std::vector<std::string> addresses, ips;
    for (int i = 0; i < 150; ++i) {
        lab_->setDelay(hostIp(i), 60);
        ips.push_back(hostIp(i));
        addresses.push_back(withPort(hostIp(i)));
    }
    lab_->blockIcmp(ips);  // every host needs a connect
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(open + 40);
    ASSERT_LT(tight.rlim_cur, addresses.size());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Recorder rec;
    kv::ping::MeasureHosts(kv::Context::background(), addresses, 0, rec.callback());
    setrlimit(RLIMIT_NOFILE, &saved);

    auto got = rec.byAddress();
    EXPECT_EQ(got.size(), addresses.size());
    for (auto& [address, v] : got)
        EXPECT_TRUE(nearDelay(v[0], 60)) << address;
    for (auto& ip : ips)
        EXPECT_GE(lab_->tcpSyns(ip), 1) << ip;
}

// Cancelled while under way: nothing more is sent, the measurements already running finish and
// are reported, and nothing else is measured or reported.
TEST_F(MeasureHostsLab, CancellationMidBatch) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 16; ++i) {
        lab_->setDelay(hostIp(i), 300);
        addresses.push_back(withPort(hostIp(i)));
    }
    auto ctx = kv::Context::withCancel(kv::Context::background());
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        cancelledAt = Clock::now();
        ctx->cancel();
    });
    Recorder rec;
    auto start = Clock::now();
    kv::ping::MeasureHosts(ctx, addresses, 4, rec.callback());
    auto returnedAt = Clock::now();
    canceller.join();

    // Four in flight: hosts 1-4 done at 300 ms, 5-8 under way at 450 ms and done at 600 ms.
    auto got = rec.byAddress();
    EXPECT_EQ(got.size(), 8u);
    int measured = 0;
    for (int i = 0; i < 16; ++i) {
        int echoes = lab_->echoRequests(hostIp(i));
        measured += echoes;
        EXPECT_EQ(echoes, got.count(withPort(hostIp(i))) ? 1 : 0) << hostIp(i);
    }
    EXPECT_EQ(measured, 8);
    int afterCancel = 0;
    for (auto t : rec.times)
        afterCancel += t > cancelledAt;
    EXPECT_EQ(afterCancel, 4);  // the four under way
    EXPECT_GE(msBetween(start, returnedAt), 600);
    EXPECT_LT(msBetween(start, returnedAt), 900);
}

TEST_F(MeasureHostsLab, CancelledBeforeStartMeasuresNothing) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 10; ++i)
        addresses.push_back(withPort(hostIp(i)));
    auto ctx = kv::Context::withCancel(kv::Context::background());
    ctx->cancel();
    Recorder rec;
    kv::ping::MeasureHosts(ctx, addresses, 48, rec.callback());
    EXPECT_TRUE(rec.calls.empty());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lab_->echoRequests(hostIp(i)), 0);
}

}  // namespace
