// Lenient typed reading of outside JSON: unknown keys are ignored, a missing key or null leaves
// the zero value (or an absent optional), and a value of the wrong type is a decode failure.
// Include only from .cpp files: it pulls in the full JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
class Context;
}

namespace kv::jr {

using json = nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void typeError(const char* key, const char* want, const json& got);

// What the text repair puts in place of a number too large for a double (`1e400`): an object
// with this one key, whose value is the number's text. No typed reader accepts it, so it fails
// only the record that holds it, and the failure names the number.
inline constexpr const char* kOutOfRangeKey = "\x01number out of range";
// The out-of-range number's text when v is the repair's stand-in for one, else nullptr.
const std::string* outOfRange(const json& v);

// The member `key` of object `o`, or nullptr when missing or null.
inline const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

// Each reader below comes in two forms: by an object and a key, and by the member already
// looked up (`v`: nullptr when missing or null; `key` then only names it in errors), for a
// reader that keeps a record's members elsewhere than in an object.

inline std::string strOf(const json* v, const char* key) {
    if (!v) return {};
    if (!v->is_string()) typeError(key, "string", *v);
    return v->get_ref<const std::string&>();
}
inline std::string str(const json& o, const char* key) {
    return strOf(member(o, key), key);
}

// A whole number that fits 64 signed bits; one beyond it (the parser keeps those as unsigned)
// is a decode failure, never a wrapped value.
std::int64_t integer(const json& v, const char* key);

inline std::int64_t i64Of(const json* v, const char* key) {
    return v ? integer(*v, key) : 0;
}
inline std::int64_t i64(const json& o, const char* key) {
    return i64Of(member(o, key), key);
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

inline std::optional<double> optNumberOf(const json* v, const char* key) {
    if (!v) return std::nullopt;
    if (!v->is_number()) typeError(key, "number", *v);
    return v->get<double>();
}
inline std::optional<double> optNumber(const json& o, const char* key) {
    return optNumberOf(member(o, key), key);
}

inline std::optional<std::int64_t> optI64Of(const json* v, const char* key) {
    if (!v) return std::nullopt;
    return integer(*v, key);
}
inline std::optional<std::int64_t> optI64(const json& o, const char* key) {
    return optI64Of(member(o, key), key);
}

// Text fields are cut to at most `maxChars` characters (code points) at decode; a cut text ends
// in "…" and stays within the limit.
std::string textOf(const json* v, const char* key, std::size_t maxChars);
inline std::string text(const json& o, const char* key, std::size_t maxChars) {
    return textOf(member(o, key), key, maxChars);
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
    if (!o.is_object() || outOfRange(o)) typeError(what, "object", o);
    return o;
}

std::vector<std::string> strings(const json& o, const char* key);

// What one document may cost to parse, besides its bytes. A document past a limit fails at the
// value that passes it, before the rest is read or built; real answers stay far below each.
struct ParseLimits {
    // Arrays and objects inside each other. The directory's deepest answer (the filter choices:
    // message, locations, countries by region, list, country) is five levels.
    std::size_t maxDepth = 16;
    // Elements of any one array, members of any one object.
    std::size_t maxElements = 100'000;
    // Values in the whole document, containers included.
    std::size_t maxValues = 2'500'000;
    // Checked every few thousand values: a parse ends when its request's time is up.
    const Context* ctx = nullptr;
};

// The limits held at each event of a parse (the SAX events of the JSON library, in their
// order): a reader that builds no document keeps exactly the limits the document builder does.
// Each call says whether the parse may go on; once one says no, `error()` says why.
class LimitCounter {
  public:
    explicit LimitCounter(const ParseLimits& limits) : limits_(limits) {}
    // A scalar value.
    bool value();
    // An array or object begins; `object` for an object.
    bool open(bool object);
    // An object's member, counted at its key.
    bool key() { return element(); }
    // The innermost array or object ends.
    void close() {
        counts_.pop_back();
        inObject_.pop_back();
    }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string why);
    bool element();

    const ParseLimits& limits_;
    std::size_t values_ = 0;
    std::vector<std::size_t> counts_;
    std::vector<bool> inObject_;
    std::string error_;
};

// The one way outside JSON text becomes a value, for every source. Bytes that are not UTF-8 and
// \u escapes of lone surrogates (what a sender cutting text by UTF-16 units makes) become
// U+FFFD instead of failing the document, and a number too large for a double becomes the
// stand-in that fails its record (see kOutOfRangeKey). Syntax errors and a passed limit still
// fail: the result is discarded (is_discarded()) and `error`, when given, says why. With
// firstValueOnly, whatever follows the first complete value is ignored.
json parseLenient(std::string_view text, bool firstValueOnly = false,
                  const ParseLimits& limits = {}, std::string* error = nullptr);

// The repair parseLenient applies before parsing; empty when the text needs none.
std::optional<std::string> repairText(std::string_view text);

// parseLenient's repair and parse, with the events going to a reader of one's own (the JSON
// library's SAX interface) instead of a document. Whether the parse went to the end.
template <class Sax>
bool parseLenientWith(std::string_view text, Sax& sax, bool firstValueOnly = false) {
    auto repaired = repairText(text);
    std::string_view input = repaired ? std::string_view(*repaired) : text;
    // A non-strict parse stops after the first complete value instead of failing on whatever
    // follows it; a strict one fails on anything but white space after the value.
    return json::sax_parse(input, &sax, nlohmann::detail::input_format_t::json, !firstValueOnly);
}

// At most maxChars code points of valid UTF-8 text, cut at a character boundary with "…".
std::string capText(std::string s, std::size_t maxChars);

}  // namespace kv::jr
