// The configuration: a JSON document embedded at build time, overridden by environment variables.
// Reading it never fails; bad values fall back silently to the earlier value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kv::config {

struct BakedConfig {
    std::string APIBase;
    std::string HubURL;
    std::string HubHost;
    std::int64_t HubPort = 0;
    std::string HubAPIKey;
};

struct Loaded {
    std::string apiBase;
    std::string hubURL;  // empty: no hub
    std::string hubAPIKey;
    std::string geoOrigin;  // where the user's approximate location is asked
};

// Reads a variable; an unset variable reads as empty.
using Getenv = std::function<std::string(const char*)>;

// The configuration of this build with the process environment applied.
Loaded Load();
// The same steps with the document, default origins and environment given (for tests).
Loaded loadFrom(std::string_view embedded, std::string_view defaultAPIBase, const Getenv& env,
                std::string_view defaultGeoOrigin = {});

std::string resolveHubURL(const BakedConfig& c);
std::string ensureHTTPScheme(std::string_view text);
Result<int> parsePort(std::string_view text);

// Build settings carried in the executable.
std::string_view embeddedDocument();
std::string_view defaultAPIBase();
std::string_view geoOrigin();
// How to install the web engine when the window cannot start.
std::string_view webRuntimeHint();

}  // namespace kv::config
