// The hub client against the simulator's real WebSocket hub over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "directory/hub_provider.h"
#include "directory/subscriber.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using json = nlohmann::json;

TEST(HubStream, WarmUpDeltasAndResync) {
    kvtest::SimProcess sim({"--servers", "10000", "--delta-interval-ms", "0", "--hub-key", "key_1",
                            "--hub-fault", "garbage=1"});
    auto hub = std::make_shared<HubProvider>(sim.base() + "/", "key_1", nullptr);
    hub->resyncQuiet = {};  // the resync below comes right after the transfer on purpose
    Subscriber sub(hub);

    auto done = sub.waitFor(complete);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Servers.size(), 10000u);
    EXPECT_EQ(done->Loaded, 10000);
    EXPECT_EQ(done->Total, 10000);
    EXPECT_EQ(done->Error, "");
    // Progress arrived as status updates carrying their batches, and garbage was survived.
    auto all = sub.all();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const HubUpdate& u) {
        return u.StatsOnly && u.Servers.size() == 500;
    }));
    auto filters = sub.waitFor([](const HubUpdate& u) { return u.FiltersOnly; });
    ASSERT_TRUE(filters && filters->FilterMeta);
    EXPECT_FALSE(filters->FilterMeta->GameModes.empty());
    EXPECT_TRUE(hub->FiltersReady());

    // A live change arrives as a delta and is applied to the list.
    json tick = json::parse(sim.get("/_sim/tick"));
    std::int64_t removed = tick["removed"].empty() ? -1 : tick["removed"][0].get<std::int64_t>();
    std::int64_t upserted = tick["upserted"][0];
    auto delta = sub.waitFor([&](const HubUpdate& u) {
        if (u.StatsOnly || u.FiltersOnly) return false;
        bool hasUpsert = false, hasRemoved = false;
        for (const auto& s : u.Servers) {
            hasUpsert |= s.ID == upserted;
            hasRemoved |= s.ID == removed;
        }
        return hasUpsert && !hasRemoved;
    });
    ASSERT_TRUE(delta);

    // Resync: a fresh transfer on the same connection.
    hub->Resync();
    auto again = sub.waitFor([](const HubUpdate& u) { return !u.StatsOnly && u.Warming; });
    ASSERT_TRUE(again);
    ASSERT_TRUE(sub.waitFor(complete));
    json stats = json::parse(sim.get("/_sim/stats"));
    EXPECT_EQ(stats["resyncs"], 1);
    EXPECT_EQ(stats["hub_connects"], 1);

    sub.stop();
    EXPECT_TRUE(sub.ended());
    // After the end the list survives and Fetch serves it.
    auto kept = hub->Fetch(nullptr);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->size(), 10000u);
    EXPECT_FALSE(hub->Status().connected);
}

TEST(HubStream, WrongKeyEndsWithTheHubsText) {
    kvtest::SimProcess sim({"--servers", "10", "--hub-key", "right"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "wrong", nullptr);
    std::vector<std::chrono::seconds> waits;  // written by the subscriber's thread only
    hub->sleepFn = [&](const ContextPtr& ctx, std::chrono::seconds d) {
        waits.push_back(d);
        ctx->cancel();  // one failure is enough
    };
    Subscriber sub(hub);
    auto failed = sub.waitFor([](const HubUpdate& u) { return !u.Error.empty(); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, "invalid api key");
    EXPECT_FALSE(failed->Connected);
    for (int i = 0; i < 200 && !sub.ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sub.ended());
    sub.stop();
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
}

TEST(HubStream, ReconnectsWithGrowingDelaysAndKeepsItsList) {
    kvtest::SimProcess sim({"--servers", "50", "--delta-interval-ms", "0"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    std::mutex mu;
    std::vector<std::chrono::seconds> waits;
    hub->sleepFn = [&](const ContextPtr&, std::chrono::seconds d) {
        std::lock_guard lk(mu);
        waits.push_back(d);
    };
    Subscriber sub(hub);
    ASSERT_TRUE(sub.waitFor(complete));

    // The open session drops at its next message, and every later upgrade is refused: the
    // client keeps trying with the same doubling.
    sim.get("/_sim/hub?refuse=1&drop_after=0");
    sim.get("/_sim/tick");
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lk(mu);
            if (waits.size() >= 8) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sub.stop();
    std::vector<std::chrono::seconds> want;
    for (int s : {1, 2, 4, 8, 16, 32, 32, 32})
        want.emplace_back(s);
    std::lock_guard lk(mu);
    ASSERT_GE(waits.size(), 8u);
    waits.resize(8);
    EXPECT_EQ(waits, want);

    auto all = sub.all();
    auto errors = [&](const char* prefix) {
        return std::count_if(all.begin(), all.end(),
                             [&](const HubUpdate& u) { return u.Error.starts_with(prefix); });
    };
    EXPECT_EQ(errors("hub read: "), 1);
    EXPECT_GE(errors("hub connect: "), 7);
    // The list survived every failed connection.
    const HubUpdate& last = all.back();
    EXPECT_FALSE(last.Connected);
    EXPECT_GE(last.Servers.size(), 50u);
    EXPECT_GE(hub->Fetch(nullptr)->size(), 50u);
}

TEST(HubStream, DroppedSessionAndHandshakeTimeout) {
    kvtest::SimProcess sim({"--servers", "20", "--delta-interval-ms", "0"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    hub->handshakeTimeout = std::chrono::milliseconds(300);
    std::atomic<int> waits{0};
    hub->sleepFn = [&](const ContextPtr&, std::chrono::seconds) { waits++; };
    Subscriber sub(hub);
    ASSERT_TRUE(sub.waitFor(complete));

    // The open session drops instead of sending the delta; the next connection's handshake is
    // answered too late (both set before the drop, so the retry cannot slip in between).
    sim.get("/_sim/hub?drop_after=0&handshake_delay_ms=2000");
    sim.get("/_sim/tick");
    auto dropped = sub.waitFor([](const HubUpdate& u) { return !u.Connected && !u.Error.empty(); });
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->Error.starts_with("hub read: ")) << dropped->Error;

    auto slow =
        sub.waitFor([](const HubUpdate& u) { return u.Error.starts_with("hub connect: "); });
    ASSERT_TRUE(slow);
    sub.stop();
}

TEST(HubStream, CancellationEndsABlockedRead) {
    kvtest::SimProcess sim({"--servers", "5", "--delta-interval-ms", "0"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    Subscriber sub(hub);
    ASSERT_TRUE(sub.waitFor(complete));
    auto t0 = Clock::now();
    sub.stop();  // the hub is silent: the read would block forever
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(sub.all().back().Error, kCanceledText);
    hub->Resync();  // no connection: nothing happens
    EXPECT_EQ(json::parse(sim.get("/_sim/stats"))["resyncs"], 0);
}

}  // namespace
}  // namespace kv
