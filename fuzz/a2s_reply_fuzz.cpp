// Replies of a stranger's game server: the input is a run of datagrams (each a 2-byte
// little-endian length, then its bytes) fed to one exchange of all three queries, and its first
// datagram's payload to every decoder. Besides a crash or a sanitizer report, a finding is a
// string that is not valid UTF-8 or past its cap, or a list past its cap.
#include <cstddef>
#include <cstdint>
#include <span>

#include "query/exchange.h"

namespace {

using namespace kv::query;

void checkText(const std::string& s) {
    // Each byte of the wire becomes at most the three of U+FFFD.
    if (s.size() > 3 * kMaxStringBytes) __builtin_trap();
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    if (validUtf8(bytes) != s) __builtin_trap();
}

void checkAnswer(const Answer& a) {
    if (a.info) {
        for (const auto* s : {&a.info->name, &a.info->map, &a.info->folder, &a.info->game,
                              &a.info->version, &a.info->keywords})
            checkText(*s);
        if (a.info->bots > a.info->players) __builtin_trap();
    }
    if (a.players) {
        if (a.players->size() > kMaxPlayers) __builtin_trap();
        for (const auto& p : *a.players) {
            checkText(p.name);
            if (!(p.seconds >= 0)) __builtin_trap();
        }
    }
    if (a.rules) {
        if (a.rules->size() > kMaxRules) __builtin_trap();
        for (const auto& r : *a.rules) {
            checkText(r.name);
            checkText(r.value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    Exchange ex({Kind::info, Kind::players, Kind::rules});
    (void)ex.start();
    bool first = true;
    while (in.size() >= 2 && !ex.done()) {
        std::size_t n = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
        auto datagram = in.subspan(2, n);
        in = in.subspan(2 + n);
        if (first && datagram.size() > 4) {
            first = false;
            auto payload = datagram.subspan(4);
            Answer direct;
            if (auto i = decodeInfo(payload)) direct.info = std::move(*i);
            if (auto p = decodePlayers(payload)) direct.players = std::move(*p);
            if (auto r = decodeRules(payload)) direct.rules = std::move(*r);
            (void)decodeChallenge(payload);
            checkAnswer(direct);
        }
        (void)ex.receive(datagram, std::chrono::milliseconds(1));
    }
    checkAnswer(ex.answer());
    return 0;
}
