// The user's position from the IP-geolocation service, and great-circle distances.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::geo {

struct Coordinates {
    double lat = 0;
    double lon = 0;
};

// GET <origin>/json with a 5-second limit; the position in its "loc" ("lat,lon"), or nothing
// on any failure (network, status, JSON, format, a zero coordinate).
std::optional<Coordinates> LookupUserCoordinates(const std::string& origin);

// Haversine distance in km rounded to two decimals; nothing when any coordinate is exactly 0.
std::optional<double> DistanceKm(double lat1, double lon1, double lat2, double lon2);

// A decimal floating-point number with white space around it.
std::optional<double> parseCoord(std::string_view text);

}  // namespace kv::geo
