#include "core/crashlog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/dialog.h"
#include "platform/local_time.h"
#include "platform/paths.h"
#include "util/strings.h"

namespace kv {

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    platform::LocalTime local = platform::localTime(std::chrono::system_clock::to_time_t(t));
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
    std::string out(buf, n);
    long off = local.utcOffsetSec;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

std::string clockLocal(std::chrono::system_clock::time_point t) {
    platform::LocalTime local = platform::localTime(std::chrono::system_clock::to_time_t(t));
    char buf[16];
    std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local.fields);
    return std::string(buf, n);
}

namespace {

// A record's text without its numbers: records that differ only in counts, ids or sizes (one bad
// record in every delta) are the same record repeated.
std::string shapeOf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

// At most kCrashLogMaxRecordBytes of text, cut at a character boundary.
std::string cutRecord(const std::string& text) {
    if (text.size() <= kCrashLogMaxRecordBytes) return text;
    std::size_t cut = kCrashLogMaxRecordBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "\u2026";
}

// Records of one shape seen lately: the first of each window is written, the rest counted.
struct Recent {
    std::string shape;
    std::string lastText;  // the newest of the counted ones
    std::size_t count = 0;
    std::chrono::steady_clock::time_point since;
};

struct CrashLogState {
    std::mutex mu;
    std::filesystem::path file;  // the state below belongs to this file
    std::vector<Recent> recent;  // newest last
};

CrashLogState& crashLogState() {
    static CrashLogState* state = new CrashLogState;  // never destroyed: logged from anywhere
    return *state;
}

std::string repeatedLine(const std::string& stamp, const Recent& r) {
    return stamp + "\u2026 (repeated " + groupedThousands(r.count) +
           (r.count == 1 ? " time) " : " times) ") + r.lastText + "\n";
}

// Appends to the file, first moving a file that would pass the cap to crash.log.1 (replacing
// the older one).
void append(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec && size + text.size() > kCrashLogMaxBytes) {
        std::filesystem::path older = file;
        older += ".1";
        std::filesystem::rename(file, older, ec);
    }
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

void logCrash(const std::string& text) {
    logCrashAt(text, std::chrono::steady_clock::now());
}

void logCrashAt(const std::string& text, std::chrono::steady_clock::time_point now) {
    try {
        std::filesystem::path dir = platform::stateDir();
        std::filesystem::path file = dir / "crash.log";
        std::string record = cutRecord(text);
        std::string shape = shapeOf(record);
        std::string stamp = "[" + rfc3339Local(std::chrono::system_clock::now()) + "] ";
        std::string out;
        auto& st = crashLogState();
        std::lock_guard lk(st.mu);
        if (st.file != file) {
            st.file = file;
            st.recent.clear();
        }
        auto it = std::find_if(st.recent.begin(), st.recent.end(),
                               [&](const Recent& r) { return r.shape == shape; });
        if (it != st.recent.end() && now - it->since < kCrashLogRepeatWindow) {
            ++it->count;
            it->lastText = std::move(record);
            return;
        }
        if (it != st.recent.end()) {
            // A new window for this shape: what the last one counted, then this record.
            if (it->count > 0) out += repeatedLine(stamp, *it);
            st.recent.erase(it);
        } else if (st.recent.size() >= kCrashLogShapes) {
            if (st.recent.front().count > 0) out += repeatedLine(stamp, st.recent.front());
            st.recent.erase(st.recent.begin());
        }
        st.recent.push_back(Recent{shape, {}, 0, now});
        out += stamp + record + "\n";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        append(file, out);
    } catch (...) {
        // The crash log is the last resort; there is nowhere left to report its own failure.
    }
}

void showFatalError(const std::string& text) {
    logCrash(text);
    platform::showErrorDialog(kProductName, text);
}

std::string crashGuardText(const std::string& failure) {
    return "The app crashed on startup.\n\n" + failure + "\n\nSee " + platform::crashLogHint();
}

}  // namespace kv
