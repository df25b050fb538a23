// At most a given number of packets in any window of one millisecond: the pace of the query
// client's requests and of the ping engine's probes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace kv::query {

class Pacer {
  public:
    using Steady = std::chrono::steady_clock;

    explicit Pacer(int cap) : cap_(std::size_t(cap)) {}
    bool mayNow(Steady::time_point now) {
        while (!recent_.empty() && recent_.front() <= now - std::chrono::milliseconds(1))
            recent_.pop_front();
        return recent_.size() < cap_;
    }
    void sent(Steady::time_point now) { recent_.push_back(now); }
    // When the next packet may go, once mayNow has said no.
    Steady::time_point nextFree() const { return recent_.front() + std::chrono::milliseconds(1); }

  private:
    std::size_t cap_;
    std::deque<Steady::time_point> recent_;
};

}  // namespace kv::query
