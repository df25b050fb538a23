#include "app/ui_delta.h"

namespace kv {

bool deltaIsSmaller(const RowSet& s) {
    // Counted in rows: a row is a few hundred bytes of JSON, an address a few dozen, and a patch
    // the fields that changed, weighed against the changed rows' own size. A window hidden for
    // a while comes back to most rows changed, a few fields each: still a fifth of the whole.
    std::size_t changedBytes = 0;
    for (const auto& r : s.changed)
        changedBytes += r->json.size();
    const double patchRows = changedBytes == 0 ? 0.0
                                               : static_cast<double>(s.changed.size()) *
                                                     static_cast<double>(s.patches.size()) /
                                                     static_cast<double>(changedBytes);
    return static_cast<double>(s.added.size()) + patchRows +
               static_cast<double>(s.removed.size()) / 8 <
           static_cast<double>(s.count);
}

namespace {

void writeRows(JsonWriter& w, const std::vector<RowRef>& rows) {
    w.beginArray();
    for (const auto& r : rows)
        w.raw(r->json);
    w.endArray();
}

void writeFilterOptions(JsonWriter& w, const UIState& fields) {
    if (!fields.FilterOptions) return;
    w.key("filter_options");
    writeJSON(w, *fields.FilterOptions);
}

}  // namespace

void writeDeltaJSON(JsonWriter& w, const UIState& fields, const RowSet& s, std::uint64_t base,
                    bool withFilterOptions) {
    std::size_t bytes = 1024 + s.removed.size() * 40 + s.patches.size();
    for (const auto& r : s.added)
        bytes += r->json.size() + 1;
    w.reserve(bytes);
    w.beginObject().field("delta", true).field("base", static_cast<std::int64_t>(base));
    w.key("added");
    writeRows(w, s.added);
    // A changed row goes as the fields that changed: a tick mostly changes players or a map,
    // a few values of the twenty a row has, and the page parses each byte of a push.
    w.key("patched").beginArray();
    if (!s.patches.empty()) w.raw(s.patches);
    w.endArray();
    w.key("removed").beginArray();
    for (const auto& a : s.removed)
        w.value(a);
    w.endArray();
    if (withFilterOptions) writeFilterOptions(w, fields);
    writeStateFields(w, fields);
    w.endObject();
}

void writeWholeJSON(JsonWriter& w, const UIState& fields, const std::vector<RowRef>& rows) {
    std::size_t bytes = 1024;
    for (const auto& r : rows)
        bytes += r->json.size() + 1;
    w.reserve(bytes);
    w.beginObject().key("servers");
    writeRows(w, rows);
    writeFilterOptions(w, fields);
    writeStateFields(w, fields);
    w.endObject();
}

std::string PushComposer::push(const AppState& st, bool streaming) {
    UIState fields = stateFields(st, streaming);
    std::lock_guard lk(mu_);
    return compose(std::move(fields), rows_.update(st));
}

std::string PushComposer::push(UIState now) {
    std::vector<ServerRow> rows = std::move(now.Servers);
    now.Servers.clear();
    std::lock_guard lk(mu_);
    return compose(std::move(now), rows_.update(rows));
}

std::string PushComposer::compose(UIState fields, const RowSet& s) {
    std::optional<std::string> filters;
    if (fields.FilterOptions) filters = toJSON(*fields.FilterOptions);
    const std::uint64_t base = version_;
    fields.Version = ++version_;
    JsonWriter w;
    // A delta cannot say that the filter choices went away; the whole state can. Nor can it
    // follow a list that holds an address twice, now or in the push before (whose rows the
    // cache could not keep apart).
    if (deltas_ && !wholeNext_ && !s.repeated && (filters || !filterJson_) && deltaIsSmaller(s))
        writeDeltaJSON(w, fields, s, base, filters != filterJson_);
    else
        writeWholeJSON(w, fields, rows_.rows());
    filterJson_ = std::move(filters);
    wholeNext_ = s.repeated;
    return w.take();
}

void PushComposer::answer(UIState& now) {
    std::optional<std::string> filters;
    if (now.FilterOptions) filters = toJSON(*now.FilterOptions);
    std::lock_guard lk(mu_);
    now.Version = ++version_;
    filterJson_ = std::move(filters);
    wholeNext_ = true;
}

void PushComposer::pageLoaded() {
    std::lock_guard lk(mu_);
    // The page's own start asks for its first state (and says it takes deltas) as soon as its
    // script runs, which may be before the host reports the load: what it said stays.
    wholeNext_ = true;
    filterJson_.reset();
}

void PushComposer::setPageTakesDeltas() {
    std::lock_guard lk(mu_);
    deltas_ = true;
}

void PushComposer::listReplaced() {
    std::lock_guard lk(mu_);
    wholeNext_ = true;
}

bool PushComposer::pageTakesDeltas() const {
    std::lock_guard lk(mu_);
    return deltas_;
}

std::uint64_t PushComposer::version() const {
    std::lock_guard lk(mu_);
    return version_;
}

}  // namespace kv
