#pragma once

#include <filesystem>

namespace kv::platform::gui {

// True when some GPU render node in driDir (normally /dev/dri) can be opened for drawing.
bool hasUsableRenderNode(const std::filesystem::path& driDir);

// Whether the web view should paint without GPU compositing. Without a render node, WebKit's
// compositor runs on Mesa's software GL, which here managed about four frames a second for a
// list of rows; its plain painting path keeps up at the display's rate on the same machine.
// When the user set one of WebKit's own compositing variables, that choice stands.
bool preferPaintingWithoutCompositing(const std::filesystem::path& driDir);

}  // namespace kv::platform::gui
