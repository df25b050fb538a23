/*
 * Counts what reaches the simulator and renders the totals as one JSON object. The event methods
 * each take the mutex, change their counters and return; json() holds the same mutex for its whole
 * run, so the numbers in one answer belong to one moment. Route and target names are entered with
 * zero at construction, so a reader finds those keys before the first request.
 */
#include "stats.h"

#include "faults.h"
#include "util/json_writer.h"

namespace kvsim {

const std::vector<std::string>& Stats::routes() {
    static const std::vector<std::string> list = {"/api/servers",
                                                  "/api/gamemodes",
                                                  "/api/locations",
                                                  "/api/server/*",
                                                  "/api/server/*/players",
                                                  "/img/flags/*",
                                                  "/img/maps/*",
                                                  "/server/*",
                                                  "/country/*",
                                                  "/json",
                                                  "/ws",
                                                  "other"};
    return list;
}

Stats::Stats() {
    for (const auto& r : routes())
        requests_[r] = 0;
    for (std::size_t i = 0; i < kTargetCount; ++i)
        targets_[targetName(static_cast<Target>(i))] = 0;
}

// A null target counts the route alone. A name that was not entered at construction is added to
// its map by operator[] and then shows up in json().
void Stats::request(const std::string& route, const char* target) {
    std::lock_guard lock(mu_);
    ++requests_[route];
    if (target) ++targets_[target];
}

void Stats::hubAttempt() {
    // The clock is read before the lock, so waiting for the mutex does not inflate the time.
    // start_ is const and needs no guard.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    std::lock_guard lock(mu_);
    // The total keeps rising after the list below reaches its limit, so it can exceed the number
    // of recorded times.
    ++hubConnects_;
    // Bounded so a client stuck in a reconnect loop for days cannot grow it without end.
    if (hubConnectMs_.size() >= 10000) hubConnectMs_.erase(hubConnectMs_.begin());
    hubConnectMs_.push_back(ms);
}

void Stats::sessionOpened() {
    std::lock_guard lock(mu_);
    ++sessionsOpen_;
}

void Stats::sessionClosed() {
    std::lock_guard lock(mu_);
    --sessionsOpen_;
}

void Stats::resync() {
    std::lock_guard lock(mu_);
    ++resyncs_;
}

void Stats::a2sRequest() {
    std::lock_guard lock(mu_);
    ++a2sRequests_;
}

// The seed is written as raw digits because a value of 2^63 or more would turn negative in the
// signed cast used for version and ticks.
std::string Stats::json(std::int64_t servers, std::uint64_t seed, std::uint64_t version,
                        std::uint64_t ticks) const {
    std::lock_guard lock(mu_);
    kv::JsonWriter w(1024 + hubConnectMs_.size() * 8);
    w.beginObject()
        .field("servers", servers)
        .key("seed")
        .raw(std::to_string(seed))
        .field("version", static_cast<std::int64_t>(version))
        .field("ticks", static_cast<std::int64_t>(ticks))
        .field("hub_connects", hubConnects_);
    w.key("hub_connect_ms").beginArray();
    for (auto ms : hubConnectMs_)
        w.value(ms);
    w.endArray();
    w.field("hub_sessions_open", sessionsOpen_).field("resyncs", resyncs_);
    w.field("a2s_requests", a2sRequests_);
    w.key("requests").beginObject();
    for (const auto& [k, v] : requests_)
        w.field(k, v);
    w.endObject();
    w.key("targets").beginObject();
    for (const auto& [k, v] : targets_)
        w.field(k, v);
    w.endObject();
    w.endObject();
    return w.take();
}

}  // namespace kvsim
