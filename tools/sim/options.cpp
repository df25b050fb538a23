/*
 * Turns argv into an Options value in one left-to-right pass and reads the address file. Failures
 * travel back as text in std::expected, and the first one ends the work. Numbers pass through
 * integer() or real(), which refuse trailing characters, so a value is taken whole or not at all.
 * Fault options use the same query-string parsers as the control paths, so both accept one syntax.
 */
#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>

#include "text.h"

namespace kvsim {

namespace {

// from_chars skips no leading blanks and reports overflow or missing digits through ec. The
// end-pointer test catches a tail: "80x" stops at the x and is refused. Both bounds are inclusive
// and appear in the message.
template <class T>
std::expected<T, std::string> integer(const std::string& name, const std::string& v, T lo, T hi) {
    T out{};
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size() || out < lo || out > hi)
        return std::unexpected(name + " needs a whole number from " + std::to_string(lo) + " to " +
                               std::to_string(hi) + ", got \"" + v + "\"");
    return out;
}

// strtod tells where it stopped, so "50.1x" is refused by comparing that point with the end. Empty
// text needs its own test, because there the two are equal although no digit was read.
std::optional<double> real(const std::string& v) {
    if (v.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size()) return std::nullopt;
    return d;
}

// Text of nothing but blanks makes the first search fail and comes back empty, so the second
// search is sure to find something.
std::string trim(std::string s) {
    auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

}  // namespace

std::string helpText() {
    return R"(usage: korvane-sim [options]

A local stand-in for the Korvane directory service: JSON interface, hub (WebSocket at /ws),
flag and map images, server and country pages, and a geolocation answer, on loopback only.

  --port N               port to listen on (0 picks a free one; default 9780)
  --bind ADDR            loopback address to listen on, inside 127.0.0.0/8 (default 127.0.0.1)
  --servers N            servers in the world, 0 to 50000 (default 2000)
  --seed N               seed of the world; the same seed gives the same world (default 20240917)
  --hub-key KEY          access key the hub requires in hello and resync (default: any)
  --batch-size N         servers per hub batch message (default 500)
  --delta-interval-ms N  one tick of live changes every N ms; 0 disables (default 1000)
  --geo LAT,LON          position of the geolocation answer /json (default 50.1109,8.6821)
  --address-file FILE    host:port per line, given to the first servers, which stay online
  --fault TARGET:PARAMS  a fault from the start, as /_sim/fault takes it, for example
                         --fault servers:status=500 or --fault 'players:players_error=busy'
                         (repeatable; TARGET is servers, gamemodes, locations, server,
                         players, flags, maps or geo)
  --hub-fault PARAMS     a hub fault from the start, as /_sim/hub takes it, for example
                         --hub-fault 'drop_after=10&garbage=1'
  --threads N            threads serving requests, 1 or 2 (default 2)
  --verbose              log every request to standard error
  --a2s                  every server answers the game's query protocol (UDP) on its own address
  --help                 this text

Control paths (GET): /_sim/fault?target=T&..., /_sim/hub?..., /_sim/reset, /_sim/tick,
/_sim/set?id=N&..., /_sim/stats. See tools/sim/README.md for every parameter.
)";
}

// Keeps the file's order, which decides which server gets which address. One bad line fails the
// whole file, so no partial list is returned.
std::expected<std::vector<std::string>, std::string> readAddressFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read address file " + path);
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the one an editor shows.
        ++no;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        auto bad = [&](const std::string& why) {
            return std::unexpected(path + ":" + std::to_string(no) + ": " + why);
        };
        // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:27015" gives
        // "[::1]" and "27015".
        auto colon = line.rfind(':');
        if (colon == std::string::npos) return bad("expected host:port");
        std::string host = line.substr(0, colon);
        auto port = integer<int>("port", line.substr(colon + 1), 1, 65535);
        if (!port) return bad(port.error());
        unsigned char buf[16];
        // The size test makes sure something stands between the brackets. They are stripped just
        // for the check; the stored line keeps them.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) != 1)
                return bad("not an IPv6 address: " + host);
        } else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
            return bad("not an IPv4 address (IPv6 goes in brackets): " + host);
        }
        if (!seen.insert(line).second) return bad("listed twice: " + line);
        out.push_back(line);
    }
    return out;
}

// A repeated option overwrites its earlier value, except --fault, which adds to a list. --help
// does not stop the pass, so a bad option after it is still an error.
std::expected<Options, std::string> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first '=', so the value may hold more of them:
        // "--fault=servers:status=500" gives "--fault" and "servers:status=500".
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Fetches the value in either form. In the two-word form it advances i, so the loop does
        // not read the value as the next option; call it once per option. hasValue tells "--geo=",
        // an empty value, from "--geo", which takes the next word.
        auto need = [&]() -> std::expected<std::string, std::string> {
            if (hasValue) return value;
            if (i + 1 >= argc) return std::unexpected(arg + " needs a value");
            return std::string(argv[++i]);
        };
        std::expected<std::string, std::string> v;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--a2s") {
            o.a2s = true;
        } else if (arg == "--port") {
            if (!(v = need())) return std::unexpected(v.error());
            auto n = integer<int>(arg, *v, 0, 65535);
            if (!n) return std::unexpected(n.error());
            o.port = *n;
        } else if (arg == "--bind") {
            if (!(v = need())) return std::unexpected(v.error());
            in_addr a{};
            if (inet_pton(AF_INET, v->c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
                return std::unexpected(
                    "--bind only takes a loopback address in 127.0.0.0/8, not \"" + *v + "\"");
            o.bind = *v;
        } else if (arg == "--servers") {
            if (!(v = need())) return std::unexpected(v.error());
            auto n = integer<int>(arg, *v, 0, 50000);
            if (!n) return std::unexpected(n.error());
            o.servers = *n;
        } else if (arg == "--seed") {
            if (!(v = need())) return std::unexpected(v.error());
            // For an unsigned type from_chars accepts no minus sign, so "-1" is refused rather
            // than wrapping to a huge seed.
            auto n = integer<std::uint64_t>(arg, *v, 0, UINT64_MAX);
            if (!n) return std::unexpected(n.error());
            o.seed = *n;
        } else if (arg == "--hub-key") {
            if (!(v = need())) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--hub-key needs a non-empty key");
            o.hubKey = *v;
        } else if (arg == "--batch-size") {
            if (!(v = need())) return std::unexpected(v.error());
            auto n = integer<int>(arg, *v, 1, 50000);
            if (!n) return std::unexpected(n.error());
            o.batchSize = *n;
        } else if (arg == "--delta-interval-ms") {
            if (!(v = need())) return std::unexpected(v.error());
            auto n = integer<int>(arg, *v, 0, 86400000);
            if (!n) return std::unexpected(n.error());
            o.deltaIntervalMs = *n;
        } else if (arg == "--geo") {
            if (!(v = need())) return std::unexpected(v.error());
            // A missing comma leaves both halves empty, so one message covers every bad form. Each
            // half is trimmed, which lets "50.1, 8.6" pass as a single argument.
            auto comma = v->find(',');
            auto lat = comma == std::string::npos ? std::nullopt : real(trim(v->substr(0, comma)));
            auto lon = comma == std::string::npos ? std::nullopt : real(trim(v->substr(comma + 1)));
            if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
                return std::unexpected("--geo needs LAT,LON in degrees, got \"" + *v + "\"");
            o.geoLat = *lat;
            o.geoLon = *lon;
        } else if (arg == "--address-file") {
            if (!(v = need())) return std::unexpected(v.error());
            o.addressFile = *v;
        } else if (arg == "--fault") {
            if (!(v = need())) return std::unexpected(v.error());
            auto colon = v->find(':');
            // Without a colon, substr(0, npos) takes the whole value as the target name, and the
            // parameter text below is empty.
            auto t = targetNamed(v->substr(0, colon));
            if (!t)
                return std::unexpected("--fault needs TARGET:PARAMS with a known target, got \"" +
                                       *v + "\"");
            auto params = parseQuery(colon == std::string::npos ? "" : v->substr(colon + 1));
            if (!params) return std::unexpected("--fault: malformed %-escape in \"" + *v + "\"");
            auto f = parseRestFault(*t, *params);
            if (!f) return std::unexpected("--fault: " + f.error());
            // Appended, not replaced: serve() later passes each pair to setRest() in command-line
            // order.
            o.faults.emplace_back(*t, *f);
        } else if (arg == "--hub-fault") {
            if (!(v = need())) return std::unexpected(v.error());
            auto params = parseQuery(*v);
            if (!params)
                return std::unexpected("--hub-fault: malformed %-escape in \"" + *v + "\"");
            auto f = parseHubFault(*params);
            if (!f) return std::unexpected("--hub-fault: " + f.error());
            o.hubFault = *f;
        } else if (arg == "--threads") {
            if (!(v = need())) return std::unexpected(v.error());
            auto n = integer<int>(arg, *v, 1, 2);
            if (!n) return std::unexpected(n.error());
            o.threads = *n;
        } else {
            return std::unexpected("unknown option " + arg + " (see --help)");
        }
    }
    return o;
}

}  // namespace kvsim
