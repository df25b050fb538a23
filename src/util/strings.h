// Small string helpers shared by the configuration, the clients and the application.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Leading and trailing ASCII white space removed.
std::string trimSpace(std::string_view s);
// Every trailing '/' removed.
std::string trimTrailingSlashes(std::string_view s);
// A count with thousands separated by commas: 12345 as "12,345".
std::string groupedThousands(std::size_t n);

}  // namespace kv
