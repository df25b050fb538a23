/*
 * Builds JSON text straight into one string, without a document in between. Begin, key and value
 * calls first pass through separate(), which uses a stack of flags, one per open container, to
 * decide whether a comma is due; then the static append functions encode the value at the end of
 * the buffer. These reserve a worst-case size, let a write function fill raw memory and cut the
 * string back to what was written. Calls must nest properly, with a key before each value inside
 * an object, since nesting is not checked.
 */
#include "util/json_writer.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>

namespace kv {

// The top of first_ is true until the innermost container gets its first element. For
// {"a":1,"b":2}, key a clears the flag, 1 consumes afterKey_ and gets no comma, and key b finds
// the flag false and writes one. At top level the stack is empty, so nothing is written between
// values.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::beginObject() {
    // Must run before the push: the comma, if due, belongs to the parent, and the parent's flag is
    // cleared here, so endObject has only its own flag to drop.
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    separate();
    appendString(out_, k);
    out_.push_back(':');
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    separate();
    appendString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    separate();
    out_.append(b ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t v) {
    separate();
    appendInt(out_, v);
    return *this;
}

JsonWriter& JsonWriter::value(double v) {
    separate();
    appendDouble(out_, v);
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_.append("null");
    return *this;
}

// The text goes in unchecked, so it must be exactly one complete JSON value or the whole output is
// broken.
JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    // Bytes go through unsigned char, because plain char may be signed and would then fail the
    // range comparisons below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF,
    // so neither is accepted.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. E2 80 94 yields 0x2014 and
    // passes; E0 80 80 yields 0 and ED A0 80 yields 0xD800, so both return 0.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

namespace {

// 1 for bytes that cannot be copied as they are: controls, quote, backslash and non-ASCII.
constexpr auto kSpecial = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = 1;
    return t;
}();

}  // namespace

char* JsonWriter::writeString(char* o, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    *o++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        // Copy the longest run of bytes that need no attention in one go; names and addresses
        // are mostly plain ASCII, so look at 16 bytes at a time.
        const char* run = p;
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                      backslash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Signed compare: controls and every byte >= 0x80 are below 0x20.
            __m128i special =
                _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                // Bit k of the mask stands for byte k, so the lowest set bit is the first special
                // byte: a mask of 0b1000 moves p on by 3. The scalar loop below then stops there
                // at once.
                p += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p += 16;
        }
#endif
        // Also covers the last bytes, fewer than 16, which a vector load would read past the end
        // of.
        while (p < end && !kSpecial[static_cast<unsigned char>(*p)])
            ++p;
        std::memcpy(o, run, std::size_t(p - run));
        o += p - run;
        if (p >= end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            std::size_t len = utf8Length(s, static_cast<std::size_t>(p - s.data()));
            if (len == 0) {
                std::memcpy(o, "\xEF\xBF\xBD", 3);
                o += 3;
                // Only one byte is skipped, so valid text right after a broken lead byte survives:
                // C3 followed by A becomes U+FFFD and then A.
                ++p;
            } else {
                std::memcpy(o, p, len);
                o += len;
                p += len;
            }
            continue;
        }
        *o++ = '\\';
        switch (c) {
            case '"':
                *o++ = '"';
                break;
            case '\\':
                *o++ = '\\';
                break;
            case '\n':
                *o++ = 'n';
                break;
            case '\r':
                *o++ = 'r';
                break;
            case '\t':
                *o++ = 't';
                break;
            case '\b':
                *o++ = 'b';
                break;
            case '\f':
                *o++ = 'f';
                break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xF];
        }
        ++p;
    }
    *o++ = '"';
    return o;
}

char* JsonWriter::writeInt(char* o, std::int64_t v) {
    // Twenty characters hold the longest case, -9223372036854775808, and to_chars writes no
    // terminator.
    return std::to_chars(o, o + 20, v).ptr;
}

char* JsonWriter::writeDouble(char* o, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(o, "null", 4);
        return o + 4;
    }
    // Values with at most two decimals (distances, coordinates rounded for display) are
    // common; print them from their integer hundredths, which reads back to the same double.
    double hundredths = v * 100;
    // The bound keeps the cast to int64 in range, and the division proves that no digits are lost:
    // 0.1 + 0.2 gives 30 hundredths, but 30 / 100 is not the same double, so it takes the general
    // path.
    if (std::fabs(hundredths) < 1e15 && std::nearbyint(hundredths) / 100 == v) {
        auto h = static_cast<std::int64_t>(std::nearbyint(hundredths));
        if (h < 0) {
            *o++ = '-';
            h = -h;
        }
        o = writeInt(o, h / 100);
        // 12.5 is 1250 hundredths: 12, then 50, written as .5 because the zero is dropped. 0.05
        // has frac 5 and keeps its leading zero, as .05.
        if (int frac = int(h % 100); frac != 0) {
            *o++ = '.';
            *o++ = char('0' + frac / 10);
            if (frac % 10) *o++ = char('0' + frac % 10);
        }
        return o;
    }
    return std::to_chars(o, o + kMaxDouble, v).ptr;
}

void JsonWriter::appendString(std::string& out, std::string_view s) {
    // s must not view out itself, since growing out may move its buffer before s is read.
    appendWith(out, maxString(s.size()), [s](char* o) { return writeString(o, s); });
}

void JsonWriter::appendInt(std::string& out, std::int64_t v) {
    appendWith(out, kMaxInt, [v](char* o) { return writeInt(o, v); });
}

void JsonWriter::appendDouble(std::string& out, double v) {
    appendWith(out, kMaxDouble, [v](char* o) { return writeDouble(o, v); });
}

}  // namespace kv
