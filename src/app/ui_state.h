// What a push shows, built from the state without changing it: one row per server with its
// latency and distance, the status line, the hub's progress and the filter choices.
#pragma once

#include <cstdint>
#include <string>

#include "app/app_state.h"
#include "app/ui_types.h"

namespace kv {

struct UserPosition {
    bool ready = false;
    double lat = 0;
    double lon = 0;
};

// The row of a server: the measured latency when valid (0 once probed without one), and the
// distance from the user's position when both positions are known, else the directory's.
ServerRow toServerRow(const Server& s, const PingState& ping, const UserPosition& user);

// The status line without its time: the source's kind, connection and warm-up in words.
std::string statusText(bool streaming, std::size_t rows, bool connected, bool warming,
                       std::int64_t total, std::int64_t loaded);

// The whole snapshot; reads `st` only, so a caller holding a read lock builds it in one go.
UIState buildUIState(const AppState& st, bool streaming);

}  // namespace kv
