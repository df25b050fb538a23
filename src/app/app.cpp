#include "app/app.h"

#include "app/settings.h"
#include "app/ui_state.h"
#include "core/crashlog.h"
#include "geo/geo.h"
#include "ping/ping.h"

namespace kv {

App::App(std::shared_ptr<Provider> source, std::string apiBase, AppClock clock)
    : apiBase_(std::move(apiBase)),
      measureHosts_(ping::MeasureHosts),
      provider_(std::move(source)),
      clock_(std::move(clock)) {
    meta_ = dynamic_cast<MetaSource*>(provider_.get());
    streaming_ = dynamic_cast<StreamingProvider*>(provider_.get());
    st_.settings = loadSettings();
    PagePusher::Hooks hooks;
    hooks.now = [this] { return clock_.steady(); };
    hooks.send = [this](std::function<void()> delivered) {
        return sendState(std::move(delivered));
    };
    hooks.wakeAt = [this](Clock::time_point when) {
        {
            std::lock_guard lk(pushTimerMu_);
            if (!pushDue_ || when < *pushDue_) pushDue_ = when;
        }
        pushTimerCv_.notify_one();
    };
    pusher_ = std::make_unique<PagePusher>(std::move(hooks));
    // The push timer waits on its own condition; the App's end wakes it.
    lifetime_->onCancel([this] {
        { std::lock_guard lk(pushTimerMu_); }
        pushTimerCv_.notify_all();
    });
    spawn([this] { runPushTimer(); });
}

App::~App() {
    // The listener's thread calls back into this object; it ends before anything else does.
    hotkeys_.store(nullptr);
    hotkeysOwned_.reset();
    shutdownTasks();
}

void App::spawn(std::function<void()> fn) {
    std::lock_guard lk(tasksMu_);
    if (tasksClosed_) return;
    // Reap the tasks that have finished, so short jobs do not pile up for the process's life.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                              struct Mark {
                                  std::atomic<bool>& d;
                                  ~Mark() { d.store(true); }
                              } mark{*done};
                              fn();
                          }),
                          done});
}

void App::shutdownTasks() {
    std::vector<Task> tasks;
    {
        std::lock_guard lk(tasksMu_);
        tasksClosed_ = true;
        tasks.swap(tasks_);
    }
    lifetime_->cancel();
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

void App::startup(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    // The autostart entry follows the setting at every start (a moved executable included).
    if (auto st = applyStartWithPC(GetSettings().StartWithPC); !st)
        ctx.logWarning("start at login: " + st.error().text());
    startGlobalHotkeys();
    // One position lookup per run, off the UI thread; failure is silent.
    if (!geoOrigin_.empty()) {
        spawn([this, origin = geoOrigin_] { resolveUserGeo(origin); });
    } else {
        noteUserGeoFailed();
    }
}

void App::domReady(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    // A reloaded page holds no list and has not said that it takes deltas.
    composer_.pageLoaded();
    {
        std::unique_lock lk(mu_);
        st_.uiReady = true;
    }
    startHubStream();
    startPingRefreshLoop();
    emitServersUpdated();
}

void App::prepareQuit() {
    std::unique_lock lk(mu_);
    if (st_.quitting) return;
    st_.quitting = true;
    for (auto* field : {&st_.streamCancel, &st_.pingLoopCancel, &st_.pingCancel}) {
        if (*field) {
            (**field)->cancel();
            field->reset();
        }
    }
}

bool App::shouldPreventClose() {
    std::shared_lock lk(mu_);
    return !st_.quitting;
}

std::vector<Server> App::serversCopy() const {
    std::shared_lock lk(mu_);
    return st_.servers;
}

// ---------------------------------------------------------------------------------------------
// Refresh

UIState App::GetInitialState(bool pageTakesDeltas) {
    if (pageTakesDeltas) composer_.setPageTakesDeltas();
    UIState s = buildUIState();
    composer_.answer(s);
    return s;
}

UIState App::RefreshServers() {
    if (streaming_) {
        streaming_->Resync();
        return GetInitialState();
    }
    bool expected = false;
    if (!refreshing_.compare_exchange_strong(expected, true)) return GetInitialState();
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{refreshing_};

    auto ctx = Context::withTimeout(lifetime_, std::chrono::seconds(20));
    auto fetched = provider_->Fetch(ctx);
    {
        std::unique_lock lk(mu_);
        st_.lastRefresh = clock_.wall();
        if (!fetched) {
            st_.lastError = fetched.error().text();
        } else {
            st_.lastError.clear();
            st_.servers = std::move(*fetched);
            st_.ping = PingState{};
            st_.rowMarks.touchAll();
        }
    }
    if (fetched) composer_.listReplaced();
    UIState state = GetInitialState();
    emitServersUpdated();
    return state;
}

// ---------------------------------------------------------------------------------------------
// UI state

UIState App::buildUIState() {
    // One read lock for the whole snapshot: the rows copy only the fields they show, straight
    // from the list, so a writer waits about as long as one copy of the list would take.
    std::shared_lock lk(mu_);
    return kv::buildUIState(st_, streaming_ != nullptr);
}

void App::emitServersUpdated() {
    pusher_->request();
}

bool App::sendState(std::function<void()> delivered) {
    platform::HostContext* ctx = ctx_.load();
    if (!ctx) return false;
    std::string json;
    {
        // Under the read lock: the composer looks at every server, but builds only the rows
        // that changed since the last push.
        std::shared_lock lk(mu_);
        if (!st_.uiReady) return false;
        json = composer_.push(st_, streaming_ != nullptr);
    }
    // The page keeps its list out of sight from the moment the window leaves the screen until
    // it has applied this mark's push, so no frame after a show draws the rows of before.
    if (showMark_.exchange(false)) json.insert(1, "\"shown\":true,");
    ctx->emitDelivered("servers-updated", std::move(json),
                       [alive = std::weak_ptr<int>(alive_), delivered = std::move(delivered)] {
                           if (alive.lock()) delivered();
                       });
    return true;
}

void App::runPushTimer() {
    std::unique_lock lk(pushTimerMu_);
    for (;;) {
        pushTimerCv_.wait(lk, [&] { return lifetime_->done() || pushDue_.has_value(); });
        if (lifetime_->done()) return;
        auto due = *pushDue_;
        auto left = due - clock_.steady();
        // Waits once: a nearer time asked meanwhile is taken instead, and a poll that comes
        // early only asks again.
        if (left > Clock::duration::zero() && pushTimerCv_.wait_for(lk, left, [&] {
                return lifetime_->done() || (pushDue_ && *pushDue_ < due);
            })) {
            continue;
        }
        pushDue_.reset();
        lk.unlock();
        try {
            pusher_->poll();
        } catch (const std::exception& e) {
            logCrash(std::string("push timer: ") + e.what());
        }
        lk.lock();
    }
}

void App::windowVisibilityChanged(bool visible) {
    // Only a window that was off screen: the page holds its list only then.
    if (visible && !pusher_->visible()) showMark_.store(true);
    pusher_->setVisible(visible);
}

void App::beforeShow() {
    if (!pusher_->visible()) showMark_.store(true);
    // The push goes onto the host's queue ahead of the show, so the page runs it before the
    // window maps. Waiting here for the page to confirm it held the overlay's activation back
    // until the window manager no longer gave it the focus (a hotkey from the tray).
    pusher_->pushNow(std::chrono::milliseconds(0));
}

// ---------------------------------------------------------------------------------------------
// Location

// Without a position the page says the distance filter cannot apply, instead of waiting for one.
void App::noteUserGeoFailed() {
    {
        std::unique_lock lk(mu_);
        if (st_.userGeoReady) return;
        st_.userGeoFailed = true;
    }
    emitServersUpdated();
}

void App::resolveUserGeo(const std::string& origin) {
    try {
        auto pos = geo::LookupUserCoordinates(origin);
        if (!pos) {
            noteUserGeoFailed();
            return;
        }
        {
            std::unique_lock lk(mu_);
            st_.userLat = pos->lat;
            st_.userLon = pos->lon;
            st_.userGeoReady = true;
            st_.userGeoFailed = false;
            // Every distance may move.
            st_.rowMarks.touchAll();
        }
        emitServersUpdated();
    } catch (const std::exception& e) {
        logCrash(std::string("user geo panic: ") + e.what());
        noteUserGeoFailed();
    } catch (...) {
        logCrash("user geo panic: unknown failure");
        noteUserGeoFailed();
    }
}

}  // namespace kv
