// The engine in a process of its own inside the lab's client namespace: as an unprivileged user
// (the datagram socket where the namespace allows it; only the TCP fallback where it does not),
// and with a hosts file of the namespace's own, to show that a name that failed once stays
// failed in the cache after it starts resolving.
//
// The parent test starts this same binary under `ip netns exec` (and setpriv) with one of the
// DISABLED_ tests below selected; those run only when started that way.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "ping_lab.h"

namespace {

using kvtest::nearDelay;
using kvtest::netns::hostIp;
using kvtest::netns::kTcpPort;

// The hosts both sides agree on.
const std::string kEchoHost = hostIp(0);  // answers echo requests, 35 ms
const std::string kTcpHost = hostIp(1);   // TCP only, 45 ms
const std::string kLateHost = hostIp(2);  // answers everything, 25 ms
constexpr const char* kDone = "KV-CHILD-DONE";

std::string port(const std::string& host) {
    return host + ":" + std::to_string(kTcpPort);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::map<std::string, std::int64_t> measureAll(const std::vector<std::string>& addresses) {
    std::mutex mu;
    std::map<std::string, std::int64_t> got;
    kv::ping::MeasureHosts(kv::Context::background(), addresses, 48,
                           [&](const std::string& a, std::int64_t ms) {
                               std::lock_guard lk(mu);
                               got[a] = ms;
                           });
    return got;
}

// ---- the child's side -----------------------------------------------------------------------

class PingChild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("KV_PING_CHILD_MODE").empty())
            GTEST_SKIP() << "runs only as a child of the namespace tests";
    }
};

TEST_F(PingChild, DISABLED_Unprivileged) {
    ASSERT_NE(::geteuid(), 0u) << "the child should run as an ordinary user";
    kv::platform::setIcmpSocketKind(kv::platform::IcmpSocketKind::raw);
    auto raw = kv::platform::icmpCreateHandle();
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().text(), "icmp socket failed: Operation not permitted");
    kv::platform::setIcmpSocketKind(kv::platform::IcmpSocketKind::automatic);

    auto got = measureAll({port(kEchoHost), port(kTcpHost), kLateHost});
    if (env("KV_PING_CHILD_MODE") == "datagram") {
        auto h = kv::platform::icmpCreateHandle();
        ASSERT_TRUE(h) << h.error().text();
        EXPECT_EQ(kv::platform::icmpHandleKind(**h), kv::platform::IcmpSocketKind::datagram);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(nearDelay(got[kLateHost], 25));
    } else {
        auto h = kv::platform::icmpCreateHandle();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().text().rfind("icmp socket failed: ", 0), 0u) << h.error().text();
        // Only the TCP fallback measures: the host without a port gets nothing.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got.count(kLateHost), 0u);
    }
    EXPECT_TRUE(nearDelay(got[port(kEchoHost)], 35));
    EXPECT_TRUE(nearDelay(got[port(kTcpHost)], 45));
    if (!HasFailure()) std::cout << kDone << std::endl;
}

TEST_F(PingChild, DISABLED_HostsFile) {
    // `ip netns exec` must have mounted the namespace's hosts file over /etc/hosts; the test
    // changes only that file, through its own path.
    const std::string file = env("KV_PING_CHILD_HOSTS_FILE");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat("/etc/hosts", &a), 0);
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    ASSERT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << "/etc/hosts is not " << file;

    // A name: resolved once, cached, measured by ICMP.
    auto known = kv::ping::cachedHostIP("kv-known-host");
    ASSERT_TRUE(known) << known.error().text();
    auto ms = kv::ping::MeasureAddress("kv-known-host:" + std::to_string(kTcpPort));
    ASSERT_TRUE(ms) << ms.error().text();
    EXPECT_TRUE(nearDelay(*ms, 35));

    // A name that does not resolve: the resolver's error once, then the cached "none".
    auto first = kv::ping::cachedHostIP("kv-late-host");
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().text(), "no ipv4 address");
    auto bracketed = kv::ping::cachedHostIP("[2001:db8::7]");
    ASSERT_FALSE(bracketed);
    EXPECT_NE(bracketed.error().text(), "no ipv4 address");
    EXPECT_EQ(kv::ping::cachedHostIP("[2001:db8::7]").error().text(), "no ipv4 address");

    // Now the name resolves ...
    {
        std::ofstream f(file, std::ios::app);
        f << kLateHost << " kv-late-host\n";
    }
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("kv-late-host", nullptr, nullptr, &res), 0);
    freeaddrinfo(res);
    // ... but the cache keeps its "none": no echo request is sent. The TCP fallback resolves
    // the name itself, so an address with a port is still measured.
    EXPECT_EQ(kv::ping::cachedHostIP("kv-late-host").error().text(), "no ipv4 address");
    EXPECT_EQ(kv::ping::MeasureAddress("kv-late-host").error().text(), "unreachable");
    auto viaTcp = kv::ping::MeasureAddress("kv-late-host:" + std::to_string(kTcpPort));
    ASSERT_TRUE(viaTcp) << viaTcp.error().text();
    EXPECT_TRUE(nearDelay(*viaTcp, 25));
    if (!HasFailure()) std::cout << kDone << std::endl;
}

// ---- the parent's side ----------------------------------------------------------------------

class PingInOwnProcess : public kvtest::PingLabTest {
  protected:
    void SetUp() override {
        kvtest::PingLabTest::SetUp();
        if (IsSkipped()) return;
        lab_->setDelay(kEchoHost, 35);
        lab_->setDelay(kTcpHost, 45);
        lab_->setDelay(kLateHost, 25);
        lab_->blockIcmp({kTcpHost});
    }

    // Runs one child test; it passed only if it ran to its end.
    void runChild(const std::string& test, const std::string& mode, bool unprivileged,
                  std::vector<std::string> extraEnv = {}) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        std::vector<std::string> argv = {"ip", "netns", "exec", lab_->clientNs()};
        if (unprivileged) {
            if (!kvtest::netns::onPath("setpriv")) GTEST_SKIP() << "setpriv (util-linux) missing";
            // nobody: no capabilities, no groups of root's.
            for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "--inh-caps=-all", "--"})
                argv.push_back(a);
        }
        argv.push_back(self);
        argv.push_back("--gtest_also_run_disabled_tests");
        argv.push_back("--gtest_filter=PingChild.DISABLED_" + test);
        extraEnv.push_back("KV_PING_CHILD_MODE=" + mode);
        auto r = kvtest::netns::run(argv, {}, extraEnv);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(kDone), std::string::npos) << r.output;
    }
};

TEST_F(PingInOwnProcess, UnprivilegedUsesTheDatagramSocket) {
    allowDatagramPing(true);
    runChild("Unprivileged", "datagram", true);
    EXPECT_EQ(lab_->echoRequests(kEchoHost), 1);
    EXPECT_EQ(lab_->tcpSyns(kEchoHost), 0);
}

TEST_F(PingInOwnProcess, UnprivilegedWithoutIcmpFallsBackToTcp) {
    allowDatagramPing(false);
    runChild("Unprivileged", "noicmp", true);
    EXPECT_EQ(lab_->echoRequests(kEchoHost), 0);
    EXPECT_EQ(lab_->tcpSyns(kEchoHost), 1);
    EXPECT_EQ(lab_->tcpSyns(kLateHost), 0);
}

TEST_F(PingInOwnProcess, FailedNameStaysFailedInTheCache) {
    std::string file =
        lab_->writeClientEtc("127.0.0.1 localhost\n" + kEchoHost + " kv-known-host\n");
    runChild("HostsFile", "hosts", false, {"KV_PING_CHILD_HOSTS_FILE=" + file});
    EXPECT_EQ(lab_->echoRequests(kEchoHost), 4);  // MeasureAddress makes four attempts
    EXPECT_EQ(lab_->echoRequests(kLateHost), 0);
    EXPECT_EQ(lab_->tcpSyns(kLateHost), 1);
}

}  // namespace
