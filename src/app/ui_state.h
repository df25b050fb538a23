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

// What changed since the rows of the cache's previous update: the rows of the servers added and
// of those whose row changed (in the list's order), and the addresses that left.
struct RowSet {
    std::size_t count = 0;  // rows in the list
    std::vector<RowRef> added;
    std::vector<RowRef> changed;
    // The changed rows as patches of the rows they replace, the rows the page holds
    // (appendPatchJSON), one for each, joined by commas. Made as each row is rebuilt, so that
    // the row it replaces is freed there and its memory taken by the next: 2,500 rows of a tick
    // kept until the push cost the allocator a tenth of the push's time.
    std::string patches;
    std::vector<std::string> removed;
    // An address twice in the list: a change keyed by address cannot say which row it means,
    // so added, changed and removed are left empty and mean nothing.
    bool repeated = false;
    // Servers whose row was looked at: every one, or only those the state's marks named.
    std::size_t looked = 0;
};

// The rows of the last update, kept per server (by address), so that a push costs the building
// of the rows that changed, and a look at the servers the state's marks name (RowMarks): a tick
// of 500 servers in 10,000 looks at and builds 500 rows, not 10,000. Without marks to go by (the
// first update, a whole new list, a new user position, a list with an id or an address twice)
// every server is looked at.
class RowCache {
  public:
    // The rows of `st`'s servers; takes `st`'s marks (one cache per state reads them). A server
    // keeps its row while everything its row shows is as it was (its fields, its latency
    // bookkeeping, the user's position).
    RowSet update(const AppState& st);
    // The same for rows made elsewhere: a row is kept while every field is as it was.
    RowSet update(const std::vector<ServerRow>& rows);
    // The rows of the last update, in the list's order.
    std::vector<RowRef> rows() const;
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
        std::uint32_t slot = 0;        // its index in slots_
    };
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    RowSet lookAtAll(const AppState& st, bool moved, std::uint64_t marksOwner);
    // Looks only at the servers whose address is in `marks` and at those that joined; nullopt
    // when it finds an address twice (the caller then looks at all).
    std::optional<RowSet> lookAtMarked(const AppState& st, const std::vector<std::string>& marks);
    // Finds or makes the entry of `address`; nullptr for an address found twice in this update.
    Entry* enter(RowSet& out, const std::string& address, bool& fresh);
    // The same, but first looked for where the last update had the next server: the list
    // mostly keeps its order between updates, so a look at all costs few hash look-ups.
    Entry* visit(RowSet& out, const std::string& address, bool& fresh);
    // Brings `e`'s row up to `s`; names it added or changed in `out` when it was.
    void refresh(RowSet& out, Entry& e, bool fresh, bool moved, const Server& s,
                 const PingState& ping);
    // Names a row added (fresh) or changed from `before`.
    static void named(RowSet& out, bool fresh, const RowRef& before, const RowRef& now);
    // Forgets the entries among `slots` not found by this update, naming them removed.
    void dropUnseen(RowSet& out, const std::vector<std::uint32_t>& slots);
    // A look at every server of a list of `count`, from its start and to its end (the order
    // taken, the servers not found removed; nothing named when an address came twice).
    RowSet beginFullLook(std::size_t count);
    void endFullLook(RowSet& out);
    // The server ids in the order just taken, by which the next marked look finds them.
    void keepIds(const std::vector<Server>& list);

    std::unordered_map<std::string, Entry> byAddress_;
    std::vector<Entry*> slots_;  // entries by slot; nullptr for a free one
    std::vector<std::uint32_t> freeSlots_;
    std::vector<std::uint32_t> order_;  // the slots in the order of the last update
    std::vector<std::int64_t> ids_;     // the server ids in that order (updates from a state)
    std::vector<std::uint32_t> next_;   // the order being made by this update
    // Rows of the last update kept out of order_: the second of an address (position, row).
    std::vector<std::pair<std::size_t, RowRef>> extra_;
    std::vector<char> marked_;  // per slot, scratch of lookAtMarked
    std::size_t cursor_ = 0;    // where in order_ the next server is looked for first
    UserPosition user_;
    std::uint64_t update_ = 0;
    // The state whose marks the rows follow (RowMarks::Taken::owner); 0 when they follow none
    // and the next update looks at every server.
    std::uint64_t marksOf_ = 0;
};

}  // namespace kv
