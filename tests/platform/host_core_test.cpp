// The host core with a fake platform back end: a UI thread of its own, workers as plain threads,
// and a web view that records every script and finishes it as the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_core.h"
#include "platform/page_protocol.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// How the fake page finishes a script.
enum class Finish { Ran, Threw, Never };

// mu_ guards the recorded scripts and warnings, the worker list and the running_ and quitUi_
// flags; wakeMu_ guards only woken_. Tests act from their own thread: post, follow, pageWentAway
// and shown queue a task for the UI thread, and sync or waitScripts then waits for its effect.
class FakeHost : public HostCore {
  public:
    // Returns only once runUi has called beginRun, so a test may queue work as soon as the host is
    // constructed.
    explicit FakeHost(const HostCallbacks& cb) : HostCore(cb) {
        ui_ = std::thread([this] { runUi(); });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return running_; });
    }
    // The UI thread ends first, then the workers. A worker still uses the host when its call
    // returns, so it has to be joined before the members go; destroying a joinable std::thread
    // would also end the process.
    ~FakeHost() override {
        stop();
        for (auto& t : workers_)
            t.join();
    }

    // Ends the run: the core's endRun on the UI thread, then the thread ends.
    void stop() {
        {
            std::lock_guard lk(mu_);
            // Makes a second stop harmless: tests call it themselves and the destructor calls it
            // again.
            if (!ui_.joinable()) return;
            quitUi_ = true;
        }
        cv_.notify_all();
        // Joined with mu_ released, because runUi takes mu_ to read quitUi_ and could otherwise
        // never finish.
        ui_.join();
    }

    // What the page posts, delivered on the UI thread as the platform would.
    void post(std::string json) {
        onMain([this, json] { receive(json); });
    }
    void follow(std::string uri) {
        onMain([this, uri] { openExternal(uri); });
    }
    void pageWentAway() {
        onMain([this] { pageGone(); });
    }
    void shown(bool v) {
        onMain([this, v] { visibilityChanged(v); });
    }
    // Waits until every task queued so far has run on the UI thread.
    void sync() {
        std::promise<void> done;
        // done is captured by reference, which works because this waits for the task. When onMain
        // refuses the task, as on a stopped host, nothing would fulfil the promise, so the wait is
        // skipped.
        if (onMain([&] { done.set_value(); })) done.get_future().wait();
    }
    bool hasFailed() const { return failed(); }
    void rethrow() { rethrowFailure(); }

    std::vector<std::string> scripts() {
        std::lock_guard lk(mu_);
        return scripts_;
    }
    std::vector<std::string> warnings() {
        std::lock_guard lk(mu_);
        return warnings_;
    }
    // Waits until n scripts were evaluated.
    bool waitScripts(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 5s, [&] { return scripts_.size() >= n; });
    }
    // Called from evaluateScript without a lock, so a test replaces it before it causes the first
    // script.
    std::function<Finish(const std::string&)> finish = [](const std::string&) {
        return Finish::Ran;
    };
    std::atomic<int> drags{0};
    std::atomic<int> loopStops{0};
    std::atomic<bool> dragOnUi{false};

    // ---- HostContext's window calls: not the core's ----
    void show() override {}
    void hide() override {}
    void minimise() override {}
    void unminimise() override {}
    void maximise() override {}
    void unmaximise() override {}
    bool isMaximised() override { return false; }
    void quit() override {}
    Status setClipboardText(std::string) override { return {}; }
    void startDrag() override {}
    void logWarning(std::string_view text) override {
        std::lock_guard lk(mu_);
        warnings_.emplace_back(text);
    }
    std::uint64_t nativeWindow() override { return 0; }

  protected:
    // The script is recorded and waiters are woken before its outcome is reported, so waitScripts
    // can return while scriptFinished is still to come. mu_ is released first: handling the
    // outcome can lead back into logWarning or evaluateScript, which both lock it.
    void evaluateScript(const std::string& js, std::uint64_t token) override {
        {
            std::lock_guard lk(mu_);
            scripts_.push_back(js);
        }
        cv_.notify_all();
        switch (finish(js)) {
            case Finish::Ran:
                scriptFinished(token, nullptr);
                break;
            case Finish::Threw:
                scriptFinished(token, "TypeError: boom");
                break;
            // The token stays open, as for a page that never answers; the push is then settled by
            // pageGone or by the end of the run.
            case Finish::Never:
                break;
        }
    }
    void wakeMain() override {
        // Called with the queue's lock held: only a flag and a wake-up here.
        std::lock_guard lk(wakeMu_);
        woken_ = true;
        wakeCv_.notify_all();
    }
    // One thread for each task, so a blocked call cannot delay another. The threads are kept until
    // the destructor joins them.
    void runOnWorker(std::function<void()> task) override {
        std::lock_guard lk(mu_);
        workers_.emplace_back(std::move(task));
    }
    // Only counts. runUi goes on until stop, which lets a test see what happens to messages that
    // follow a failure.
    void stopLoop() override { ++loopStops; }
    void startDragFromPage() override {
        // Stored before drags is raised, so whoever sees the new count also sees which thread the
        // drag came from.
        dragOnUi = onMainThread();
        ++drags;
    }

  private:
    void runUi() {
        beginRun();
        {
            std::lock_guard lk(mu_);
            running_ = true;
        }
        cv_.notify_all();
        for (;;) {
            {
                std::unique_lock lk(wakeMu_);
                wakeCv_.wait_for(lk, 5ms, [&] { return woken_; });
                // Cleared before draining: a wake-up that arrives during drainMain sets it again,
                // and the next wait returns at once. The 5 ms limit also bounds how long a stop
                // goes unnoticed, since stop does not signal wakeCv_.
                woken_ = false;
            }
            drainMain();
            std::lock_guard lk(mu_);
            // Read after drainMain, so the queue is drained at least once. Leaving the loop
            // releases mu_ before endRun, which may settle open pushes and log.
            if (quitUi_) break;
        }
        endRun();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> scripts_;
    std::vector<std::string> warnings_;
    std::vector<std::thread> workers_;
    bool running_ = false;
    bool quitUi_ = false;
    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    bool woken_ = false;
    std::thread ui_;
};

// The JSON of a call as the page posts it; call(2, "Echo", "[7]") gives
// {"id":2,"name":"Echo","args":"[7]"}. args is itself a JSON string and is inserted unescaped, so
// it must hold no quotes or backslashes.
std::string call(std::int64_t id, const std::string& name, const std::string& args = "[]") {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","args":")" + args +
           R"("})";
}

TEST(HostCore, CallsRunOnWorkersAndEachIsSettledWithItsOutcome) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HostCallbacks cb;
    cb.dispatch = [&](std::string_view name, std::string_view args) -> Result<std::string> {
        if (name == "Slow") released.wait();
        if (name == "Fails") return fail("no such server");
        if (name == "Throws") throw std::runtime_error("decoder fault");
        return "{\"echo\":" + std::string(args) + "}";
    };
    FakeHost host(cb);
    host.post(call(1, "Slow"));
    host.post(call(2, "Echo", "[7]"));
    // A slow call holds up no other: the second is answered while the first still runs.
    ASSERT_TRUE(host.waitScripts(1));
    EXPECT_EQ(host.scripts().at(0), page::settleResultScript(2, "{\"echo\":[7]}"));
    release.set_value();
    ASSERT_TRUE(host.waitScripts(2));
    EXPECT_EQ(host.scripts().at(1), page::settleResultScript(1, "{\"echo\":[]}"));

    // Each failing call is awaited before the next is posted; on separate workers their scripts
    // could otherwise come in either order and the indices below would not hold.
    host.post(call(3, "Fails"));
    ASSERT_TRUE(host.waitScripts(3));
    host.post(call(4, "Throws"));
    ASSERT_TRUE(host.waitScripts(4));
    EXPECT_EQ(host.scripts().at(2), page::settleErrorScript(3, "no such server"));
    EXPECT_EQ(host.scripts().at(3), page::settleErrorScript(4, "decoder fault"));
    // The exception is logged as well as settled; the failure that dispatch returned is only
    // settled.
    EXPECT_EQ(host.warnings(), std::vector<std::string>{"Throws: decoder fault"});
}

// The page throws on the first script, which carries the unusable result, so a second script must
// settle the same id with an error.
TEST(HostCore, AResultThePageCannotTakeStillSettlesTheCall) {
    HostCallbacks cb;
    cb.dispatch = [](std::string_view, std::string_view) -> Result<std::string> {
        return std::string("not json");
    };
    FakeHost host(cb);
    host.finish = [](const std::string& js) {
        return js.find("not json") != std::string::npos ? Finish::Threw : Finish::Ran;
    };
    host.post(call(9, "Odd"));
    ASSERT_TRUE(host.waitScripts(2));
    EXPECT_EQ(host.scripts().at(1), page::settleErrorScript(9, "bad result from the back end"));
    EXPECT_EQ(host.warnings(),
              std::vector<std::string>{"Odd: the page could not take the result: TypeError: boom"});
}

TEST(HostCore, EventsAndScriptsReachThePageInTheOrderTheyWereSent) {
    FakeHost host(HostCallbacks{});
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) {
            host.emit("e", std::to_string(i));
            if (i % 10 == 0) host.runScript("mark" + std::to_string(i));
        }
    });
    sender.join();
    host.sync();
    std::vector<std::string> want;
    // 55 scripts: 50 events, with a mark directly after events 0, 10, 20, 30 and 40.
    for (int i = 0; i < 50; ++i) {
        want.push_back(page::pushScript("e", std::to_string(i)));
        if (i % 10 == 0) want.push_back("mark" + std::to_string(i));
    }
    EXPECT_EQ(host.scripts(), want);
}

// Whatever becomes of the push, the one waiting for it hears of it once.
TEST(HostCore, DeliveredRunsOnceWhateverBecomesOfThePush) {
    struct Case {
        const char* what;
        Finish finish;
        bool pageGoes;
        bool hostStopped;
        // Only a push whose script threw is logged; one lost with the page or the host is settled
        // silently.
        std::size_t warnings;
    } cases[] = {
        {"ran", Finish::Ran, false, false, 0},
        {"threw", Finish::Threw, false, false, 1},
        {"page went away", Finish::Never, true, false, 0},
        {"host stopped first", Finish::Ran, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host(HostCallbacks{});
        host.finish = [&](const std::string&) { return c.finish; };
        if (c.hostStopped) host.stop();
        std::atomic<int> delivered{0};
        host.emitDelivered("servers-updated", "{}", [&] { ++delivered; });
        host.sync();
        if (c.pageGoes) {
            EXPECT_EQ(delivered.load(), 0) << "not before the page has run it";
            host.pageWentAway();
            // The second report finds the push already settled and must not run the callback
            // again.
            host.pageWentAway();
            host.sync();
        }
        host.stop();  // a push still open would be settled here, never a second time
        EXPECT_EQ(delivered.load(), 1);
        EXPECT_EQ(host.warnings().size(), c.warnings);
    }
}

TEST(HostCore, ReadyDragAndMalformedMessages) {
    std::atomic<int> ready{0};
    HostContext* seen = nullptr;
    HostCallbacks cb;
    cb.domReady = [&](HostContext& ctx) {
        seen = &ctx;
        ++ready;
    };
    FakeHost host(cb);
    host.post("\"ready\"");
    host.post("\"drag\"");
    host.post("\"zoom\"");  // a command this host does not know: ignored
    // Has id 0 and no args. It accounts for the single warning expected below, so the unknown
    // command before it leaves none.
    host.post("{\"id\":0,\"name\":\"X\"}");
    host.sync();
    EXPECT_EQ(ready.load(), 1);
    EXPECT_EQ(seen, &host);
    EXPECT_EQ(host.drags.load(), 1);
    EXPECT_TRUE(host.dragOnUi.load());
    EXPECT_EQ(host.warnings(), std::vector<std::string>{"the page sent a malformed call"});
    EXPECT_TRUE(host.scripts().empty());
}

TEST(HostCore, FollowedLinksGoToOpenURLAndNobodyWaitsForTheAnswer) {
    std::mutex mu;
    std::vector<std::string> calls;
    HostCallbacks cb;
    cb.dispatch = [&](std::string_view name, std::string_view args) -> Result<std::string> {
        std::lock_guard lk(mu);
        calls.push_back(std::string(name) + " " + std::string(args));
        return fail("no application handles https:// links");
    };
    FakeHost host(cb);
    host.follow("https://example.org/a");
    host.stop();  // joins nothing yet: the workers end with the host object
    // No script is sent for a followed link, so waitScripts has nothing to wait for; the warning
    // is polled for instead, for at least 1 s before giving up.
    for (int i = 0; i < 500; ++i) {
        if (!host.warnings().empty()) break;
        std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(calls,
              std::vector<std::string>{"OpenURL " + page::openUrlArgs("https://example.org/a")});
    EXPECT_EQ(host.warnings(),
              std::vector<std::string>{"OpenURL: no application handles https:// links"});
    EXPECT_TRUE(host.scripts().empty());
}

// Both messages throw and each asks the loop to stop, hence two stops, but rethrow hands on "ready
// 1", not "ready 2".
TEST(HostCore, AFailureInACallbackStopsTheLoopAndTheFirstIsKept) {
    HostCallbacks cb;
    int n = 0;
    cb.domReady = [&](HostContext&) { throw std::runtime_error("ready " + std::to_string(++n)); };
    FakeHost host(cb);
    host.post("\"ready\"");
    host.post("\"ready\"");
    host.sync();
    EXPECT_TRUE(host.hasFailed());
    EXPECT_EQ(host.loopStops.load(), 2);
    try {
        host.rethrow();
        FAIL() << "the failure was not handed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ready 1");
    }
}

// The question runs on the UI thread while the asker blocks, so where can be read without a lock
// afterwards. Once the host has stopped, the question is not run and the second argument, -1, is
// the answer.
TEST(HostCore, AskAnswersFromTheUiThreadAndFallsBackOnceStopped) {
    FakeHost host(HostCallbacks{});
    std::thread::id where;
    EXPECT_EQ(host.ask<int>(
                  [&] {
                      where = std::this_thread::get_id();
                      return 42;
                  },
                  -1),
              42);
    EXPECT_NE(where, std::this_thread::get_id());
    // A failing question reaches the one who asked instead of leaving it waiting.
    EXPECT_THROW(host.ask<int>([]() -> int { throw std::runtime_error("x"); }, -1),
                 std::runtime_error);
    host.stop();
    EXPECT_EQ(host.ask<int>([] { return 42; }, -1), -1);
}

// A host starts out hidden. Each report is queued for the UI thread, so sync has to come before
// the state is checked.
TEST(HostCore, VisibilityFollowsWhatThePlatformReports) {
    FakeHost host(HostCallbacks{});
    EXPECT_FALSE(host.isVisible());
    host.shown(true);
    host.sync();
    EXPECT_TRUE(host.isVisible());
    host.shown(false);
    host.sync();
    EXPECT_FALSE(host.isVisible());
}

}  // namespace
}  // namespace kv::platform
