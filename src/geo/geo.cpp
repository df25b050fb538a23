/*
 * Turns the service's "loc" text into a pair of coordinates and measures the distance between two
 * points. The lookup fetches the answer, decodes it leniently, splits the text at its comma and
 * has parseCoord check each half. A step that fails ends in an empty optional, so callers get no
 * reason. Nothing is shared between calls.
 */
#include "geo/geo.h"

#include <cmath>
#include <cstdlib>

#include "http/http_client.h"
#include "http/json_body.h"
#include "util/strings.h"

namespace kv::geo {

std::optional<double> parseCoord(std::string_view text) {
    std::string t = trimSpace(text);
    if (t.empty()) return std::nullopt;
    // Decimal notation only: no hex floats, infinities or NaN.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5e" or "1-2" ends early and is
    // refused. "1e999" is read whole but overflows to infinity, which isfinite catches.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// The answer is a handful of short fields (address, host name, place, network); anything
// larger or deeper is not an answer to read.
constexpr std::size_t kGeoAnswerBytes = 64u << 10;
constexpr jr::ParseLimits kGeoAnswer{4, 256, 1024, nullptr};

}  // namespace

std::optional<Coordinates> LookupUserCoordinates(const std::string& origin) {
    HttpClient client(std::chrono::seconds(5), kGeoAnswerBytes);
    auto resp = client.get(Context::background(), trimTrailingSlashes(origin) + "/json");
    if (!resp || resp->status != 200) return std::nullopt;
    std::string loc;
    try {
        auto j = http::parseFirstValue(resp->body, kGeoAnswer);
        loc = jr::str(jr::object(j, "geo"), "loc");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    loc = trimSpace(loc);
    auto comma = loc.find(',');
    // Exactly one comma is accepted: "52.5,13.4" splits into 52.5 and 13.4, while "52.5" and
    // "1,2,3" give nothing.
    if (comma == std::string::npos || loc.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    auto lat = parseCoord(std::string_view(loc).substr(0, comma));
    auto lon = parseCoord(std::string_view(loc).substr(comma + 1));
    if (!lat || !lon || *lat == 0 || *lon == 0) return std::nullopt;
    return Coordinates{*lat, *lon};
}

std::optional<double> DistanceKm(double lat1, double lon1, double lat2, double lon2) {
    if (lat1 == 0 || lon1 == 0 || lat2 == 0 || lon2 == 0) return std::nullopt;
    constexpr double kPi = 3.141592653589793;
    auto rad = [](double d) { return d * kPi / 180; };
    double p1 = rad(lat1), p2 = rad(lat2), l1 = rad(lon1), l2 = rad(lon2);
    double dp = p2 - p1, dl = l2 - l1;
    // h runs from 0 for equal points to 1 for opposite ends of the globe.
    double h = std::sin(dp / 2) * std::sin(dp / 2) +
               std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    double c = 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
    // Scaling by 100 around the rounding keeps two decimals: 12.3456 becomes 1234.56, then 1235,
    // then 12.35.
    return std::round(6371 * c * 100) / 100;
}

}  // namespace kv::geo
