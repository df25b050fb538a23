// The page's side of "servers-updated" as the delta protocol states it, for back-end tests: a
// whole state replaces the rows, a delta applies only to the version it names.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace kvtest {

struct PageModel {
    std::map<std::string, nlohmann::json> rows;  // by address
    nlohmann::json fields;                       // every other field of the last push taken
    std::int64_t version = 0;

    // Takes one push; false (and nothing changes) for a delta on another version than the one
    // held, which the page answers by asking for the whole state; false also for a patch of a
    // row not held (a fault of the sender).
    bool take(const nlohmann::json& push) {
        if (push.value("delta", false)) {
            if (push.value("base", std::int64_t{-1}) != version) return false;
            for (const auto& a : push["removed"])
                rows.erase(a.get<std::string>());
            for (const char* key : {"added", "changed"})
                for (const auto& r : push.value(key, nlohmann::json::array()))
                    rows[r["address"].get<std::string>()] = r;
            // A patch changes fields of a row held; one for a row not held cannot be taken.
            for (const auto& p : push.value("patched", nlohmann::json::array())) {
                auto it = rows.find(p["address"].get<std::string>());
                if (it == rows.end()) return false;
                for (auto f = p.begin(); f != p.end(); ++f)
                    it->second[f.key()] = f.value();
            }
        } else {
            rows.clear();
            if (fields.is_object()) fields.erase("filter_options");
            for (const auto& r : push["servers"])
                rows[r["address"].get<std::string>()] = r;
        }
        for (auto it = push.begin(); it != push.end(); ++it)
            if (it.key() != "servers" && it.key() != "added" && it.key() != "changed" &&
                it.key() != "patched" && it.key() != "removed" && it.key() != "delta" &&
                it.key() != "base")
                fields[it.key()] = it.value();
        version = push.value("version", std::int64_t{0});
        return true;
    }
};

}  // namespace kvtest
