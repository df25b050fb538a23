#include "assets.h"

#include <algorithm>
#include <cctype>

namespace kv::platform::gui {

const Asset* findAsset(std::string_view path) {
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
        if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
    }
    return nullptr;
}

std::string_view mimeType(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".css", "text/css"},     {".js", "text/javascript"},
        {".json", "application/json"}, {".webp", "image/webp"},  {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},     {".txt", "text/plain"},
    };
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        std::string ext(path.substr(dot));
        std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const auto& [e, type] : kTypes) {
            if (ext == e) return type;
        }
    }
    return "application/octet-stream";
}

std::string originOf(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return "";
    std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return "";
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return "";  // credentials have no place here

    std::string_view host = rest, port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return "";
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "";
            port = after.substr(1);
        }
        if (host.size() < 3 || !std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            })) {
            return "";
        }
    } else {
        auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        if (host.empty() || !std::ranges::all_of(host, [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
            })) {
            return "";
        }
    }
    if (!port.empty() && (port.size() > 5 || !std::ranges::all_of(port, [](char c) {
                              return std::isdigit(static_cast<unsigned char>(c));
                          }))) {
        return "";
    }
    std::string out = scheme + "://" + lower(host);
    if (!port.empty()) out += ":" + std::string(port);
    return out;
}

std::string withImageOrigin(std::string_view html, std::string_view origin) {
    static constexpr std::string_view kToken = "%KV_IMG_ORIGIN%";
    std::string out;
    out.reserve(html.size() + origin.size());
    std::size_t from = 0;
    for (auto at = html.find(kToken); at != std::string_view::npos; at = html.find(kToken, from)) {
        out.append(html.substr(from, at - from));
        out.append(origin);
        from = at + kToken.size();
    }
    out.append(html.substr(from));
    return out;
}

void appendAsciiJson(std::string& out, std::string_view json) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](unsigned unit) {
        char e[6] = {'\\',
                     'u',
                     kHex[(unit >> 12) & 15],
                     kHex[(unit >> 8) & 15],
                     kHex[(unit >> 4) & 15],
                     kHex[unit & 15]};
        out.append(e, 6);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(json.data());
    const auto* end = p + json.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && *p < 0x80)
            ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        // One UTF-8 sequence; anything malformed becomes U+FFFD, one byte at a time.
        unsigned c = *p, need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned cp = need == 3 ? c & 0x07 : need == 2 ? c & 0x0F : c & 0x1F;
        bool ok = need > 0 && c < 0xF5 && static_cast<std::size_t>(end - p) > need;
        for (unsigned i = 1; ok && i <= need; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            escape(0xFFFD);
            ++p;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
        p += need + 1;
    }
}

}  // namespace kv::platform::gui
