// The global overlay hotkey: one key combination grabbed system-wide by a listener with its
// own display connection and thread, the only code that grabs or releases it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace kv::platform {

struct HotkeyChord {
    bool ctrl = false, alt = false, shift = false, super = false;
    // The physical key as the UI Events `code` of that key on a US layout ("KeyA", "Digit1",
    // "F13", "Space", "ArrowUp", "PageDown", "Home", "End", "Insert", "Delete", "Tab",
    // "Escape", "Enter").
    std::string code;
    std::string name;  // the key's name for messages ("F13")
    friend bool operator==(const HotkeyChord&, const HotkeyChord&) = default;
};

class HotkeyListener {
  public:
    struct Hooks {
        // What to grab now: nothing, a chord, or the error that says why it cannot be had.
        // Called on the listener thread while it holds its own lock.
        std::function<Result<std::optional<HotkeyChord>>()> wanted;
        // A press of the grabbed chord (not repeats while it is held), on the listener thread.
        // time: the press's server timestamp.
        std::function<void(std::uint32_t time)> pressed;
        // A line for the crash log (failures with no caller to answer).
        std::function<void(const std::string&)> log;
    };
    // Stops and joins the listener thread; never call it from a hook.
    virtual ~HotkeyListener() = default;
    // Asks the listener to grab again from `wanted` and waits up to 2000 ms for its answer; no
    // answer in time counts as success.
    virtual Status reload() = 0;
    // Whether the chord can be grabbed now, asked of the X server: the chord is grabbed and let
    // go again (unless it is the one held), on the listener thread, whatever `wanted` says, so
    // a check made while the hotkey is suspended still meets another client's grab. The same
    // failure texts as reload; no answer within 2000 ms counts as success.
    virtual Status check(const HotkeyChord& chord) = 0;
};

// Starts the listener thread. The first grab is made from `wanted` at once; a failure there goes
// to `log`. Destroying the listener releases the grab and ends its thread; the hooks are not
// called after that, so they may point into the listener's owner.
std::unique_ptr<HotkeyListener> startHotkeyListener(HotkeyListener::Hooks hooks);

}  // namespace kv::platform
