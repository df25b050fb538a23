// A hub that upgrades, then never says a word: no welcome, no batch, nothing, while its WebSocket
// layer still answers every ping. Keep-alive pings alone never find it dead; only a client that
// bounds its wait for the first message does.
#include <memory>
#include <utility>

#include "net.h"

namespace kvsim {

namespace {

class MuteSession : public std::enable_shared_from_this<MuteSession> {
  public:
    MuteSession(beast::tcp_stream stream, http::request<http::string_body> req)
        : ws_(std::move(stream)), req_(std::move(req)) {}

    void start() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->listen();
        });
    }

  private:
    // Reading is what answers pings: the layer replies to each one while a read is pending.
    // Messages (hello, resync) are read and dropped.
    void listen() {
        in_.clear();
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->listen();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> req_;
    beast::flat_buffer in_;
};

}  // namespace

void startMuteSession(beast::tcp_stream stream, http::request<http::string_body> upgrade) {
    std::make_shared<MuteSession>(std::move(stream), std::move(upgrade))->start();
}

}  // namespace kvsim
