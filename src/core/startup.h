// The message shown when the window host cannot start.
#pragma once

#include <string>

namespace kv {

std::string startupFailureText(const std::string& hostError);

}  // namespace kv
