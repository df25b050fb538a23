// Command line of korvane-sim.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"

namespace kvsim {

struct Options {
    std::string bind = "127.0.0.1";
    int port = 9780;
    int servers = 2000;
    std::uint64_t seed = 20240917;
    std::optional<std::string> hubKey;  // when set, hello and resync must carry it
    int batchSize = 500;
    int deltaIntervalMs = 1000;  // 0: no automatic ticks
    double geoLat = 50.1109;
    double geoLon = 8.6821;
    std::string addressFile;
    std::vector<std::pair<Target, RestFault>> faults;
    std::optional<HubFault> hubFault;
    int threads = 2;
    bool verbose = false;
    bool a2s = false;  // the servers answer the game's query protocol on their own addresses
    bool help = false;
};

std::expected<Options, std::string> parseOptions(int argc, char** argv);
std::string helpText();

// host:port lines of an address file (blank lines and # comments skipped). Hosts must be IP
// literals, IPv6 in brackets; names are not resolved.
std::expected<std::vector<std::string>, std::string> readAddressFile(const std::string& path);

}  // namespace kvsim
