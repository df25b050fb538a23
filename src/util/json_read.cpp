#include "util/json_read.h"

namespace kv::jr {

void typeError(const char* key, const char* want, const json& got) {
    throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into " + want +
                      " field \"" + key + "\"");
}

std::vector<std::string> strings(const json& o, const char* key) {
    std::vector<std::string> out;
    for (const auto& v : array(o, key)) {
        if (v.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!v.is_string()) typeError(key, "string", v);
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace kv::jr
