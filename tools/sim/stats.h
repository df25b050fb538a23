// Counters that tests read through /_sim/stats to learn what arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvsim {

class Stats {
  public:
    Stats();

    // `route` is one of the keys listed in routes(); `target` a fault target name or empty.
    void request(const std::string& route, const char* target);
    void hubAttempt();
    void sessionOpened();
    void sessionClosed();
    void resync();
    void a2sRequest();

    std::string json(std::int64_t servers, std::uint64_t seed, std::uint64_t version,
                     std::uint64_t ticks) const;

    static const std::vector<std::string>& routes();

  private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mu_;
    std::map<std::string, std::int64_t> requests_;
    std::map<std::string, std::int64_t> targets_;
    std::int64_t hubConnects_ = 0;
    std::vector<std::int64_t> hubConnectMs_;
    std::int64_t sessionsOpen_ = 0;
    std::int64_t resyncs_ = 0;
    std::int64_t a2sRequests_ = 0;
};

}  // namespace kvsim
