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
    if (!geoOrigin_.empty()) spawn([this, origin = geoOrigin_] { resolveUserGeo(origin); });
}

void App::domReady(platform::HostContext& ctx) {
    ctx_.store(&ctx);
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

UIState App::RefreshServers() {
    if (streaming_) {
        streaming_->Resync();
        return buildUIState();
    }
    bool expected = false;
    if (!refreshing_.compare_exchange_strong(expected, true)) return buildUIState();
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
        }
    }
    UIState state = buildUIState();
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
    platform::HostContext* ctx = ctx_.load();
    if (!ctx) return;
    {
        std::shared_lock lk(mu_);
        if (!st_.uiReady) return;
    }
    ctx->emit("servers-updated", toJSON(buildUIState()));
}

// ---------------------------------------------------------------------------------------------
// Location

void App::resolveUserGeo(const std::string& origin) {
    try {
        auto pos = geo::LookupUserCoordinates(origin);
        if (!pos) return;
        {
            std::unique_lock lk(mu_);
            st_.userLat = pos->lat;
            st_.userLon = pos->lon;
            st_.userGeoReady = true;
        }
        emitServersUpdated();
    } catch (const std::exception& e) {
        logCrash(std::string("user geo panic: ") + e.what());
    } catch (...) {
        logCrash("user geo panic: unknown failure");
    }
}

}  // namespace kv
