// When the list reaches the page: one push at a time, a gap apart, a trailing push with the
// newest state, nothing while the window is hidden, and the newest state at once before a show.
// First the pacing alone on a clock the test moves, then the App with a recording host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/page_pusher.h"
#include "fakes.h"
#include "support/app_peer.h"
#include "support/page_model.h"
#include "support/recording_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The pusher with a page that answers `pageDelay` after each push (or when the test says).
struct Rig {
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Clock::time_point> sentAt;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> waiting;  // by due time
    std::optional<Clock::time_point> wake;
    std::optional<std::chrono::milliseconds> pageDelay;  // nullopt: the test delivers
    bool pageReady = true;
    std::size_t mostWaiting = 0;
    std::atomic<int> sends{0};
    PagePusher pusher{hooks()};

    PagePusher::Hooks hooks() {
        PagePusher::Hooks h;
        h.now = [this] { return now; };
        h.send = [this](std::function<void()> delivered) {
            if (!pageReady) return false;
            sentAt.push_back(now);
            auto due = pageDelay ? now + *pageDelay : Clock::time_point::max();
            waiting.emplace_back(due, std::move(delivered));
            mostWaiting = std::max(mostWaiting, waiting.size());
            ++sends;
            return true;
        };
        h.wakeAt = [this](Clock::time_point t) {
            if (!wake || t < *wake) wake = t;
        };
        return h;
    }
    void deliver() {
        auto all = std::move(waiting);
        waiting.clear();
        for (auto& [due, d] : all)
            d();
    }
    // Moves the clock on by d, carrying out the page's answers and the polls the pusher asked
    // for in the order their times come.
    void advance(std::chrono::milliseconds d) {
        const auto end = now + d;
        for (;;) {
            bool page = !waiting.empty() && waiting.front().first <= end;
            bool poll = wake && *wake <= end;
            if (!page && !poll) break;
            if (page && (!poll || waiting.front().first <= *wake)) {
                now = std::max(now, waiting.front().first);
                auto d = std::move(waiting.front().second);
                waiting.pop_front();
                d();
            } else {
                now = std::max(now, *wake);
                wake.reset();
                pusher.poll();
            }
        }
        now = end;
    }
};

TEST(PagePusher, OnePushAtATimeThenOneTrailingPush) {
    Rig r;
    r.pusher.request();  // nothing sent for a long time: at once
    ASSERT_EQ(r.sentAt.size(), 1u);
    for (int i = 0; i < 3; ++i)
        r.pusher.request();
    r.advance(100ms);
    EXPECT_EQ(r.sentAt.size(), 1u);  // the first is still on its way
    r.deliver();
    r.advance(100ms);
    EXPECT_EQ(r.sentAt.size(), 1u);  // delivered, but within the gap
    r.advance(60ms);
    ASSERT_EQ(r.sentAt.size(), 2u);  // the three requests made one push
    EXPECT_EQ(r.sentAt[1] - r.sentAt[0], 250ms);
    r.deliver();
    r.advance(2000ms);
    EXPECT_EQ(r.sentAt.size(), 2u);  // nothing asked, nothing sent
    r.pusher.request();
    EXPECT_EQ(r.sentAt.size(), 3u);  // past the gap: at once
}

// 2,000 changes over ten seconds against a page that takes 30 ms or 400 ms per push: pushes a
// gap apart, never two waiting for the page, and one that leaves after the last change.
TEST(PagePusher, BurstsStayBoundedAndEndWithTheNewestState) {
    for (auto pageDelay : {30ms, 400ms}) {
        SCOPED_TRACE(pageDelay.count());
        Rig r;
        r.pageDelay = pageDelay;
        const auto start = r.now;
        for (int i = 0; i < 2000; ++i) {
            r.pusher.request();
            r.advance(5ms);
        }
        const auto lastChange = r.now - 5ms;
        r.advance(2000ms);
        ASSERT_FALSE(r.sentAt.empty());
        EXPECT_LE(r.mostWaiting, 1u);
        auto span = r.sentAt.back() - r.sentAt.front();
        EXPECT_LE(r.sentAt.size(), std::size_t(span / 250ms) + 1);
        for (std::size_t i = 1; i < r.sentAt.size(); ++i)
            EXPECT_GE(r.sentAt[i] - r.sentAt[i - 1], 250ms);
        // The page is kept busy but never starved: about one push per gap or per page turn.
        EXPECT_GE(r.sentAt.size(), std::size_t((lastChange - start) / (250ms + pageDelay)));
        EXPECT_GE(r.sentAt.back(), lastChange);  // built after the last change: it holds it
        EXPECT_TRUE(r.waiting.empty());
    }
}

TEST(PagePusher, NothingGoesWhileHiddenAndAShowPushesAtOnce) {
    Rig r;
    r.pusher.request();
    r.deliver();
    r.pusher.setVisible(false);
    EXPECT_FALSE(r.pusher.visible());
    for (int i = 0; i < 5; ++i) {
        r.pusher.request();
        r.advance(1000ms);
    }
    EXPECT_EQ(r.sentAt.size(), 1u);

    // A show: at once, whatever the gap, and it waits until the page (on its own thread, as
    // the window host's) has it.
    std::thread page([&] {
        for (int i = 0; i < 5000 && r.sends.load() < 2; ++i)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        r.deliver();
    });
    EXPECT_TRUE(r.pusher.pushNow(5000ms));
    page.join();
    EXPECT_EQ(r.sentAt.size(), 2u);
    EXPECT_TRUE(r.pusher.visible());
    EXPECT_TRUE(r.pusher.pushNow(100ms));  // nothing new: nothing to wait for
    EXPECT_EQ(r.sentAt.size(), 2u);

    // Shown by other means (the window manager restores it): the waiting change follows.
    r.pusher.setVisible(false);
    r.pusher.request();
    r.advance(1000ms);
    EXPECT_EQ(r.sentAt.size(), 2u);
    r.pusher.setVisible(true);
    r.advance(0ms);
    EXPECT_EQ(r.sentAt.size(), 3u);
    r.deliver();

    // A window back on screen gets a push with nothing changed as well, either way it came:
    // the page shows its list again only at that push. Once, not for a show already pushed.
    r.pusher.setVisible(false);
    r.advance(1000ms);
    r.pusher.setVisible(true);
    r.advance(0ms);
    EXPECT_EQ(r.sentAt.size(), 4u);
    r.deliver();
    r.pusher.setVisible(false);
    r.advance(1000ms);
    std::thread page2([&] {
        for (int i = 0; i < 5000 && r.sends.load() < 5; ++i)
            std::this_thread::sleep_for(1ms);
        r.deliver();
    });
    EXPECT_TRUE(r.pusher.pushNow(5000ms));
    page2.join();
    r.pusher.setVisible(true);  // the host reports the map after the show
    r.advance(1000ms);
    EXPECT_EQ(r.sentAt.size(), 5u);
}

TEST(PagePusher, APageThatNeverAnswersHoldsThePushesBackUntilTheTimeOut) {
    Rig r;
    r.pusher.request();
    auto first = std::move(r.waiting.front().second);
    r.waiting.clear();
    r.pusher.request();
    r.advance(9999ms);
    EXPECT_EQ(r.sentAt.size(), 1u);
    r.advance(1ms);
    ASSERT_EQ(r.sentAt.size(), 2u);
    EXPECT_EQ(r.pusher.counts().timedOut, 1u);
    // The late answer to the first push does not stand for the second, still on its way.
    first();
    r.pusher.request();
    r.advance(300ms);
    EXPECT_EQ(r.sentAt.size(), 2u);
    r.deliver();
    r.advance(0ms);
    EXPECT_EQ(r.sentAt.size(), 3u);
}

TEST(PagePusher, AChangeBeforeThePageExistsWaitsForIt) {
    Rig r;
    r.pageReady = false;
    r.pusher.request();
    EXPECT_TRUE(r.sentAt.empty());
    EXPECT_FALSE(r.pusher.pushNow(10ms));
    r.pageReady = true;
    r.pusher.request();  // the gap counts only from a push that went out
    EXPECT_EQ(r.sentAt.size(), 1u);
}

// ---- the App with a recording host ----------------------------------------------------------

// An App on a hub that never connects, its page loaded and taking deltas, with a page thread
// that applies every push in order (asking for the whole state when a delta does not fit, as
// the page does) and confirms it a few milliseconds later.
struct LivePage {
    std::shared_ptr<kvtest::IdleStream> hub = std::make_shared<kvtest::IdleStream>();
    kvtest::RecordingHost host;
    std::unique_ptr<App> app;
    kvtest::PageModel page;
    std::mutex pageMu;
    std::size_t seen = 0;  // events taken so far; guarded by pageMu
    std::size_t refusals = 0;
    std::atomic<bool> stop{false};
    std::thread pageThread;

    explicit LivePage(std::vector<Server> servers) {
        app = std::make_unique<App>(hub, "");
        app->setMeasureHosts([](auto&&...) {});
        {
            auto st = kvtest::AppPeer::write(*app);
            st->servers = std::move(servers);
            st->hubConnected = true;
        }
        app->startup(host);
        app->domReady(host);
        take(json::parse(toJSON(app->GetInitialState(true))));
        host.holdDeliveries(true);
        pageThread = std::thread([this] {
            while (!stop.load()) {
                runPage();
                std::this_thread::sleep_for(3ms);  // the page's own work
                host.deliver();
            }
        });
        // The push after an answer is whole; the tests start where deltas flow.
        app->emitServersUpdated();
        settle();
    }
    ~LivePage() {
        stop = true;
        pageThread.join();
        app->shutdownTasks();
    }
    void take(const json& push) {
        std::lock_guard lk(pageMu);
        if (!page.take(push)) {
            ++refusals;
            page.take(json::parse(toJSON(app->GetInitialState(true))));
        }
    }
    void runPage() {
        auto ev = host.events();
        std::size_t from;
        {
            std::lock_guard lk(pageMu);
            from = seen;
            seen = ev.size();
        }
        for (std::size_t i = from; i < ev.size(); ++i)
            if (ev[i].name == "servers-updated") take(json::parse(ev[i].payload));
    }
    // Waits until the pushes stop (none for longer than the gap) and the page has taken them
    // all.
    void settle() {
        std::size_t n = host.events("servers-updated").size();
        for (int quiet = 0, i = 0; quiet < 12 && i < 2000; ++i) {
            std::this_thread::sleep_for(50ms);
            std::size_t now = host.events("servers-updated").size();
            quiet = now == n && host.undelivered() == 0 ? quiet + 1 : 0;
            n = now;
        }
        runPage();
    }
    std::map<std::string, json> currentRows() {
        std::map<std::string, json> out;
        for (const auto& r : app->buildUIState().Servers)
            out[r.Address] = json::parse(toJSON(r));
        return out;
    }
    std::vector<kvtest::RecordingHost::Event> pushes() { return host.events("servers-updated"); }
};

std::vector<Server> world(int n) {
    std::vector<Server> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(kvtest::server(
            i, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":27015"));
    return out;
}

// The pushes made after `from`: never closer than the gap, so no more than their span allows.
void expectPaced(const std::vector<kvtest::RecordingHost::Event>& all, std::size_t from) {
    ASSERT_GT(all.size(), from);
    auto span = all.back().at - all[from].at;
    EXPECT_LE(all.size() - from, std::size_t(span / 250ms) + 1) << "pushes: " << all.size() - from;
}

TEST(AppPushes, TwoThousandHubDeltasEndCurrentWithoutPilingUp) {
    const auto servers = world(500);
    LivePage f(servers);
    std::size_t before = f.pushes().size();
    for (int i = 0; i < 2000; ++i) {
        HubUpdate u;
        u.Connected = true;
        Server s = servers[std::size_t((i * 7) % 500)];
        s.OnlinePlayers = i % 20;
        s.Map = "map " + std::to_string(i);
        u.Servers = {s};
        if (i % 100 == 0)
            u.Servers.push_back(kvtest::server(10'000 + i, "127.9.0.1:" + std::to_string(i)));
        f.app->applyHubUpdate(std::move(u));
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    f.settle();
    auto all = f.pushes();
    expectPaced(all, before);
    EXPECT_LE(f.host.maxUndelivered(), 1u);
    EXPECT_EQ(f.refusals, 0u);
    EXPECT_EQ(f.page.rows, f.currentRows());
    EXPECT_EQ(f.page.rows.size(), 520u);
    // After the whole state that followed the page's own question, deltas carried the ticks.
    EXPECT_TRUE(json::parse(all.back().payload).value("delta", false));
}

TEST(AppPushes, TwentyThousandLatencyResultsEndCurrentWithoutPilingUp) {
    LivePage f(world(20'000));
    std::atomic<int> delivered{0};
    f.app->setMeasureHosts(
        [&](const ContextPtr&, const std::vector<std::string>& targets, int,
            const std::function<void(const std::string&, std::int64_t)>& result) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                result(targets[i], 10 + std::int64_t(i % 140));
                ++delivered;
            }
        });
    std::size_t before = f.pushes().size();
    f.app->startPingMeasurement();
    for (int i = 0; i < 2000 && delivered.load() < 20'000; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(delivered.load(), 20'000);
    f.settle();
    expectPaced(f.pushes(), before);
    EXPECT_LE(f.host.maxUndelivered(), 1u);
    EXPECT_EQ(f.page.rows, f.currentRows());
    for (const auto& [address, row] : f.page.rows)
        ASSERT_TRUE(row["ping_ok"].get<bool>()) << address;
}

TEST(AppPushes, NothingReachesAHiddenPageAndAShowBringsTheCurrentState) {
    LivePage f(world(300));
    f.settle();
    f.app->windowVisibilityChanged(false);
    std::size_t before = f.pushes().size();
    for (int i = 0; i < 40; ++i) {
        HubUpdate u;
        u.Connected = true;
        Server s = kvtest::server(1 + i, f.app->serversCopy()[std::size_t(i)].Address);
        s.Map = "de_hidden_" + std::to_string(i);
        u.Servers = {s};
        f.app->applyHubUpdate(std::move(u));
        std::this_thread::sleep_for(10ms);
    }
    // Latency results and other changes wait too.
    f.app->emitServersUpdated();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.pushes().size(), before);
    EXPECT_NE(f.page.rows, f.currentRows());

    f.app->beforeShow();
    auto all = f.pushes();
    ASSERT_EQ(all.size(), before + 1);
    json first = json::parse(all.back().payload);
    EXPECT_TRUE(first.value("delta", false));
    // Marked as the show's: the page shows its held list at it.
    EXPECT_TRUE(first.value("shown", false));
    f.app->windowVisibilityChanged(true);  // the host reports the map
    f.settle();
    EXPECT_EQ(f.pushes().size(), before + 1);
    EXPECT_EQ(f.page.rows, f.currentRows());
    EXPECT_EQ(f.page.rows.at(f.app->serversCopy()[0].Address)["map"], "de_hidden_0");

    // A tick while shown is no show's.
    f.app->emitServersUpdated();
    f.settle();
    ASSERT_EQ(f.pushes().size(), before + 2);
    EXPECT_FALSE(json::parse(f.pushes().back().payload).contains("shown"));

    // Hidden and shown with nothing changed: still one push, marked, so the page shows its
    // list again; shown by the window manager (a restore), the same.
    for (bool byTheWindowManager : {false, true}) {
        f.app->windowVisibilityChanged(false);
        std::this_thread::sleep_for(300ms);
        auto count = f.pushes().size();
        if (!byTheWindowManager) f.app->beforeShow();
        f.app->windowVisibilityChanged(true);
        f.settle();
        ASSERT_EQ(f.pushes().size(), count + 1) << byTheWindowManager;
        EXPECT_TRUE(json::parse(f.pushes().back().payload).value("shown", false));
        EXPECT_EQ(f.page.rows, f.currentRows());
    }
}

// The latency refresh of the visible rows sleeps while the window is off screen.
TEST(AppPushes, TheLatencyRefreshSleepsWhileHidden) {
    Clock::time_point now = Clock::now();
    AppClock c;
    c.steady = [&] { return now; };
    App app(std::make_shared<kvtest::ScriptedSource>(), "", c);
    std::atomic<int> jobs{0};
    app.setMeasureHosts([&](auto&&...) { ++jobs; });
    {
        auto st = kvtest::AppPeer::write(app);
        st->servers = world(3);
        st->lastVisible = {st->servers[0].Address};
        st->ping.results[st->servers[0].Address] = 30;
        st->ping.lastAt[st->servers[0].Address] = now;
    }
    now += 60s;
    app.windowVisibilityChanged(false);
    app.refreshStaleVisiblePings();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(jobs.load(), 0);
    app.windowVisibilityChanged(true);
    app.refreshStaleVisiblePings();
    for (int i = 0; i < 500 && jobs.load() == 0; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(jobs.load(), 1);
    app.shutdownTasks();
}

}  // namespace
}  // namespace kv
