// The user's settings: the records, the settings file, the overlay hotkey's key names and
// validation, and the start-at-login entry. Decoding and encoding are pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey.h"
#include "util/error.h"

namespace kv {

struct OverlayHotkeySettings {
    bool Enabled = false;
    bool Ctrl = false;
    bool Alt = false;
    bool Shift = false;
    bool Win = false;  // the Super key on Linux; the JSON key stays "win"
    std::string Key;
    friend bool operator==(const OverlayHotkeySettings&, const OverlayHotkeySettings&) = default;
};

struct AppSettings {
    bool StartWithPC = false;  // start at login
    OverlayHotkeySettings OverlayHotkey;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// ---- the file's content ----

// Decodes the settings file leniently: unknown keys are ignored, missing keys and null keep
// the defaults, `key` is trimmed. Anything undecodable (not JSON, a value of the wrong type,
// trailing data) gives nothing: the caller falls back to the defaults as a whole.
std::optional<AppSettings> decodeSettings(std::string_view text);
// Two-space indentation, one key per line, no line break after the closing brace.
std::string encodeSettings(const AppSettings& s);
// A settings record from the page (same shape as the file), decoded the same way; a wrong
// type is an error naming the field.
Result<AppSettings> settingsFromJSON(std::string_view json);

// ---- key names ----

// "F" followed by a decimal number 1 to 24, read as a number: blanks and a sign before it,
// leading zeros and anything after its last digit are accepted (case and outer white space
// do not matter).
bool isFunctionKeyName(std::string_view name);
// The physical key a key name stands for, as the UI Events `code` of that key on a US layout
// ("KeyA", "Digit1", "F13", "Space", "ArrowUp", "PageDown", …); nothing for a name that is not
// accepted. Case and outer white space do not matter.
std::optional<std::string> physicalKeyFromName(std::string_view name);
// The text in double quotes, safe to show in a message: quotes and backslashes get a backslash,
// control characters their C escape (\n, \t, …) or \xNN, bytes that are not valid UTF-8 \xNN;
// valid UTF-8 characters stay as they are.
std::string quoteText(std::string_view s);

// The key and modifiers to register; fails with "unsupported key " and the key as quoteText
// writes it, or the modifier rule's text. `Enabled` plays no part.
Result<platform::HotkeyChord> overlayHotkeyChord(const OverlayHotkeySettings& h);

// Checks a hotkey (its key already trimmed) before it is saved.
Status validateOverlayHotkey(const OverlayHotkeySettings& h);

// ---- files ----

std::filesystem::path settingsPath();
// Reads the settings file; never fails. A file that cannot be decoded is moved aside to
// settings.json.bad (one crash-log line) and the defaults are used; a file that cannot be read
// stays where it is.
AppSettings loadSettings();
// Writes the settings file atomically.
Status saveSettings(const AppSettings& s);

// ---- start at login ----

// The autostart entry that starts the executable at exePath without arguments.
std::string autostartEntry(std::string_view exePath);
std::filesystem::path autostartEntryPath();
// Writes (enabled) or removes the autostart entry; a missing entry counts as removed.
Status applyStartWithPC(bool enabled);

}  // namespace kv
