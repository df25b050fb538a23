// What the HTTP side and the hub share. Pulls in Boost.Beast: include only from the simulator's
// own .cpp files that speak the network.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2s.h"
#include "faults.h"
#include "hostile.h"
#include "options.h"
#include "stats.h"
#include "world.h"

namespace kvsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class HubSession;

// Keeps the open hub sessions and hands every tick's changes to them.
class HubRegistry {
  public:
    explicit HubRegistry(World& world) : world_(world) {}

    // Takes the current view and subscribes the session to every later tick, as one step, so a
    // session never misses a change or gets one its snapshot already holds.
    std::shared_ptr<const WorldView> attach(const std::shared_ptr<HubSession>& s);
    void detach(const HubSession* s);

    // Applies one tick and queues its delta on every session.
    TickResult tick();
    // Applies one asked-for change (/_sim/set) and queues it the same way.
    std::optional<TickResult> edit(const ServerEdit& e, std::string& why);

  private:
    void publish(const TickResult& r);  // caller holds mu_
    World& world_;
    std::mutex mu_;
    std::vector<std::weak_ptr<HubSession>> sessions_;
};

struct Shared {
    Options opts;
    World& world;
    FaultBoard faults;
    HostileBoard hostile;
    Churn churn;
    Stats stats;
    HubRegistry hub;
    A2sBoard a2s;

    Shared(Options o, World& w) : opts(std::move(o)), world(w), hub(w) {}
};

// With --a2s: binds every loopback server's UDP socket and keeps binding those that ticks add;
// the returned handle keeps it all alive for as long as the I/O context runs.
std::shared_ptr<void> startA2s(Shared& shared, net::io_context& ioc);

// Takes over a connection whose request asked for the WebSocket upgrade at /ws.
void startHubSession(Shared& shared, beast::tcp_stream stream,
                     http::request<http::string_body> upgrade);
// Takes over such a connection for a hub that writes raw frames (see hostile.h).
void startHostileSession(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                         const HostileFault& f);
// Takes over such a connection for a hub that answers pings and never sends a message.
void startMuteSession(beast::tcp_stream stream, http::request<http::string_body> upgrade);

}  // namespace kvsim
