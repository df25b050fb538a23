// Starts the real korvane-sim on a free loopback port for a test and stops it afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class SimProcess {
  public:
    // Starts korvane-sim with --port 0 and the given extra arguments, and waits (up to 20 s)
    // for its ready line. Throws std::runtime_error when it does not come up. The simulator
    // ends by itself when the thread that started it ends (it gets SIGTERM), so a test
    // process that dies leaves none behind.
    explicit SimProcess(std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base() const;
    pid_t pid() const { return pid_; }

    // Plain GET against the simulator (for its control paths); returns the body, throws on a
    // transport failure or a status other than 200.
    std::string get(const std::string& pathAndQuery) const;

    // Stops the process (SIGTERM, then SIGKILL after 5 s).
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdoutFd_ = -1;
};

// Path of the simulator binary built with the tests.
std::string simPath();

}  // namespace kvtest
