// The bridge dispatcher: a bound operation's name and its JSON argument array in, its JSON
// result or its error text out. Platform-free, so every operation is testable without a window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kv {

class App;
class WindowController;

// Answers "null" for operations without a value. The window's operations go to window, the
// rest to app.
Result<std::string> dispatch(App& app, WindowController& window, std::string_view name,
                             std::string_view argsJson);

// The names the page may call, and nothing else.
const std::vector<std::string>& boundOperations();

}  // namespace kv
