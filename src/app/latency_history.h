// The latencies measured of each address in this session: the last kLatencyHistoryLength values
// per address, for the detail's sparkline and the rows' "stable" / "jittery". Kept in memory
// only. Bounded twice: each address keeps a fixed ring of values, and at most `capacity`
// addresses are kept; a new address past it takes the place of the address that came first, so
// a hub whose servers come and go never grows it beyond the bound (about 11 MB for 50,000
// addresses, bench/latency_history_bench.cpp). Not thread-safe: the App guards it with its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr std::size_t kLatencyHistoryLength = 60;
inline constexpr std::size_t kLatencyHistoryAddresses = 65'536;
// At least this many values before a row calls its latency "stable" or "jittery".
inline constexpr std::size_t kLatencySteadyMinimum = 5;

// What the values say, for the page.
struct LatencySummary {
    std::vector<std::int64_t> values;  // oldest first
    std::int64_t min = 0;
    std::int64_t median = 0;
    std::int64_t max = 0;
    // The mean absolute difference of consecutive values, in ms (0 with fewer than two).
    double jitter = 0;
    // "stable", "jittery", or "" with fewer than kLatencySteadyMinimum values.
    std::string steadiness;
};

// The summary of values given oldest first. Jittery: the jitter is above both 5 ms and a tenth
// of the median, so that neither a near server's one-millisecond wobble nor a far server's
// ordinary spread counts.
LatencySummary summarizeLatencies(std::vector<std::int64_t> values);

// The summary as the page takes it: {"values":[..],"min":..,"median":..,"max":..,"jitter":..,
// "steadiness":".."}, the jitter to a tenth of a millisecond.
std::string latencySummaryJSON(const LatencySummary& s);

class LatencyHistory {
  public:
    explicit LatencyHistory(std::size_t capacity = kLatencyHistoryAddresses);

    // A measurement of an address; below 2 ms is none (as in the rows), above 65,535 ms is kept
    // as that.
    void record(std::string_view address, std::int64_t ms);
    // The values of an address, oldest first; none when it was never measured.
    std::vector<std::int64_t> values(std::string_view address) const;
    std::size_t size() const { return used_; }

  private:
    struct Slot {
        std::string address;
        std::array<std::uint16_t, kLatencyHistoryLength> values{};
        std::uint8_t next = 0;   // where the next value goes
        std::uint8_t count = 0;  // values held, up to kLatencyHistoryLength
    };
    // Slots come in blocks that never move: a growing history copies nothing and keeps no
    // doubling slack (which was a third of its memory at 50,000 addresses).
    static constexpr std::size_t kBlock = 512;
    static constexpr std::uint32_t kFree = UINT32_MAX;

    Slot& slotAt(std::uint32_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const Slot& slotAt(std::uint32_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    std::size_t home(std::string_view address) const;
    // Where the address sits in table_, or the free place where it would go.
    std::size_t find(std::string_view address) const;
    void erase(std::size_t place);

    std::size_t capacity_;
    std::uint32_t used_ = 0;  // slots handed out, in order of arrival
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    // The index: slot numbers by the address's hash, open addressing with linear probing, at
    // most half full (a node-based map cost 60 bytes an address more).
    std::vector<std::uint32_t> table_;
    std::size_t oldest_ = 0;  // the slot a new address takes once all are used
};

}  // namespace kv
