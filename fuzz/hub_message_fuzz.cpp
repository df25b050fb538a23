// Hub messages as a stranger's hub may send them: decoded, then applied to a client's list.
// Any crash, sanitizer report, or an escape from the decoder's own error handling is a finding;
// so is the decoder disagreeing with the reference that builds the whole JSON document (a
// different message, or a different error).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/hub_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static kv::HubProvider hub("", "", nullptr);
    static bool quiet = [] {
        hub.logFn = nullptr;  // skipped records are expected here; no crash log lines
        return true;
    }();
    (void)quiet;
    std::string error, treeError;
    auto message = kv::decodeHubMessage(text, &error);
    auto tree = kv::decodeHubMessageTree(text, &treeError);
    if (!(message == tree) || error != treeError) __builtin_trap();
    hub.handleMessage(text);
    // Every name the list now holds is within the cap and valid UTF-8 enough to be counted, every
    // count within what a server holds, and the list within its own cap.
    auto list = *hub.Fetch(nullptr);
    if (list.size() > hub.maxServers) __builtin_trap();
    for (const auto& s : list) {
        if (s.Name.size() > 256 * 4) __builtin_trap();
        for (auto n : {s.OnlinePlayers, s.Bots, s.MaxPlayers})
            if (n < 0 || n > kv::kMaxPlayersPerServer) __builtin_trap();
    }
    return 0;
}
