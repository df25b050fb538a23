// What a "servers-updated" push carries: the whole state, or only the rows added, changed and
// removed since the state the page holds. Every state handed to the page has a version, and a
// delta names the version it applies to, so a page that holds another one asks for the whole
// state instead of drawing a wrong list. Rows are keyed by their address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/ui_state.h"
#include "app/ui_types.h"

namespace kv {

// Whether the delta of `s` is smaller than the whole list it leads to (a removal costs an
// address, a small part of a row; a change its patch).
bool deltaIsSmaller(const RowSet& s);

// The delta form: {"delta": true, "base": base, "version": fields.Version, "added": [...],
// "patched": [...], "removed": [...], every field of writeStateFields, and "filter_options"
// only when withFilterOptions}. A patch is a changed row's address and the fields that differ
// from the row the page holds (appendPatchJSON); the page also takes whole rows in "changed".
void writeDeltaJSON(JsonWriter& w, const UIState& fields, const RowSet& s, std::uint64_t base,
                    bool withFilterOptions);

// The whole form of `fields` (whose own Servers are not written) with the rows `rows`.
void writeWholeJSON(JsonWriter& w, const UIState& fields, const std::vector<RowRef>& rows);

// The page's side of the conversation as the back end keeps it: the rows of the last push
// (per server, with their JSON, see RowCache) and the version the page holds, from which the
// next push is made. Safe to call from any thread; versions only grow.
class PushComposer {
  public:
    // The next push of the list in `st` (read only; the caller holds it still), with the next
    // version: a delta against the last push when the page understands deltas, holds the last
    // push and the delta is the smaller one, else the whole state. Only the rows of servers
    // whose row changed are built.
    std::string push(const AppState& st, bool streaming);
    // The same for a state whose rows were made elsewhere (a row is new when any field differs).
    std::string push(UIState now);
    // A whole state handed out as an answer (GetInitialState, RefreshServers): it takes the next
    // version and becomes what the page holds. The next push is whole, since the page may take
    // the answer before or after pushes already on their way.
    void answer(UIState& now);
    // The page (re)loaded: it holds nothing, so the next push is whole. Whether it takes
    // deltas stays as it said, since it may say so before its load is reported.
    void pageLoaded();
    void setPageTakesDeltas();
    bool pageTakesDeltas() const;
    // The list was replaced as a whole (a REST refresh): the next push is whole.
    void listReplaced();
    std::uint64_t version() const;

  private:
    std::string compose(UIState fields, const RowSet& s);  // with mu_ held

    mutable std::mutex mu_;
    std::uint64_t version_ = 0;              // guarded by mu_
    RowCache rows_;                          // guarded by mu_; the rows of the last push
    std::optional<std::string> filterJson_;  // guarded by mu_; the filter choices the page holds
    bool deltas_ = false;                    // guarded by mu_
    bool wholeNext_ = true;                  // guarded by mu_
};

}  // namespace kv
