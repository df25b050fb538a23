// Favourites the directory does not list, asked by their address over the game's query
// protocol. The page keeps them (they are favourites like any other); the back end checks the
// address with the join's own strict rules, writes it one way (so a server is one favourite
// however it was typed) and answers with what the server itself says, shaped as a list row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"

namespace kv {

// Addresses one call may ask about: the page sends only favourites missing from the list.
inline constexpr std::size_t kMaxAddressQueries = 256;

struct AddressServer {
    std::string Address;  // the written form, or the text as given when it is no address
    bool Valid = false;   // the address passed the check
    bool Online = false;  // the server answered
    std::string Error;    // why it is no address, or why it did not answer
    std::string Name;
    std::string Map;
    std::int64_t OnlinePlayers = 0;  // bots included
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    // The info query's round trip in ms (1 for an answer under 2 ms); 0 without an answer.
    std::int64_t Ping = 0;
};

// The address a favourite is kept under: "host:port" (IPv6 in brackets), the host an IP
// literal in its usual form or a name in lower case, the port without leading zeros. The port
// is required, since the query goes to the game's port. Fails with a text for the player.
Result<std::string> favoriteAddress(std::string_view text);

// An array of rows in the list's shape ("address", "name", …, "online", "ping_label"), each
// with "valid" and "error" besides.
void writeJSON(JsonWriter& w, const std::vector<AddressServer>& servers);

}  // namespace kv
