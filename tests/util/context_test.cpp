// The cancellation context: how a context ends and why, the shared deadline thread, children,
// and stop callbacks registered, removed and run around the moment a context ends.
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds (a loaded machine) for a condition.
bool eventually(const std::function<bool()>& cond) {
    auto until = Clock::now() + 5s;
    while (!cond()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Context, EndsWithTheReasonOfWhatEndedIt) {
    struct Case {
        const char* name;
        // Builds the context under test from a root and keeps whatever else it needs alive.
        std::function<ContextPtr(const ContextPtr& root, std::vector<ContextPtr>& keep)> make;
        std::function<void(const ContextPtr& root, std::vector<ContextPtr>& keep)> end;
        const char* err;
    };
    const Case cases[] = {
        {"own cancel",
         [](auto& root, auto& keep) { return keep.emplace_back(Context::withCancel(root)); },
         [](auto&, auto& keep) { keep[0]->cancel(); }, kCanceledText},
        {"parent cancel", [](auto& root, auto&) { return Context::withCancel(root); },
         [](auto& root, auto&) { root->cancel(); }, kCanceledText},
        // Nobody but the grandchild holds its parent: the root must still reach it.
        {"grandparent cancel",
         [](auto& root, auto&) { return Context::withCancel(Context::withCancel(root)); },
         [](auto& root, auto&) { root->cancel(); }, kCanceledText},
        {"grandparent cancel through a timeout",
         [](auto& root, auto&) { return Context::withTimeout(Context::withCancel(root), 1h); },
         [](auto& root, auto&) { root->cancel(); }, kCanceledText},
        {"own deadline", [](auto& root, auto&) { return Context::withTimeout(root, 20ms); },
         [](auto&, auto&) {}, kDeadlineText},
        {"parent's deadline",
         [](auto& root, auto& keep) {
             return Context::withCancel(keep.emplace_back(Context::withTimeout(root, 20ms)));
         },
         [](auto&, auto&) {}, kDeadlineText},
        // The earlier deadline wins, whichever of parent and child has it.
        {"parent's earlier deadline",
         [](auto& root, auto& keep) {
             return Context::withTimeout(keep.emplace_back(Context::withTimeout(root, 20ms)), 1h);
         },
         [](auto&, auto&) {}, kDeadlineText},
        {"deadline in the past",
         [](auto& root, auto&) { return Context::withDeadline(root, Clock::now() - 1h); },
         [](auto&, auto&) {}, kDeadlineText},
        {"child of a cancelled parent",
         [](auto& root, auto&) {
             root->cancel();
             return Context::withTimeout(root, 1h);
         },
         [](auto&, auto&) {}, kCanceledText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = Context::background();
        std::vector<ContextPtr> keep;
        auto ctx = c.make(root, keep);
        std::atomic<int> calls = 0;
        CancelCallback cb(ctx, [&] { ++calls; });
        c.end(root, keep);
        EXPECT_TRUE(ctx->waitFor(5s));
        EXPECT_TRUE(ctx->done());
        EXPECT_EQ(ctx->err(), c.err);
        EXPECT_TRUE(eventually([&] { return calls == 1; }));
        ctx->cancel();  // a second end changes nothing
        EXPECT_EQ(ctx->err(), c.err);
        EXPECT_EQ(calls, 1);
    }
}

TEST(Context, LiveContextsWait) {
    auto root = Context::background();
    auto child = Context::withTimeout(root, 1h);
    auto sibling = Context::withCancel(root);
    sibling->cancel();  // a sibling's end is not its parent's
    EXPECT_FALSE(root->done());
    EXPECT_FALSE(child->done());
    EXPECT_EQ(child->err(), "");
    EXPECT_FALSE(child->waitFor(20ms));
    ASSERT_TRUE(child->deadline());
    EXPECT_GT(*child->deadline(), Clock::now() + 59min);
    EXPECT_FALSE(root->deadline());
    // A child without its own deadline carries its parent's.
    EXPECT_EQ(Context::withCancel(child)->deadline(), child->deadline());
}

TEST(Context, TimeoutBeyondTheClockNeverEnds) {
    // "Forever" written as the largest duration must not wrap around into the past.
    auto ctx = Context::withTimeout(Context::background(), Clock::duration::max());
    EXPECT_FALSE(ctx->done());
    EXPECT_FALSE(ctx->waitFor(10ms));
    // Nor may a wait that long end before the context does.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        ctx->cancel();
    });
    EXPECT_TRUE(ctx->waitFor(Clock::duration::max()));
    EXPECT_EQ(ctx->err(), kCanceledText);
    canceller.join();
}

TEST(Context, DeadlineCallbacksRunOnTheTimerThread) {
    // Long enough that the callback is registered before the deadline even on a loaded
    // machine; registered after it, the callback would rightly run on this thread.
    auto start = Clock::now();
    auto ctx = Context::withTimeout(Context::background(), 500ms);
    std::atomic<bool> ran = false;
    std::thread::id where;
    CancelCallback cb(ctx, [&] {
        where = std::this_thread::get_id();
        ran = true;
    });
    ctx->wait();
    EXPECT_GE(Clock::now() - start, 500ms);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(Context, CallbacksAfterTheEndRunAtOnceOnTheCaller) {
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    std::thread::id where;
    std::uint64_t id = ctx->onCancel([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
    ctx->removeCallback(id);  // harmless
    int runs = 0;
    {
        CancelCallback cb(ctx, [&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
}

TEST(Context, RemovedCallbacksDoNotRun) {
    auto ctx = Context::withCancel(Context::background());
    std::vector<int> ran;
    auto first = ctx->onCancel([&] { ran.push_back(1); });
    auto second = ctx->onCancel([&] { ran.push_back(2); });
    ctx->onCancel([&] { ran.push_back(3); });
    ctx->removeCallback(second);
    {
        CancelCallback gone(ctx, [&] { ran.push_back(4); });
    }
    ctx->cancel();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    ctx->removeCallback(first);  // after the end: nothing to remove, nothing to wait for
}

TEST(Context, CallbackRemovedByAnEarlierOneDoesNotRun) {
    // The first callback tears down the object that owns the second one's registration: the
    // second must not run afterwards, since what it touches is gone.
    struct Owner {
        bool* alive;
        std::unique_ptr<CancelCallback> cb;
        ~Owner() { *alive = false; }
    };
    auto ctx = Context::withCancel(Context::background());
    bool alive = true, touchedDead = false;
    std::unique_ptr<Owner> owner(new Owner{&alive, nullptr});
    CancelCallback first(ctx, [&] { owner.reset(); });
    owner->cb = std::make_unique<CancelCallback>(ctx, [&] { touchedDead = !alive; });
    ctx->cancel();
    EXPECT_FALSE(alive);
    EXPECT_FALSE(touchedDead);
}

TEST(Context, RemovalWaitsForARunningCallback) {
    // A registration destroyed on another thread while its callback runs returns only once the
    // callback is done with what it touches.
    auto ctx = Context::withCancel(Context::background());
    std::atomic<bool> started = false, finished = false;
    auto cb = std::make_unique<CancelCallback>(ctx, [&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread canceller([&] { ctx->cancel(); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    cb.reset();
    EXPECT_TRUE(finished);
    canceller.join();
}

TEST(Context, ManyContextsAtOnce) {
    // Threads creating, ending and dropping contexts with staggered deadlines: every context
    // ends once, those that were cancelled as cancelled and the rest at their deadline.
    auto root = Context::background();
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> fired = 0;
    std::vector<std::thread> threads;
    std::vector<std::vector<ContextPtr>> made(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Those to be cancelled get a deadline they cannot reach first.
                auto ctx = Context::withTimeout(
                    root, i % 3 == 0 ? Clock::duration(1h) : std::chrono::milliseconds(1 + i % 50));
                if (i % 3 == 1) continue;  // dropped at once: the timer must let it go
                ctx->onCancel([&] { ++fired; });
                if (i % 3 == 0) ctx->cancel();
                made[t].push_back(ctx);
            }
        });
    for (auto& th : threads)
        th.join();
    int kept = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < static_cast<int>(made[t].size()); ++i) {
            const auto& ctx = made[t][i];
            ++kept;
            EXPECT_TRUE(ctx->waitFor(5s));
        }
    EXPECT_TRUE(eventually([&] { return fired == kept; })) << fired << " of " << kept;
    for (const auto& list : made)
        for (int i = 0; i < static_cast<int>(list.size()); ++i)
            EXPECT_EQ(list[i]->err(), i % 2 == 0 ? kCanceledText : kDeadlineText);

    // Many children of one parent, half of them dropped first: one cancel reaches the rest.
    std::vector<ContextPtr> children;
    for (int i = 0; i < 2000; ++i) {
        auto c = Context::withCancel(root);
        if (i % 2) children.push_back(c);
    }
    root->cancel();
    for (const auto& c : children)
        EXPECT_EQ(c->err(), kCanceledText);
}

}  // namespace
}  // namespace kv
