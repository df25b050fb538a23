// Settings files as a user, an editor or a broken disk may leave them, decoded exactly as the
// program reads its file at start-up. A crash or a sanitizer report is a finding; so is a decoded
// record that does not survive being written and read back, or a key check that disagrees with
// the chord the hotkey listener would register.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto s = kv::decodeSettings(text);
    // The page's record goes through the same shape: it fails where the file's decoding fails.
    if (kv::settingsFromJSON(text).has_value() != s.has_value()) __builtin_trap();
    if (!s) return 0;
    if (kv::decodeSettings(kv::encodeSettings(*s)) != s) __builtin_trap();
    const auto& h = s->OverlayHotkey;
    (void)kv::quoteText(h.Key);
    bool valid = kv::validateOverlayHotkey(h).has_value();
    bool registrable = kv::overlayHotkeyChord(h).has_value();
    // What validation lets through for an enabled hotkey, the listener can register.
    if (h.Enabled && valid && !registrable) __builtin_trap();
    return 0;
}
