// The simulated game servers' own query protocol: with --a2s, every server of the world whose
// address is in 127.0.0.0/8 answers info, player and rules requests on a UDP socket bound to
// exactly its ip:port, from the same world as the JSON interface and the hub.
//
// The ordinary settings (/_sim/a2s: challenge, packet size, delay) and the hostile modes
// (/_sim/a2s_hostile: silent, slow, malformed, wrong source, endless splits, oversized) are kept
// apart, as the directory's are.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "faults.h"

namespace kvsim {

struct A2sSettings {
    bool challenge = false;  // info asks for a challenge first (players and rules always do)
    int splitSize = 1248;    // bytes of reply per packet before it is split (the engine's size)
    int delayMs = 0;         // every answer waits this long
};

enum class A2sHostileMode { none, silent, slow, malformed, wrongSource, endlessSplit, oversized };

struct A2sHostile {
    A2sHostileMode mode = A2sHostileMode::none;
    std::optional<std::int64_t> id;  // only this server; every server when absent
    int delayMs = 3000;              // slow: how long an answer waits
};

// Ignore nothing: any unknown parameter or bad value is an error.
std::expected<A2sSettings, std::string> parseA2sSettings(const Params& params);
std::expected<A2sHostile, std::string> parseA2sHostile(const Params& params);

class A2sBoard {
  public:
    A2sSettings settings() const {
        std::lock_guard lock(mu_);
        return settings_;
    }
    A2sHostile hostile() const {
        std::lock_guard lock(mu_);
        return hostile_;
    }
    void set(A2sSettings s) {
        std::lock_guard lock(mu_);
        settings_ = s;
    }
    void set(A2sHostile h) {
        std::lock_guard lock(mu_);
        hostile_ = h;
    }
    void reset() {
        std::lock_guard lock(mu_);
        settings_ = {};
        hostile_ = {};
    }

  private:
    mutable std::mutex mu_;
    A2sSettings settings_;
    A2sHostile hostile_;
};

}  // namespace kvsim
