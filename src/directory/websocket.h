// One client WebSocket session, over TCP or TLS alike. All of its I/O runs on the thread that
// dials and reads; other threads only queue frames or close it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "directory/hub_protocol.h"
#include "util/error.h"

namespace kv {

struct WebSocketLimits {
    std::size_t maxMessageBytes = 0;
    std::chrono::steady_clock::duration idleTimeout{};
    std::chrono::steady_clock::duration closeTimeout{};
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
  public:
    static std::shared_ptr<WebSocketConnection> create();
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Finds the URL's host by `deadline`. Error texts are the transport's own, for the caller
    // to wrap.
    Status resolve(const WebSocketURL& url, std::chrono::steady_clock::time_point deadline);
    // Connects to what resolve found, shakes hands for TLS on wss (the peer's certificate and
    // name checked) and upgrades to WebSocket, all by `deadline`. Reads then fail on a message
    // over the limit or a peer silent (pings unanswered) for the idle time-out.
    Status connect(const WebSocketURL& url, std::chrono::steady_clock::time_point deadline,
                   const WebSocketLimits& limits);

    // Writes one text frame and waits for it; frames queued meanwhile follow it in order.
    Status writeFirst(std::string_view text);
    // Blocks for the next message; the view is valid until the next call. With a deadline, a
    // message not in by then closes the connection and the read fails with kReadDeadlineText:
    // pings answered do not count as a message.
    Result<std::string_view> read(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    static constexpr std::string_view kReadDeadlineText = "no message by the deadline";

    // From any thread: queues a text frame; frames go out one at a time in order.
    void send(std::string text);
    // From any thread: closes the socket, so a blocked read ends at once.
    void close();
    // On the session's thread, when it is done with the connection.
    void closeNow();

  private:
    WebSocketConnection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
