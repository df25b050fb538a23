// The simulator's network side: one listener on a loopback address for the JSON interface, the
// web origin, the control paths and the hub.
#pragma once

#include "options.h"
#include "world.h"

namespace kvsim {

// Binds, prints the ready line, and serves until SIGINT or SIGTERM. Returns the exit code.
int serve(const Options& opts, World& world);

}  // namespace kvsim
