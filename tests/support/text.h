// Texts built for tests: long or repeated input without spelling it out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvtest {

// `unit` written `n` times.
inline std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

}  // namespace kvtest
