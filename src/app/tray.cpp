// The tray icon's menu and what its clicks do. The host calls the handlers on its UI thread;
// they only queue the click, and the tray task carries the clicks out in order, every one.
#include "app/app.h"

namespace kv {

using platform::TrayAction;

platform::TrayOptions App::trayOptions() {
    platform::TrayOptions t;
    t.tooltip = "Korvane \u2014 click to open, right-click for menu";
    t.menu = {{"Open", "Show Korvane", TrayAction::Open},
              {"Settings", "Open settings", TrayAction::Settings},
              {"", "", TrayAction::Open},
              {"Quit", "Quit Korvane", TrayAction::Quit}};
    t.onAction = [this](TrayAction a) { trayAction(a); };
    t.onEmbedded = [this](bool embedded, bool visible) { trayEmbeddedChanged(embedded, visible); };
    return t;
}

void App::startTray() {
    {
        std::lock_guard lk(trayMu_);
        if (trayStarted_) return;
        trayStarted_ = true;
    }
    trayInUse_ = true;
    spawn([this] { runTrayTask(); });
}

void App::stopTray() {
    std::lock_guard lk(trayMu_);
    trayStopped_ = true;
    trayQueue_.clear();
}

void App::trayAction(TrayAction a) {
    {
        std::lock_guard lk(trayMu_);
        if (trayStopped_) return;
        trayQueue_.push_back(a);
    }
    trayCv_.notify_one();
}

void App::trayEmbeddedChanged(bool embedded, bool windowVisible) {
    trayEmbedded_ = embedded;
    // The tray went away while the window was hidden in it: without the window there would be
    // no way back to the program.
    if (!embedded && !windowVisible && trayInUse_.load() && shouldPreventClose())
        requestShowMainWindow();
}

void App::runTrayTask() {
    for (;;) {
        TrayAction a;
        {
            std::unique_lock lk(trayMu_);
            trayCv_.wait(lk, [&] { return lifetime_->done() || !trayQueue_.empty(); });
            if (lifetime_->done()) return;
            a = trayQueue_.front();
            trayQueue_.pop_front();
        }
        switch (a) {
            case TrayAction::Click:
            case TrayAction::Open:
                requestShowMainWindow();
                break;
            case TrayAction::Settings:
                requestShowMainWindow();
                openSettings();
                break;
            case TrayAction::Quit:
                if (trayQuit_.exchange(true)) break;
                prepareQuit();
                if (auto* ctx = ctx_.load()) ctx->quit();
                // The host may hang on its way out; the process ends regardless.
                if (exitProcess_) {
                    spawn([this] {
                        if (!lifetime_->waitFor(quitDelay_)) exitProcess_();
                    });
                }
                break;
        }
    }
}

}  // namespace kv
