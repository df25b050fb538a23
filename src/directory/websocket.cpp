#include "directory/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Sits below the WebSocket layer and marks every text frame from the peer as binary before that
// layer sees it. The WebSocket layer fails the whole connection on a text frame that is not
// UTF-8, and a reconnect would only receive the same frame again; the JSON decoder repairs such
// text itself, so every message is taken as bytes. Frames from a server are never masked, but
// the header is parsed in full all the same.
template <class Next>
class TextAsBinary {
  public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit TextAsBinary(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }

    // The WebSocket layer refuses a message over its limit too, but only after a closing
    // handshake that waits for the peer's answer and then for the end of the stream: a hub
    // that announced 2^50 bytes and went quiet would hold the session until the idle time-out.
    // So once the upgrade is done, the read that brings the header of an oversized frame fails
    // here, at once. (The upgrade's own read may bring that header too; then the WebSocket
    // layer finds it, and the teardown below does not wait for the peer.)
    void setMessageLimit(std::size_t bytes) { limit_ = bytes; }
    void failOversizedReads() { failOversized_ = true; }
    bool sawOversizedMessage() const { return oversized_; }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                                  beast::error_code ec, std::size_t n) mutable {
            scan(buffers, n);
            if (!ec && failOversized_ && oversized_) ec = websocket::error::message_too_big;
            h(ec, n);
        });
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    template <class Buffers>
    void scan(const Buffers& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            auto* p = static_cast<unsigned char*>(b.data());
            std::size_t len = std::min(n, b.size());
            n -= len;
            std::size_t i = 0;
            while (i < len) {
                if (!upgraded_) {
                    // The upgrade's HTTP answer comes through here too; frames start after
                    // its empty line, possibly within the same read.
                    static constexpr unsigned char kEnd[] = {'\r', '\n', '\r', '\n'};
                    matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
                    upgraded_ = matched_ == 4;
                    ++i;
                    continue;
                }
                if (payloadLeft_ > 0) {
                    auto skip =
                        static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, len - i));
                    payloadLeft_ -= skip;
                    i += skip;
                    continue;
                }
                header(p[i]);
                ++i;
            }
        }
    }

    void header(unsigned char& byte) {
        if (have_ == 0 && (byte & 0x0F) == 0x1) byte = (byte & 0xF0) | 0x2;
        hdr_[have_++] = byte;
        if (have_ == 2) {
            unsigned len7 = hdr_[1] & 0x7F;
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
        }
        if (have_ < 2 || have_ < need_) return;
        unsigned len7 = hdr_[1] & 0x7F;
        std::uint64_t len = len7;
        if (len7 >= 126) {
            len = 0;
            for (std::size_t k = 0; k < (len7 == 126 ? 2u : 8u); ++k)
                len = (len << 8) | hdr_[2 + k];
        }
        payloadLeft_ = len;
        unsigned opcode = hdr_[0] & 0x0F;
        if (opcode < 0x8) {  // a data frame: part of the current message
            messageBytes_ = len > limit_ ? limit_ + 1 : messageBytes_ + len;
            if (limit_ && messageBytes_ > limit_) oversized_ = true;
            if (hdr_[0] & 0x80) messageBytes_ = 0;
        }
        have_ = 0;
        need_ = 2;
    }

    Next next_;
    bool upgraded_ = false;
    std::size_t matched_ = 0;
    unsigned char hdr_[14] = {};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t payloadLeft_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t messageBytes_ = 0;
    bool oversized_ = false;
    bool failOversized_ = false;
};

template <class Next>
void teardown(beast::role_type role, TextAsBinary<Next>& s, beast::error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBinary<Next>& s, Handler&& handler) {
    if (s.sawOversizedMessage()) {
        // The connection fails over a message the peer must not have sent; waiting for that
        // peer to end the stream would only hand it the session for longer.
        beast::error_code ignored;
        beast::get_lowest_layer(s).socket().close(ignored);
        asio::post(s.get_executor(),
                   beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
        return;
    }
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainWS = websocket::stream<TextAsBinary<beast::tcp_stream>>;
using TlsWS = websocket::stream<TextAsBinary<beast::ssl_stream<beast::tcp_stream>>>;

std::string errorText(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "websocket: close frame received";
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == websocket::error::message_too_big) return "message larger than the limit";
    return ec.message();
}

Status failed(const beast::error_code& ec) {
    return fail(errorText(ec));
}

// Runs the context until the operation finishes; the handler records the result.
template <class Start>
beast::error_code runOp(asio::io_context& ioc, Start start) {
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    if (!done) return asio::error::operation_aborted;
    return result;
}

}  // namespace

struct WebSocketConnection::Impl {
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tcp::resolver::results_type endpoints;
    std::variant<std::monostate, std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = false;
    beast::flat_buffer buffer;
    // Bounds a read that was given a deadline; its handler only ever runs on this context.
    asio::steady_timer readDeadline{ioc};
    bool readDeadlineArmed = false;
    bool readDeadlinePassed = false;

    template <class F>
    void visit(F&& f) {
        if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) f(**p);
        if (auto* t = std::get_if<std::unique_ptr<TlsWS>>(&ws)) f(**t);
    }

    // The one dial path; only the TLS handshake differs between ws and wss.
    template <class WS, class... Args>
    Status dial(const WebSocketURL& url, std::chrono::steady_clock::time_point deadline,
                const WebSocketLimits& limits, Args&... args) {
        auto s = std::make_unique<WS>(ioc, args...);
        auto& tcpStream = beast::get_lowest_layer(*s);
        tcpStream.expires_at(deadline);
        if (auto ec = runOp(ioc, [&](auto h) { tcpStream.async_connect(endpoints, h); }))
            return failed(ec);
        if constexpr (std::is_same_v<WS, TlsWS>) {
            auto& tls = s->next_layer().next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
                return fail("tls: cannot set server name");
            tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
            if (auto ec = runOp(
                    ioc, [&](auto h) { tls.async_handshake(asio::ssl::stream_base::client, h); }))
                return failed(ec);
        }
        tcpStream.expires_never();
        // A frame header may announce any length; the limit is checked before anything is
        // allocated for it, and continuation frames count towards the same message.
        s->read_message_max(limits.maxMessageBytes);
        s->next_layer().setMessageLimit(limits.maxMessageBytes);
        websocket::stream_base::timeout t{};
        // What is left of the dial's one deadline bounds the upgrade (and, later, a closing
        // handshake the peer never finishes).
        auto left = deadline - std::chrono::steady_clock::now();
        if (left < std::chrono::milliseconds(1)) return fail("i/o timeout");
        t.handshake_timeout = left;
        // With pings on, a quiet half of the idle time sends a ping; a whole idle time without
        // a byte from the peer ends the read.
        t.idle_timeout = limits.idleTimeout;
        t.keep_alive_pings = true;
        s->set_option(t);
        s->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        if (auto ec =
                runOp(ioc, [&](auto h) { s->async_handshake(url.hostHeader(), url.target, h); }))
            return failed(ec);
        s->next_layer().failOversizedReads();
        // From here the handshake limit bounds only a closing handshake the peer leaves open.
        t.handshake_timeout = limits.closeTimeout;
        s->set_option(t);
        ws = std::move(s);
        return {};
    }

    void enqueue(std::string text) {
        if (closed) return;
        outbox.push_back(std::move(text));
        if (!writing) writeNext();
    }

    void writeNext() {
        if (outbox.empty() || closed) {
            writing = false;
            return;
        }
        writing = true;
        visit([&](auto& s) {
            s.text(true);
            s.async_write(asio::buffer(outbox.front()), [this](beast::error_code, std::size_t) {
                // A failed write shows up in the read loop; nothing to report here.
                outbox.pop_front();
                writeNext();
            });
        });
    }

    void shut() {
        closed = true;
        visit([](auto& s) {
            beast::error_code ec;
            beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(s).socket().close(ec);
        });
    }
};

WebSocketConnection::WebSocketConnection() : impl_(std::make_unique<Impl>()) {}
WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::create() {
    return std::shared_ptr<WebSocketConnection>(new WebSocketConnection());
}

namespace {

// One name lookup on a thread of its own. The system's resolver cannot be interrupted, so a
// lookup that outlives its deadline is left to finish by itself; it holds only its own state.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type results;
};

}  // namespace

Status WebSocketConnection::resolve(const WebSocketURL& url,
                                    std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host = url.host, port = url.port] {
            asio::io_context ioc;
            tcp::resolver resolver(ioc);
            beast::error_code ec;
            auto results = resolver.resolve(host, port, ec);
            std::lock_guard lk(lookup->mu);
            lookup->ec = ec;
            lookup->results = std::move(results);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("lookup ") + url.host + ": " + e.what());
    }
    std::unique_lock lk(lookup->mu);
    if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; }))
        return fail("lookup " + url.host + ": i/o timeout");
    if (lookup->ec) return failed(lookup->ec);
    impl_->endpoints = lookup->results;
    return {};
}

Status WebSocketConnection::connect(const WebSocketURL& url,
                                    std::chrono::steady_clock::time_point deadline,
                                    const WebSocketLimits& limits) {
    if (!url.tls) return impl_->dial<PlainWS>(url, deadline, limits);
    impl_->tls.set_default_verify_paths();
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    return impl_->dial<TlsWS>(url, deadline, limits, impl_->tls);
}

Status WebSocketConnection::writeFirst(std::string_view text) {
    beast::error_code ec;
    impl_->writing = true;
    impl_->visit([&](auto& s) {
        s.text(true);
        ec = runOp(impl_->ioc, [&](auto h) { s.async_write(asio::buffer(text), h); });
    });
    impl_->writing = false;
    if (ec) return failed(ec);
    impl_->writeNext();
    return {};
}

Result<std::string_view> WebSocketConnection::read(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    beast::error_code ec;
    auto& buffer = impl_->buffer;
    buffer.clear();
    // One large message must not pin its buffer for the rest of the session.
    if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
    Impl* impl = impl_.get();
    impl->readDeadlinePassed = false;
    if (deadline) {
        // Closing the socket is what ends the pending read; the connection is done with anyway.
        impl->readDeadlineArmed = true;
        impl->readDeadline.expires_at(*deadline);
        impl->readDeadline.async_wait([impl](beast::error_code waitEc) {
            // Cancelled, or expired in the same turn as the message came in: nothing to do.
            if (waitEc || !impl->readDeadlineArmed) return;
            impl->readDeadlinePassed = true;
            impl->shut();
        });
    }
    bool oversized = false;
    impl_->visit([&](auto& s) {
        ec = runOp(impl_->ioc, [&](auto h) { s.async_read(buffer, h); });
        oversized = s.next_layer().sawOversizedMessage();
    });
    if (deadline) {
        impl->readDeadlineArmed = false;
        impl->readDeadline.cancel();
    }
    if (ec && impl->readDeadlinePassed) return fail(std::string(kReadDeadlineText));
    if (ec && oversized) return fail(errorText(websocket::error::message_too_big));
    if (ec) return fail(errorText(ec));
    auto data = buffer.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Handlers posted from other threads hold the connection weakly: a pending handler must not
// keep alive the io_context that owns it.
void WebSocketConnection::send(std::string text) {
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    asio::post(impl_->ioc, [weak, text = std::move(text)]() mutable {
        if (auto c = weak.lock()) c->impl_->enqueue(std::move(text));
    });
}

void WebSocketConnection::close() {
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    asio::post(impl_->ioc, [weak] {
        if (auto c = weak.lock()) c->impl_->shut();
    });
}

void WebSocketConnection::closeNow() {
    impl_->shut();
}

}  // namespace kv
