// A stand-in for the program around the window host: runHost with a fake back end whose
// operations let the desktop tests exercise the bridge, the window operations and the
// life-cycle callbacks through the real page. Not shipped.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/dialog.h"
#include "platform/host.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<kv::platform::HostContext*> g_ctx{nullptr};
std::atomic<int> g_startups{0}, g_domReadys{0}, g_closes{0};
std::atomic<bool> g_allowClose{false};
std::atomic<int> g_inFlight{0}, g_maxInFlight{0};
std::thread::id g_mainThread;
std::mutex g_mu;
std::vector<std::string> g_openedURLs;
json g_marks = json::object();
Clock::time_point g_emitAt;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Process start as seconds since the epoch, from the kernel's record of this process.
double processStartEpoch() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) startTicks = std::stoull(field);
    }
    std::ifstream sys("/proc/stat");
    std::string key;
    double btime = 0;
    while (sys >> key) {
        if (key == "btime") {
            sys >> btime;
            break;
        }
    }
    return btime + static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// About `bytes` of JSON shaped like the list of server rows the real program pushes.
std::string bigPayload(std::size_t bytes) {
    std::string out = "{\"servers\":[";
    for (int i = 0; out.size() < bytes; ++i) {
        if (i) out += ',';
        out += R"({"id":)" + std::to_string(i) + R"(,"name":"Server \"number\" )" +
               std::to_string(i) +
               R"( – ünïcode ✓ <b>&amp;</b>","map":"de_dust2","address":"127.0.0.1:)" +
               std::to_string(27015 + i % 1000) +
               R"(","online_players":12,"max_players":32,"bots":0,"ping":41,)"
               R"("country_label":"Neverland","distance_km":null,"online":true})";
    }
    return out + "]}";
}

kv::Result<std::string> dispatch(std::string_view name, std::string_view argsJson) {
    json args = json::parse(argsJson);
    auto* ctx = g_ctx.load();
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : json(); };
    if (name == "Echo") return std::string(argsJson);
    if (name == "Fail") return kv::fail(arg(0).get<std::string>());
    if (name == "Nothing") return std::string("null");
    if (name == "BadResult") return std::string("{\"not\": json");
    if (name == "Sleep") {
        int now = ++g_inFlight;
        for (int seen = g_maxInFlight;
             now > seen && !g_maxInFlight.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(arg(0).get<int>()));
        --g_inFlight;
        return json(arg(1)).dump();
    }
    if (name == "OnWorker")
        return std::string(std::this_thread::get_id() != g_mainThread ? "true" : "false");
    if (name == "Emit") {
        // From a thread of its own, as the back end's background tasks do.
        std::string event = arg(0).get<std::string>();
        std::string payload = args.size() > 1 ? arg(1).dump() : "";
        std::thread([ctx, event, payload] { ctx->emit(event, payload); }).join();
        return std::string("null");
    }
    if (name == "EmitBig") {
        std::string payload = bigPayload(arg(0).get<std::size_t>());
        std::size_t size = payload.size();
        g_emitAt = Clock::now();
        ctx->emit("bench", std::move(payload));
        return std::to_string(size);
    }
    if (name == "BigResult") return bigPayload(arg(0).get<std::size_t>());
    if (name == "BenchDone") {
        return std::to_string(
            std::chrono::duration<double, std::milli>(Clock::now() - g_emitAt).count());
    }
    if (name == "Window") {
        std::string op = arg(0).get<std::string>();
        if (op == "show")
            ctx->show();
        else if (op == "hide")
            ctx->hide();
        else if (op == "minimise")
            ctx->minimise();
        else if (op == "unminimise")
            ctx->unminimise();
        else if (op == "maximise")
            ctx->maximise();
        else if (op == "unmaximise")
            ctx->unmaximise();
        else if (op == "isMaximised")
            return std::string(ctx->isMaximised() ? "true" : "false");
        else if (op == "script")
            ctx->runScript(arg(1).get<std::string>());
        else if (op == "warn")
            ctx->logWarning(arg(1).get<std::string>());
        else
            return kv::fail("unknown window operation: " + op);
        return std::string("null");
    }
    if (name == "Clipboard") {
        auto s = ctx->setClipboardText(arg(0).get<std::string>());
        if (!s) return kv::fail(s.error());
        return std::string("null");
    }
    if (name == "FatalDialog") {  // returns once the user has closed the dialog
        kv::platform::showErrorDialog("Korvane", arg(0).get<std::string>());
        return std::string("null");
    }
    if (name == "AllowClose") {
        g_allowClose = true;
        return std::string("null");
    }
    if (name == "Quit") {
        ctx->quit();
        return std::string("null");
    }
    if (name == "OpenURL") {
        std::lock_guard lock(g_mu);
        g_openedURLs.push_back(arg(0).get<std::string>());
        return std::string("null");
    }
    if (name == "Mark") {  // the page records a measurement
        std::lock_guard lock(g_mu);
        g_marks[arg(0).get<std::string>()] = arg(1);
        return std::string("null");
    }
    if (name == "Stats") {
        std::lock_guard lock(g_mu);
        return json{{"startup", g_startups.load()},
                    {"dom_ready", g_domReadys.load()},
                    {"before_close", g_closes.load()},
                    {"opened_urls", g_openedURLs},
                    {"marks", g_marks},
                    {"max_in_flight", g_maxInFlight.load()},
                    {"rss_kib", rssKiB()},
                    {"process_start_ms", processStartEpoch() * 1000.0}}
            .dump();
    }
    return kv::fail("unknown operation: " + std::string(name));
}

}  // namespace

int main(int argc, char** argv) {
    g_mainThread = std::this_thread::get_id();
    kv::platform::WindowOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
        if (std::strcmp(argv[i], "--api-base") == 0 && i + 1 < argc) options.apiBase = argv[++i];
    }
    kv::platform::HostCallbacks cb;
    cb.startup = [](kv::platform::HostContext& ctx) {
        g_ctx = &ctx;
        ++g_startups;
        say("startup");
    };
    cb.domReady = [](kv::platform::HostContext& ctx) {
        g_ctx = &ctx;
        ++g_domReadys;
        say("domReady");
        // Lets a test or a measurement run its own script in the page without a WebDriver.
        if (const char* js = std::getenv("KV_PROBE_ON_READY")) ctx.runScript(js);
    };
    cb.beforeClose = [] {
        ++g_closes;
        say(g_allowClose ? "beforeClose: allow" : "beforeClose: keep");
        return !g_allowClose.load();
    };
    cb.shutdown = [] { say("shutdown"); };
    cb.dispatch = [](std::string_view name, std::string_view args) -> kv::Result<std::string> {
        try {
            return dispatch(name, args);
        } catch (const std::exception& e) {
            return kv::fail(std::string("probe: ") + e.what());
        }
    };
    // Control lines on standard input, "Name [json args]", run through the same operations
    // from a thread that is not the host's: what the back end's own threads do.
    std::thread([] {
        while (!g_ctx.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string text;
        while (std::getline(std::cin, text)) {
            while (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (text.empty()) continue;
            auto space = text.find(' ');
            std::string name = text.substr(0, space);
            std::string args = space == std::string::npos ? "[]" : text.substr(space + 1);
            kv::Result<std::string> r = kv::fail("no result");
            try {
                r = dispatch(name, args);
            } catch (const std::exception& e) {
                r = kv::fail(e.what());
            }
            std::string reply = "reply " + name + ": " + (r ? *r : "error " + r.error().text());
            say(reply.c_str());
        }
    }).detach();
    auto status = kv::platform::runHost(options, cb);
    if (!status) {
        std::fprintf(stderr, "probe: %s\n", status.error().text().c_str());
        return 1;
    }
    say("exit");
    return 0;
}
