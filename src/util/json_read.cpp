/*
 * Makes JSON text fit for a strict parser, builds documents under limits and reads typed fields
 * from them. repairText rewrites broken UTF-8, lone surrogate escapes and numbers too large for a
 * double; parseLenient parses into a BoundedSax, which asks LimitCounter about a value before
 * passing it to the library's builder. Failures travel in two ways: parseLenient returns a
 * discarded value and a text, while the field readers throw DecodeError with the name of the
 * field.
 */
#include "util/json_read.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/context.h"

namespace kv::jr {

const std::string* outOfRange(const json& v) {
    // The result points into v and is good only while v lives unchanged. An object with a second
    // member is taken as ordinary data.
    if (!v.is_object() || v.size() != 1) return nullptr;
    auto it = v.find(kOutOfRangeKey);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Both paths throw, which is why integer can end in a call to this without a return.
void typeError(const char* key, const char* want, const json& got) {
    if (const std::string* number = outOfRange(got))
        throw DecodeError("json: number " + *number + " out of range for field \"" + key + "\"");
    throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into " + want +
                      " field \"" + key + "\"");
}

std::int64_t integer(const json& v, const char* key) {
    // The unsigned test has to come first: is_number_integer is true for unsigned values too, and
    // 9223372036854775808 would turn negative instead of being refused. A number held as a float
    // ends in typeError.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodeError(std::string("json: number ") + std::to_string(u) +
                              " overflows integer field \"" + key + "\"");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    typeError(key, "integer", v);
}

std::string textOf(const json* v, const char* key, std::size_t maxChars) {
    if (!v) return {};
    if (!v->is_string()) typeError(key, "string", *v);
    const auto& s = v->get_ref<const std::string&>();
    // The common case copies once; only a long text is walked.
    if (s.size() <= maxChars) return s;
    return capText(s, maxChars);
}

// Counts the bytes that are not UTF-8 continuation bytes, and the ellipsis counts toward maxChars.
// With "abcdef" and 4, cut is set to 3 at "d", "e" is the fifth character, and the result is "abc"
// plus the ellipsis. A text of exactly maxChars characters comes back whole.
std::string capText(std::string s, std::size_t maxChars) {
    if (s.size() <= maxChars || maxChars == 0) return maxChars == 0 ? std::string() : s;
    std::size_t chars = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == maxChars - 1) cut = i;
        if (++chars > maxChars) {
            s.resize(cut);
            s += "\u2026";
            return s;
        }
    }
    return s;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
long escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n;
    // These bound the second byte only, where overlong, surrogate and too large forms show: E0 80
    // 80 fails since 80 is below A0. Lead bytes C0, C1 and F5 upward match no branch below.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((b(k) & 0xC0) != 0x80) return 0;
    return n;
}

// Length of the run of number characters at s[i]: the parser's number token when it is one.
std::size_t numberLength(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size()) {
        char c = s[j];
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            break;
        ++j;
    }
    return j - i;
}

// Whether a whole number token reads as an infinite double (the parser refuses the whole
// document for one). Only an exponent or hundreds of digits can get there, so the common
// number is never converted here.
bool overflowsDouble(std::string_view token) {
    bool exponent = token.find_first_of("eE") != std::string_view::npos;
    // The largest double has 309 digits before the point, so without an exponent fewer than 300
    // characters cannot overflow.
    if (!exponent && token.size() < 300) return false;
    std::string copy(token);
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    // The whole token must have been read: "1e400" overflows, while in "1e400-2" strtod stops at
    // the minus sign and the malformed token is left for the parser to refuse.
    return end == copy.c_str() + copy.size() && std::isinf(v);
}

}  // namespace

std::optional<std::string> repairText(std::string_view s) {
    static constexpr std::string_view kReplacementRaw = "\xEF\xBF\xBD";
    static constexpr std::string_view kReplacementEscaped = "\\ufffd";
    // Stays empty until the first replacement, so a text that needs none is not copied and the
    // caller gets nothing back.
    std::optional<std::string> out;
    std::size_t copied = 0;  // s[copied, i) is still to be copied into out
    auto replace = [&](std::size_t i, std::size_t len, std::string_view with) {
        if (!out) {
            out.emplace();
            out->reserve(s.size() + 16);
        }
        out->append(s.substr(copied, i - copied));
        out->append(with);
        copied = i + len;
    };
    bool inString = false;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            // Escaped quotes never get here: the escape branch steps over them.
            inString = !inString;
            ++i;
        } else if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
            std::size_t n = numberLength(s, i);
            if (overflowsDouble(s.substr(i, n))) {
                // The number becomes an object with a single string member, the shape outOfRange
                // looks for, so the rest of the document can still be parsed. The characters of a
                // number need no escaping in a string.
                std::string stand = "{\"\\u0001number out of range\":\"";
                stand.append(s.substr(i, std::min<std::size_t>(n, 40)));
                if (n > 40) stand += "...";
                stand += "\"}";
                replace(i, n, stand);
            }
            i += n;
        } else if (c == '\\') {
            long unit = escapedUnit(s, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // The low half must follow at once. Otherwise only these six characters are
                // replaced and the next escape is judged on its own, so a lone high half before a
                // proper pair leaves the pair whole.
                long next = escapedUnit(s, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 12;  // a proper pair
                } else {
                    replace(i, 6, kReplacementEscaped);
                    i += 6;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                replace(i, 6, kReplacementEscaped);
                i += 6;
            } else {
                // Stepping over two characters keeps an escaped quote from flipping inString.
                // After a backslash at the very end i passes s.size(), which just ends the loop;
                // the last copy goes by copied.
                i += unit >= 0 ? 6 : 2;  // any other escape: the parser judges it
            }
        } else if (c < 0x80) {
            ++i;
        } else if (std::size_t n = utf8Length(s, i)) {
            i += n;
        } else {
            // One byte is replaced at a time, so a sequence cut short by a quote does not swallow
            // the quote: E2 82 before it becomes two replacement characters.
            replace(i, 1, kReplacementRaw);
            ++i;
        }
    }
    if (out) out->append(s.substr(copied));
    return out;
}

bool LimitCounter::fail(std::string why) {
    error_ = "json: " + std::move(why);
    return false;
}

// An element of an array, or a member of an object (counted at its key).
bool LimitCounter::element() {
    if (counts_.empty()) return true;
    if (++counts_.back() > limits_.maxElements)
        return fail("more than " + std::to_string(limits_.maxElements) +
                    " elements in one array or object");
    return true;
}

bool LimitCounter::value() {
    if (++values_ > limits_.maxValues)
        return fail("more than " + std::to_string(limits_.maxValues) + " values");
    // The context is asked only at every 4096th value, since done() takes a lock and may read the
    // clock.
    if (limits_.ctx && values_ % 4096 == 0 && limits_.ctx->done())
        return fail("decoding stopped: " + limits_.ctx->err());
    // An object's members were counted at their keys.
    if (!counts_.empty() && !inObject_.back() && !element()) return false;
    return true;
}

bool LimitCounter::open(bool object) {
    // This must run before the push, while the back of counts_ is still the parent: the new
    // container is an element of that, not of itself. With maxDepth 2, a third nested level is
    // refused.
    if (!value()) return false;
    if (counts_.size() >= limits_.maxDepth)
        return fail("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
    counts_.push_back(0);
    inObject_.push_back(object);
    return true;
}

namespace {

// The library's document builder with the limits held at every value, so that a document past
// one stops there instead of being built whole first.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

  public:
    BoundedSax(json& result, const ParseLimits& limits)
        : Base(result, /*allow_exceptions=*/false), limits_(limits) {}

    // A false from the limit skips the builder and tells the parser to stop. These methods hide
    // the base's, which are not virtual, so the parser has to be given a BoundedSax by its own
    // type.
    bool null() { return limits_.value() && Base::null(); }
    bool boolean(bool v) { return limits_.value() && Base::boolean(v); }
    bool number_integer(json::number_integer_t v) {
        return limits_.value() && Base::number_integer(v);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return limits_.value() && Base::number_unsigned(v);
    }
    bool number_float(json::number_float_t v, const std::string& s) {
        return limits_.value() && Base::number_float(v, s);
    }
    bool string(std::string& v) { return limits_.value() && Base::string(v); }
    bool binary(json::binary_t& v) { return limits_.value() && Base::binary(v); }
    bool start_object(std::size_t n) { return limits_.open(true) && Base::start_object(n); }
    bool key(std::string& k) { return limits_.key() && Base::key(k); }
    bool end_object() {
        limits_.close();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return limits_.open(false) && Base::start_array(n); }
    bool end_array() {
        limits_.close();
        return Base::end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

    // A limit that stops the parse brings no parse_error call, so its text is the only sign of
    // that failure.
    bool failed() const { return !error().empty() || is_errored(); }
    const std::string& error() const { return error_.empty() ? limits_.error() : error_; }

  private:
    LimitCounter limits_;
    std::string error_;
};

}  // namespace

json parseLenient(std::string_view text, bool firstValueOnly, const ParseLimits& limits,
                  std::string* error) {
    json result;
    BoundedSax sax(result, limits);
    parseLenientWith(text, sax, firstValueOnly);
    if (sax.failed()) {
        if (error) *error = sax.error().empty() ? "json: syntax error" : sax.error();
        return json(json::value_t::discarded);
    }
    return result;
}

std::vector<std::string> strings(const json& o, const char* key) {
    std::vector<std::string> out;
    for (const auto& v : array(o, key)) {
        if (v.is_null()) {
            // A null entry becomes an empty string, so later entries keep their positions.
            out.emplace_back();
            continue;
        }
        if (!v.is_string()) typeError(key, "string", v);
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace kv::jr
