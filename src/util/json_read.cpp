#include "util/json_read.h"

#include <limits>

namespace kv::jr {

void typeError(const char* key, const char* want, const json& got) {
    throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into " + want +
                      " field \"" + key + "\"");
}

std::int64_t integer(const json& v, const char* key) {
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

std::string text(const json& o, const char* key, std::size_t maxChars) {
    const json* v = member(o, key);
    if (!v) return {};
    if (!v->is_string()) typeError(key, "string", *v);
    const auto& s = v->get_ref<const std::string&>();
    // The common case copies once; only a long text is walked.
    if (s.size() <= maxChars) return s;
    return capText(s, maxChars);
}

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

}  // namespace

std::optional<std::string> repairText(std::string_view s) {
    static constexpr std::string_view kReplacementRaw = "\xEF\xBF\xBD";
    static constexpr std::string_view kReplacementEscaped = "\\ufffd";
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
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            long unit = escapedUnit(s, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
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
                i += unit >= 0 ? 6 : 2;  // any other escape: the parser judges it
            }
        } else if (c < 0x80) {
            ++i;
        } else if (std::size_t n = utf8Length(s, i)) {
            i += n;
        } else {
            replace(i, 1, kReplacementRaw);
            ++i;
        }
    }
    if (out) out->append(s.substr(copied));
    return out;
}

json parseLenient(std::string_view text, bool firstValueOnly) {
    auto repaired = repairText(text);
    std::string_view input = repaired ? std::string_view(*repaired) : text;
    if (!firstValueOnly) return json::parse(input, nullptr, /*allow_exceptions=*/false);
    // A non-strict SAX parse stops after the first complete value instead of failing on
    // whatever follows it.
    json result;
    nlohmann::detail::json_sax_dom_parser<json> sax(result, /*allow_exceptions=*/false);
    json::sax_parse(input, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
    if (sax.is_errored()) return json(json::value_t::discarded);
    return result;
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
