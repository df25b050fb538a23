/*
 * Turns server address text into checked parts, and IP literals into bytes and back.
 * parseServerAddress goes by the first character and the number of colons to choose between a
 * bracketed IPv6 host, a bare IPv6 literal and a host with an optional port, then lets the smaller
 * parsers judge each piece. canonicalIp goes from text to bytes to text, so different spellings of
 * one address compare equal, and isUnspecifiedIp relies on that. Refused text comes back as an
 * empty optional.
 */
#include "util/address.h"

#include <charconv>

namespace kv {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        bool ok =
            isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // A name never starts with a hyphen, so it cannot read as a switch of the program that
    // receives the link.
    return h.front() != '-' && h.front() != '.';
}

bool isPort(std::string_view p) {
    // The length is checked before the loop, so v stays at or below 99999 and cannot overflow.
    // Zero is refused by the range check at the end.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (!isDigit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& ip) {
    for (int i = 0; i < 10; ++i)
        if (ip[i] != 0) return false;
    return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

// Each turn takes at most three digits, so v cannot pass 999 before it is checked. A fourth digit
// stays unread and fails the test for the dot or for the end: "1.2.3.4567" stops with "7" left
// over. A lone "0" is fine, "01" is not.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && isDigit(text[pos]) && pos - start < 3)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        std::size_t len = pos - start;
        if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

// Writes groups into out from the front as they are read, as if there were no "::", and only notes
// in gap where it stood. Once the number of groups is known, those after the gap are moved to the
// end.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    // The longest written form has 45 characters: six groups of four digits with their colons make
    // 30, a full dotted quad 15.
    if (text.size() < 2 || text.size() > 45) return std::nullopt;
    int gap = -1;  // group index where "::" stands
    int groups = 0;
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        gap = 0;
        pos = 2;
        if (pos == text.size()) return out;
    } else if (text.front() == ':') {
        return std::nullopt;
    }
    while (pos < text.size()) {
        if (groups >= 8) return std::nullopt;
        std::size_t end = pos;
        while (end < text.size() && text[end] != ':')
            ++end;
        std::string_view piece = text.substr(pos, end - pos);
        if (end == text.size() && piece.find('.') != std::string_view::npos) {
            // An embedded IPv4 address fills the last two groups.
            auto v4 = parseIPv4(piece);
            // Two groups must still be free, or the four bytes would run past the end of out.
            if (!v4 || groups > 6) return std::nullopt;
            for (int i = 0; i < 4; ++i)
                out[static_cast<std::size_t>(groups * 2 + i)] = (*v4)[static_cast<std::size_t>(i)];
            groups += 2;
            pos = end;
            break;
        }
        // An empty piece means a colon too many, as in "1:::2", where the third colon stands right
        // after the gap.
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned v = 0;
        for (char c : piece) {
            if (!isHexDigit(c)) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(isDigit(c)               ? c - '0'
                                               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                                        : c - 'A' + 10);
        }
        out[static_cast<std::size_t>(groups * 2)] = static_cast<std::uint8_t>(v >> 8);
        out[static_cast<std::size_t>(groups * 2 + 1)] = static_cast<std::uint8_t>(v & 0xff);
        ++groups;
        pos = end;
        if (pos == text.size()) break;
        ++pos;  // the colon
        if (pos < text.size() && text[pos] == ':') {
            // A second "::" would leave open how many zero groups each one stands for.
            if (gap >= 0) return std::nullopt;
            gap = groups;
            ++pos;
            if (pos == text.size()) break;
        } else if (pos == text.size()) {
            return std::nullopt;  // a single trailing colon
        }
    }
    if (gap < 0) {
        if (groups != 8) return std::nullopt;
        return out;
    }
    if (groups >= 8) return std::nullopt;
    // Move the groups after the gap to the end.
    int tail = groups - gap;
    // For "2001:db8::1" gap is 2, groups 3 and tail 1: bytes 0 to 3 stay in place, bytes 4 and 5
    // move to 14 and 15, and the rest are zero.
    std::array<std::uint8_t, 16> moved{};
    for (int i = 0; i < gap * 2; ++i)
        moved[static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(i)];
    for (int i = 0; i < tail * 2; ++i)
        moved[static_cast<std::size_t>(16 - tail * 2 + i)] =
            out[static_cast<std::size_t>(gap * 2 + i)];
    return moved;
}

std::string formatIPv4(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::string formatIPv6(const std::array<std::uint8_t, 16>& ip) {
    if (isV4Mapped(ip)) return formatIPv4({ip[12], ip[13], ip[14], ip[15]});
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (static_cast<unsigned>(ip[static_cast<std::size_t>(2 * i)]) << 8) |
               ip[static_cast<std::size_t>(2 * i + 1)];
    // The longest run of at least two zero groups, the first of equal runs.
    int bestAt = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i > bestLen && j - i >= 2) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // With no run found bestAt is -1 and this never matches. For 2001:db8:0:0:0:0:0:1 bestAt
        // is 2 and bestLen 5: i goes to 6 here, the loop makes it 7, and "1" follows the "::"
        // without another colon.
        if (i == bestAt) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
        out.append(buf, r.ptr);
    }
    return out;
}

std::optional<std::string> canonicalIp(std::string_view text) {
    if (auto v4 = parseIPv4(text)) return formatIPv4(*v4);
    if (auto v6 = parseIPv6(text)) return formatIPv6(*v6);
    return std::nullopt;
}

bool isUnspecifiedIp(std::string_view text) {
    // Comparing the canonical form catches the long spellings too, such as "0:0:0:0:0:0:0:0".
    auto canonical = canonicalIp(text);
    return canonical && (*canonical == "0.0.0.0" || *canonical == "::");
}

std::optional<ServerAddress> parseServerAddress(std::string_view text) {
    ServerAddress a;
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        if (!parseIPv6(host) || isUnspecifiedIp(host)) return std::nullopt;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Only a port may follow the bracket; "[::1]:" is refused because isPort takes no
            // empty text.
            if (rest.front() != ':' || !isPort(rest.substr(1))) return std::nullopt;
            a.port = std::string(rest.substr(1));
        }
        a.kind = ServerAddress::Kind::ipv6;
        a.host = std::string(host);
        a.bracketed = true;
        return a;
    }
    auto firstColon = text.find(':');
    if (firstColon != std::string_view::npos && text.find(':', firstColon + 1) != text.npos) {
        // Two or more colons: only a bare IPv6 literal, which cannot carry a port.
        if (!parseIPv6(text) || isUnspecifiedIp(text)) return std::nullopt;
        a.kind = ServerAddress::Kind::ipv6;
        a.host = std::string(text);
        return a;
    }
    // Without a colon firstColon is npos and the host is the whole text. For ":27015" the host is
    // empty and isHostName refuses it.
    std::string_view host = text.substr(0, firstColon);
    if (firstColon != std::string_view::npos) {
        if (!isPort(text.substr(firstColon + 1))) return std::nullopt;
        a.port = std::string(text.substr(firstColon + 1));
    }
    if (parseIPv4(host)) {
        if (isUnspecifiedIp(host)) return std::nullopt;
        a.kind = ServerAddress::Kind::ipv4;
    } else {
        // Four dotted numbers that are not a valid IPv4 literal are not a name either.
        bool numeric = !host.empty();
        for (char c : host)
            numeric = numeric && (isDigit(c) || c == '.');
        if (numeric || !isHostName(host)) return std::nullopt;
        a.kind = ServerAddress::Kind::name;
    }
    a.host = std::string(host);
    return a;
}

}  // namespace kv
