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

#include "app/ui_types.h"

namespace kv {

struct RowDelta {
    std::vector<std::size_t> added;    // positions in the current rows
    std::vector<std::size_t> changed;  // positions in the current rows
    std::vector<std::string> removed;  // addresses
};

// The rows added, changed and removed from `before` to `now`. Nothing when either list holds an
// address twice: a delta keyed by address could not say which of the two rows it means.
std::optional<RowDelta> diffRows(const std::vector<ServerRow>& before,
                                 const std::vector<ServerRow>& now);

// Whether the delta is smaller than the whole list of `rows` rows it leads to (a removal costs
// an address, a small part of a row).
bool deltaIsSmaller(const RowDelta& d, std::size_t rows);

// The delta form: {"delta": true, "base": base, "version": now.Version, "added": [...],
// "changed": [...], "removed": [...], every field of writeStateFields, and "filter_options"
// only when withFilterOptions}.
void writeDeltaJSON(JsonWriter& w, const UIState& now, const RowDelta& d, std::uint64_t base,
                    bool withFilterOptions);

// The page's side of the conversation as the back end keeps it: the rows of the last state the
// page was given and its version, from which the next push is made. Safe to call from any
// thread; versions only grow.
class PushComposer {
  public:
    // The next push of `now`, with the next version: a delta against the last state given when
    // the page understands deltas and the delta is the smaller one, else the whole state.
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
    mutable std::mutex mu_;
    std::uint64_t version_ = 0;                   // guarded by mu_
    std::optional<std::vector<ServerRow>> rows_;  // guarded by mu_; what the page holds
    std::optional<std::string> filterJson_;       // guarded by mu_; the filter choices it holds
    bool deltas_ = false;                         // guarded by mu_
    bool wholeNext_ = true;                       // guarded by mu_
};

}  // namespace kv
