#include "directory/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>
#include <variant>

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string errorText(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "websocket: close frame received";
    if (ec == beast::error::timeout) return "i/o timeout";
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

    template <class F>
    void visit(F&& f) {
        if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) f(**p);
        if (auto* t = std::get_if<std::unique_ptr<TlsWS>>(&ws)) f(**t);
    }

    // The one dial path; only the TLS handshake differs between ws and wss.
    template <class WS, class... Args>
    Status dial(const WebSocketURL& url, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds timeout, Args&... args) {
        auto s = std::make_unique<WS>(ioc, args...);
        auto& tcpStream = beast::get_lowest_layer(*s);
        tcpStream.expires_at(deadline);
        if (auto ec = runOp(ioc, [&](auto h) { tcpStream.async_connect(endpoints, h); }))
            return failed(ec);
        if constexpr (std::is_same_v<WS, TlsWS>) {
            if (!SSL_set_tlsext_host_name(s->next_layer().native_handle(), url.host.c_str()))
                return fail("tls: cannot set server name");
            s->next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
            if (auto ec = runOp(ioc, [&](auto h) {
                    s->next_layer().async_handshake(asio::ssl::stream_base::client, h);
                }))
                return failed(ec);
        }
        tcpStream.expires_never();
        s->read_message_max(0);  // no size limit of our own
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        if (t.handshake_timeout.count() == 0) t.handshake_timeout = std::chrono::seconds(1);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        s->set_option(t);
        s->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        if (auto ec =
                runOp(ioc, [&](auto h) { s->async_handshake(url.hostHeader(), url.target, h); }))
            return failed(ec);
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

Status WebSocketConnection::resolve(const WebSocketURL& url) {
    tcp::resolver resolver(impl_->ioc);
    auto ec = runOp(impl_->ioc, [&](auto handler) {
        resolver.async_resolve(url.host, url.port,
                               [this, handler](beast::error_code e, auto results) mutable {
                                   impl_->endpoints = results;
                                   handler(e);
                               });
    });
    if (ec) return failed(ec);
    return {};
}

Status WebSocketConnection::connect(const WebSocketURL& url,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds upgradeTimeout) {
    if (!url.tls) return impl_->dial<PlainWS>(url, deadline, upgradeTimeout);
    impl_->tls.set_default_verify_paths();
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    return impl_->dial<TlsWS>(url, deadline, upgradeTimeout, impl_->tls);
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

Result<std::string_view> WebSocketConnection::read() {
    beast::error_code ec;
    auto& buffer = impl_->buffer;
    buffer.clear();
    impl_->visit(
        [&](auto& s) { ec = runOp(impl_->ioc, [&](auto h) { s.async_read(buffer, h); }); });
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
