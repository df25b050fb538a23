/*
 * Measurements enter through record, come back oldest first through values, and are condensed into
 * the figures the page shows. The table holds only slot numbers, found by hash and linear probing;
 * the slots hold the address and its ring. Once the capacity is used up, slots are reused in order
 * of arrival. Look-ups stop at the first free place, so an entry may leave the table only through
 * erase, which closes the gap.
 */
#include "app/latency_history.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kv {

LatencySummary summarizeLatencies(std::vector<std::int64_t> values) {
    LatencySummary s;
    s.values = std::move(values);
    const auto n = s.values.size();
    if (n == 0) return s;
    // Sorted as a copy, because the jitter below needs the values in order of arrival.
    std::vector<std::int64_t> sorted = s.values;
    std::sort(sorted.begin(), sorted.end());
    s.min = sorted.front();
    s.max = sorted.back();
    // An even count takes the mean of the middle two in whole numbers: 10, 20, 31, 40 gives 51 / 2
    // = 25.
    s.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    if (n >= 2) {
        double sum = 0;
        for (std::size_t i = 1; i < n; ++i)
            sum += static_cast<double>(std::llabs(s.values[i] - s.values[i - 1]));
        s.jitter = sum / static_cast<double>(n - 1);
    }
    if (n >= kLatencySteadyMinimum) {
        // A jitter of 8 with a median of 120 is stable, as 8 is not above 12; with a median of 40
        // it is jittery.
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

// At least 1, as record divides by the capacity; below kFree, so that no slot number equals the
// free mark.
LatencyHistory::LatencyHistory(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kFree - 1)) {}

std::size_t LatencyHistory::home(std::string_view address) const {
    return std::hash<std::string_view>{}(address) & (table_.size() - 1);
}

std::size_t LatencyHistory::find(std::string_view address) const {
    std::size_t place = home(address);
    // Ends because the table is at most half full, so a free place is always met.
    while (table_[place] != kFree && slotAt(table_[place]).address != address)
        place = (place + 1) & (table_.size() - 1);
    return place;
}

void LatencyHistory::erase(std::size_t place) {
    // Later entries of the same probe run move up into the hole unless their own home lies
    // cyclically after it, so every address stays reachable from its home without tombstones.
    const std::size_t mask = table_.size() - 1;
    std::size_t hole = place;
    for (std::size_t next = (hole + 1) & mask; table_[next] != kFree; next = (next + 1) & mask) {
        std::size_t want = home(slotAt(table_[next]).address);
        // The second case is a run that wrapped past the table's end. With 8 places, hole 6 and
        // next 1, an entry whose home is 7 stays, while one whose home is 5 moves into the hole.
        bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
        if (stays) continue;
        table_[hole] = table_[next];
        hole = next;
    }
    table_[hole] = kFree;
}

void LatencyHistory::record(std::string_view address, std::int64_t ms) {
    if (ms < 2 || address.empty()) return;
    // Allocated at the first measurement. The size is a power of two because home and the probing
    // use it as a mask: a capacity of 1000 gives 2048 places.
    if (table_.empty()) table_.assign(std::bit_ceil(2 * capacity_), kFree);
    std::size_t place = find(address);
    std::uint32_t slot = table_[place];
    if (slot == kFree) {
        if (used_ < capacity_) {
            slot = used_++;
            if (slot % kBlock == 0) blocks_.push_back(std::make_unique<Slot[]>(kBlock));
        } else {
            // Full: the address that came first gives its place up.
            slot = static_cast<std::uint32_t>(oldest_);
            oldest_ = (oldest_ + 1) % capacity_;
            // Has to run while the slot still holds its old address, since find compares against
            // it.
            erase(find(slotAt(slot).address));
            place = find(address);  // the erase may have moved the free place
            Slot& s = slotAt(slot);
            s.values = {};
            s.next = s.count = 0;
        }
        slotAt(slot).address.assign(address);  // reuses the old address's buffer
        table_[place] = slot;
    }
    Slot& s = slotAt(slot);
    constexpr auto top = std::numeric_limits<std::uint16_t>::max();
    s.values[s.next] = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, top));
    s.next = static_cast<std::uint8_t>((s.next + 1) % kLatencyHistoryLength);
    if (s.count < kLatencyHistoryLength) ++s.count;
}

std::vector<std::int64_t> LatencyHistory::values(std::string_view address) const {
    std::vector<std::int64_t> out;
    if (table_.empty() || address.empty()) return out;
    std::uint32_t slot = table_[find(address)];
    if (slot == kFree) return out;
    const Slot& s = slotAt(slot);
    out.reserve(s.count);
    // The oldest value's place: with next 3 and count 3 it is 0; in a full ring it is next itself,
    // the value to be overwritten next.
    std::size_t first = (s.next + kLatencyHistoryLength - s.count) % kLatencyHistoryLength;
    for (std::size_t i = 0; i < s.count; ++i)
        out.push_back(s.values[(first + i) % kLatencyHistoryLength]);
    return out;
}

}  // namespace kv
