#include "model/server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace kv {

// Labels are built in a stack buffer: they are short, and one is made for every row of every
// push.
std::string pingLabelFor(std::int64_t status, std::int64_t ping) {
    if (status != 1 || ping < 2) return "\u2014";
    char buf[32];
    char* end = std::to_chars(buf, buf + 24, ping).ptr;
    *end++ = ' ';
    *end++ = 'm';
    *end++ = 's';
    return std::string(buf, end);
}

std::string Server::PingLabel() const {
    return pingLabelFor(Status, Ping);
}

std::int64_t humanPlayers(std::int64_t online, std::int64_t bots) {
    // The directory clients cut counts at decode; a record built elsewhere is cut here, so the
    // difference can never overflow.
    auto cut = [](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, kMaxPlayersPerServer); };
    return std::max<std::int64_t>(0, cut(online) - cut(bots));
}

std::string Server::PlayersLabel() const {
    std::int64_t humans = humanPlayers(OnlinePlayers, Bots);
    char buf[80];
    char* p = std::to_chars(buf, buf + 24, humans).ptr;
    if (Bots > 0) {
        *p++ = '(';
        p = std::to_chars(p, p + 24, Bots).ptr;
        *p++ = ')';
    }
    *p++ = '/';
    p = std::to_chars(p, p + 24, MaxPlayers).ptr;
    return std::string(buf, p);
}

std::string regionNameOrCode(const std::string& regionName, const std::string& location) {
    if (!regionName.empty()) return regionName;
    std::string up = location;
    for (char& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

}  // namespace kv
