/*
 * Decides by an allow-list which links may leave the program. isAllowedExternalLink turns away
 * blanks, control characters and non-ASCII bytes first, then goes by the scheme: web links need a
 * host, connect links an address that parseServerAddress accepts, and other schemes are refused.
 * Nothing is opened here and no state is kept.
 */
#include "platform/links.h"

#include "util/address.h"

namespace kv::platform {

namespace {

// Only s is folded, so lowerPrefix must be lower case already.
bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

bool printableAscii(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

bool webLinkHasHost(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user part: "a@b@host:80" leaves "host:80", and the port is cut below.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        // Brackets keep an address's own colons from being taken for the port: "[::1]:80" gives
        // "::1", while "[]" gives an empty host and fails.
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return !host.empty();
}

}  // namespace

bool isAllowedExternalLink(std::string_view uri) {
    if (!printableAscii(uri)) return false;
    if (startsWithNoCase(uri, "https://")) return webLinkHasHost(uri.substr(8));
    if (startsWithNoCase(uri, "http://")) return webLinkHasHost(uri.substr(7));
    if (startsWithNoCase(uri, "steam://connect/")) {
        std::string address(uri.substr(16));
        for (char& c : address)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return parseServerAddress(address).has_value();
    }
    return false;
}

std::string noHandlerText(std::string_view scheme) {
    return "no application handles " + std::string(scheme) + ":// links";
}

}  // namespace kv::platform
