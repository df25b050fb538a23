// Waiting for a seat on a full server: the rules, and the App against the real simulator (hub
// deltas, and a REST list that asks for the detail), the join, its endings and notifications.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/seat_watch.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

Server row(std::int64_t online, std::int64_t bots, std::int64_t max, std::int64_t status = 1) {
    Server s;
    s.Name = "Dust";
    s.Address = "127.0.0.1:27015";
    s.OnlinePlayers = online;
    s.Bots = bots;
    s.MaxPlayers = max;
    s.Status = status;
    return s;
}

TEST(SeatWatch, Rules) {
    auto t0 = Clock::now();
    SeatWait w{1, "127.0.0.1:27015", "Dust", t0, nullptr};
    struct Case {
        std::optional<Server> seen;
        Clock::duration after;
        SeatEnd want;
    };
    const Case cases[] = {
        {row(20, 0, 20), 1min, SeatEnd::None},
        {row(22, 0, 20), 1min, SeatEnd::None},   // over the limit counts as full
        {row(20, 2, 20), 1min, SeatEnd::Freed},  // bots give their place up
        {row(19, 0, 20), 1min, SeatEnd::Freed},
        {row(19, 0, 20), 31min, SeatEnd::Freed},  // a late look that finds a slot still joins
        {row(20, 0, 20), 30min, SeatEnd::TimedOut},
        {row(20, 0, 20, 0), 1min, SeatEnd::Offline},
        {std::nullopt, 1min, SeatEnd::LeftList},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judgeSeat(w, c.seen ? &*c.seen : nullptr, t0 + c.after), c.want);
    EXPECT_EQ(seatWaitingText("Dust"), "Waiting for a free slot on Dust");
    EXPECT_EQ(seatEndText(SeatEnd::TimedOut, "Dust"),
              "Stopped waiting for a free slot on Dust after 30 minutes.");
    // A name that is not UTF-8 still makes an event.
    auto j = json::parse(seatEventJSON("waiting", {1, "a:1", "bad\xff", t0, nullptr}, "t", ""));
    EXPECT_EQ(j["name"], "bad\xEF\xBF\xBD");
}

// The App on the simulator, with the join's link and the notifications recorded.
struct Live {
    bool hub;
    kvtest::SimProcess sim;
    kvtest::RecordingHost host;
    std::mutex mu;
    std::vector<std::string> opened;
    std::vector<std::string> notified;
    std::unique_ptr<App> app;  // last: its threads use everything above

    explicit Live(bool hubMode)
        : hub(hubMode), sim({"--servers", "40", "--delta-interval-ms", "0"}) {
        auto rest = std::make_shared<KorvaneProvider>(sim.base());
        std::shared_ptr<Provider> source = rest;
        if (hub) source = std::make_shared<HubProvider>(sim.base(), "", rest);
        app = std::make_unique<App>(source, sim.base());
        app->setBootstrapDelay(0ms);
        app->setMeasureHosts(
            [](const ContextPtr&, const std::vector<std::string>&, int, const auto&) {});
        app->setLinkOpener([this](const std::string& url) -> Status {
            std::lock_guard lk(mu);
            opened.push_back(url);
            return {};
        });
        app->setNotifier([this](const std::string& summary, const std::string& body) -> Status {
            std::lock_guard lk(mu);
            notified.push_back(summary + ": " + body);
            return {};
        });
        app->setSeatTiming(50ms, 300ms, 30min);
        app->startup(host);
        app->domReady(host);
        if (!hub) app->RefreshServers();
        for (int i = 0; i < 400 && app->serversCopy().size() < 40; ++i)
            std::this_thread::sleep_for(25ms);
    }
    ~Live() {
        app->prepareQuit();
        app->shutdownTasks();
    }
    // An online server made full: its id, address and player limit.
    Server fullServer(int nth = 0) {
        for (const auto& s : app->serversCopy()) {
            if (!s.IsOnline() || s.MaxPlayers < 2 || nth-- > 0) continue;
            sim.get("/_sim/set?id=" + std::to_string(s.ID) +
                    "&online=" + std::to_string(s.MaxPlayers) + "&bots=0");
            waitServer(s.ID, [&](const Server& now) { return serverFull(now); });
            return s;
        }
        throw std::runtime_error("no online server");
    }
    void waitServer(std::int64_t id, const std::function<bool(const Server&)>& pred) {
        for (int i = 0; i < 400; ++i) {
            // A REST list changes only when it is read again.
            if (!hub) app->RefreshServers();
            for (const auto& s : app->serversCopy())
                if (s.ID == id && pred(s)) return;
            std::this_thread::sleep_for(25ms);
        }
    }
    json ended() {
        json out;
        host.waitFor([&](const auto& ev) {
            for (const auto& e : ev)
                if (e.name == "seat-wait" && json::parse(e.payload)["state"] == "ended") {
                    out = json::parse(e.payload);
                    return true;
                }
            return false;
        });
        return out;
    }
    std::vector<std::string> links() {
        std::lock_guard lk(mu);
        return opened;
    }
    std::vector<std::string> notes() {
        std::lock_guard lk(mu);
        return notified;
    }
    // The notification goes out after the page heard of the ending (a slow notification
    // service must not hold the page back): waits, bounded, until `count` have arrived.
    std::vector<std::string> notesOnceThere(std::size_t count) {
        for (int i = 0; i < 500 && notes().size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return notes();
    }
};

TEST(SeatWatch, HubDeltaFreesASlotAndTheWaitJoins) {
    Live live(true);
    Server s = live.fullServer();
    auto waiting = json::parse(*live.app->WaitForSlot(s.Address));
    EXPECT_EQ(waiting["text"], "Waiting for a free slot on " + s.Name);
    EXPECT_EQ(waiting["state"], "waiting");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(live.links().empty()) << "still full: no join";

    live.sim.get("/_sim/set?id=" + std::to_string(s.ID) +
                 "&online=" + std::to_string(s.MaxPlayers - 1));
    json end = live.ended();
    EXPECT_EQ(end["reason"], "joined");
    EXPECT_EQ(end["text"], "A slot freed on " + s.Name + ": joining it now.");
    EXPECT_EQ(live.links(), std::vector<std::string>{"steam://connect/" + s.Address});
    EXPECT_EQ(live.notesOnceThere(1),
              std::vector<std::string>{"A slot freed: " + end["text"].get<std::string>()});
}

TEST(SeatWatch, RestListAsksForTheDetail) {
    Live live(false);
    Server s = live.fullServer();
    ASSERT_TRUE(live.app->WaitForSlot(s.Address));
    live.sim.get("/_sim/set?id=" + std::to_string(s.ID) +
                 "&online=" + std::to_string(s.MaxPlayers - 1));
    json end = live.ended();
    EXPECT_EQ(end["reason"], "joined");
    EXPECT_EQ(live.links(), std::vector<std::string>{"steam://connect/" + s.Address});
}

TEST(SeatWatch, EndingsAndOneWaitAtATime) {
    Live live(true);
    Server a = live.fullServer(0);
    Server b = live.fullServer(1);

    // A second wait ends the first.
    ASSERT_TRUE(live.app->WaitForSlot(a.Address));
    ASSERT_TRUE(live.app->WaitForSlot(b.Address));
    json end = live.ended();
    EXPECT_EQ(end["address"], a.Address);
    EXPECT_EQ(end["reason"], "other-join");
    live.host.clear();

    // Another join ends it; a join of the awaited server itself does not.
    ASSERT_TRUE(live.app->ConnectServer(0, b.Address));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(live.host.events("seat-wait").empty());
    ASSERT_TRUE(live.app->ConnectServer(0, a.Address));
    EXPECT_EQ(live.ended()["text"],
              "Stopped waiting for a free slot on " + b.Name + ": you joined another server.");
    live.host.clear();

    // Cancel.
    ASSERT_TRUE(live.app->WaitForSlot(a.Address));
    live.app->CancelSeatWait();
    EXPECT_EQ(live.ended()["text"], "Stopped waiting for a free slot on " + a.Name + ".");
    EXPECT_TRUE(live.notes().empty()) << "the player's own choices are not notified";
    live.host.clear();

    // Offline.
    ASSERT_TRUE(live.app->WaitForSlot(a.Address));
    live.sim.get("/_sim/set?id=" + std::to_string(a.ID) + "&status=0");
    EXPECT_EQ(live.ended()["reason"], "offline");
    live.host.clear();

    // The time limit.
    live.app->setSeatTiming(50ms, 300ms, 200ms);
    ASSERT_TRUE(live.app->WaitForSlot(b.Address));
    EXPECT_EQ(live.ended()["text"],
              "Stopped waiting for a free slot on " + b.Name + " after 30 minutes.");
    EXPECT_EQ(live.notesOnceThere(2).size(), 2u);
    EXPECT_FALSE(live.app->WaitForSlot("127.9.9.9:1"));
    // No join happened on any of these but the two the test asked for.
    EXPECT_EQ(live.links().size(), 2u);
}

}  // namespace
}  // namespace kv
