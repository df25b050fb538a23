// Hub updates reach the application state here, with a throttle on how often the page redraws;
// the filter choices come from the hub or, on request, from the REST interface.
#include "app/app.h"
#include "app/filter_options.h"
#include "core/crashlog.h"

namespace kv {

namespace {
constexpr auto kStatusPushGap = std::chrono::milliseconds(200);
constexpr auto kWarmingPushGap = std::chrono::milliseconds(500);
}  // namespace

void App::startHubStream() {
    ContextPtr ctx;
    {
        std::unique_lock lk(mu_);
        if (st_.streamCancel || st_.quitting || !streaming_) return;
        ctx = Context::withCancel(lifetime_);
        st_.streamCancel = ctx;
    }
    spawn([this, ctx] {
        // Subscribe turns every failure of a session into a reconnect; this guard only keeps a
        // fault outside it from ending the program.
        try {
            streaming_->Subscribe(ctx, [this](HubUpdate u) { applyHubUpdate(std::move(u)); });
        } catch (const std::exception& e) {
            logCrash(std::string("hub stream panic: ") + e.what());
        } catch (...) {
            logCrash("hub stream panic: unknown failure");
        }
    });
}

void App::applyHubUpdate(HubUpdate u) {
    bool push = false, warmupEnded = false;
    {
        std::unique_lock lk(mu_);
        bool wasWarming = st_.hubWarming;
        // A hub that drops or comes back is news the throttle must not hold back: the page would
        // show a stale "Loading servers" through every reconnect wait.
        bool connectionChanged = st_.hubConnected != u.Connected;
        st_.lastRefresh = clock_.wall();
        st_.hubWarming = u.Warming;
        st_.hubLoaded = u.Loaded;
        st_.hubTotal = u.Total;
        st_.hubConnected = u.Connected;
        st_.lastError = u.Error;
        // During a transfer the new list is still partial, so it is merged into the one shown;
        // once the hub's list is whole it takes the shown list's place, and each tick after it
        // is merged in place; servers the hub removed leave (their favourite and history
        // entries live in the page's storage).
        applyHubList(st_.servers, st_.ping, st_.rowMarks, std::move(u), clock_.steady());

        auto now = clock_.steady();
        auto since = [&](auto gap) { return !st_.lastUIEmit || now - *st_.lastUIEmit >= gap; };
        if (connectionChanged)
            push = true;
        else if (u.StatsOnly)
            push = since(kStatusPushGap);
        else
            push = !u.Warming || u.Loaded >= u.Total || since(kWarmingPushGap);
        if (push) st_.lastUIEmit = now;
        warmupEnded = wasWarming && !u.Warming;
    }
    if (push) emitServersUpdated();
    if (warmupEnded) spawn([this] { bootstrapInitialPing(); });
    if (u.FiltersOnly && u.FilterMeta) applyHubFilterOptions(*u.FilterMeta);
}

void App::applyHubFilterOptions(const FilterMeta& meta) {
    FilterOptions f = filterOptionsFromMeta(meta, meta_ ? meta_->RestBaseURL() : "");
    bool ready;
    {
        std::unique_lock lk(mu_);
        st_.filterOptions = f;
        st_.lastFilterError.clear();
        ready = st_.uiReady;
    }
    if (auto* ctx = ctx_.load(); ctx && ready) ctx->emit("filters-updated", toJSON(f));
}

FilterOptions App::loadFilterOptions() {
    if (streaming_) {
        // The hub's cached record is read before our own lock is taken.
        FilterOptions f = filterOptionsFromHub(streaming_->CachedFilterMeta(), apiBase_);
        std::unique_lock lk(mu_);
        st_.filterOptions = f;
        st_.lastFilterError = f.Error;
        return f;
    }
    if (meta_) {
        auto ctx = Context::withTimeout(lifetime_, std::chrono::seconds(15));
        auto modes = meta_->FetchGameModes(ctx);
        auto locs = meta_->FetchLocations(ctx);
        FilterOptions f = filterOptionsFromRest(std::move(modes), std::move(locs), apiBase_);
        std::unique_lock lk(mu_);
        st_.lastFilterError = f.Error;
        return f;
    }
    std::unique_lock lk(mu_);
    st_.lastFilterError = "filter metadata source not configured";
    FilterOptions none;
    none.APIBase = apiBase_;
    none.Error = st_.lastFilterError;
    return none;
}

FilterOptions App::RefreshFilterOptions() {
    FilterOptions f = loadFilterOptions();
    std::string err;
    bool ready;
    {
        std::unique_lock lk(mu_);
        st_.filterOptions = f;
        err = st_.lastFilterError;
        ready = st_.uiReady;
    }
    auto* ctx = ctx_.load();
    if (ctx && ready) ctx->emit("filters-updated", toJSON(f));
    if (ctx && !err.empty()) ctx->logWarning("filter options: " + err);
    return f;
}

}  // namespace kv
