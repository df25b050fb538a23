// Bodies of the directory's server list as a stranger's server may send them, decoded exactly as
// the REST client decodes an answer. A crash or a sanitizer report is a finding; so is a repair
// of text that is not idempotent, a name past its cap, or a count beyond what a server holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "directory/korvane_provider.h"
#include "util/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto fixed = kv::jr::repairText(text))
        if (kv::jr::repairText(*fixed)) __builtin_trap();
    auto list = kv::DecodeServerList(text, nullptr);
    if (list)
        for (const auto& s : *list) {
            if (s.Name.size() > 256 * 4) __builtin_trap();
            for (auto n : {s.OnlinePlayers, s.Bots, s.MaxPlayers})
                if (n < 0 || n > kv::kMaxPlayersPerServer) __builtin_trap();
        }
    return 0;
}
