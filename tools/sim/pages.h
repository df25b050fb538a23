// The web origin's small HTML pages. Every text in them comes from strangers and is escaped.
#pragma once

#include <cstdint>
#include <string>

#include "catalog.h"
#include "world.h"

namespace kvsim {

// Security headers the pages go out with: no script at all, images and styles from here only.
inline constexpr const char* kPageCsp =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

std::string serverPage(const ServerRec& s, std::uint64_t seed);
std::string countryPage(const CountryInfo& c, const WorldView& view);
std::string indexPage();

}  // namespace kvsim
