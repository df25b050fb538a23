/*
 * Looks up the page's embedded files by path, names their content type from the extension and
 * fills an image origin into HTML. GtkHost::serve finds the asset first, then asks for its type,
 * and only a text/html result goes through the token replacement. The origin it inserts is worked
 * out once, when the host is constructed, by reducing the API base URL to scheme, host and port.
 * The functions keep no state between calls.
 */
#include "assets.h"

#include <algorithm>
#include <cctype>

namespace kv::platform::gui {

// The match is exact and case-sensitive, so the caller strips the leading slash and undoes URI
// escapes first.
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
    // A dot followed by a later slash belongs to a folder name: "a.b/c" has no extension and gets
    // the fallback type.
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
        // An IPv6 address without brackets fails below: "::1" splits into host ":" and port "1",
        // and a colon is not allowed in the host.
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
        // The search resumes after the token in the source text, so inserted text is never scanned
        // again.
        from = at + kToken.size();
    }
    out.append(html.substr(from));
    return out;
}

}  // namespace kv::platform::gui
