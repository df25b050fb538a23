// Helpers for the simulator's own tests: raw HTTP with headers, a WebSocket client that never
// blocks for ever, and running the binary to completion.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.h"

namespace kvsimtest {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct HttpResult {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Any method, any status; throws on a transport failure.
HttpResult request(const kvtest::SimProcess& sim, const std::string& path,
                   const std::string& method = "GET");
json getJson(const kvtest::SimProcess& sim, const std::string& path);

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs korvane-sim with the arguments. With stopAfterLine it sends SIGTERM once the first
// line of standard output has arrived; otherwise it waits for the program to end (20 s at most).
RunResult runSim(const std::vector<std::string>& args, bool stopAfterLine = false);

struct WsEvent {
    enum Kind { Message, Timeout, Closed } kind = Timeout;
    std::string data;
    bool binary = false;
    std::string error;  // for Closed
    json parsed() const { return json::parse(data); }
};

class WsClient {
  public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Empty on success, else the failure; `status` then holds the HTTP answer to the upgrade.
    std::string connect(int port, std::chrono::milliseconds timeout = 10s);
    int status() const;
    void send(const std::string& text);
    WsEvent next(std::chrono::milliseconds timeout = 15s);
    // The next message as JSON; fails the test if none arrives.
    json nextJson(std::chrono::milliseconds timeout = 15s);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string hello(const std::string& key);

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

}  // namespace kvsimtest
