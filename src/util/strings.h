// Small string helpers shared by the configuration, the clients and the application.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Leading and trailing ASCII white space removed.
std::string trimSpace(std::string_view s);
// Every trailing '/' removed.
std::string trimTrailingSlashes(std::string_view s);

}  // namespace kv
