// The settings operations of the App: read, save and apply, the settings dialog's hotkey
// suspension, and the global hotkey's listener.
#include "app/app.h"
#include "app/settings.h"
#include "core/crashlog.h"
#include "util/strings.h"

namespace kv {

AppSettings App::GetSettings() {
    std::shared_lock lk(mu_);
    return st_.settings;
}

Status App::SaveSettings(AppSettings s) {
    s.OverlayHotkey.Key = trimSpace(s.OverlayHotkey.Key);
    if (auto st = validateOverlayHotkey(s.OverlayHotkey); !st) return st;
    // The dialog that saves keeps the hotkey suspended, so the reload below grabs nothing and
    // cannot tell: the new chord is tried now, and one another program holds changes nothing
    // (the old chord stays, and the dialog says why).
    if (auto st = checkHotkey(s.OverlayHotkey); !st) return st;
    if (auto st = saveSettings(s); !st) return st;
    if (auto st = applyStartWithPC(s.StartWithPC); !st) return st;
    {
        std::unique_lock lk(mu_);
        st_.settings = s;
    }
    return reloadHotkeys();
}

Status App::SetOverlayHotkeySuspended(bool suspended) {
    {
        std::unique_lock lk(mu_);
        st_.overlayHotkeySuspended = suspended;
    }
    return reloadHotkeys();
}

Result<std::optional<platform::HotkeyChord>> App::wantedHotkey() {
    OverlayHotkeySettings h;
    bool suspended;
    {
        std::shared_lock lk(mu_);
        h = st_.settings.OverlayHotkey;
        suspended = st_.overlayHotkeySuspended;
    }
    if (suspended || !h.Enabled || trimSpace(h.Key).empty())
        return std::optional<platform::HotkeyChord>();
    auto chord = overlayHotkeyChord(h);
    if (!chord) return fail(chord.error());
    return std::optional<platform::HotkeyChord>(*chord);
}

void App::startGlobalHotkeys() {
    std::call_once(hotkeysStarted_, [this] {
        platform::HotkeyListener::Hooks hooks;
        hooks.wanted = [this] { return wantedHotkey(); };
        hooks.pressed = [this](std::uint32_t time) {
            if (hotkeyPressed_) hotkeyPressed_(time);
        };
        hooks.log = [](const std::string& line) { logCrash(line); };
        auto listener = hotkeyStarter_ ? hotkeyStarter_(std::move(hooks))
                                       : platform::startHotkeyListener(std::move(hooks));
        hotkeys_.store(listener.get());
        hotkeysOwned_ = std::move(listener);
    });
}

Status App::checkHotkey(const OverlayHotkeySettings& h) {
    auto* listener = hotkeys_.load();
    if (!listener || !h.Enabled || h.Key.empty()) return {};
    auto chord = overlayHotkeyChord(h);
    if (!chord) return fail(chord.error());
    return listener->check(*chord);
}

Status App::reloadHotkeys() {
    auto* listener = hotkeys_.load();
    if (!listener) return fail("hotkey listener is still starting, try again in a moment");
    return listener->reload();
}

}  // namespace kv
