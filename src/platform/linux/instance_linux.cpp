// Single instance on Linux: flock on $XDG_RUNTIME_DIR/Korvane/instance-<display>.lock, and a
// Unix stream socket beside it that carries show requests.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/instance.h"

namespace kv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A client gets this long to send its line; one that stays silent is dropped.
constexpr auto kReadTimeout = std::chrono::milliseconds(500);
// A later start waits this long for the running instance's answer.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1500);
constexpr std::size_t kMaxLine = 300;

std::string g_socketPath;  // set by a First claim
bool g_claimed = false;

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The folder for the lock and the socket, created 0700; it must be ours and closed to others.
std::string instanceFolder(std::string& why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        why = "XDG_RUNTIME_DIR is not set";
        return "";
    }
    std::string dir = std::string(runtime) + "/Korvane";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = errnoText(("create " + dir).c_str());
        return "";
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        why = errnoText(("inspect " + dir).c_str());
        return "";
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        why = dir + " is not a private folder of this user";
        return "";
    }
    return dir;
}

// Waits until fd is ready for events or the deadline passes; false on time-out or error.
bool waitFd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads one line (without its line feed) before the deadline; nothing on time-out, error, end
// of stream before the line feed, or a line that is too long.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    char buf[128];
    while (line.size() <= kMaxLine) {
        if (!waitFd(fd, POLLIN, deadline)) return std::nullopt;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    }
    return std::nullopt;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void serve(int client, const std::function<void(std::string)>& onShow) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid())
        return;
    auto line = readLine(client, Clock::now() + kReadTimeout);
    if (!line) return;
    auto id = parseShowRequest(*line);
    if (!id) return;
    sendAll(client, "ok\n");
    onShow(std::move(*id));
}

}  // namespace

std::string displayKey(std::string_view display) {
    std::string d(display);
    // "unix:1" names the local socket that ":1" uses too: one display, one instance.
    if (d.starts_with("unix:")) d.erase(0, 4);
    // Drop the screen number: ":1" and ":1.0" are one display.
    if (auto colon = d.rfind(':'); colon != std::string::npos) {
        if (auto dot = d.find('.', colon); dot != std::string::npos) d.erase(dot);
    }
    if (d.empty()) return "_";
    for (char& c : d) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == ':' || c == '-';
        if (!ok) c = '_';
    }
    if (d == "." || d == "..") d = "_";
    return d;
}

InstanceClaim claimSingleInstance() {
    InstanceClaim claim;
    std::string dir = instanceFolder(claim.reason);
    if (dir.empty()) return claim;
    const char* display = std::getenv("DISPLAY");
    std::string base = dir + "/instance-" + displayKey(display ? display : "");
    std::string lockPath = base + ".lock";
    // O_CLOEXEC: the web engine's helpers and programs opened through GIO must never inherit
    // the lock and keep it after this process has gone.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        claim.reason = errnoText(("open " + lockPath).c_str());
        return claim;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            close(fd);
            g_socketPath = base + ".sock";
            claim.kind = InstanceClaim::Kind::Running;
            return claim;
        }
        claim.reason = errnoText(("lock " + lockPath).c_str());
        close(fd);
        return claim;
    }
    // The descriptor stays open (and the lock held) until the process ends.
    g_socketPath = base + ".sock";
    g_claimed = true;
    claim.kind = InstanceClaim::Kind::First;
    return claim;
}

Status startShowListener(std::function<void(std::string startupId)> onShow) {
    if (!g_claimed) return fail("show listener: this process holds no instance lock");
    sockaddr_un addr;
    if (!fillAddress(addr, g_socketPath)) return fail("show listener: socket path too long");
    // Only the lock holder gets here, so a socket file left behind is a dead instance's.
    unlink(g_socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errnoText("show listener: socket"));
    mode_t old = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || listen(fd, 16) != 0) {
        Status s = fail(errnoText("show listener: bind"));
        close(fd);
        return s;
    }
    std::thread([fd, onShow = std::move(onShow)] {
        for (;;) {
            int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or the like: try again shortly instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            serve(client, onShow);
            close(client);
        }
    }).detach();
    return {};
}

bool pulseShowEvent(std::string_view startupId) {
    sockaddr_un addr;
    if (g_socketPath.empty() || !fillAddress(addr, g_socketPath)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The listener is one of ours only if it runs as this user.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid() &&
            sendAll(fd, showRequestLine(startupId))) {
            auto reply = readLine(fd, Clock::now() + kReplyTimeout);
            ok = reply && *reply == "ok";
        }
    }
    close(fd);
    return ok;
}

}  // namespace kv::platform
