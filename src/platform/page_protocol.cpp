#include "platform/page_protocol.h"

#include <cmath>

#include "platform/links.h"
#include "util/json_read.h"
#include "util/json_writer.h"

namespace kv::platform::page {

Message parseMessage(std::string_view json) {
    Message m;
    auto j = jr::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (j.is_string()) {
        const auto& command = j.get_ref<const std::string&>();
        m.kind = command == "ready"  ? Message::Kind::Ready
                 : command == "drag" ? Message::Kind::Drag
                                     : Message::Kind::Other;
        return m;
    }
    if (!j.is_object()) return m;

    // The page numbers its calls 1, 2, 3, …; the answer is matched by that number, so anything
    // that would not survive the round trip exactly is refused rather than rounded. The host
    // numbers its covers the same way.
    auto exactId = [](const jr::json* v) -> std::int64_t {
        constexpr double kMaxExactId = 9007199254740991.0;  // 2^53 - 1
        if (!v || !v->is_number()) return 0;
        double d = v->get<double>();
        if (!(d >= 1 && d <= kMaxExactId) || std::trunc(d) != d) return 0;
        return static_cast<std::int64_t>(d);
    };
    if (const jr::json* cover = jr::member(j, "uncover")) {
        m.id = exactId(cover);
        if (m.id > 0) m.kind = Message::Kind::Uncover;
        return m;
    }
    std::int64_t idValue = exactId(jr::member(j, "id"));
    if (idValue == 0) return m;

    const jr::json* name = jr::member(j, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return m;

    const jr::json* args = jr::member(j, "args");
    if (args && !args->is_string()) return m;

    m.kind = Message::Kind::Call;
    m.id = idValue;
    m.name = name->get<std::string>();
    m.args = args ? args->get<std::string>() : std::string();
    if (m.args.empty()) m.args = "[]";
    return m;
}

std::string pushScript(std::string_view event, std::string_view payloadJson) {
    // The payload goes into the script as it is, a JSON value: no second pass escapes
    // megabytes (10,000 server rows) into a string literal for the page to parse again. A single
    // call with one JSON argument is a shape the engine reads with its JSON parser.
    std::string script;
    script.reserve(payloadJson.size() + event.size() + 40);
    script += "korvane.__push({\"event\":";
    JsonWriter::appendString(script, event);
    if (!payloadJson.empty()) {
        script += ",\"payload\":";
        appendAsciiJson(script, payloadJson);
    }
    script += "})";
    return script;
}

std::string settleResultScript(std::int64_t id, std::string_view resultJson) {
    // Like events: a result of megabytes (the full UI state) is neither copied into a string
    // value nor parsed twice.
    std::string script;
    script.reserve(resultJson.size() + 64);
    script += "korvane.__settle({\"id\":";
    script += std::to_string(id);
    if (!resultJson.empty()) {
        script += ",\"result\":";
        appendAsciiJson(script, resultJson);
    }
    script += "})";
    return script;
}

std::string settleErrorScript(std::int64_t id, std::string_view errorText) {
    std::string script = "korvane.__settle({\"id\":";
    script += std::to_string(id);
    script += ",\"error\":";
    JsonWriter::appendString(script, errorText);
    script += "})";
    return script;
}

std::string openUrlArgs(std::string_view uri) {
    std::string args = "[";
    JsonWriter::appendString(args, uri);
    args += ']';
    return args;
}

bool isExternalLink(std::string_view uri) {
    // The same check as the back end's OpenURL, so the two can never disagree.
    return isAllowedExternalLink(uri);
}

void appendAsciiJson(std::string& out, std::string_view json) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](unsigned unit) {
        char e[6] = {'\\',
                     'u',
                     kHex[(unit >> 12) & 15],
                     kHex[(unit >> 8) & 15],
                     kHex[(unit >> 4) & 15],
                     kHex[unit & 15]};
        out.append(e, 6);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(json.data());
    const auto* end = p + json.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && *p < 0x80)
            ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        // One UTF-8 sequence; anything malformed becomes U+FFFD, one byte at a time.
        unsigned c = *p, need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned cp = need == 3 ? c & 0x07 : need == 2 ? c & 0x0F : c & 0x1F;
        bool ok = need > 0 && c < 0xF5 && static_cast<std::size_t>(end - p) > need;
        for (unsigned i = 1; ok && i <= need; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            escape(0xFFFD);
            ++p;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
        p += need + 1;
    }
}

void MainQueue::open() {
    std::lock_guard lock(mu_);
    live_ = true;
}

void MainQueue::close() {
    std::lock_guard lock(mu_);
    live_ = false;
}

bool MainQueue::post(Task task) {
    std::lock_guard lock(mu_);
    if (!live_) return false;
    tasks_.push_back(std::move(task));
    if (!drainPending_) {
        drainPending_ = true;
        if (wake_) wake_();
    }
    return true;
}

void MainQueue::drain(const std::function<void(Task&)>& run) {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
        drainPending_ = false;
    }
    for (auto& task : batch)
        run(task);
}

}  // namespace kv::platform::page
