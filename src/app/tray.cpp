// The tray icon's menu and what its clicks do. The host calls the handlers on its UI thread;
// they only queue the click, and the tray task carries the clicks out in order, every one.
#include "app/window_controller.h"

namespace kv {

using platform::TrayAction;

platform::TrayOptions WindowController::trayOptions() {
    platform::TrayOptions t;
    t.tooltip = "Korvane \u2014 click to open, right-click for menu";
    t.menu = {{"Open", "Show Korvane", TrayAction::Open},
              {"Quick join", "Join the best server of the current list", TrayAction::QuickJoin},
              {"Settings", "Open settings", TrayAction::Settings},
              {"", "", TrayAction::Open},
              {"Quit", "Quit Korvane", TrayAction::Quit}};
    t.onAction = [this](TrayAction a) { trayAction(a); };
    t.onEmbedded = [this](bool embedded, bool visible) { trayEmbeddedChanged(embedded, visible); };
    return t;
}

void WindowController::startTray() {
    {
        std::lock_guard lk(mu_);
        if (trayStarted_ || stop_) return;
        trayStarted_ = true;
    }
    trayInUse_ = true;
    trayTask_ = std::thread([this] { runTrayTask(); });
}

void WindowController::stopTray() {
    std::lock_guard lk(mu_);
    trayStopped_ = true;
    trayQueue_.clear();
}

void WindowController::trayAction(TrayAction a) {
    {
        std::lock_guard lk(mu_);
        if (trayStopped_) return;
        trayQueue_.push_back(a);
    }
    cv_.notify_all();
}

void WindowController::trayEmbeddedChanged(bool embedded, bool windowVisible) {
    trayEmbedded_ = embedded;
    // The tray went away while the window was hidden in it: without the window there would be
    // no way back to the program.
    if (!embedded && !windowVisible && trayInUse_.load() && app_.shouldPreventClose())
        requestShowMainWindow();
}

void WindowController::runTrayTask() {
    for (;;) {
        TrayAction a;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || !trayQueue_.empty(); });
            if (stop_) return;
            a = trayQueue_.front();
            trayQueue_.pop_front();
        }
        switch (a) {
            case TrayAction::Click:
            case TrayAction::Open:
                requestShowMainWindow();
                break;
            case TrayAction::QuickJoin:
                // The choice is the page's: it alone knows the current tab, its filters and
                // search. The window shows, so its status line can say what was chosen.
                requestShowMainWindow();
                if (auto* ctx = main_.host()) ctx->emit("quick-join", "{}");
                break;
            case TrayAction::Settings:
                showSettingsDialog();
                break;
            case TrayAction::Quit:
                if (trayQuit_.exchange(true)) break;
                quit();
                // The host may hang on its way out; the process ends regardless.
                if (options_.exitProcess) {
                    watchdog_ = std::thread([this] {
                        bool stopped;
                        {
                            std::unique_lock lk(mu_);
                            stopped = cv_.wait_for(lk, options_.quitDelay, [&] { return stop_; });
                        }
                        if (!stopped) options_.exitProcess();
                    });
                }
                break;
        }
    }
}

}  // namespace kv
