/*
 * Converts the settings record to and from JSON text, turns hotkey key names into physical key
 * codes, and writes or removes the login entry. Loading runs from the file through decodeSettings,
 * and a record from the page comes through settingsFromJSON; both share one field reader but
 * report failure differently. Saving encodes the record and replaces the file atomically.
 * Validating a hotkey and building its chord rest on the same name lookup, so an enabled hotkey
 * that passes validation also yields a chord. The functions share no mutable state.
 */
#include "app/settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "core/crashlog.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "util/json_read.h"
#include "util/strings.h"

namespace kv {
namespace {

using json = jr::json;

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters pass
// through untouched.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A record of the settings shape; throws jr::DecodeError for a value of the wrong type.
AppSettings fromJSON(const json& doc) {
    AppSettings s;
    const json& o = jr::object(doc, "settings");
    s.StartWithPC = jr::boolean(o, "start_with_pc");
    // Without this member the hotkey keeps its defaults: disabled, no modifiers, empty key.
    if (const json* h = jr::member(o, "overlay_hotkey")) {
        const json& hk = jr::object(*h, "overlay_hotkey");
        s.OverlayHotkey.Enabled = jr::boolean(hk, "enabled");
        s.OverlayHotkey.Ctrl = jr::boolean(hk, "ctrl");
        s.OverlayHotkey.Alt = jr::boolean(hk, "alt");
        s.OverlayHotkey.Shift = jr::boolean(hk, "shift");
        s.OverlayHotkey.Win = jr::boolean(hk, "win");
        s.OverlayHotkey.Key = jr::str(hk, "key");
    }
    return s;
}

// The replace handler matters: by default dump throws on invalid UTF-8, so one bad byte in the key
// would make encoding throw. Here the byte becomes the replacement character.
std::string jsonText(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* boolText(bool b) {
    return b ? "true" : "false";
}

// Named keys and the physical key each stands for.
const std::map<std::string, std::string, std::less<>>& namedKeys() {
    // Built once, on first use. Keys must be upper case because physicalKeyFromName looks up the
    // upper-cased name; several spellings may share one code.
    static const std::map<std::string, std::string, std::less<>> keys = {
        {"UP", "ArrowUp"},        {"DOWN", "ArrowDown"}, {"LEFT", "ArrowLeft"},
        {"RIGHT", "ArrowRight"},  {"HOME", "Home"},      {"END", "End"},
        {"PGUP", "PageUp"},       {"PAGEUP", "PageUp"},  {"PGDN", "PageDown"},
        {"PAGEDOWN", "PageDown"}, {"INS", "Insert"},     {"INSERT", "Insert"},
        {"DEL", "Delete"},        {"DELETE", "Delete"},  {"TAB", "Tab"},
        {"ESC", "Escape"},        {"ESCAPE", "Escape"},  {"ENTER", "Enter"},
        {"RETURN", "Enter"},      {"SPACE", "Space"},
    };
    return keys;
}

// The number of a function-key name, 0 when the name is none.
int functionKeyNumber(std::string_view name) {
    // The name is read leniently: "f 05x" becomes "F 05X", the blank is skipped, the digits give 5
    // and the X is ignored.
    std::string n = upper(trimSpace(name));
    if (n.empty() || n[0] != 'F') return 0;
    std::size_t i = 1;
    while (i < n.size() && (n[i] == ' ' || n[i] == '\t' || n[i] == '\n' || n[i] == '\r'))
        ++i;
    bool negative = false;
    // A minus is consumed and remembered so that "F-5" is rejected below, while "F+5" counts as 5.
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) negative = n[i++] == '-';
    std::size_t digits = 0;
    long value = 0;
    // The value stops growing once it reaches 1000, so a long run of digits cannot overflow:
    // "F99999" stops at 9999 and fails the range check. Leading zeros do no harm, as "F0012" gives
    // 12.
    for (; i < n.size() && n[i] >= '0' && n[i] <= '9'; ++i, ++digits)
        if (value < 1000) value = value * 10 + (n[i] - '0');
    if (digits == 0 || negative || value < 1 || value > 24) return 0;
    return static_cast<int>(value);
}

// Shared by overlayHotkeyChord and validateOverlayHotkey, so both give the same text.
const char* kModifierRule =
    "use at least one modifier (Ctrl, Alt, Shift, Super) or an F-key (F1\u2013F24)";

}  // namespace

std::optional<AppSettings> decodeSettings(std::string_view text) {
    // With exceptions off, a parse error, empty text or trailing data yields a discarded value
    // instead of a throw.
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    try {
        AppSettings s = fromJSON(doc);
        // Trimmed here because validateOverlayHotkey tests for an empty key without trimming; a
        // key of blanks alone thus counts as no key.
        s.OverlayHotkey.Key = trimSpace(s.OverlayHotkey.Key);
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<AppSettings> settingsFromJSON(std::string_view text) {
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("invalid settings: not JSON");
    try {
        // The key keeps its outer blanks here, unlike in decodeSettings.
        return fromJSON(doc);
    } catch (const std::exception& e) {
        return fail(std::string("invalid settings: ") + e.what());
    }
}

// Written by hand to fix the order and layout of the lines. The names must match those fromJSON
// reads, or a saved value would not be found on the next load. Only the key is free text, so it
// alone needs JSON escaping.
std::string encodeSettings(const AppSettings& s) {
    const auto& h = s.OverlayHotkey;
    std::string out;
    out += "{\n";
    out += "  \"start_with_pc\": " + std::string(boolText(s.StartWithPC)) + ",\n";
    out += "  \"overlay_hotkey\": {\n";
    out += "    \"enabled\": " + std::string(boolText(h.Enabled)) + ",\n";
    out += "    \"ctrl\": " + std::string(boolText(h.Ctrl)) + ",\n";
    out += "    \"alt\": " + std::string(boolText(h.Alt)) + ",\n";
    out += "    \"shift\": " + std::string(boolText(h.Shift)) + ",\n";
    out += "    \"win\": " + std::string(boolText(h.Win)) + ",\n";
    out += "    \"key\": " + jsonText(h.Key) + "\n";
    out += "  }\n";
    out += "}";
    return out;
}

bool isFunctionKeyName(std::string_view name) {
    return functionKeyNumber(name) != 0;
}

std::optional<std::string> physicalKeyFromName(std::string_view name) {
    std::string n = upper(trimSpace(name));
    if (n.empty()) return std::nullopt;
    if (auto it = namedKeys().find(n); it != namedKeys().end()) return it->second;
    // Tried before the single letters, yet a lone "F" has no digits, gives 0 here and ends up as
    // "KeyF". The code is rebuilt from the number, so "f 05" gives "F5".
    if (int f = functionKeyNumber(n)) return "F" + std::to_string(f);
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return "Digit" + n;
    if (n.size() == 1 && n[0] >= 'A' && n[0] <= 'Z') return "Key" + n;
    return std::nullopt;
}

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    auto hex = [&](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    // The loop header has no increment: each branch must advance i itself before it continues, or
    // the loop would never end.
    for (std::size_t i = 0; i < s.size();) {
        // Plain char may be signed; without the cast a byte from 0x80 up could be negative and
        // pass for a control character.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\a':
                out += "\\a";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\v':
                out += "\\v";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            hex(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole, valid UTF-8 sequence stays as it is; a stray byte is escaped.
        std::size_t len = (c & 0xE0) == 0xC0   ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // A length of 0 marks a byte that cannot start a sequence. The bound is tested first, so a
        // sequence cut off by the end of the text is not read past it.
        bool valid = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // Only the lead byte is escaped and the scan resumes right after it, so 0xE2 followed by
        // "A" gives \xe2A and the letter survives.
        if (!valid) {
            hex(c);
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out + "\"";
}

Result<platform::HotkeyChord> overlayHotkeyChord(const OverlayHotkeySettings& h) {
    auto code = physicalKeyFromName(h.Key);
    if (!code) return fail("unsupported key " + quoteText(h.Key));
    // The initialisers are positional and must follow the field order of HotkeyChord. The last one
    // keeps the user's own name in upper case: " pgdn" gives the code "PageDown" and the name
    // "PGDN".
    platform::HotkeyChord c{h.Ctrl, h.Alt, h.Shift, h.Win, *code, upper(trimSpace(h.Key))};
    if (!c.ctrl && !c.alt && !c.shift && !c.super && !isFunctionKeyName(h.Key))
        return fail(kModifierRule);
    return c;
}

Status validateOverlayHotkey(const OverlayHotkeySettings& h) {
    // A disabled hotkey passes with any key, even an empty one.
    if (!h.Enabled) return {};
    if (h.Key.empty()) return fail("overlay hotkey needs a key");
    // The modifier rule comes before the key lookup, the reverse of overlayHotkeyChord: "F30"
    // alone gets the rule's text here, while Ctrl with "F30" gets the unsupported-key message.
    if (!h.Ctrl && !h.Alt && !h.Shift && !h.Win && !isFunctionKeyName(h.Key))
        return fail(kModifierRule);
    if (!physicalKeyFromName(h.Key))
        return fail("unsupported overlay hotkey key " + quoteText(h.Key));
    return {};
}

std::filesystem::path settingsPath() {
    return platform::configDir() / "settings.json";
}

AppSettings loadSettings() {
    std::filesystem::path path = settingsPath();
    // A save killed half-way leaves its temporary file; a minute old, it is no save under way.
    platform::removeStaleTemporaries(path, std::chrono::seconds(60));
    // The error_code overloads keep the file checks from throwing; a failed check reads as false
    // and leads to the defaults.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    // Unreadable (no permission, a folder, an I/O error): the file stays for the user to mend.
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // After a read error the text may be cut short. Decoding it would fail and move a file aside
    // that may be intact.
    if (in.bad()) return {};
    if (auto s = decodeSettings(text)) return *s;
    std::filesystem::path bad = path;
    // Appends to the file name itself, giving settings.json.bad; the / operator would name a child
    // of the file instead.
    bad += ".bad";
    // Moving the file keeps its content from being overwritten by the next save. An earlier .bad
    // file is replaced.
    std::filesystem::rename(path, bad, ec);
    if (ec) {
        logCrash("settings: " + path.string() +
                 " cannot be decoded and could not be moved aside: " + ec.message());
    } else {
        logCrash("settings: " + path.string() + " cannot be decoded; moved to " + bad.string() +
                 ", using the defaults");
    }
    return {};
}

// Stores the record as given; the hotkey is not validated here.
Status saveSettings(const AppSettings& s) {
    return platform::writeFileAtomically(settingsPath(), encodeSettings(s));
}

std::string autostartEntry(std::string_view exePath) {
    // Inside the double quotes of Exec, ", `, $ and \ take a backslash; the value as a whole is
    // then a string whose own escape doubles every backslash; % starts a field code, so it is
    // doubled.
    std::string quoted;
    // The first of two escaping passes, whose order matters: the second must also double the
    // backslashes added here. For /a$b this pass gives /a\$b and the next /a\\$b; a single
    // backslash in the path ends up as four.
    for (char c : exePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string value = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    value += "\"";
    // GLib checks that the program exists before it undoes %%, so a path with % goes through
    // env, which GLib finds and which runs the program without arguments.
    if (exePath.find('%') != std::string_view::npos) value = "env " + value;
    return "[Desktop Entry]\nType=Application\nName=Korvane\nExec=" + value + "\n";
}

std::filesystem::path autostartEntryPath() {
    return platform::autostartDir() / "Korvane.desktop";
}

Status applyStartWithPC(bool enabled) {
    std::filesystem::path path = autostartEntryPath();
    if (enabled) {
        auto exe = platform::executablePath();
        // Returns before anything is written, so an existing entry stays as it was.
        if (!exe) return fail(Error::wrap("resolve executable", exe.error()));
        if (auto st = platform::writeFileAtomically(path, autostartEntry(exe->string())); !st)
            return fail(Error::wrap("write autostart entry", st.error()));
        return {};
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);  // false without an error when it is missing
    if (ec) return fail("remove autostart entry: " + ec.message());
    return {};
}

}  // namespace kv
