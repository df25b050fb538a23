// Test hosts with real latency in network namespaces, for the ping tests, the ping benchmark
// and the latency demo. Header-only, so only what includes it pays for it.
//
// Layout of one lab (NAME = <prefix>-<pid>-<n>):
//
//   NAME-c  (client)                         NAME-h  (hosts)
//   kvc0  10.201.0.1, 2001:db8:201::1        kvh0
//   routes 10.202.0.0/16, 2001:db8:202::/64  local 10.202.0.0/16, 2001:db8:202::/64 on lo:
//          via kvc0                          every address there is a host that answers echo
//                                            requests and TCP connects to the lab's ports
//
// kvc0 and kvh0 are TUN devices held by this process. A delay line thread carries packets
// between them and holds each packet from client to hosts for the delay configured for its
// destination, so every echo and every TCP handshake to a host takes that long: real packets,
// real kernel stacks, real sockets. (It stands in for a netem qdisc, which not every kernel
// has.) An nftables table in the hosts namespace drops echo requests to TCP-only hosts, drops
// everything to dead hosts and rejects traffic to refusing hosts. Hosts asked to answer the
// game's query protocol (answerA2s) each have a UDP socket on the lab's port; the UDP port of
// every other host is closed, so a query to it is refused at once.
//
// Nothing is added to the caller's namespace unless asked (the demo's attach mode). The
// namespaces go when the lab is destroyed; a signal handler removes them if the process is
// interrupted, and a new lab removes those of earlier runs whose process is gone.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest::netns {

inline constexpr int kTcpPort = 27015;
inline constexpr const char* kClientIp = "10.201.0.1";
inline constexpr const char* kClientIp6 = "2001:db8:201::1";

// Address of host number i (0 <= i < 62500): 10.202.1.1, 10.202.1.2, ...
inline std::string hostIp(int i) {
    return "10.202." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}
inline std::string hostIp6(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:202::%x", i + 1);
    return buf;
}

struct RunResult {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // stdout and stderr together
};

// Runs a program found on PATH, without a shell, feeding `input` on its standard input.
inline RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::vector<std::string>& extraEnv = {}) {
    RunResult r;
    int in = memfd_create("kvlab-input", MFD_CLOEXEC);
    if (in < 0) throw std::runtime_error("memfd_create failed");
    if (!input.empty() && ::write(in, input.data(), input.size()) != ssize_t(input.size())) {
        ::close(in);
        throw std::runtime_error("memfd write failed");
    }
    ::lseek(in, 0, SEEK_SET);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (auto& e : extraEnv)
        envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        r.status = 127;
        r.output = argv[0] + ": " + std::strerror(rc);
        return r;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0)
            r.output.append(buf, std::size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline void runOrThrow(const std::vector<std::string>& argv, const std::string& input = {}) {
    auto r = run(argv, input);
    if (r.status != 0) {
        std::string cmd;
        for (auto& a : argv)
            cmd += (cmd.empty() ? "" : " ") + a;
        throw std::runtime_error(cmd + " failed (" + std::to_string(r.status) + "): " + r.output);
    }
}

inline bool onPath(const std::string& prog) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    p += ":/usr/sbin:/sbin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    return false;
}

// Bits of the effective capability set (CAP_NET_ADMIN = 12, CAP_SYS_ADMIN = 21).
inline bool hasCapability(int bit) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> bit) & 1;
    return false;
}

// Runs fn on a new thread that has joined the network namespace at nsPath, so the calling
// thread stays where it is. Sockets and TUN devices opened there stay in that namespace.
inline void inNamespace(const std::string& nsPath, const std::function<void()>& fn) {
    std::exception_ptr err;
    std::thread t([&] {
        try {
            int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("open " + nsPath + ": " + std::strerror(errno));
            int rc = ::setns(fd, CLONE_NEWNET);
            int e = errno;
            ::close(fd);
            if (rc != 0) throw std::runtime_error("setns " + nsPath + ": " + std::strerror(e));
            fn();
        } catch (...) {
            err = std::current_exception();
        }
    });
    t.join();
    if (err) std::rethrow_exception(err);
}

// Moves the calling thread into a network namespace for its lifetime; threads it starts
// meanwhile are born there.
class ThreadNetns {
  public:
    explicit ThreadNetns(const std::string& nsPath) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::string e = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            if (home_ >= 0) ::close(home_);
            throw std::runtime_error("cannot enter " + nsPath + ": " + e);
        }
        ::close(fd);
    }
    ~ThreadNetns() {
        (void)::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    ThreadNetns(const ThreadNetns&) = delete;
    ThreadNetns& operator=(const ThreadNetns&) = delete;

  private:
    int home_ = -1;
};

// Writes a sysctl of a namespace (the /proc/sys/net view follows the opening thread's namespace).
inline void writeSysctl(const std::string& nsPath, const std::string& key, const std::string& v) {
    inNamespace(nsPath, [&] {
        std::string path = "/proc/sys/" + key;
        std::replace(path.begin() + 10, path.end(), '.', '/');
        std::ofstream f(path);
        f << v << "\n";
        f.flush();
        if (!f) throw std::runtime_error("cannot write " + path);
    });
}

// ---- removal of namespaces, also from a signal handler -------------------------------------

namespace detail {
inline constexpr int kMaxNames = 16;
inline char gNames[kMaxNames][96];  // namespace names this process owns
inline std::atomic<bool> gUsed[kMaxNames];
inline std::atomic<bool> gHandlerInstalled{false};

// Only system calls: safe in a signal handler. What `ip netns del` does, plus the per-namespace
// /etc folder that `ip netns exec` reads.
inline void removeNamespaceRaw(const char* name) {
    char path[160];
    std::snprintf(path, sizeof path, "/run/netns/%.100s", name);
    ::umount2(path, MNT_DETACH);
    ::unlink(path);
    for (const char* f : {"hosts", "resolv.conf"}) {
        std::snprintf(path, sizeof path, "/etc/netns/%.100s/%.20s", name, f);
        ::unlink(path);
    }
    std::snprintf(path, sizeof path, "/etc/netns/%.100s", name);
    if (::rmdir(path) == 0) ::rmdir("/etc/netns");  // only goes when nothing else is in it
}

inline void onFatalSignal(int sig) {
    for (int i = 0; i < kMaxNames; ++i)
        if (gUsed[i].load()) removeNamespaceRaw(gNames[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

inline int track(const std::string& name) {
    if (!gHandlerInstalled.exchange(true))
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction sa {};
            sa.sa_handler = onFatalSignal;
            sigemptyset(&sa.sa_mask);
            struct sigaction old {};
            sigaction(sig, nullptr, &old);
            if (old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
        }
    for (int i = 0; i < kMaxNames; ++i) {
        bool expected = false;
        if (!gUsed[i].load()) {
            std::snprintf(gNames[i], sizeof gNames[i], "%s", name.c_str());
            if (gUsed[i].compare_exchange_strong(expected, true)) return i;
        }
    }
    return -1;
}

inline void untrack(int slot) {
    if (slot >= 0) gUsed[slot].store(false);
}
}  // namespace detail

inline void deleteNamespace(const std::string& name) {
    detail::removeNamespaceRaw(name.c_str());
}

// Removes the namespaces "<prefix>-<pid>-..." of processes that no longer run.
inline void removeStale(const std::string& prefix) {
    DIR* d = ::opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix + "-", 0) != 0) continue;
        pid_t pid = std::atoi(n.c_str() + prefix.size() + 1);
        if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) stale.push_back(n);
    }
    ::closedir(d);
    for (auto& n : stale)
        deleteNamespace(n);
}

// Why no lab can be built here; empty when one can.
inline std::string unavailableReason() {
    static const std::string reason = []() -> std::string {
        if (!hasCapability(12) || !hasCapability(21))
            return "network namespaces need CAP_NET_ADMIN and CAP_SYS_ADMIN (run as root)";
        if (!onPath("ip")) return "the ip command (iproute2) is not installed";
        if (!onPath("nft")) return "the nft command (nftables) is not installed";
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("/dev/net/tun cannot be opened: ") + std::strerror(errno);
        ::close(fd);
        std::string probe = "kvprobe-" + std::to_string(::getpid());
        auto r = run({"ip", "netns", "add", probe});
        if (r.status != 0) return "cannot create a network namespace: " + r.output;
        deleteNamespace(probe);
        return "";
    }();
    return reason;
}

// ---- the lab --------------------------------------------------------------------------------

class Lab {
  public:
    struct Options {
        std::string prefix = "kvping";
        // false: the client end (kvc0 with its address and routes) goes into the namespace of
        // the thread that builds the lab, under clientIfName, so ordinary programs reach the hosts.
        bool isolatedClient = true;
        std::string clientIfName = "kvc0";
        std::vector<int> tcpPorts = {kTcpPort};
    };

    Lab() : Lab(Options{}) {}
    explicit Lab(Options opt) : opt_(std::move(opt)) {
        removeStale(opt_.prefix);
        static std::atomic<int> counter{0};
        base_ = opt_.prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        try {
            build();
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~Lab() { teardown(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    std::string clientNs() const { return base_ + "-c"; }
    std::string hostsNs() const { return base_ + "-h"; }
    std::string clientNsPath() const { return "/run/netns/" + clientNs(); }
    std::string hostsNsPath() const { return "/run/netns/" + hostsNs(); }
    bool isolatedClient() const { return opt_.isolatedClient; }

    // Delays for packets to ip, used in turn for successive packets and then again from the
    // start; a negative delay drops the packet. Addresses without delays pass at once.
    void setDelays(const std::string& ip, std::vector<int> ms) {
        std::lock_guard lk(mu_);
        plans_[key(ip)] = Plan{std::move(ms), 0};
    }
    void setDelay(const std::string& ip, int ms) { setDelays(ip, {ms}); }

    // nftables in the hosts namespace.
    void blockIcmp(const std::vector<std::string>& ips) { addElements("icmp_blocked", ips); }
    void makeDead(const std::vector<std::string>& ips) {
        std::vector<std::string> v4, v6;
        for (auto& ip : ips)
            (ip.find(':') != std::string::npos ? v6 : v4).push_back(ip);
        addElements("dead4", v4);
        addElements("dead6", v6);
    }
    void refuse(const std::vector<std::string>& ips) { addElements("refused", ips); }

    // The hosts at ips (IPv4) answer the game's info query (A2S_INFO, without a challenge) on
    // kTcpPort with the name "lab host <ip>", once per request. Once per lab.
    void answerA2s(const std::vector<std::string>& ips) {
        if (a2s_.joinable()) throw std::logic_error("answerA2s: once per lab");
        inNamespace(hostsNsPath(), [&] {
            for (const auto& ip : ips) {
                int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(std::uint16_t(kTcpPort));
                if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
                    ::bind(fd, (sockaddr*)&a, sizeof a) != 0) {
                    int e = errno;
                    if (fd >= 0) ::close(fd);
                    throw std::runtime_error("a2s socket " + ip + ": " + std::strerror(e));
                }
                a2sSockets_.emplace_back(fd, ip);
            }
        });
        a2s_ = std::thread([this] { a2sLoop(); });
    }
    // Echo requests and TCP to ips are dropped: only the game's query reaches them (with
    // answerA2s) or nothing does.
    void blockAllButUdp(const std::vector<std::string>& ips) { addElements("udp_only", ips); }
    int a2sRequests(const std::string& ip) {
        std::lock_guard lk(mu_);
        auto it = a2sRequests_.find(ip);
        return it == a2sRequests_.end() ? 0 : it->second;
    }

    // Echo requests to ip never reach it: the delay line answers them itself after delayMs, with
    // a reply that is right in every field except its source, which is fromIp (IPv4 only).
    void forgeReplies(const std::string& ip, const std::string& fromIp, int delayMs) {
        std::lock_guard lk(mu_);
        forged_[key(ip)] = {key(fromIp), delayMs};
    }

    // When the delay line took each echo request and each connection-opening SYN (the first of
    // a connection, not the kernel's repeats) from the client, since the last reset.
    std::vector<std::chrono::steady_clock::time_point> probeTimes() {
        std::lock_guard lk(mu_);
        return probeTimes_;
    }

    // Echo requests and TCP SYNs the delay line saw on their way to ip.
    int echoRequests(const std::string& ip) {
        std::lock_guard lk(mu_);
        auto it = echoes_.find(key(ip));
        return it == echoes_.end() ? 0 : it->second;
    }
    // Round trips of echoes to ip as the client's interface saw them: from the moment the
    // delay line took the request to the moment it handed over the reply, in milliseconds. On a
    // busy machine the delay line may hold a packet a little longer than asked; this is what
    // the path really took.
    std::vector<double> echoRoundTrips(const std::string& ip) {
        std::lock_guard lk(mu_);
        auto it = roundTrips_.find(key(ip));
        return it == roundTrips_.end() ? std::vector<double>{} : it->second;
    }
    int tcpSyns(const std::string& ip) {
        std::lock_guard lk(mu_);
        auto it = syns_.find(key(ip));
        return it == syns_.end() ? 0 : it->second;
    }
    // Most packets held back at one time since the last reset: with one packet per measurement
    // in flight, the number of measurements running at once.
    int peakHeld() {
        std::lock_guard lk(mu_);
        return peak_;
    }
    void resetStats() {
        std::lock_guard lk(mu_);
        peak_ = 0;
        probeTimes_.clear();
        firstSyns_.clear();
        echoes_.clear();
        roundTrips_.clear();
        syns_.clear();
        a2sRequests_.clear();
    }

    // Writes /etc/netns/<client>/{hosts,resolv.conf}, which `ip netns exec <client>` mounts
    // over the real ones for the programs it runs; removed with the lab.
    std::string writeClientEtc(const std::string& hosts) {
        std::string dir = "/etc/netns/" + clientNs();
        ::mkdir("/etc/netns", 0755);
        ::mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/hosts") << hosts;
        // No name server: look-ups that miss the hosts file fail at once, inside the namespace.
        std::ofstream(dir + "/resolv.conf") << "options attempts:1 timeout:1\n";
        return dir + "/hosts";
    }

  private:
    struct Plan {
        std::vector<int> ms;
        std::size_t next = 0;
    };
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::uint64_t seq;
        std::vector<std::uint8_t> packet;
        bool toClient = false;
        bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };

    static std::string key(const std::string& ip) {
        unsigned char buf[16];
        if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return std::string((char*)buf, 4);
        if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return std::string((char*)buf, 16);
        throw std::invalid_argument("not an IP address: " + ip);
    }

    static int openTun(const std::string& name) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
            int e = errno;
            ::close(fd);
            throw std::runtime_error("TUNSETIFF " + name + ": " + std::strerror(e));
        }
        return fd;
    }

    void build() {
        if (opt_.isolatedClient) {
            runOrThrow({"ip", "netns", "add", clientNs()});
            slots_.push_back(detail::track(clientNs()));
        }
        runOrThrow({"ip", "netns", "add", hostsNs()});
        slots_.push_back(detail::track(hostsNs()));

        if (opt_.isolatedClient)
            inNamespace(clientNsPath(), [&] { tunC_ = openTun(opt_.clientIfName); });
        else
            tunC_ = openTun(opt_.clientIfName);
        inNamespace(hostsNsPath(), [&] {
            tunH_ = openTun("kvh0");
            for (int port : opt_.tcpPorts) {
                listeners_.push_back(listenOn(AF_INET, port));
                listeners_.push_back(listenOn(AF_INET6, port));
            }
        });

        const std::string& c = opt_.clientIfName;
        std::string clientCmds = std::string(opt_.isolatedClient ? "link set lo up\n" : "") +
                                 "addr add " + kClientIp + "/32 dev " + c + "\n" + "addr add " +
                                 kClientIp6 + "/128 dev " + c + " nodad\n" + "link set " + c +
                                 " up\n" + "route add 10.202.0.0/16 dev " + c + "\n" +
                                 "route add 2001:db8:202::/64 dev " + c + "\n";
        if (opt_.isolatedClient)
            runOrThrow({"ip", "-n", clientNs(), "-batch", "-"}, clientCmds);
        else
            runOrThrow({"ip", "-batch", "-"}, clientCmds);
        runOrThrow({"ip", "-n", hostsNs(), "-batch", "-"},
                   "link set lo up\n"
                   "link set kvh0 up\n"
                   "route add local 10.202.0.0/16 dev lo\n"
                   "route add local 2001:db8:202::/64 dev lo\n"
                   "route add 10.201.0.0/16 dev kvh0\n"
                   "route add 2001:db8:201::/64 dev kvh0\n");
        // Refusals are ICMP errors, which the kernel would otherwise rate-limit per peer.
        writeSysctl(hostsNsPath(), "net.ipv4.icmp_ratelimit", "0");
        writeSysctl(hostsNsPath(), "net.ipv4.icmp_msgs_per_sec", "100000");
        runOrThrow({"ip", "netns", "exec", hostsNs(), "nft", "-f", "-"},
                   "table inet kvlab {\n"
                   "  set icmp_blocked { type ipv4_addr; }\n"
                   "  set dead4 { type ipv4_addr; }\n"
                   "  set dead6 { type ipv6_addr; }\n"
                   "  set refused { type ipv4_addr; }\n"
                   "  set udp_only { type ipv4_addr; }\n"
                   "  chain input {\n"
                   "    type filter hook input priority 0; policy accept;\n"
                   "    ip daddr @dead4 drop\n"
                   "    ip6 daddr @dead6 drop\n"
                   "    ip daddr @refused reject with icmp type host-unreachable\n"
                   "    ip daddr @icmp_blocked icmp type echo-request drop\n"
                   "    ip daddr @udp_only icmp type echo-request drop\n"
                   "    ip daddr @udp_only meta l4proto tcp drop\n"
                   "  }\n"
                   "}\n");

        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        relay_ = std::thread([this] { relayLoop(); });
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    void teardown() {
        if (stop_ >= 0) {
            std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
        }
        if (relay_.joinable()) relay_.join();
        if (acceptor_.joinable()) acceptor_.join();
        if (a2s_.joinable()) a2s_.join();
        for (auto& [fd, ip] : a2sSockets_)
            ::close(fd);
        a2sSockets_.clear();
        for (int fd : listeners_)
            ::close(fd);
        listeners_.clear();
        for (int* fd : {&tunC_, &tunH_, &stop_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (opt_.isolatedClient) deleteNamespace(clientNs());
        deleteNamespace(hostsNs());
        for (int s : slots_)
            detail::untrack(s);
        slots_.clear();
    }

    static int listenOn(int family, int port) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw std::runtime_error("listener socket failed");
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(std::uint16_t(port));
            rc = ::bind(fd, (sockaddr*)&a, sizeof a);
        } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(std::uint16_t(port));
            rc = ::bind(fd, (sockaddr*)&a, sizeof a);
        }
        if (rc != 0 || ::listen(fd, 4096) != 0) {
            int e = errno;
            ::close(fd);
            throw std::runtime_error("listen on port " + std::to_string(port) + ": " +
                                     std::strerror(e));
        }
        return fd;
    }

    // The game servers' side: accept and close at once.
    void acceptLoop() {
        preferRealTime();
        std::vector<pollfd> fds;
        for (int fd : listeners_)
            fds.push_back({fd, POLLIN, 0});
        fds.push_back({stop_, POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds.back().revents) return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                for (;;) {
                    int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) break;
                    ::close(c);
                }
            }
        }
    }

    // The game servers' query side: an info reply to every info request.
    void a2sLoop() {
        preferRealTime();
        std::vector<pollfd> fds;
        for (auto& [fd, ip] : a2sSockets_)
            fds.push_back({fd, POLLIN, 0});
        fds.push_back({stop_, POLLIN, 0});
        std::uint8_t buf[1500];
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds.back().revents) return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                for (;;) {
                    sockaddr_storage from{};
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, (sockaddr*)&from, &len);
                    if (n < 0) break;
                    if (n < 25 || std::memcmp(buf, "\xFF\xFF\xFF\xFFTSource Engine Query", 25) != 0)
                        continue;
                    const std::string& ip = a2sSockets_[i].second;
                    {
                        std::lock_guard lk(mu_);
                        ++a2sRequests_[ip];
                    }
                    std::string name = "lab host " + ip;
                    std::string reply("\xFF\xFF\xFF\xFF\x49\x11", 6);
                    for (const std::string& text :
                         {name, std::string("de_inferno"), std::string("csgo"),
                          std::string("Counter-Strike 2")})
                        reply.append(text).push_back('\0');
                    reply.append(
                        "\xDA\x02\x05\x20\x01"
                        "dl"
                        "\x00\x01",
                        9);  // app 730, 5/32, 1 bot
                    reply.append("1.0").push_back('\0');
                    (void)::sendto(fds[i].fd, reply.data(), reply.size(), 0, (sockaddr*)&from, len);
                }
            }
        }
    }

    // Destination address and what kind of packet it is, for the plans and the counters.
    static std::uint32_t echoTag(const std::uint8_t* icmp) {
        return (std::uint32_t(icmp[4]) << 24) | (std::uint32_t(icmp[5]) << 16) |
               (std::uint32_t(icmp[6]) << 8) | icmp[7];
    }

    // An IPv4 echo reply: its source and identifier and sequence.
    static bool echoReply(const std::uint8_t* p, std::size_t n, std::string& src,
                          std::uint32_t& tag) {
        if (n < 20 || (p[0] >> 4) != 4 || p[9] != 1) return false;
        std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
        if (n < ihl + 8 || p[ihl] != 0) return false;
        src.assign((const char*)p + 12, 4);
        tag = echoTag(p + ihl);
        return true;
    }

    static std::string destination(const std::uint8_t* p, std::size_t n, bool& echo, bool& syn,
                                   std::uint32_t& tag) {
        echo = syn = false;
        if (n >= 20 && (p[0] >> 4) == 4) {
            std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
            if (p[9] == 1 && n >= ihl + 8) {
                echo = p[ihl] == 8;
                tag = echoTag(p + ihl);
            }
            if (p[9] == 6 && n > ihl + 13) syn = (p[ihl + 13] & 0x12) == 0x02;
            return std::string((const char*)p + 16, 4);
        }
        if (n >= 40 && (p[0] >> 4) == 6) {
            if (p[6] == 6 && n > 40 + 13) syn = (p[40 + 13] & 0x12) == 0x02;
            return std::string((const char*)p + 24, 16);
        }
        return {};
    }

    // A SYN's source port and sequence number: the kernel's repeat of a SYN carries the same.
    static std::uint64_t synIdentity(const std::uint8_t* p, std::size_t n) {
        std::size_t tcp = (p[0] >> 4) == 4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
        if (n < tcp + 8) return 0;
        std::uint64_t id = 0;
        for (std::size_t i = 0; i < 2; ++i)
            id = (id << 8) | p[tcp + i];
        for (std::size_t i = 4; i < 8; ++i)
            id = (id << 8) | p[tcp + i];
        return id;
    }

    static std::uint16_t sum16(const std::uint8_t* d, std::size_t n) {
        std::uint32_t s = 0;
        for (std::size_t i = 0; i + 1 < n; i += 2)
            s += (std::uint32_t(d[i]) << 8) | d[i + 1];
        if (n & 1) s += std::uint32_t(d[n - 1]) << 8;
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return std::uint16_t(~s);
    }

    // The echo reply to an IPv4 echo request, as if it came from `from`.
    static std::vector<std::uint8_t> forgedReply(const std::uint8_t* p, std::size_t n,
                                                 const std::string& from) {
        std::vector<std::uint8_t> r(p, p + n);
        std::size_t ihl = std::size_t(r[0] & 0x0f) * 4;
        std::memcpy(r.data() + 16, r.data() + 12, 4);
        std::memcpy(r.data() + 12, from.data(), 4);
        r[8] = 64;
        r[10] = r[11] = 0;
        std::uint16_t ip = sum16(r.data(), ihl);
        r[10] = std::uint8_t(ip >> 8);
        r[11] = std::uint8_t(ip);
        r[ihl] = 0;  // echo reply
        r[ihl + 2] = r[ihl + 3] = 0;
        std::uint16_t icmp = sum16(r.data() + ihl, n - ihl);
        r[ihl + 2] = std::uint8_t(icmp >> 8);
        r[ihl + 3] = std::uint8_t(icmp);
        return r;
    }

    // The delay line must wake when a packet is due even on a machine busy with builds, or
    // the delay grows by however long the scheduler keeps it waiting. Where the process may,
    // it runs under a real-time policy; it needs little CPU.
    static void preferRealTime() {
        sched_param sp{};
        sp.sched_priority = 10;
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }

    void relayLoop() {
        using Clock = std::chrono::steady_clock;
        preferRealTime();
        std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
        std::uint64_t seq = 0;
        std::vector<std::uint8_t> buf(65536);
        pollfd fds[3] = {{tunC_, POLLIN, 0}, {tunH_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            timespec wait{};
            timespec* waitp = nullptr;
            if (!held.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(held.top().due -
                                                                                 Clock::now())
                                .count();
                if (left < 0) left = 0;
                wait = {time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
                waitp = &wait;
            }
            if (::ppoll(fds, 3, waitp, nullptr) < 0 && errno != EINTR) return;
            if (fds[2].revents) return;
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    ssize_t n = ::read(tunC_, buf.data(), buf.size());
                    if (n <= 0) break;
                    auto now = Clock::now();
                    bool echo, syn;
                    std::uint32_t tag = 0;
                    std::string dst = destination(buf.data(), std::size_t(n), echo, syn, tag);
                    int delay = 0;
                    std::optional<std::pair<std::string, int>> forge;
                    {
                        std::lock_guard lk(mu_);
                        if (echo) {
                            ++echoes_[dst];
                            open_[{dst, tag}] = now;
                            probeTimes_.push_back(now);
                            if (auto f = forged_.find(dst); f != forged_.end()) forge = f->second;
                        }
                        if (syn) {
                            ++syns_[dst];
                            if (firstSyns_.insert(synIdentity(buf.data(), std::size_t(n))).second)
                                probeTimes_.push_back(now);
                        }
                        auto it = plans_.find(dst);
                        if (it != plans_.end() && !it->second.ms.empty()) {
                            Plan& plan = it->second;
                            delay = plan.ms[plan.next++ % plan.ms.size()];
                        }
                    }
                    if (forge) {
                        held.push({now + std::chrono::milliseconds(forge->second), seq++,
                                   forgedReply(buf.data(), std::size_t(n), forge->first), true});
                        continue;
                    }
                    if (delay < 0) continue;
                    if (delay == 0) {
                        (void)!::write(tunH_, buf.data(), std::size_t(n));
                        continue;
                    }
                    held.push({now + std::chrono::milliseconds(delay), seq++,
                               std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
                    std::lock_guard lk(mu_);
                    peak_ = std::max(peak_, int(held.size()));
                }
            }
            if (fds[1].revents & POLLIN) {
                for (;;) {
                    ssize_t n = ::read(tunH_, buf.data(), buf.size());
                    if (n <= 0) break;
                    std::string src;
                    std::uint32_t tag;
                    if (echoReply(buf.data(), std::size_t(n), src, tag)) {
                        std::lock_guard lk(mu_);
                        auto it = open_.find({src, tag});
                        if (it != open_.end()) {
                            roundTrips_[src].push_back(
                                std::chrono::duration<double, std::milli>(Clock::now() - it->second)
                                    .count());
                            open_.erase(it);
                        }
                    }
                    (void)!::write(tunC_, buf.data(), std::size_t(n));
                }
            }
            auto now = Clock::now();
            while (!held.empty() && held.top().due <= now) {
                const auto& p = held.top().packet;
                (void)!::write(held.top().toClient ? tunC_ : tunH_, p.data(), p.size());
                held.pop();
            }
        }
    }

    void addElements(const std::string& set, const std::vector<std::string>& ips) {
        if (ips.empty()) return;
        std::string list;
        for (auto& ip : ips)
            list += (list.empty() ? "" : ", ") + ip;
        runOrThrow({"ip", "netns", "exec", hostsNs(), "nft", "-f", "-"},
                   "add element inet kvlab " + set + " { " + list + " }\n");
    }

    Options opt_;
    std::string base_;
    std::vector<int> slots_;
    int tunC_ = -1, tunH_ = -1, stop_ = -1;
    std::vector<int> listeners_;
    std::thread relay_, acceptor_, a2s_;
    std::vector<std::pair<int, std::string>> a2sSockets_;  // socket, host address

    std::mutex mu_;
    std::map<std::string, Plan> plans_;
    std::map<std::string, int> echoes_, syns_, a2sRequests_;
    std::map<std::string, std::vector<double>> roundTrips_;
    std::map<std::string, std::pair<std::string, int>> forged_;  // target -> (source, delay)
    std::vector<std::chrono::steady_clock::time_point> probeTimes_;
    std::set<std::uint64_t> firstSyns_;
    // Echo requests on their way: (host, identifier and sequence) -> when the delay line took it.
    std::map<std::pair<std::string, std::uint32_t>, std::chrono::steady_clock::time_point> open_;
    int peak_ = 0;
};

}  // namespace kvtest::netns
