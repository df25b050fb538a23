#include "app/latency_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kv {

LatencySummary summarizeLatencies(std::vector<std::int64_t> values) {
    LatencySummary s;
    s.values = std::move(values);
    const auto n = s.values.size();
    if (n == 0) return s;
    std::vector<std::int64_t> sorted = s.values;
    std::sort(sorted.begin(), sorted.end());
    s.min = sorted.front();
    s.max = sorted.back();
    s.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    if (n >= 2) {
        double sum = 0;
        for (std::size_t i = 1; i < n; ++i)
            sum += static_cast<double>(std::llabs(s.values[i] - s.values[i - 1]));
        s.jitter = sum / static_cast<double>(n - 1);
    }
    if (n >= kLatencySteadyMinimum) {
        bool jittery = s.jitter > 5.0 && s.jitter > static_cast<double>(s.median) / 10.0;
        s.steadiness = jittery ? "jittery" : "stable";
    }
    return s;
}

std::string latencySummaryJSON(const LatencySummary& s) {
    nlohmann::json j = {{"values", s.values},
                        {"min", s.min},
                        {"median", s.median},
                        {"max", s.max},
                        {"jitter", std::round(s.jitter * 10.0) / 10.0},
                        {"steadiness", s.steadiness}};
    return j.dump();
}

LatencyHistory::LatencyHistory(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    index_.reserve(std::min(capacity_, kLatencyHistoryAddresses));
}

void LatencyHistory::record(std::string_view address, std::int64_t ms) {
    if (ms < 2 || address.empty()) return;
    std::uint32_t slot;
    if (auto it = index_.find(address); it != index_.end()) {
        slot = it->second;
    } else if (addresses_.size() < capacity_) {
        slot = static_cast<std::uint32_t>(addresses_.size());
        addresses_.emplace_back(address);
        rings_.emplace_back();
        values_.resize(values_.size() + kLatencyHistoryLength);
        index_.emplace(addresses_.back(), slot);
    } else {
        // Full: the address that came first gives its place up.
        slot = static_cast<std::uint32_t>(oldest_);
        oldest_ = (oldest_ + 1) % capacity_;
        index_.erase(addresses_[slot]);
        addresses_[slot] = std::string(address);
        rings_[slot] = Ring{};
        index_.emplace(addresses_[slot], slot);
    }
    Ring& r = rings_[slot];
    constexpr auto top = std::numeric_limits<std::uint16_t>::max();
    values_[slot * kLatencyHistoryLength + r.next] =
        static_cast<std::uint16_t>(std::min<std::int64_t>(ms, top));
    r.next = static_cast<std::uint8_t>((r.next + 1) % kLatencyHistoryLength);
    if (r.count < kLatencyHistoryLength) ++r.count;
}

std::vector<std::int64_t> LatencyHistory::values(std::string_view address) const {
    std::vector<std::int64_t> out;
    auto it = index_.find(address);
    if (it == index_.end()) return out;
    const Ring& r = rings_[it->second];
    const std::uint16_t* base = values_.data() + std::size_t{it->second} * kLatencyHistoryLength;
    out.reserve(r.count);
    std::size_t first = (r.next + kLatencyHistoryLength - r.count) % kLatencyHistoryLength;
    for (std::size_t i = 0; i < r.count; ++i)
        out.push_back(base[(first + i) % kLatencyHistoryLength]);
    return out;
}

}  // namespace kv
