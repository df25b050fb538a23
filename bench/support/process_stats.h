// What a benchmark reports of its own process: CPU time and the counters of /proc/self/status.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <string_view>

namespace kvbench {

// User plus system CPU of the whole process, in seconds.
inline double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The number of a /proc/self/status line such as "VmRSS:" (kB) or "Threads:"; 0 when missing.
inline long procStatus(std::string_view field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return 0;
}

}  // namespace kvbench
