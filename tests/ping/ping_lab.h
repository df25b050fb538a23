// Fixture for ping tests against hosts in network namespaces: builds a lab and moves the test's
// thread (and so every thread the engine starts) into the lab's client namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netns_lab.h"
#include "platform/icmp.h"

namespace kvtest {

class PingLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto why = netns::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << "no network namespaces here: " << why;
        lab_ = std::make_unique<netns::Lab>();
        inside_ = std::make_unique<netns::ThreadNetns>(lab_->clientNsPath());
    }
    void TearDown() override {
        kv::platform::setIcmpSocketKind(kv::platform::IcmpSocketKind::automatic);
        inside_.reset();
        lab_.reset();
    }

    // Lets every group in the client namespace open ICMP datagram sockets.
    void allowDatagramPing(bool allow) {
        netns::writeSysctl(lab_->clientNsPath(), "net.ipv4.ping_group_range",
                           allow ? "0 2147483647" : "1 0");
    }

    static std::string withPort(const std::string& ip, int port = netns::kTcpPort) {
        return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
               std::to_string(port);
    }

    std::unique_ptr<netns::Lab> lab_;
    std::unique_ptr<netns::ThreadNetns> inside_;
};

// A measured value matches the delay configured for the path: never below it (the packet was
// held that long), and above it only by the time the packets took through two kernels and the
// delay line. That is well under a millisecond on an idle machine; on a small machine busy with
// builds the delay line itself is now and then late by several milliseconds, hence the loose
// bound for single values. TightShare compares values with the round trip the delay line
// really imposed (Lab::echoRoundTrips), which takes its lateness out.
inline constexpr int kLooseSlackMs = 25;

inline ::testing::AssertionResult nearDelay(std::int64_t measured, int delay,
                                            int slack = kLooseSlackMs) {
    if (measured >= delay && measured <= delay + slack) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "measured " << measured << " ms for a path of " << delay << " ms";
}

// Counts values within 2 ms of the path's real round trip; at least 90 % of a batch must be.
// (The remainder allows for this process's own stalls between the kernel's send stamp and the
// delay line picking the request up.)
struct TightShare {
    static constexpr double kSlackMs = 2;
    int tight = 0;
    int total = 0;
    void add(std::int64_t measured, double roundTrip) {
        ++total;
        if (double(measured) >= roundTrip - 1 && double(measured) <= roundTrip + kSlackMs) ++tight;
    }
    ::testing::AssertionResult mostlyTight() const {
        if (total > 0 && tight * 10 >= total * 9) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << tight << " of " << total << " values within "
                                             << kSlackMs << " ms of their path's round trip";
    }
};

}  // namespace kvtest
