// Hub sessions of a hostile directory: after an honest upgrade they write raw frames no honest
// hub sends, and read (and drop) whatever the client sends until it goes away.
#include <array>

#include "hostile.h"
#include "net.h"

namespace kvsim {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// A frame header of a server (unmasked) with a 64-bit length.
std::string header(unsigned char first, std::uint64_t length) {
    std::string h;
    h.push_back(static_cast<char>(first));
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
        h.push_back(static_cast<char>((length >> shift) & 0xFF));
    return h;
}

class RawSession : public std::enable_shared_from_this<RawSession> {
  public:
    RawSession(beast::tcp_stream stream, http::request<http::string_body> req, HostileFault f)
        : ws_(std::move(stream)), req_(std::move(req)), f_(f) {}

    void start() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->upgraded();
        });
    }

  private:
    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

    void upgraded() {
        drain();
        if (f_.hugeFrame) {
            // 2^50 bytes announced; a little of it follows, the rest never does.
            out_ = header(0x81, std::uint64_t(1) << 50) + std::string(1024, 'x');
            write(false);
        } else if (f_.endless) {
            // A text message's first frame, then continuation frames, none of them final.
            out_ = header(0x01, kChunk) + std::string(kChunk, ' ');
            write(true);
        } else if (f_.closeKeepOpen) {
            out_ = std::string("\x88\x02\x03\xE8", 4);  // close, code 1000
            write(false);
        }
        // silent: nothing is written, and the raw reads below answer no ping.
    }

    void write(bool endless) {
        net::async_write(socket(), net::buffer(out_),
                         [self = shared_from_this(), endless](beast::error_code ec, std::size_t) {
                             if (ec || !endless) return;
                             if (!self->continuing_) {
                                 self->continuing_ = true;
                                 self->out_ = header(0x00, kChunk) + std::string(kChunk, ' ');
                             }
                             self->write(true);
                         });
    }

    void drain() {
        socket().async_read_some(net::buffer(in_),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec) {
                                         beast::error_code ignored;
                                         self->socket().close(ignored);
                                         return;
                                     }
                                     self->drain();
                                 });
    }

    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> req_;
    HostileFault f_;
    std::string out_;
    bool continuing_ = false;
    std::array<char, 4096> in_{};
};

}  // namespace

void startHostileSession(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                         const HostileFault& f) {
    std::make_shared<RawSession>(std::move(stream), std::move(upgrade), f)->start();
}

}  // namespace kvsim
