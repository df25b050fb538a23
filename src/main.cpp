// Program entry: crash guard, configuration, server source, application object, window host.
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "app/app.h"
#include "config/config.h"
#include "core/crashlog.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"

namespace {

// Until the window host is part of the program, the entry shows what it fetched on the console.
void printSummary(const kv::UIState& st) {
    std::int64_t online = 0;
    for (const auto& r : st.Servers)
        online += r.Online ? 1 : 0;
    std::printf("%s\n", st.Status.c_str());
    if (!st.Error.empty()) std::printf("error: %s\n", st.Error.c_str());
    std::printf("%lld servers, %lld online\n", static_cast<long long>(st.Count),
                static_cast<long long>(online));
    int shown = 0;
    for (const auto& r : st.Servers) {
        if (shown++ == 8) break;
        std::printf("  %-44.44s %-16.16s %-10s %-8s %s\n", r.Name.c_str(), r.Map.c_str(),
                    r.PlayersLabel.c_str(), r.PingLabel.c_str(), r.CountryLabel.c_str());
    }
}

int run() {
    auto cfg = kv::config::Load();
    auto rest = std::make_shared<kv::KorvaneProvider>(cfg.apiBase);
    std::shared_ptr<kv::Provider> source = rest;
    if (!cfg.hubURL.empty())
        source = std::make_shared<kv::HubProvider>(kv::config::trimTrailingSlashes(cfg.hubURL),
                                                   cfg.hubAPIKey, rest);
    kv::App app(source, cfg.apiBase);
    app.geoOrigin = std::string(kv::config::geoOrigin());

    if (!app.isStreaming()) {
        printSummary(app.RefreshServers());
        return 0;
    }
    // Hub: follow the stream until the first full transfer has arrived (or 20 s passed).
    auto hub = std::static_pointer_cast<kv::HubProvider>(source);
    auto ctx = kv::Context::withTimeout(kv::Context::background(), std::chrono::seconds(20));
    std::thread stream([&] {
        hub->Subscribe(ctx, [&](kv::HubUpdate u) {
            bool complete = !u.StatsOnly && !u.FiltersOnly && u.Connected && !u.Warming;
            app.applyHubUpdate(std::move(u));
            if (complete) ctx->cancel();
        });
    });
    stream.join();
    printSummary(app.buildUIState());
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        kv::showFatalError(kv::crashGuardText(e.what()));
    } catch (...) {
        kv::showFatalError(kv::crashGuardText("unknown failure"));
    }
    return 1;
}
