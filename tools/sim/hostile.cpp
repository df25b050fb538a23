/*
 * Turns request parameters into a HostileFault and turns its values into bytes to send: malformed
 * records spliced into a JSON body, gzip streams that decode to far more than they weigh, and long
 * runs of one repeated unit. State outlasts a call in two places, the cache of finished gzip
 * streams and the id counter in Churn, each behind its own mutex.
 */
#include "hostile.h"

#include <zlib.h>

#include <charconv>
#include <map>

namespace kvsim {

namespace {

// Takes plain decimal digits: from_chars skips no space and, for an unsigned target, accepts no
// minus, and the end pointer must reach the end of the text. So an empty value, 12x and -1 are
// refused, while hi itself is allowed.
std::expected<std::size_t, std::string> size(const std::string& key, const std::string& v,
                                             std::size_t hi) {
    std::size_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size() || out > hi)
        return std::unexpected(key + " must be a whole number from 0 to " + std::to_string(hi));
    return out;
}

// Pastes id and nameJson in unescaped, so a caller can pass broken text on purpose and must bring
// the name's quotes itself. extra has to start with a comma. withRecords relies on the trailing
// comma.
std::string record(std::string_view id, std::string_view nameJson, int n,
                   std::string_view extra = "") {
    return "{\"id\":" + std::string(id) + ",\"name\":" + std::string(nameJson) +
           ",\"map\":\"de_dust2\",\"public_address\":\"127.250.0." + std::to_string(n) +
           ":27015\",\"server_mod\":\"Casual\",\"online_players\":1,\"max_players\":10,"
           "\"bots\":0,\"location\":\"de\",\"status\":1" +
           std::string(extra) + "},";
}

}  // namespace

// Starts from a default HostileFault, so a fault whose parameter is absent comes back off. The
// first bad parameter ends the parse with its error.
std::expected<HostileFault, std::string> parseHostileFault(const Params& params) {
    HostileFault f;
    for (const auto& [k, v] : params) {
        if (k == "target") continue;
        bool on = v == "1" || v == "true" || v.empty();
        bool isFlag = on || v == "0" || v == "false";
        auto setFlag = [&](bool& b) -> std::expected<void, std::string> {
            if (!isFlag) return std::unexpected(k + " must be 1 or 0");
            b = on;
            return {};
        };
        std::expected<void, std::string> r;
        if (k == "huge_frame") {
            r = setFlag(f.hugeFrame);
        } else if (k == "endless") {
            r = setFlag(f.endless);
        } else if (k == "silent") {
            r = setFlag(f.silent);
        } else if (k == "close_keep_open") {
            r = setFlag(f.closeKeepOpen);
        } else if (k == "mute") {
            r = setFlag(f.mute);
        } else if (k == "bad_text") {
            r = setFlag(f.badText);
        } else if (k == "bad_record") {
            r = setFlag(f.badRecord);
        } else if (k == "huge_name") {
            auto n = size(k, v, std::size_t(1) << 30);
            if (!n) return std::unexpected(n.error());
            f.hugeName = *n;
        } else if (k == "id_churn") {
            auto n = size(k, v, 100000);
            if (!n) return std::unexpected(n.error());
            f.idChurn = static_cast<int>(*n);
        } else if (k == "huge_number") {
            r = setFlag(f.hugeNumber);
        } else if (k == "grow") {
            auto n = size(k, v, 100000);
            if (!n) return std::unexpected(n.error());
            f.grow = static_cast<int>(*n);
        } else if (k == "gzip_bomb" || k == "deep_list" || k == "deep_players" ||
                   k == "empty_records") {
            auto n = size(k, v, std::size_t(4) << 30);
            if (!n) return std::unexpected(n.error());
            (k == "gzip_bomb"      ? f.gzipBomb
             : k == "deep_list"    ? f.deepList
             : k == "deep_players" ? f.deepPlayers
                                   : f.emptyRecords) = *n;
        } else if (k == "hub_deep" || k == "hub_zeros") {
            // Sent as one message: the size the simulator's own writer copes with.
            auto n = size(k, v, std::size_t(64) << 20);
            if (!n) return std::unexpected(n.error());
            (k == "hub_deep" ? f.hubDeep : f.hubZeros) = *n;
        } else {
            return std::unexpected("unknown hostile parameter " + k);
        }
        if (!r) return std::unexpected(r.error());
    }
    return f;
}

std::string hostileRecords(const HostileFault& f) {
    std::string out;
    if (f.badRecord) out += record("\"not a number\"", "\"bad record\"", 1);
    if (f.badText) {
        // What a directory cutting names by UTF-16 units makes, and bytes that are not UTF-8.
        out += record("4000000001", "\"cut \\ud83d\"", 2);
        out += record("4000000002", "\"raw \xff\xfe bytes \xc3\"", 3);
    }
    // 1e400 fits the JSON grammar but lies beyond the largest double, about 1.8e308, so converting
    // it to a double overflows.
    if (f.hugeNumber)
        out += record("4000000004", "\"huge number\"", 5,
                      ",\"latitude\":1e400,\"distance_km\":-1e400");
    if (f.hugeName > 0) {
        std::string name = "\"";
        name.append(f.hugeName, 'W');
        name += "\"";
        out += record("4000000003", name, 4);
    }
    return out;
}

// The body comes back unchanged when arrayStart is not found. With arrayStart "[" and records
// "7,", the body "[1]" gives "[7,1]" and "[]" gives "[7]". An empty array is recognised by a
// bracket directly after arrayStart, with no space between.
std::string withRecords(std::string_view body, std::string_view arrayStart,
                        std::string_view records) {
    auto at = body.find(arrayStart);
    if (at == std::string_view::npos || records.empty()) return std::string(body);
    at += arrayStart.size();
    std::string out;
    out.reserve(body.size() + records.size());
    out.append(body.substr(0, at));
    out.append(records);
    // The records end in a comma; an empty array must not be left with a dangling one.
    if (!body.substr(at).starts_with("]")) {
        out.append(body.substr(at));
    } else {
        out.pop_back();
        out.append(body.substr(at));
    }
    return out;
}

std::shared_ptr<const std::string> gzipBomb(std::size_t decodedBytes) {
    // The length 1 is spelled out because a view made from the bare literal would stop at the zero
    // byte and be empty.
    return gzipRepeated("", std::string_view("\0", 1), decodedBytes, "");
}

std::shared_ptr<const std::string> gzipRepeated(std::string_view prefix, std::string_view unit,
                                                std::size_t count, std::string_view suffix) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const std::string>> made;
    std::string key = std::string(prefix) + '\x01' + std::string(unit) + '\x01' +
                      std::to_string(count) + '\x01' + std::string(suffix);
    // Held through the whole compression, so a second request for the same stream waits and then
    // finds it in the map. Entries stay for the life of the process.
    std::lock_guard lock(mu);
    if (auto it = made.find(key); it != made.end()) return it->second;
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper rather than zlib's own.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // About 1 MiB of whole units at a time.
    const std::size_t perChunk =
        std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, unit.size()));
    // One-byte units give a perChunk of 1048576, three-byte units 349525. The inner max avoids
    // dividing by zero for an empty unit; the outer one keeps a unit above 1 MiB from giving 0,
    // which would never end the loop below.
    std::string units = repeated("", unit, perChunk, "");
    std::vector<unsigned char> chunk(1 << 16);
    std::string out;
    auto feed = [&](std::string_view in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        int rc;
        // A full output chunk means deflate may hold more, so it is called again until it leaves
        // room. With Z_FINISH the loop also waits for Z_STREAM_END, when the gzip trailer has been
        // written.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    feed(prefix, Z_NO_FLUSH);
    // A count of 3000000 one-byte units is fed as 1048576, 1048576 and 902848; a count of 0 leaves
    // just prefix and suffix.
    for (std::size_t left = count; left > 0;) {
        std::size_t n = std::min(left, perChunk);
        left -= n;
        feed(std::string_view(units).substr(0, n * unit.size()), Z_NO_FLUSH);
    }
    // Needed even for an empty suffix, since Z_FINISH is what ends the stream.
    feed(suffix, Z_FINISH);
    deflateEnd(&z);
    auto p = std::make_shared<const std::string>(std::move(out));
    made[key] = p;
    return p;
}

std::string repeated(std::string_view prefix, std::string_view unit, std::size_t count,
                     std::string_view suffix) {
    std::string out;
    out.reserve(prefix.size() + unit.size() * count + suffix.size());
    out.append(prefix);
    for (std::size_t i = 0; i < count; ++i)
        out.append(unit);
    out.append(suffix);
    return out;
}

// Reserves its ids under the lock and builds the text outside it, so concurrent sessions get
// separate ranges without waiting for each other's formatting. previous is written to the remove
// list before it is overwritten. With keep, ids an earlier call left there are still removed once,
// but the new ones are not recorded.
std::string Churn::next(int count, std::vector<std::int64_t>& previous, bool keep) {
    std::int64_t first;
    {
        std::lock_guard lock(mu_);
        first = nextId_;
        nextId_ += count;
    }
    std::string out = "{\"type\":\"delta\",\"upsert\":[";
    for (int i = 0; i < count; ++i) {
        auto id = first + i;
        if (i) out += ",";
        // The address uses the low 16 bits of the id: 5000000000 gives 242 and 0 as its last two
        // parts. Addresses repeat after 65536 ids; the ids do not.
        out += "{\"id\":" + std::to_string(id) + ",\"name\":\"churn " + std::to_string(id) +
               "\",\"map\":\"de_mirage\",\"public_address\":\"127.251." +
               std::to_string((id >> 8) & 0xFF) + "." + std::to_string(id & 0xFF) +
               ":27015\",\"server_mod\":\"Casual\",\"online_players\":3,\"max_players\":10,"
               "\"bots\":0,\"location\":\"de\",\"status\":1}";
    }
    out += "],\"remove\":[";
    for (std::size_t i = 0; i < previous.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(previous[i]);
    }
    out += "]}";
    previous.clear();
    if (keep) return out;
    for (int i = 0; i < count; ++i)
        previous.push_back(first + i);
    return out;
}

}  // namespace kvsim
