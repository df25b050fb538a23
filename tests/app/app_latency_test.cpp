// The application's latency scheduling with the real engine against namespace test hosts: what
// the page reports on screen ends up measured in the rows.
#include <gtest/gtest.h>

#include "app/app.h"
#include "ping/ping_lab.h"
#include "support/app_peer.h"
#include "support/recording_host.h"

namespace {

using kvtest::nearDelay;
using kvtest::netns::hostIp;

class NoSource : public kv::Provider {
  public:
    kv::Result<std::vector<kv::Server>> Fetch(const kv::ContextPtr&) override {
        return std::vector<kv::Server>{};
    }
};

class AppLatency : public kvtest::PingLabTest {};

TEST_F(AppLatency, VisibleRowsGetRealLatencies) {
    lab_->setDelay(hostIp(0), 25);
    lab_->setDelay(hostIp(1), 60);
    lab_->blockIcmp({hostIp(1)});  // answers only the TCP fallback
    lab_->makeDead({hostIp(2)});
    lab_->setDelay(hostIp(3), 40);

    kvtest::RecordingHost host;
    kv::App app(std::make_shared<NoSource>(), "");
    app.setPushGap(std::chrono::milliseconds(0));  // every result pushed, so each is counted
    app.startup(host);
    app.domReady(host);
    std::vector<std::string> addresses;
    {
        auto st = kvtest::AppPeer::write(app);
        for (int i = 0; i < 4; ++i) {
            kv::Server s;
            s.ID = i + 1;
            s.Address = withPort(hostIp(i));
            s.Status = i == 3 ? 0 : 1;  // the last one is offline
            st->servers.push_back(s);
            addresses.push_back(s.Address);
        }
    }
    std::size_t before = host.events("servers-updated").size();
    app.ReportVisibleServers(addresses);
    // Two results and the job's end (the dead host takes the longest: both time-outs).
    ASSERT_TRUE(host.waitFor(
        [&](const auto& ev) {
            return std::count_if(ev.begin(), ev.end(), [](const auto& e) {
                       return e.name == "servers-updated";
                   }) >= std::ptrdiff_t(before + 3);
        },
        std::chrono::seconds(15)));

    auto rows = app.buildUIState().Servers;
    EXPECT_TRUE(nearDelay(rows[0].Ping, 25));
    EXPECT_TRUE(rows[0].PingOK);
    EXPECT_EQ(rows[0].PingLabel, std::to_string(rows[0].Ping) + " ms");
    EXPECT_TRUE(nearDelay(rows[1].Ping, 60));
    EXPECT_TRUE(rows[1].PingOK);
    EXPECT_GT(lab_->tcpSyns(hostIp(1)), 0);
    EXPECT_TRUE(rows[2].PingProbeDone);
    EXPECT_FALSE(rows[2].PingOK);
    EXPECT_EQ(rows[2].PingLabel, "\u2014");
    EXPECT_FALSE(rows[3].PingProbeDone);  // offline servers are not measured
    EXPECT_EQ(lab_->echoRequests(hostIp(3)), 0);

    // The full run after a hub warm-up measures every online server again.
    lab_->resetStats();
    app.startPingMeasurement();
    for (int i = 0; i < 300 && lab_->echoRequests(hostIp(0)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lab_->echoRequests(hostIp(0)), 1);
    app.shutdownTasks();
}

}  // namespace
