// Files written so that a reader sees either the old content or the new, never a mix.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace kv::platform {

// Writes content to path through a unique temporary file in the same folder: written,
// flushed to the disk, renamed over path, then the folder flushed too. A failed or killed
// write leaves the old file whole. The folder (and its parents) is created when missing.
// A path that is a symbolic link is followed: the link stays and its target is replaced. The
// file keeps the mode it had (a new file gets rw-r--r--).
Status writeFileAtomically(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that writes of path killed half-way left beside it (beside the
// link's target for a link), when they are older than olderThan. Returns how many it removed.
int removeStaleTemporaries(const std::filesystem::path& path, std::chrono::seconds olderThan);

}  // namespace kv::platform
