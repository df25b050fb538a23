// A small streaming JSON writer for the hot paths (the full UI state, hub messages, the
// simulator's lists). Keys are written in call order, which is what fixes the wire shapes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class JsonWriter {
  public:
    JsonWriter() { first_.reserve(16); }
    explicit JsonWriter(std::size_t reserve) : JsonWriter() { out_.reserve(reserve); }

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& value(std::int64_t v);
    JsonWriter& value(int v) { return value(static_cast<std::int64_t>(v)); }
    JsonWriter& value(double v);
    JsonWriter& null();
    // Inserts already-encoded JSON as one value.
    JsonWriter& raw(std::string_view json);
    // Lets f append one encoded value straight into the buffer (hot paths).
    template <class F>
    JsonWriter& rawWith(F&& f) {
        separate();
        f(out_);
        return *this;
    }

    // key + value in one call.
    template <class T>
    JsonWriter& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    void reserve(std::size_t n) { out_.reserve(n); }
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

    // Appends s as a JSON string literal (quotes included). Invalid UTF-8 becomes U+FFFD so the
    // output is always valid JSON, whatever a stranger put into a server name.
    static void appendString(std::string& out, std::string_view s);
    static void appendInt(std::string& out, std::int64_t v);
    // Shortest text that reads back to the same double; null for NaN and infinities.
    static void appendDouble(std::string& out, double v);

    // The same, written at o, which must have room for the bound below; they return the end.
    // Hot paths reserve once for a whole record and write with these.
    static constexpr std::size_t kMaxInt = 20;
    static constexpr std::size_t kMaxDouble = 32;
    static constexpr std::size_t maxString(std::size_t bytes) { return 6 * bytes + 2; }
    static char* writeString(char* o, std::string_view s);
    static char* writeInt(char* o, std::int64_t v);
    static char* writeDouble(char* o, double v);
    static char* writeLiteral(char* o, std::string_view text) {
        __builtin_memcpy(o, text.data(), text.size());
        return o + text.size();
    }
    // Grows out by at most `bound` bytes and lets write(char* at) fill them, returning the end.
    template <class Write>
    static void appendWith(std::string& out, std::size_t bound, Write&& write) {
        std::size_t old = out.size();
        // Grow geometrically: resize_and_overwrite alone would reallocate to the exact size
        // on every call once the reserve is used up.
        if (old + bound > out.capacity()) out.reserve(std::max(2 * out.capacity(), old + bound));
        out.resize_and_overwrite(old + bound, [&](char* buf, std::size_t) {
            return static_cast<std::size_t>(write(buf + old) - buf);
        });
    }

  private:
    void separate();

    std::string out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};

}  // namespace kv
