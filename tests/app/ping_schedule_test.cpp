#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "app/ping_targets.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/app_peer.h"
#include "support/recording_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::server;

// A measuring engine under the test's control: it records each job and answers from a table;
// a job can be held open until the test releases it.
class FakeEngine {
  public:
    struct Job {
        std::vector<std::string> targets;
        ContextPtr ctx;
    };

    App::MeasureFn fn() {
        return [this](const ContextPtr& ctx, const std::vector<std::string>& targets, int workers,
                      const std::function<void(const std::string&, std::int64_t)>& cb) {
            EXPECT_EQ(workers, 4096);
            {
                std::unique_lock lk(mu_);
                jobs_.push_back({targets, ctx});
                cv_.notify_all();
                cv_.wait(lk, [&] { return !hold_ || ctx->done(); });
            }
            for (const auto& t : targets) {
                if (ctx->done()) break;
                if (beforeResult) beforeResult();
                auto it = values.find(t);
                if (it != values.end()) cb(t, it->second);
            }
        };
    }
    void hold() {
        std::lock_guard lk(mu_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lk(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    bool waitJobs(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return jobs_.size() >= n; });
    }
    std::vector<Job> jobs() {
        std::lock_guard lk(mu_);
        return jobs_;
    }

    std::map<std::string, std::int64_t> values;
    std::function<void()> beforeResult;  // runs on the job's thread

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
    bool hold_ = false;
};

struct PingFixture {
    // Read by the App's threads (the pusher paces by it), moved on by the test.
    std::atomic<Clock::time_point> now{Clock::now()};
    FakeEngine engine;
    kvtest::RecordingHost host;
    std::unique_ptr<App> app;

    explicit PingFixture(int servers = 4) {
        AppClock c;
        c.steady = [this] { return now.load(); };
        app = std::make_unique<App>(std::make_shared<kvtest::ScriptedSource>(), "", c);
        app->setPushGap(0ms);  // pushes counted here are not paced
        app->setMeasureHosts(engine.fn());
        app->setBootstrapDelay(0ms);
        app->startup(host);
        auto st = kvtest::AppPeer::write(*app);
        st->uiReady = true;
        for (int i = 1; i <= servers; ++i) {
            st->servers.push_back(server(i, addr(i)));
            engine.values[addr(i)] = 20 + i;
        }
    }
    static std::string addr(int i) { return "127.0.0." + std::to_string(i) + ":27015"; }
    std::size_t pushes() { return host.events("servers-updated").size(); }
    bool waitPushes(std::size_t n) {
        return host.waitFor([&](const auto& ev) {
            return std::count_if(ev.begin(), ev.end(), [](const auto& e) {
                       return e.name == "servers-updated";
                   }) >= std::ptrdiff_t(n);
        });
    }
};

TEST(PingSchedule, ReportsAreTrimmedAndDeduplicated) {
    EXPECT_EQ(uniqueNonEmpty({" a ", "b", "a", "  ", "", "\tb\n", "c"}),
              (std::vector<std::string>{"a", "b", "c"}));

    PingFixture f;
    f.app->ReportVisibleServers({});
    {
        auto st = kvtest::AppPeer::read(*f.app);
        EXPECT_TRUE(st->lastVisible.empty());
    }
    f.app->ReportVisibleServers({"  " + PingFixture::addr(1) + " "});
    ASSERT_TRUE(f.engine.waitJobs(1));
    EXPECT_EQ(f.engine.jobs()[0].targets, std::vector<std::string>{PingFixture::addr(1)});
    // A report made only of blanks empties lastVisible and starts nothing.
    f.app->ReportVisibleServers({"   ", "\t"});
    auto st = kvtest::AppPeer::read(*f.app);
    EXPECT_TRUE(st->lastVisible.empty());
}

TEST(PingSchedule, FirstReportTakesOnlyNewOnlineAddresses) {
    PingFixture f;
    {
        auto st = kvtest::AppPeer::write(*f.app);
        st->servers[1].Status = 0;  // offline
    }
    f.app->ReportVisibleServers(
        {PingFixture::addr(1), PingFixture::addr(2), "127.0.0.99:1", PingFixture::addr(3)});
    ASSERT_TRUE(f.engine.waitJobs(1));
    EXPECT_EQ(f.engine.jobs()[0].targets,
              (std::vector<std::string>{PingFixture::addr(1), PingFixture::addr(3)}));
    ASSERT_TRUE(f.waitPushes(3));  // two results and the job's end
    auto rows = f.app->buildUIState().Servers;
    EXPECT_EQ(rows[0].Ping, 21);
    EXPECT_TRUE(rows[0].PingOK);
    EXPECT_EQ(rows[0].PingLabel, "21 ms");
    {
        auto st = kvtest::AppPeer::read(*f.app);
        EXPECT_EQ(st->servers[0].Ping, 21);  // written into the held server too
    }
}

// A result reaches every server with its address, also after the list was replaced during the
// job.
TEST(PingSchedule, ResultsReachEveryServerWithTheAddress) {
    PingFixture f(3);
    kvtest::AppPeer::write(*f.app)->servers.push_back(server(4, PingFixture::addr(1)));
    int results = 0;
    f.engine.beforeResult = [&] {
        if (++results != 2) return;
        auto st = kvtest::AppPeer::write(*f.app);
        auto list = st->servers;
        std::reverse(list.begin(), list.end());
        list.push_back(server(5, PingFixture::addr(3)));
        st->servers = std::move(list);
    };
    f.app->startPingMeasurement();
    ASSERT_TRUE(f.engine.waitJobs(1));
    ASSERT_TRUE(f.waitPushes(5));  // four results and the job's end
    std::map<int, std::int64_t> ping;
    {
        auto st = kvtest::AppPeer::read(*f.app);
        for (const auto& s : st->servers)
            ping[int(s.ID)] = s.Ping;
    }
    EXPECT_EQ(ping, (std::map<int, std::int64_t>{{1, 21}, {2, 22}, {3, 23}, {4, 21}, {5, 23}}));
}

TEST(PingSchedule, RepeatedReports) {
    PingFixture f;
    f.engine.hold();
    f.app->ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2)});
    ASSERT_TRUE(f.engine.waitJobs(1));
    // While the first job runs, a second report measures again what has no result yet.
    f.app->ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2)});
    ASSERT_TRUE(f.engine.waitJobs(2));
    EXPECT_EQ(f.engine.jobs()[1].targets.size(), 2u);
    f.engine.release();
    for (int i = 0; i < 500; ++i) {
        if (f.app->buildUIState().Servers[1].PingOK) break;
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms);
    // After the jobs ended the same report starts nothing.
    f.app->ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2)});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.engine.jobs().size(), 2u);
}

TEST(PingSchedule, RefreshTicksTakeStaleAndFailedAddresses) {
    PingFixture f;
    f.engine.values.erase(PingFixture::addr(3));  // never answers
    f.app->ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2), PingFixture::addr(3)});
    ASSERT_TRUE(f.engine.waitJobs(1));
    for (int i = 0; i < 500; ++i) {
        if (kvtest::AppPeer::read(*f.app)->ping.probeDone.size() == 3) break;
        std::this_thread::sleep_for(2ms);
    }
    {
        auto st = kvtest::AppPeer::write(*f.app);
        st->ping.lastAt[PingFixture::addr(2)] = f.now.load() + 5s;  // measured later than 1
    }
    f.now = f.now.load() + 29s;  // address 1 is 29 s old: only the failed one is taken
    f.app->refreshStaleVisiblePings();
    ASSERT_TRUE(f.engine.waitJobs(2));
    EXPECT_EQ(f.engine.jobs()[1].targets, std::vector<std::string>{PingFixture::addr(3)});
    f.now = f.now.load() + 1s;  // now 30 s: taken, together with the failed one again
    f.app->refreshStaleVisiblePings();
    ASSERT_TRUE(f.engine.waitJobs(3));
    EXPECT_EQ(f.engine.jobs()[2].targets,
              (std::vector<std::string>{PingFixture::addr(1), PingFixture::addr(3)}));
}

TEST(PingSchedule, FullRunHoldsVisibleJobsBackAndANewerOneCancelsIt) {
    PingFixture f;
    f.engine.hold();
    f.app->startPingMeasurement();
    ASSERT_TRUE(f.engine.waitJobs(1));
    EXPECT_EQ(f.engine.jobs()[0].targets.size(), 4u);
    f.app->ReportVisibleServers({PingFixture::addr(1)});
    f.app->refreshStaleVisiblePings();
    {
        auto st = kvtest::AppPeer::read(*f.app);
        EXPECT_EQ(st->lastVisible, std::vector<std::string>{PingFixture::addr(1)});
    }
    auto pushesBefore = f.pushes();
    f.app->startPingMeasurement();  // cancels the first
    ASSERT_TRUE(f.engine.waitJobs(2));
    EXPECT_TRUE(f.engine.jobs()[0].ctx->done());
    f.engine.release();
    // Only the second run pushes: 4 results and its closing update; the first sends nothing.
    ASSERT_TRUE(f.waitPushes(pushesBefore + 5));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.pushes() - pushesBefore, 5u);
    EXPECT_EQ(f.engine.jobs().size(), 2u);  // no visible job started meanwhile
    auto st = kvtest::AppPeer::read(*f.app);
    EXPECT_FALSE(st->pingFullRunning);
    EXPECT_EQ(st->ping.probeDone.size(), 4u);  // unmeasured targets count as probed
}

// Every result and the job's end ask for a push; with no gap between pushes (the pacing's own
// tests cover the gap) each one goes out.
TEST(PingSchedule, EveryResultAsksForAPush) {
    PingFixture f(40);
    f.app->startPingMeasurement();
    ASSERT_TRUE(f.waitPushes(41));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.pushes(), 41u);
}

TEST(PingSchedule, RestRefreshMakesEveryAddressNewAgain) {
    auto src = std::make_shared<kvtest::ScriptedSource>();
    src->next =
        std::vector<Server>{server(1, PingFixture::addr(1)), server(2, PingFixture::addr(2))};
    FakeEngine engine;  // outlives the App, whose job threads call it
    App app(src, "");
    engine.values = {{PingFixture::addr(1), 30}, {PingFixture::addr(2), 31}};
    app.setMeasureHosts(engine.fn());
    app.RefreshServers();
    app.ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2)});
    ASSERT_TRUE(engine.waitJobs(1));
    for (int i = 0; i < 500 && !app.buildUIState().Servers[1].PingOK; ++i)
        std::this_thread::sleep_for(2ms);
    app.RefreshServers();
    app.ReportVisibleServers({PingFixture::addr(1), PingFixture::addr(2)});
    ASSERT_TRUE(engine.waitJobs(2));
    EXPECT_EQ(engine.jobs()[1].targets.size(), 2u);
}

TEST(PingSchedule, RefreshLoopTicksUntilQuit) {
    PingFixture f;
    f.app->setPingRefreshPeriod(20ms);
    f.engine.values.clear();  // every measurement fails, so every tick measures again
    f.app->ReportVisibleServers({PingFixture::addr(1)});
    f.app->startPingRefreshLoop();
    f.app->startPingRefreshLoop();  // started once only
    ASSERT_TRUE(f.engine.waitJobs(3));
    f.app->prepareQuit();
    std::this_thread::sleep_for(60ms);
    auto after = f.engine.jobs().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.engine.jobs().size(), after);
    auto st = kvtest::AppPeer::read(*f.app);
    EXPECT_FALSE(st->pingLoopCancel.has_value());
}

TEST(PingSchedule, EveryResultJoinsTheAddressHistoryThePageAsksFor) {
    PingFixture f(2);
    for (std::int64_t ms : {30, 34, 31}) {
        f.engine.values[PingFixture::addr(1)] = ms;
        auto before = f.engine.jobs().size();
        f.app->startPingMeasurement();
        ASSERT_TRUE(f.engine.waitJobs(before + 1));
        for (int i = 0; i < 500 && kvtest::AppPeer::read(*f.app)->pingFullRunning; ++i)
            std::this_thread::sleep_for(2ms);
    }
    WindowController window(*f.app);
    auto j = nlohmann::json::parse(
        *dispatch(*f.app, window, "GetLatencyHistory", "[\"" + PingFixture::addr(1) + "\"]"));
    EXPECT_EQ(j["values"], nlohmann::json::parse("[30,34,31]"));
    EXPECT_EQ(j["median"], 31);
    EXPECT_EQ(j["steadiness"], "");
    j = nlohmann::json::parse(*dispatch(*f.app, window, "GetLatencyHistory", R"(["127.9.9.9:1"])"));
    EXPECT_TRUE(j["values"].empty());
    EXPECT_EQ(dispatch(*f.app, window, "GetLatencyHistory", "[1]").error().text(),
              "invalid arguments for GetLatencyHistory: expected text");
}

}  // namespace
}  // namespace kv
