// Program entry: crash guard, configuration, server source, application object, its window
// side, window host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/bridge.h"
#include "app/single_instance.h"
#include "app/window_controller.h"
#include "config/config.h"
#include "core/crashlog.h"
#include "core/startup.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "platform/host.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "util/strings.h"

namespace {

int run(int argc, char** argv) {
    kv::platform::WindowOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

    // One instance per login session and display. A later start hands over to the running one
    // (which shows its window) and ends with 0, whether or not that worked.
    const char* startupEnv = std::getenv("DESKTOP_STARTUP_ID");
    std::string startupId = startupEnv ? startupEnv : "";
    auto claim = kv::platform::claimSingleInstance();
    if (claim.kind == kv::platform::InstanceClaim::Kind::Running) {
        kv::notifyExistingInstance(kv::instanceNotifyOps(startupId));
        return 0;
    }
    if (claim.kind == kv::platform::InstanceClaim::Kind::Unprotected) {
        std::fprintf(stderr, "korvane: no single-instance lock (%s); running on its own\n",
                     claim.reason.c_str());
    }

    auto cfg = kv::config::Load();
    auto rest = std::make_shared<kv::KorvaneProvider>(cfg.apiBase);
    std::shared_ptr<kv::Provider> source = rest;
    if (!cfg.hubURL.empty())
        source = std::make_shared<kv::HubProvider>(kv::trimTrailingSlashes(cfg.hubURL),
                                                   cfg.hubAPIKey, rest);
    // The application object lives until the process ends: bridge calls still running when
    // the window closes may use it, so it is never destroyed.
    auto* app = new kv::App(source, cfg.apiBase);
    app->setGeoOrigin(cfg.geoOrigin);
    // The window side, for the same reason never destroyed either.
    kv::WindowController::Options windowOptions;
    windowOptions.exitProcess = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    auto* window = new kv::WindowController(*app, std::move(windowOptions));
    app->setHotkeyPressed([window](std::uint32_t t) { window->onHotkeyPressed(t); });

    if (claim.kind == kv::platform::InstanceClaim::Kind::First) {
        auto listening = kv::platform::startShowListener([window](std::string id) {
            window->setShowStartupId(std::move(id));
            window->requestShowMainWindow();
        });
        // Later starts then reach this one by activating its window directly.
        if (!listening)
            std::fprintf(stderr, "korvane: warning: %s\n", listening.error().text().c_str());
    }
    window->startTray();

    options.apiBase = cfg.apiBase;
    kv::platform::HostCallbacks callbacks;
    callbacks.startup = [app, window](kv::platform::HostContext& ctx) {
        // The window side first: the hotkey listener that app starts presses its keys.
        window->startup(ctx);
        app->startup(ctx);
    };
    callbacks.domReady = [app](kv::platform::HostContext& ctx) { app->domReady(ctx); };
    callbacks.beforeClose = [app] { return app->shouldPreventClose(); };
    callbacks.shutdown = [window] { window->shutdown(); };
    callbacks.visibilityChanged = [app](bool visible) { app->windowVisibilityChanged(visible); };
    callbacks.tray = window->trayOptions();
    callbacks.dispatch = [app, window](std::string_view name, std::string_view args) {
        return kv::dispatch(*app, *window, name, args);
    };

    auto ran = kv::platform::runHost(options, callbacks);
    if (!ran) {
        kv::showFatalError(kv::startupFailureText(ran.error().text()));
        return 1;
    }
    app->prepareQuit();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else so that it works without a display, e.g. in a package
    // check. KORVANE_VERSION is the project's version, defined by cmake/packaging.cmake.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvane %s\n", KORVANE_VERSION);
            return 0;
        }
    }
    kv::platform::tuneAllocator();
    int code = 1;
    try {
        code = run(argc, argv);
    } catch (const std::exception& e) {
        kv::showFatalError(kv::crashGuardText(e.what()));
    } catch (...) {
        kv::showFatalError(kv::crashGuardText("unknown failure"));
    }
    // Background tasks and bridge calls may still be running; end the process without
    // tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
