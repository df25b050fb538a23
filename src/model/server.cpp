#include "model/server.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kv {

std::string pingLabelFor(std::int64_t status, std::int64_t ping) {
    if (status != 1 || ping < 2) return "\u2014";
    return std::to_string(ping) + " ms";
}

std::string Server::PingLabel() const {
    return pingLabelFor(Status, Ping);
}

std::string Server::PlayersLabel() const {
    std::int64_t humans = std::max<std::int64_t>(0, OnlinePlayers - Bots);
    if (Bots > 0)
        return std::to_string(humans) + "(" + std::to_string(Bots) + ")/" +
               std::to_string(MaxPlayers);
    return std::to_string(humans) + "/" + std::to_string(MaxPlayers);
}

std::string regionNameOrCode(const std::string& regionName, const std::string& location) {
    if (!regionName.empty()) return regionName;
    std::string up = location;
    for (char& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

}  // namespace kv
