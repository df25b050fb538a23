// Test hosts with chosen latencies for the desktop cases, kept up until SIGTERM.
//
//   kv_latency_hosts --address-file FILE PLAN...
//
// Host i (10.202.1.1, 10.202.1.2, ...) gets PLAN number i: "dead" (no answer to anything), or
// delays in ms separated by commas ("25", "25,45"), used in turn for the packets sent to it, so
// a host measured once per round with "25,45" alternates between the two. The hosts' addresses
// ("ip:27015", one a line) go to FILE; then one line "ready NAMESPACE" names the client network
// namespace (/run/netns/NAMESPACE) from which they are reached. Programs that measure them run
// in that namespace; it has its own loopback, up. Needs root.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "netns_lab.h"

namespace lab = kvtest::netns;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "--address-file") {
        std::cerr << "usage: kv_latency_hosts --address-file FILE PLAN...\n";
        return 2;
    }
    const std::string file = args[1];
    const std::vector<std::string> plans(args.begin() + 2, args.end());
    if (auto why = lab::unavailableReason(); !why.empty()) {
        std::cerr << "kv_latency_hosts: no network namespaces here: " << why << "\n";
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    try {
        lab::Lab l(lab::Lab::Options{.prefix = "kvdesk"});
        std::vector<std::string> dead;
        std::ofstream out(file);
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const std::string ip = lab::hostIp(int(i));
            out << ip << ":" << lab::kTcpPort << "\n";
            if (plans[i] == "dead") {
                dead.push_back(ip);
                continue;
            }
            std::vector<int> delays;
            std::istringstream in(plans[i]);
            for (std::string ms; std::getline(in, ms, ',');)
                delays.push_back(std::stoi(ms));
            l.setDelays(ip, delays);
        }
        out.close();
        if (!out) {
            std::cerr << "kv_latency_hosts: cannot write " << file << "\n";
            return 1;
        }
        if (!dead.empty()) l.makeDead(dead);
        std::cout << "ready " << l.clientNs() << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
    } catch (const std::exception& e) {
        std::cerr << "kv_latency_hosts: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
