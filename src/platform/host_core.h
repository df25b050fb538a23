// The part of a window host that is the same on every platform: running the page's calls on
// workers and settling their answers, pushing events in the order they were sent, handing work
// to the UI thread, keeping C++ exceptions out of the toolkit's callbacks, and reading what the
// page posts. A platform's host derives from HostCore and writes only what needs its toolkit:
// evaluating a script in the web view, waking its UI thread, running a task on a worker, ending
// its run loop, and the window itself (HostContext's window calls).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "platform/host.h"
#include "platform/page_protocol.h"

namespace kv::platform {

class HostCore : public HostContext {
  public:
    explicit HostCore(const HostCallbacks& callbacks);
    ~HostCore() override;

    // ---- HostContext: the platform-free calls ----
    // Before the runtime has loaded, the push fails and the event is dropped with a warning.
    void emit(std::string_view event, std::string payloadJson) override;
    // Like emit, then delivered runs (on the UI thread) once the page has run the push, also
    // when it failed, when the page went away first, and at once when the host no longer runs.
    void emitDelivered(std::string_view event, std::string payloadJson,
                       std::function<void()> delivered) override;
    void runScript(std::string js) override;
    // On stderr.
    void logWarning(std::string_view text) override;
    // The window is shown on the screen (as the platform last reported it).
    bool isVisible() override { return visible_.load(); }

    // ---- for the platform's host ----
    // Runs fn on the UI thread: at once when already there, else queued in order. False when
    // the host no longer runs (fn is dropped).
    bool onMain(std::function<void()> fn);
    // Runs fn on the UI thread and waits for its answer; fallback once the host has stopped.
    template <class T>
    T ask(std::function<T()> fn, T fallback);

  protected:
    // What the platform provides.
    // Runs js in the page (on the UI thread); when it has run, scriptFinished(token, …) follows,
    // on the UI thread. A platform that cannot tell may never finish it: pageGone() settles
    // what is still open.
    virtual void evaluateScript(const std::string& js, std::uint64_t token) = 0;
    // Asks the UI thread to call drainMain() soon; may be called from any thread.
    virtual void wakeMain() = 0;
    // Runs task on a worker thread (never the UI thread); calls may run at the same time.
    virtual void runOnWorker(std::function<void()> task) = 0;
    // Ends the run loop (on the UI thread).
    virtual void stopLoop() = 0;
    // The page asked for a native move of the window (on the UI thread).
    virtual void startDragFromPage() = 0;
    // The page has drawn what the host's cover number `cover` waited for (on the UI thread). A
    // host that lays no cover over the page ignores it.
    virtual void uncoverFromPage(std::uint64_t cover) { (void)cover; }

    // What the platform calls.
    // The UI thread starts: work is queued from now on.
    void beginRun();
    // The host is stopping: nothing is queued any more, what was queued runs now, and every
    // script still open counts as finished.
    void endRun();
    // Runs the queued work (on the UI thread), each task guarded.
    void drainMain();
    // A script evaluateScript started has run; error is the exception's text when it threw.
    void scriptFinished(std::uint64_t token, const char* error);
    // The page went away (its process ended, or a new document replaced it): the scripts
    // still open will never finish.
    void pageGone();
    // A message the page posted (its JSON text), on the UI thread.
    void receive(std::string_view json);
    // A link the user followed that may leave the program, handed to the back end's OpenURL.
    void openExternal(const std::string& uri);
    // The window was shown or hidden (on the UI thread); the back end hears of each change.
    void visibilityChanged(bool visible);
    // Runs fn so that no C++ exception leaves it: the first one stops the loop, and
    // rethrowFailure hands it to the program once the host has stopped.
    void guard(const std::function<void()>& fn);
    bool failed() const { return failure_ != nullptr; }
    void rethrowFailure();
    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

    const HostCallbacks& callbacks() const { return cb_; }

  private:
    // Called once with the exception's text when the script threw, else with nullptr.
    using ScriptDone = std::function<void(const char* error)>;
    void evaluate(const std::string& js, ScriptDone done = {});
    void runCall(std::int64_t id, const std::string& name, const std::string& args);

    HostCallbacks cb_;
    std::thread::id mainThread_;
    std::exception_ptr failure_;
    std::atomic<bool> visible_{false};
    std::uint64_t nextToken_ = 0;                  // the UI thread's
    std::map<std::uint64_t, ScriptDone> pending_;  // the UI thread's
    page::MainQueue queue_;
};

template <class T>
T HostCore::ask(std::function<T()> fn, T fallback) {
    if (onMainThread()) return fn();
    std::promise<T> answer;
    auto future = answer.get_future();
    bool queued = onMain([&] {
        // An exception still reaches the guard around the queue; the caller gets it too
        // instead of waiting for good.
        try {
            answer.set_value(fn());
        } catch (...) {
            answer.set_exception(std::current_exception());
            throw;
        }
    });
    if (!queued) return fallback;
    return future.get();
}

}  // namespace kv::platform
