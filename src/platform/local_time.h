// The user's local time: the broken-down calendar time and the offset from UTC in force at an
// instant, as the system's time zone rules give them.
#pragma once

#include <ctime>

namespace kv::platform {

struct LocalTime {
    std::tm fields{};       // for std::strftime
    long utcOffsetSec = 0;  // east of UTC is positive
};

LocalTime localTime(std::time_t t);

}  // namespace kv::platform
