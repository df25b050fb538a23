// Faults that tests and demos switch on at run time (control paths) or at start (switches).
#pragma once

#include <array>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvsim {

enum class Target { Servers, GameModes, Locations, Server, Players, Flags, Maps, Geo };
inline constexpr std::size_t kTargetCount = 8;

std::optional<Target> targetNamed(std::string_view name);
const char* targetName(Target t);

struct RestFault {
    std::optional<int> status;                // answer with this status and a short body
    int delayMs = 0;                          // wait before answering
    std::optional<std::string> body;          // raw body in place of the real one
    bool listError = false;                   // servers: "error" true
    std::optional<std::string> listMessage;   // servers: "message"
    std::optional<std::string> playersError;  // players: "error" text
    bool nullOptionals = false;               // servers: rank and distance_km null
};

struct HubFault {
    std::optional<int> dropAfter;          // close the TCP connection after N messages of a session
    bool garbage = false;                  // three undecodable messages right after the welcome
    std::optional<std::string> sendError;  // an "error" right after the hello
    int stallMs = 0;                       // pause after the welcome
    bool refuse = false;                   // 503 to the upgrade
    int handshakeDelayMs = 0;              // wait before answering the upgrade
    std::optional<int> batchSize;          // servers per batch (else the configured size)
    bool binary = false;                   // batches and deltas as binary frames
    int batchDelayMs = 0;                  // pause after every batch
};

using Params = std::vector<std::pair<std::string, std::string>>;

// A parameter's value as a whole number in [lo, hi], or as 1/true/empty or 0/false.
std::expected<int, std::string> paramNumber(const std::string& key, const std::string& v, int lo,
                                            int hi);
std::expected<bool, std::string> paramFlag(const std::string& key, const std::string& v);

// Both ignore a "target" parameter; any other unknown or misplaced parameter is an error.
std::expected<RestFault, std::string> parseRestFault(Target t, const Params& params);
std::expected<HubFault, std::string> parseHubFault(const Params& params);

class FaultBoard {
  public:
    RestFault rest(Target t) const {
        std::lock_guard lock(mu_);
        return rest_[static_cast<std::size_t>(t)];
    }
    HubFault hub() const {
        std::lock_guard lock(mu_);
        return hub_;
    }
    void setRest(Target t, RestFault f) {
        std::lock_guard lock(mu_);
        rest_[static_cast<std::size_t>(t)] = std::move(f);
    }
    void setHub(HubFault f) {
        std::lock_guard lock(mu_);
        hub_ = std::move(f);
    }
    void reset() {
        std::lock_guard lock(mu_);
        rest_ = {};
        hub_ = {};
    }

  private:
    mutable std::mutex mu_;
    std::array<RestFault, kTargetCount> rest_{};
    HubFault hub_;
};

}  // namespace kvsim
