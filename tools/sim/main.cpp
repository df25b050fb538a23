// korvane-sim: a local stand-in for the Korvane directory service, its hub and its web origin.
#include <csignal>
#include <cstdio>
#include <exception>

#include "options.h"
#include "server.h"
#include "world.h"

// Parses the command line, builds the world from it and hands both to serve(), which blocks until
// the server stops. Exit status 2 means bad options or a bad address file, 1 an exception from
// building or serving, 0 help or a normal stop.
int main(int argc, char** argv) {
    // Writing to a peer that has closed can raise SIGPIPE, whose default action would end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    auto opts = kvsim::parseOptions(argc, argv);
    if (!opts) {
        std::fprintf(stderr, "korvane-sim: %s\n", opts.error().c_str());
        return 2;
    }
    if (opts->help) {
        std::fputs(kvsim::helpText().c_str(), stdout);
        return 0;
    }
    try {
        kvsim::WorldConfig wc;
        wc.seed = opts->seed;
        wc.servers = opts->servers;
        wc.geoLat = opts->geoLat;
        wc.geoLon = opts->geoLon;
        if (!opts->addressFile.empty()) {
            auto addrs = kvsim::readAddressFile(opts->addressFile);
            if (!addrs) {
                std::fprintf(stderr, "korvane-sim: %s\n", addrs.error().c_str());
                return 2;
            }
            wc.pinnedAddresses = std::move(*addrs);
        }
        kvsim::World world(std::move(wc));
        return kvsim::serve(*opts, world);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-sim: %s\n", e.what());
        return 1;
    }
}
