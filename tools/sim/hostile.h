// A hostile or broken directory, switched on at run time by /_sim/hostile: frames no honest hub
// sends, text no honest directory sends, and answers built to exhaust a client. Kept apart from
// the ordinary faults so the honest paths stay easy to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

namespace kvsim {

struct HostileFault {
    // Hub sessions that never speak the protocol: right after the upgrade they send raw frames.
    bool hugeFrame = false;      // a text frame header announcing 2^50 bytes, then a trickle
    bool endless = false;        // a text message of continuation frames that never ends
    bool silent = false;         // nothing at all, pings left unanswered
    bool closeKeepOpen = false;  // a close frame, then the TCP connection held open, unread
    bool mute = false;           // nothing at all, but pings answered (mute_hub.cpp)
    // Records added in front of the REST list and of each hub transfer's first batch.
    bool badText = false;      // names with an escaped lone surrogate and raw bytes not UTF-8
    bool badRecord = false;    // a record whose id is text
    std::size_t hugeName = 0;  // a record whose name is this many bytes
    // Every tick's delta replaced by this many fresh ids, removing the previous tick's.
    int idChurn = 0;
    bool hugeNumber = false;  // a record whose latitude and distance are 1e400
    // Every tick's delta adds this many servers with fresh ids and removes none.
    int grow = 0;
    // /api/servers as a gzip body that decodes to this many bytes.
    std::size_t gzipBomb = 0;
    // Answers of nothing but structure, gzipped: this many bytes of `[` as /api/servers
    // (deepList) or as a players answer (deepPlayers), and a list of this many `{}` records.
    std::size_t deepList = 0;
    std::size_t deepPlayers = 0;
    std::size_t emptyRecords = 0;
    // Right after the welcome, one hub message of this many bytes of `[` (hubDeep), or a batch
    // of this many `0` records (hubZeros).
    std::size_t hubDeep = 0;
    std::size_t hubZeros = 0;

    bool rawSession() const { return hugeFrame || endless || silent || closeKeepOpen; }
    bool addsRecords() const { return badText || badRecord || hugeName > 0 || hugeNumber; }
};

// Ignores a "target" parameter; any other unknown parameter or bad value is an error.
std::expected<HostileFault, std::string> parseHostileFault(const Params& params);

class HostileBoard {
  public:
    HostileFault get() const {
        std::lock_guard lock(mu_);
        return fault_;
    }
    void set(HostileFault f) {
        std::lock_guard lock(mu_);
        fault_ = f;
    }

  private:
    mutable std::mutex mu_;
    HostileFault fault_;
};

// The records the fault adds, each followed by a comma; empty when it adds none.
std::string hostileRecords(const HostileFault& f);
// `body` with `records` inserted right after the first occurrence of `arrayStart`.
std::string withRecords(std::string_view body, std::string_view arrayStart,
                        std::string_view records);

// A gzip stream of `decodedBytes` zero bytes; made once per size and kept.
std::shared_ptr<const std::string> gzipBomb(std::size_t decodedBytes);
// A gzip stream of prefix, `count` times unit, then suffix; made once per shape and kept.
std::shared_ptr<const std::string> gzipRepeated(std::string_view prefix, std::string_view unit,
                                                std::size_t count, std::string_view suffix);
// The text of prefix, `count` times unit, then suffix.
std::string repeated(std::string_view prefix, std::string_view unit, std::size_t count,
                     std::string_view suffix);

// Fresh ids for churn, shared by every session so ids never repeat.
class Churn {
  public:
    // A delta upserting `count` new servers and removing those of this session's last call
    // (none when `keep`, and then `previous` is left empty).
    std::string next(int count, std::vector<std::int64_t>& previous, bool keep = false);

  private:
    std::mutex mu_;
    std::int64_t nextId_ = 5'000'000'000;
};

}  // namespace kvsim
