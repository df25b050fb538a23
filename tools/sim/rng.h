// Deterministic pseudo-random numbers. The world must come out byte for byte the same for a
// seed on every machine, so nothing here uses the standard library's distributions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvsim {

class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (0 when n is 0).
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    // lo .. hi inclusive.
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        if (hi <= lo) return lo;
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    // [0, 1)
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }

  private:
    std::uint64_t s_;
};

// Combines a seed with a tag into a new, well-mixed seed.
inline std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t tag) {
    Rng r(seed ^ (tag * 0xd1b54a32d192ed03ULL));
    r.next();
    return r.next();
}

inline std::uint64_t hashText(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

}  // namespace kvsim
