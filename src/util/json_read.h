// Lenient typed reading of outside JSON: unknown keys are ignored, a missing key or null leaves
// the zero value (or an absent optional), and a value of the wrong type is a decode failure.
// Include only from .cpp files: it pulls in the full JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::jr {

using json = nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void typeError(const char* key, const char* want, const json& got);

// The member `key` of object `o`, or nullptr when missing or null.
inline const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::string str(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return {};
    if (!v->is_string()) typeError(key, "string", *v);
    return v->get_ref<const std::string&>();
}

inline std::int64_t i64(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    typeError(key, "integer", *v);
}

inline bool boolean(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return false;
    if (!v->is_boolean()) typeError(key, "boolean", *v);
    return v->get<bool>();
}

inline double number(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return 0;
    if (!v->is_number()) typeError(key, "number", *v);
    return v->get<double>();
}

inline std::optional<double> optNumber(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) typeError(key, "number", *v);
    return v->get<double>();
}

inline std::optional<std::int64_t> optI64(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) typeError(key, "integer", *v);
    return v->get<std::int64_t>();
}

// The array member `key` (empty when missing or null); a non-array is a decode failure.
inline const json& array(const json& o, const char* key) {
    static const json empty = json::array();
    const json* v = member(o, key);
    if (!v) return empty;
    if (!v->is_array()) typeError(key, "array", *v);
    return *v;
}

// The object `o` itself must be an object (null reads as an empty one).
inline const json& object(const json& o, const char* what) {
    static const json empty = json::object();
    if (o.is_null()) return empty;
    if (!o.is_object()) typeError(what, "object", o);
    return o;
}

std::vector<std::string> strings(const json& o, const char* key);

}  // namespace kv::jr
