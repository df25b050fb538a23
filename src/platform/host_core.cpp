/*
 * Calls from back-end threads and messages from the page meet here on one UI thread. Work from
 * other threads goes through queue_ and runs in drainMain; a script started there gets a token,
 * and its callback, if it has one, waits in pending_ until scriptFinished or pageGone takes it. A
 * page call goes from receive to a worker, through runCall to the back end's dispatch, and returns
 * through onMain as a settle script. pending_ and nextToken_ have no lock, so whatever touches
 * them must stay on the UI thread.
 */
#include "platform/host_core.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace kv::platform {

HostCore::HostCore(const HostCallbacks& callbacks)
    : cb_(callbacks), queue_([this] { wakeMain(); }) {}

HostCore::~HostCore() = default;

void HostCore::emit(std::string_view event, std::string payloadJson) {
    emitDelivered(event, std::move(payloadJson), {});
}

void HostCore::emitDelivered(std::string_view event, std::string payloadJson,
                             std::function<void()> delivered) {
    // Shared because two places may need the callback: the queued task, and the fallback below
    // when the queue refuses that task and drops it.
    auto shared = std::make_shared<std::function<void()>>(std::move(delivered));
    bool queued =
        onMain([this, s = page::pushScript(event, payloadJson), e = std::string(event), shared] {
            evaluate(s, [this, e, shared](const char* error) {
                if (error) logWarning("event " + e + " did not reach the page: " + error);
                if (*shared) (*shared)();
            });
        });
    // The host no longer runs: nothing will reach the page, and nobody may wait for it.
    if (!queued && *shared) (*shared)();
}

void HostCore::runScript(std::string js) {
    onMain([this, s = std::move(js)] { evaluate(s); });
}

void HostCore::logWarning(std::string_view text) {
    std::fprintf(stderr, "korvane: warning: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

bool HostCore::onMain(std::function<void()> fn) {
    // Run inline, fn overtakes tasks still queued, and an exception it throws goes to the caller
    // rather than to drainMain's guard.
    if (onMainThread()) {
        fn();
        return true;
    }
    return queue_.post(std::move(fn));
}

void HostCore::beginRun() {
    // Until this is set, mainThread_ matches no running thread, so onMain would post even from the
    // UI thread.
    mainThread_ = std::this_thread::get_id();
    queue_.open();
}

void HostCore::endRun() {
    // From here on no work is queued; what was queued before still runs, so nobody who waits
    // for an answer is left waiting.
    queue_.close();
    // The drain comes before pageGone because drained tasks may start scripts, which add to
    // pending_.
    drainMain();
    pageGone();
}

void HostCore::drainMain() {
    queue_.drain([this](page::MainQueue::Task& fn) { guard(fn); });
}

void HostCore::evaluate(const std::string& js, ScriptDone done) {
    std::uint64_t token = ++nextToken_;
    // Registered before the script starts, so a platform that finishes it at once still finds the
    // entry.
    if (done) pending_.emplace(token, std::move(done));
    evaluateScript(js, token);
}

void HostCore::scriptFinished(std::uint64_t token, const char* error) {
    auto it = pending_.find(token);
    if (it == pending_.end()) return;  // nobody waits, or the page went away before
    // Moved out and erased before it runs, since the callback may evaluate again and change
    // pending_. A second report of the same token then finds nothing.
    ScriptDone done = std::move(it->second);
    pending_.erase(it);
    guard([&] { done(error); });
}

void HostCore::pageGone() {
    // Taken whole first: a callback may evaluate again (a settle's fallback), and that script
    // will not finish either.
    while (!pending_.empty()) {
        // If finishing token 4 starts a script with token 6, that one lands in the emptied map and
        // the next round finishes it.
        auto open = std::exchange(pending_, {});
        for (auto& [token, done] : open)
            guard([&] { done(nullptr); });
    }
}

void HostCore::receive(std::string_view json) {
    page::Message m = page::parseMessage(json);
    switch (m.kind) {
        case page::Message::Kind::Ready:
            guard([&] {
                if (cb_.domReady) cb_.domReady(*this);
            });
            break;
        case page::Message::Kind::Drag:
            startDragFromPage();
            break;
        case page::Message::Kind::Uncover:
            uncoverFromPage(static_cast<std::uint64_t>(m.id));
            break;
        case page::Message::Kind::Call:
            // The strings move into the task because m ends with this method, perhaps before the
            // worker starts.
            runOnWorker([this, id = m.id, name = std::move(m.name), args = std::move(m.args)] {
                runCall(id, name, args);
            });
            break;
        case page::Message::Kind::Other:
            break;
        case page::Message::Kind::Malformed:
            logWarning("the page sent a malformed call");
            break;
    }
}

void HostCore::openExternal(const std::string& uri) {
    runOnWorker([this, args = page::openUrlArgs(uri)] { runCall(0, "OpenURL", args); });
}

void HostCore::visibilityChanged(bool visible) {
    // A repeated report ends here. As visible_ starts false, so does a first report of hidden.
    if (visible_.exchange(visible) == visible) return;
    guard([&] {
        if (cb_.visibilityChanged) cb_.visibilityChanged(visible);
    });
}

void HostCore::runCall(std::int64_t id, const std::string& name, const std::string& args) {
    Result<std::string> r = fail("no back end");
    // No guard surrounds this worker code, so exceptions become an error answer here: one call is
    // rejected and the run loop goes on.
    try {
        if (cb_.dispatch) r = cb_.dispatch(name, args);
    } catch (const std::exception& e) {
        logWarning(name + ": " + e.what());
        r = fail(e.what());
    } catch (...) {
        logWarning(name + ": unknown failure");
        r = fail("internal error");
    }
    if (id == 0) {  // nobody waits for this one's answer
        if (!r) logWarning(name + ": " + r.error().text());
        return;
    }
    std::string script =
        r ? page::settleResultScript(id, *r) : page::settleErrorScript(id, r.error().text());
    onMain([this, id, name, s = std::move(script)] {
        evaluate(s, [this, id, name](const char* error) {
            if (!error) return;
            // A result that is not JSON must not leave the page's promise pending.
            logWarning(name + ": the page could not take the result: " + error);
            evaluate(page::settleErrorScript(id, "bad result from the back end"));
        });
    });
}

void HostCore::guard(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // Later exceptions are dropped but call stopLoop again, so a platform's stopLoop must bear
        // repeated calls.
        if (!failure_) failure_ = std::current_exception();
        stopLoop();
    }
}

void HostCore::rethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace kv::platform
