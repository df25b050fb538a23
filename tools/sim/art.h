// The web origin's images: a flag-like SVG per country and a WebP picture per map, drawn here
// from the name alone so they are the same on every run, and cached once made.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvsim {

// SVG for an upper-case country code the world knows; nothing for any other code.
std::shared_ptr<const std::string> flagSvg(std::string_view upperCode);

// WebP for a map that has art; nothing for any other map.
std::shared_ptr<const std::string> mapWebp(std::string_view map);

// Encodes the picture of a map name (exposed for the cache and for measurements).
std::string renderMapWebp(std::string_view map);

}  // namespace kvsim
