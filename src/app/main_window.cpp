/*
 * Keeps the window's place and startup id for one use each, under locks, and makes no desktop call
 * while there is no native window.
 */
#include "app/main_window.h"

namespace kv {

void PlacementMemory::save(const std::function<std::optional<platform::WindowRect>()>& read) {
    std::lock_guard lk(mu_);
    if (saved_) return;
    // A failed read leaves the memory empty, so a later save can still fill it.
    if (auto r = read()) {
        rect_ = *r;
        saved_ = true;
    }
}

std::optional<platform::WindowRect> PlacementMemory::take() {
    platform::WindowRect r;
    {
        std::lock_guard lk(mu_);
        if (!saved_) return std::nullopt;
        saved_ = false;
        r = rect_;
    }
    // Checked after the memory was emptied, so a rectangle that is too small is dropped.
    if (r.width < 200 || r.height < 200) return std::nullopt;
    return r;
}

std::uint64_t MainWindow::id() const {
    auto* ctx = ctx_.load();
    return ctx ? ctx->nativeWindow() : 0;
}

void MainWindow::setStartupId(std::string id) {
    std::lock_guard lk(mu_);
    startupId_ = std::move(id);
}

bool MainWindow::activate() {
    std::string startupId;
    {
        std::lock_guard lk(mu_);
        // Swapping uses the id up, and the lock is released before the desktop call, which
        // therefore does not hold up setStartupId.
        startupId.swap(startupId_);
    }
    std::uint64_t window = id();
    if (window == 0) return false;
    return calls_.activate(window, startupId, std::chrono::milliseconds(2000));
}

void MainWindow::savePlacement() {
    std::uint64_t window = id();
    if (window == 0) return;
    placement_.save([&] { return calls_.rect(window); });
}

void MainWindow::restorePlacement() {
    auto rect = placement_.take();
    std::uint64_t window = id();
    if (rect && window != 0) calls_.place(window, *rect);
}

}  // namespace kv
