// /_sim/set: a known change to one server, so a test can check what a client makes of it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "world.h"

namespace kvsim {

// id=N and any of map, online, bots, status (integers in decimal), and hub=0 to leave hub
// sessions untold. Fails with a text for a missing or bad id, an unknown parameter or a value
// that is not a number.
std::optional<ServerEdit> parseServerEdit(
    const std::vector<std::pair<std::string, std::string>>& params, std::string& why);

}  // namespace kvsim
