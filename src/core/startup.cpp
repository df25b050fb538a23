/*
 * Composes the start-up failure message from the product name, the host's own error, build advice
 * and the install hint supplied by the configuration.
 */
#include "core/startup.h"

#include "config/config.h"
#include "core/crashlog.h"

namespace kv {

std::string startupFailureText(const std::string& hostError) {
    return std::string("Failed to start ") + kProductName + ".\n\n" + hostError +
           "\n\nBuild Korvane with its build script (scripts/build.sh), not with the compiler "
           "alone.\nInstall the WebKitGTK runtime if missing:\n" +
           std::string(config::webRuntimeHint());
}

}  // namespace kv
