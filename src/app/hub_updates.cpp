// Hub updates reach the application state here, with a throttle on how often the page redraws;
// the filter choices come from the hub or, on request, from the REST interface.
#include "app/app.h"
#include "core/crashlog.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"

namespace kv {

namespace {
constexpr auto kStatusPushGap = std::chrono::milliseconds(200);
constexpr auto kWarmingPushGap = std::chrono::milliseconds(500);
}  // namespace

void App::startHubStream() {
    ContextPtr ctx;
    {
        std::unique_lock lk(mu);
        if (streamCancel || quitting || !streaming_) return;
        ctx = Context::withCancel(lifetime_);
        streamCancel = ctx;
    }
    spawn([this, ctx] {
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
        std::unique_lock lk(mu);
        bool wasWarming = hubWarming;
        // A hub that drops or comes back is news the throttle must not hold back: the page would
        // show a stale "Loading servers" through every reconnect wait.
        bool connectionChanged = hubConnected != u.Connected;
        lastRefresh = clock_.wall();
        hubWarming = u.Warming;
        hubLoaded = u.Loaded;
        hubTotal = u.Total;
        hubConnected = u.Connected;
        lastError = u.Error;
        if (!u.StatsOnly && !u.Servers.empty()) mergeServers(std::move(u.Servers));

        auto now = clock_.steady();
        auto since = [&](auto gap) { return !lastUIEmit || now - *lastUIEmit >= gap; };
        if (connectionChanged)
            push = true;
        else if (u.StatsOnly)
            push = since(kStatusPushGap);
        else
            push = !u.Warming || u.Loaded >= u.Total || since(kWarmingPushGap);
        if (push) lastUIEmit = now;
        warmupEnded = wasWarming && !u.Warming;
    }
    if (push) emitServersUpdated();
    if (warmupEnded) spawn([this] { bootstrapInitialPing(); });
    if (u.FiltersOnly && u.FilterMeta) applyHubFilterOptions(*u.FilterMeta);
}

namespace {

// The REST client's base URL, wherever the application can reach it.
std::string restBaseURL(MetaSource* meta) {
    if (auto* rest = dynamic_cast<KorvaneProvider*>(meta)) return rest->BaseURL;
    if (auto* hub = dynamic_cast<HubProvider*>(meta))
        if (auto* rest = dynamic_cast<KorvaneProvider*>(hub->Meta.get())) return rest->BaseURL;
    return {};
}

}  // namespace

void App::applyHubFilterOptions(const FilterMeta& meta) {
    FilterOptions f;
    f.GameModes = meta.GameModes;
    f.Locations = meta.Locations;
    f.GameModesSet = f.LocationsSet = true;
    f.Loaded = !meta.GameModes.empty() || !meta.Locations.Countries.empty();
    f.APIBase = restBaseURL(meta_);
    bool ready;
    {
        std::unique_lock lk(mu);
        filterOptions = f;
        lastFilterError.clear();
        ready = uiReady;
    }
    if (auto* ctx = ctx_.load(); ctx && ready) ctx->emit("filters-updated", toJSON(f));
}

FilterOptions App::loadFilterOptions() {
    FilterOptions f;
    f.APIBase = apiBase;
    if (auto* hub = dynamic_cast<HubProvider*>(provider_.get())) {
        if (auto cached = hub->CachedFilterMeta()) {
            f.GameModes = std::move(cached->GameModes);
            f.Locations = std::move(cached->Locations);
            f.GameModesSet = f.LocationsSet = true;
            f.Loaded = !f.GameModes.empty() || !f.Locations.Countries.empty();
        } else {
            f.Error = "waiting for filter options from hub";
        }
        std::unique_lock lk(mu);
        filterOptions = f;
        lastFilterError = f.Error;
        return f;
    }
    if (meta_) {
        auto ctx = Context::withTimeout(lifetime_, std::chrono::seconds(15));
        auto modes = meta_->FetchGameModes(ctx);
        auto locs = meta_->FetchLocations(ctx);
        std::string err;
        if (modes) {
            f.GameModes = std::move(*modes);
            f.GameModesSet = true;
        } else {
            err = "gamemodes: " + modes.error().text();
        }
        if (locs) {
            f.Locations = std::move(*locs);
            f.LocationsSet = true;
        } else {
            if (!err.empty()) err += "; ";
            err += "locations: " + locs.error().text();
        }
        {
            std::unique_lock lk(mu);
            lastFilterError = err;
        }
        f.Error = err;
        f.Loaded = err.empty() && (!f.GameModes.empty() || !f.Locations.Countries.empty());
        return f;
    }
    std::unique_lock lk(mu);
    lastFilterError = "filter metadata source not configured";
    FilterOptions none;
    none.APIBase = apiBase;
    none.Error = lastFilterError;
    return none;
}

FilterOptions App::RefreshFilterOptions() {
    FilterOptions f = loadFilterOptions();
    std::string err;
    bool ready;
    {
        std::unique_lock lk(mu);
        filterOptions = f;
        err = lastFilterError;
        ready = uiReady;
    }
    auto* ctx = ctx_.load();
    if (ctx && ready) ctx->emit("filters-updated", toJSON(f));
    if (ctx && !err.empty()) ctx->logWarning("filter options: " + err);
    return f;
}

}  // namespace kv
