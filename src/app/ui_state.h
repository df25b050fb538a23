// What a push shows, built from the state without changing it: one row per server with its
// latency and distance, the status line, the hub's progress and the filter choices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app_state.h"
#include "app/ui_types.h"

namespace kv {

struct UserPosition {
    bool ready = false;
    double lat = 0;
    double lon = 0;

    bool operator==(const UserPosition&) const = default;
};

// The row of a server: the measured latency when valid (0 once probed without one), and the
// distance from the user's position when both positions are known, else the directory's.
ServerRow toServerRow(const Server& s, const PingState& ping, const UserPosition& user);

// The status line without its time: the source's kind, connection and warm-up in words.
std::string statusText(bool streaming, std::size_t rows, bool connected, bool warming,
                       std::int64_t total, std::int64_t loaded);

// Every field of the snapshot but its rows (Count says how many there are).
UIState stateFields(const AppState& st, bool streaming);

// The whole snapshot; reads `st` only, so a caller holding a read lock builds it in one go.
UIState buildUIState(const AppState& st, bool streaming);

// A server's row and its JSON, made once and shared by every push that shows it unchanged.
struct BuiltRow {
    ServerRow row;
    std::string json;
};
using RowRef = std::shared_ptr<const BuiltRow>;
RowRef buildRow(ServerRow row);

// The rows of a push, and what changed since the rows of the cache's previous update: positions
// in `rows` of the servers added and of those whose row changed, and the addresses that left.
struct RowSet {
    std::vector<RowRef> rows;  // in the list's order
    std::vector<std::size_t> added;
    std::vector<std::size_t> changed;
    std::vector<std::string> removed;
    // An address twice in the list: a change keyed by address cannot say which row it means,
    // so added, changed and removed are left empty and mean nothing.
    bool repeated = false;
};

// The rows of the last update, kept per server (by address), so that a push costs a look at
// each server and the building of the rows that changed: a tick of 500 servers in 10,000
// builds 500 rows and their JSON, not 10,000.
class RowCache {
  public:
    // The rows of `st`'s servers. A server keeps its row while everything its row shows is as
    // it was (its fields, its latency bookkeeping, the user's position).
    RowSet update(const AppState& st);
    // The same for rows made elsewhere: a row is kept while every field is as it was.
    RowSet update(const std::vector<ServerRow>& rows);
    // Forgets every row: the next update names all of them added.
    void clear();

  private:
    struct Entry {
        RowRef row;
        // What the row shows besides the fields it carries: the server's own position and
        // distance, from which its distance comes.
        std::optional<double> lat, lon, distance;
        std::uint64_t seen = 0;        // the update that last found the server
        const std::string* address{};  // its key in byAddress_
    };
    // Finds or makes the entry of `address`; nullptr for an address found twice in this
    // update. The list mostly keeps its order between pushes (a tick changes servers in place
    // and removes one or two), so the entry is first looked for where the last update had the
    // next server, and only then by its address: a push then costs few hash look-ups.
    Entry* visit(RowSet& out, const std::string& address, bool& fresh);
    void finish(RowSet& out);

    std::unordered_map<std::string, Entry> byAddress_;
    std::vector<Entry*> order_;  // the entries in the order of the last update
    std::vector<Entry*> next_;   // the order being made by this update
    std::size_t cursor_ = 0;     // where in order_ the next server is looked for first
    UserPosition user_;
    std::uint64_t update_ = 0;
};

}  // namespace kv
