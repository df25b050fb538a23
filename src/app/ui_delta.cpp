#include "app/ui_delta.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kv {

std::optional<RowDelta> diffRows(const std::vector<ServerRow>& before,
                                 const std::vector<ServerRow>& now) {
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!at.emplace(before[i].Address, i).second) return std::nullopt;
    std::vector<bool> kept(before.size(), false);
    std::unordered_set<std::string_view> fresh;
    RowDelta d;
    for (std::size_t j = 0; j < now.size(); ++j) {
        const ServerRow& r = now[j];
        if (auto it = at.find(r.Address); it != at.end()) {
            if (kept[it->second]) return std::nullopt;
            kept[it->second] = true;
            if (!(before[it->second] == r)) d.changed.push_back(j);
        } else {
            if (!fresh.insert(r.Address).second) return std::nullopt;
            d.added.push_back(j);
        }
    }
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!kept[i]) d.removed.push_back(before[i].Address);
    return d;
}

bool deltaIsSmaller(const RowDelta& d, std::size_t rows) {
    // A row is a few hundred bytes of JSON, an address a few dozen.
    return d.added.size() + d.changed.size() + d.removed.size() / 8 < rows;
}

void writeDeltaJSON(JsonWriter& w, const UIState& now, const RowDelta& d, std::uint64_t base,
                    bool withFilterOptions) {
    w.reserve((d.added.size() + d.changed.size()) * 480 + d.removed.size() * 40 + 1024);
    w.beginObject()
        .field("delta", true)
        .field("base", static_cast<std::int64_t>(base))
        .key("added")
        .beginArray();
    for (std::size_t i : d.added)
        writeJSON(w, now.Servers[i]);
    w.endArray().key("changed").beginArray();
    for (std::size_t i : d.changed)
        writeJSON(w, now.Servers[i]);
    w.endArray().key("removed").beginArray();
    for (const auto& a : d.removed)
        w.value(a);
    w.endArray();
    if (withFilterOptions && now.FilterOptions) {
        w.key("filter_options");
        writeJSON(w, *now.FilterOptions);
    }
    writeStateFields(w, now);
    w.endObject();
}

std::string PushComposer::push(UIState now) {
    std::optional<std::string> filters;
    if (now.FilterOptions) filters = toJSON(*now.FilterOptions);
    std::lock_guard lk(mu_);
    std::uint64_t base = version_;
    now.Version = ++version_;
    std::string out;
    // A delta cannot say that the filter choices went away; the whole state can.
    if (deltas_ && !wholeNext_ && rows_ && (filters || !filterJson_)) {
        if (auto d = diffRows(*rows_, now.Servers); d && deltaIsSmaller(*d, now.Servers.size())) {
            JsonWriter w;
            writeDeltaJSON(w, now, *d, base, filters != filterJson_);
            out = w.take();
        }
    }
    if (out.empty()) out = toJSON(now);
    rows_ = std::move(now.Servers);
    filterJson_ = std::move(filters);
    wholeNext_ = false;
    return out;
}

void PushComposer::answer(UIState& now) {
    std::optional<std::string> filters;
    if (now.FilterOptions) filters = toJSON(*now.FilterOptions);
    std::lock_guard lk(mu_);
    now.Version = ++version_;
    rows_ = now.Servers;
    filterJson_ = std::move(filters);
    wholeNext_ = true;
}

void PushComposer::pageLoaded() {
    std::lock_guard lk(mu_);
    // The page's own start asks for its first state (and says it takes deltas) as soon as its
    // script runs, which may be before the host reports the load: what it said stays.
    wholeNext_ = true;
    rows_.reset();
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
