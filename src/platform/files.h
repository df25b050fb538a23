// Files written so that a reader sees either the old content or the new, never a mix.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace kv::platform {

// Writes content to path through a unique temporary file in the same folder: written,
// flushed to the disk, renamed over path, then the folder flushed too. A failed or killed
// write leaves the old file whole. The folder (and its parents) is created when missing.
// The file gets the mode rw-r--r--.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace kv::platform
