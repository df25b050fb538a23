/*
 * Runs the simulator as a child process and talks to it over loopback HTTP. The constructor forks,
 * reads the child's stdout through a pipe until the line naming the chosen port appears, then
 * hands the pipe to a draining thread. The port goes into the base address that get() uses. pid_
 * is positive only while there is a child to reap, which lets stop() be called repeatedly.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "http/http_client.h"

namespace kvtest {

std::string simPath() {
#ifdef KORVANE_SIM_PATH
    return KORVANE_SIM_PATH;
#else
    return "korvane-sim";
#endif
}

SimProcess::SimProcess(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2 makes on
    // descriptor 1 lacks the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{simPath(), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    // execv needs a null-terminated array. The pointers refer into the strings of argv, which must
    // not change from here on.
    cargv.push_back(nullptr);

    // fork + exec rather than posix_spawn, so the simulator can be told to end with the test
    // process even when that dies before its clean-up runs.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(err));
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would come; a changed parent
        // id reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    // With the parent's write end closed, read can report end of file once the child's side is
    // gone.
    close(fds[1]);
    stdoutFd_ = fds[0];

    const std::string marker = "korvane-sim listening on 127.0.0.1:";
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // Waiting in slices of 100 ms lets the loop notice an early exit and the 20 s limit even
        // when nothing is printed.
        pollfd p{stdoutFd_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            ssize_t n = read(stdoutFd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
            auto at = out.find(marker);
            // The newline must have arrived too, since a read can end inside the number: "2701"
            // now and "5" next would give the wrong port.
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::stoi(out.substr(at + marker.size()));
                // Keep draining stdout so the simulator never blocks on a full pipe.
                int fd = stdoutFd_;
                std::thread([fd] {
                    char b[4096];
                    while (read(fd, b, sizeof b) > 0) {
                    }
                }).detach();
                stdoutFd_ = -1;
                return;
            }
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so its id may be reused and must not be signalled
            // later.
            pid_ = -1;
            throw std::runtime_error("korvane-sim exited early: " + out);
        }
    }
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("korvane-sim did not report ready: " + out);
}

SimProcess::~SimProcess() {
    stop();
}

void SimProcess::stop() {
    // Also guards kill: a pid of 0 or -1 would address a group of processes instead of one child.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string SimProcess::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string SimProcess::get(const std::string& pathAndQuery) const {
    kv::HttpClient client(std::chrono::seconds(10));
    auto r = client.get(kv::Context::background(), base() + pathAndQuery);
    if (!r) throw std::runtime_error("sim GET " + pathAndQuery + ": " + r.error().text());
    if (r->status != 200)
        throw std::runtime_error("sim GET " + pathAndQuery + ": status " +
                                 std::to_string(r->status));
    return r->body;
}

}  // namespace kvtest
