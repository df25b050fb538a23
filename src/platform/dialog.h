// The fatal error dialog: a modal message with an error icon and an OK button.
#pragma once

#include <string>

namespace kv::platform {

// Shows the text in an error dialog titled `caption` and returns when the user closes it.
// Falls back to standard error where there is no display.
void showErrorDialog(const std::string& caption, const std::string& text);

// The window host installs the real dialog once a display is available; until then (and in
// programs without a window) the text goes to standard error.
using ErrorDialogFn = void (*)(const std::string& caption, const std::string& text);
void setErrorDialog(ErrorDialogFn fn);

}  // namespace kv::platform
