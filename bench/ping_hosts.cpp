// A full latency run over many hosts in network namespaces, against fping as the peer.
//
//   ping_hosts [--hosts N] [--in-flight N] [--fping-interval MS]
//       Builds N hosts (default 2000) with delays of 10-150 ms, 20 % answering only the game's
//       query protocol (A2S_INFO on UDP), 10 % only on TCP and 10 % dead, measures them all with
//       MeasureHosts (N in flight at once, the engine's default when 0 or absent), then with fping
//       in the same namespace, and prints wall times, CPU time, peak descriptors and threads,
//       accuracy and the ratio. Needs root; says why and exits 0 where namespaces cannot be made.
//
//   ping_hosts serve [--hosts N] --address-file FILE [--attach]
//       Keeps such a set of hosts up for a demo until SIGINT or SIGTERM, after writing their
//       "host:port" addresses to FILE. With --attach the hosts are routed from the calling
//       namespace (interface kvdemo0, 10.201.0.1, routes to 10.202.0.0/16 and 2001:db8:202::/64,
//       all gone when this process ends); without, from the namespace printed on the ready line.
//       tests/ping/netns_hosts.sh drives this.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns_lab.h"
#include "ping/ping.h"
#include "support/process_stats.h"

namespace {

namespace lab = kvtest::netns;
using Clock = std::chrono::steady_clock;

enum class Kind { echo, a2sOnly, tcpOnly, dead };

struct Host {
    std::string ip;
    int delay;
    Kind kind;
};

// A fixed mix: delays spread over 10-150 ms, every tenth host dead, one in ten TCP-only, two in
// ten answering only the game's query.
std::vector<Host> makeHosts(int n) {
    std::vector<Host> hosts;
    for (int i = 0; i < n; ++i) {
        Kind k = i % 10 == 9                    ? Kind::dead
                 : i % 10 == 1                  ? Kind::tcpOnly
                 : (i % 10 == 3 || i % 10 == 5) ? Kind::a2sOnly
                                                : Kind::echo;
        hosts.push_back({lab::hostIp(i), 10 + (i * 53) % 141, k});
    }
    return hosts;
}

void configure(lab::Lab& l, const std::vector<Host>& hosts) {
    std::vector<std::string> tcpOnly, a2sOnly, dead;
    for (auto& h : hosts) {
        l.setDelay(h.ip, h.delay);
        if (h.kind == Kind::tcpOnly) tcpOnly.push_back(h.ip);
        if (h.kind == Kind::a2sOnly) a2sOnly.push_back(h.ip);
        if (h.kind == Kind::dead) dead.push_back(h.ip);
    }
    l.blockIcmp(tcpOnly);
    l.answerA2s(a2sOnly);
    l.blockAllButUdp(a2sOnly);
    l.makeDead(dead);
}

std::string arg(std::vector<std::string>& args, const std::string& name, std::string fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || it + 1 == args.end()) return fallback;
    std::string v = *(it + 1);
    args.erase(it, it + 2);
    return v;
}

bool flag(std::vector<std::string>& args, const std::string& name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

struct Stats {
    std::vector<std::int64_t> errors;  // measured - configured, ms
    std::string line(const char* what = "error vs configured delay") {
        if (errors.empty()) return std::string(what) + ": no values";
        std::sort(errors.begin(), errors.end());
        auto at = [&](double q) { return errors[std::size_t(q * double(errors.size() - 1))]; };
        std::ostringstream o;
        o << what << ": min " << errors.front() << ", median " << at(0.5) << ", p99 " << at(0.99)
          << ", max " << errors.back() << " ms";
        return o.str();
    }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the directory's own
}

int threadCount() {
    return int(kvbench::procStatus("Threads:"));
}

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Samples the process's descriptors and threads every 2 ms while it lives; peaks are reported
// above what was there when it started (the sampler's own thread not counted).
class PeakSampler {
  public:
    PeakSampler() : baseFds_(openDescriptors()), baseThreads_(threadCount()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peakFds_ = std::max(peakFds_.load(), openDescriptors());
                peakThreads_ = std::max(peakThreads_.load(), threadCount() - 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~PeakSampler() { stop(); }
    int extraFds() const { return peakFds_ - baseFds_; }
    int extraThreads() const { return peakThreads_ - baseThreads_; }

  private:
    int baseFds_, baseThreads_;
    std::atomic<int> peakFds_{0}, peakThreads_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int bench(std::vector<std::string> args) {
    const int n = std::stoi(arg(args, "--hosts", "2000"));
    const int workers = std::stoi(arg(args, "--in-flight", "0"));
    const std::string interval = arg(args, "--fping-interval", "1");
    if (auto why = lab::unavailableReason(); !why.empty()) {
        std::cout << "ping_hosts: skipped, no network namespaces here: " << why << "\n";
        return 0;
    }
    auto hosts = makeHosts(n);
    lab::Lab l(lab::Lab::Options{.prefix = "kvbench"});
    configure(l, hosts);
    std::map<std::string, const Host*> byIp;
    for (auto& h : hosts)
        byIp[h.ip] = &h;

    int maxDelay = 0;
    for (auto& h : hosts)
        maxDelay = std::max(maxDelay, h.delay);

    // Our engine.
    std::vector<std::string> addresses;
    for (auto& h : hosts)
        addresses.push_back(h.ip + ":" + std::to_string(lab::kTcpPort));
    std::mutex mu;
    std::map<std::string, std::int64_t> got;
    Clock::duration ours;
    double cpuProcess = 0, cpuLoop = 0;
    std::vector<Clock::time_point> requests;  // echo requests and first SYNs, as they left
    Clock::time_point requestsFrom;
    int extraFds = 0, extraThreads = 0;
    {
        lab::ThreadNetns in(l.clientNsPath());
        PeakSampler peaks;
        double p0 = kvbench::processCpuSeconds(), t0 = threadCpu();
        auto start = Clock::now();
        kv::ping::MeasureHosts(kv::Context::background(), addresses, workers,
                               [&](const std::string& a, std::int64_t ms) {
                                   std::lock_guard lk(mu);
                                   got[a] = ms;
                               });
        ours = Clock::now() - start;
        requests = l.probeTimes();
        requestsFrom = start;
        cpuLoop = threadCpu() - t0;
        cpuProcess = kvbench::processCpuSeconds() - p0;
        peaks.stop();
        extraFds = peaks.extraFds();
        extraThreads = peaks.extraThreads();
    }
    Stats ourStats, ourVsPath;
    Stats ourA2s;
    int ourEcho = 0, ourA2sCount = 0, ourTcp = 0;
    for (auto& [a, ms] : got) {
        const Host* h = byIp[a.substr(0, a.find(':'))];
        ourStats.errors.push_back(ms - h->delay);
        (h->kind == Kind::echo ? ourEcho : h->kind == Kind::a2sOnly ? ourA2sCount : ourTcp)++;
        if (h->kind == Kind::a2sOnly) ourA2s.errors.push_back(ms - h->delay);
        // Against what the delay line really held the echo for (it can run late under load).
        auto trips = l.echoRoundTrips(h->ip);
        if (h->kind == Kind::echo && trips.size() == 1)
            ourVsPath.errors.push_back(ms - std::int64_t(trips[0]));
    }

    // fping, the same hosts from the same namespace: one echo each, 1000 ms time-out, no retry.
    std::string list;
    for (auto& h : hosts)
        list += h.ip + "\n";
    std::vector<std::string> fargs = {"ip", "netns",  "exec", l.clientNs(), "fping", "-C",
                                      "1",  "-q",     "-t",   "1000",       "-r",    "0",
                                      "-i", interval, "-B1",  "-f",         "-"};
    Stats fpStats;
    int fpAnswered = 0;
    Clock::duration theirs{};
    bool haveFping = lab::onPath("fping");
    if (haveFping) {
        auto start = Clock::now();
        auto r = lab::run(fargs, list);
        theirs = Clock::now() - start;
        std::istringstream out(r.output);
        std::string line;
        while (std::getline(out, line)) {
            auto colon = line.find(" : ");
            if (colon == std::string::npos) continue;
            std::string ip = line.substr(0, colon);
            while (!ip.empty() && ip.back() == ' ')
                ip.pop_back();
            std::string v = line.substr(colon + 3);
            auto it = byIp.find(ip);
            if (it == byIp.end() || v.empty() || v[0] == '-') continue;
            ++fpAnswered;
            fpStats.errors.push_back(std::int64_t(std::stod(v)) - it->second->delay);
        }
    }

    int echo = 0, a2s = 0, tcp = 0, dead = 0;
    for (auto& h : hosts)
        (h.kind == Kind::echo      ? echo
         : h.kind == Kind::a2sOnly ? a2s
         : h.kind == Kind::tcpOnly ? tcp
                                   : dead)++;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "hosts: %d (%d answer echo, %d only the game's query, %d only TCP, %d dead), "
        "delays 10-%d ms\n",
        n, echo, a2s, tcp, dead, maxDelay);
    std::printf("machine: %ld cores, load average %.1f at the end\n", sysconf(_SC_NPROCESSORS_ONLN),
                load[0]);
    const double worst = (maxDelay + 3200) / 1000.0;
    std::printf(
        "\nMeasureHosts, %s in flight:  %7.2f s  %zu values (%d by ICMP, %d by the game's query, "
        "%d by TCP)\n",
        workers > 0 ? std::to_string(workers).c_str() : "default", seconds(ours), got.size(),
        ourEcho, ourA2sCount, ourTcp);
    std::printf(
        "  CPU: %.2f s on the calling thread (the loop), %.2f s the whole process "
        "(with the lab's delay line)\n",
        cpuLoop, cpuProcess);
    std::printf("  peak above the start: %d descriptors, %d threads\n", extraFds, extraThreads);
    if (!requests.empty()) {
        std::sort(requests.begin(), requests.end());
        double span = seconds(requests.back() - requests.front());
        std::printf(
            "  %zu requests (echo and connect) left from %.3f s to %.3f s, %.1f per ms "
            "on average\n",
            requests.size(), seconds(requests.front() - requestsFrom),
            seconds(requests.back() - requestsFrom),
            span > 0 ? double(requests.size()) / span / 1000 : 0.0);
    }
    std::printf("  %s\n", ourStats.line().c_str());
    std::printf("  %s\n", ourA2s.line("game's query values vs configured delay").c_str());
    std::printf("  %s\n",
                ourVsPath.line("ICMP values vs the delay line's real round trip").c_str());
    if (haveFping) {
        std::printf("fping -C1 -t1000 -r0 -i%s:  %7.2f s  %d values (ICMP only)\n",
                    interval.c_str(), seconds(theirs), fpAnswered);
        std::printf("  %s\n", fpStats.line().c_str());
        std::printf("\nratio MeasureHosts / fping: %.2f\n", seconds(ours) / seconds(theirs));
    } else {
        std::printf("fping: not installed, no peer figure\n");
    }
    std::printf(
        "one host's worst case (longest delay + echo, query and connect time-outs): %.2f s; "
        "MeasureHosts took %.2f times that\n",
        worst, seconds(ours) / worst);
    return 0;
}

int serve(std::vector<std::string> args) {
    const int n = std::stoi(arg(args, "--hosts", "60"));
    const std::string file = arg(args, "--address-file", "");
    const bool attach = flag(args, "--attach");
    if (file.empty()) {
        std::cerr << "ping_hosts serve: --address-file is required\n";
        return 2;
    }
    if (auto why = lab::unavailableReason(); !why.empty()) {
        std::cerr << "ping_hosts serve: no network namespaces here: " << why << "\n";
        return 1;
    }
    // Signals are taken by sigwait below, so the lab is torn down in order.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto hosts = makeHosts(n);
    lab::Lab::Options opt{.prefix = "kvdemo"};
    if (attach) {
        opt.isolatedClient = false;
        opt.clientIfName = "kvdemo0";
    }
    lab::Lab l(opt);
    configure(l, hosts);
    {
        std::ofstream out(file + ".tmp");
        for (auto& h : hosts)
            out << h.ip << ":" << lab::kTcpPort << "\n";
        out.close();
        if (!out || std::rename((file + ".tmp").c_str(), file.c_str()) != 0) {
            std::cerr << "ping_hosts serve: cannot write " << file << "\n";
            return 1;
        }
    }
    std::ofstream(file + ".hosts") << [&] {
        std::ostringstream o;
        for (auto& h : hosts)
            o << h.ip << ":" << lab::kTcpPort << " " << h.delay << " ms "
              << (h.kind == Kind::echo      ? "echo"
                  : h.kind == Kind::a2sOnly ? "a2s-only"
                  : h.kind == Kind::tcpOnly ? "tcp-only"
                                            : "dead")
              << "\n";
        return o.str();
    }();
    std::cout << "ready " << n << " hosts; client "
              << (attach ? "this namespace (kvdemo0)" : "namespace " + l.clientNs()) << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    std::remove(file.c_str());
    std::remove((file + ".hosts").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "serve") return serve({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "bench") args.erase(args.begin());
        return bench(args);
    } catch (const std::exception& e) {
        std::cerr << "ping_hosts: " << e.what() << "\n";
        return 1;
    }
}
