#include "directory/hub_provider.h"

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
#include <variant>

#include "directory/wire.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// URLs and client messages

std::string toWebSocketURL(std::string_view hubURL) {
    std::string u = trimTrailingSlashes(hubURL);
    if (u.starts_with("wss://") || u.starts_with("ws://")) {
        // used unchanged
    } else if (u.starts_with("https://")) {
        u = "wss://" + u.substr(8);
    } else if (u.starts_with("http://")) {
        u = "ws://" + u.substr(7);
    } else {
        u = "ws://" + u;
    }
    return u + "/ws";
}

namespace {

std::string clientMessage(const char* type, int version, const std::string& key, const char* app,
                          const char* clientVersion) {
    JsonWriter w;
    w.beginObject().field("type", type);
    if (version != 0) w.field("version", version);
    if (!key.empty()) w.field("api_key", key);
    if (*app) w.field("app", app);
    if (*clientVersion) w.field("client_version", clientVersion);
    w.endObject();
    return w.take();
}

}  // namespace

std::string helloMessage(const std::string& apiKey) {
    return clientMessage("hello", 1, apiKey, "Korvane", "1.0.0") + "\n";
}

std::string resyncMessage(const std::string& apiKey) {
    return clientMessage("resync", 0, apiKey, "", "");
}

// ---------------------------------------------------------------------------------------------
// Provider state

HubProvider::HubProvider(std::string hubURL, std::string apiKey, std::shared_ptr<MetaSource> meta)
    : HubURL(std::move(hubURL)), APIKey(std::move(apiKey)), Meta(std::move(meta)) {
    sleepFn = [](const ContextPtr& ctx, std::chrono::seconds d) {
        // Waking early on cancellation only shortens the thread's exit: the loop tests for
        // cancellation before it connects again.
        ctx->waitFor(d);
    };
}

HubProvider::~HubProvider() = default;

Result<std::vector<Server>> HubProvider::Fetch(const ContextPtr&) {
    std::shared_lock lk(mu_);
    if (!lastError_.empty() && byID_.empty()) return fail(lastError_);
    return listLocked();
}

Result<std::vector<GameMode>> HubProvider::FetchGameModes(const ContextPtr&) {
    std::shared_lock lk(mu_);
    if (!filtersLoaded_ || filterMeta_.GameModes.empty())
        return fail("filter options not loaded from hub yet");
    return filterMeta_.GameModes;
}

Result<LocationsData> HubProvider::FetchLocations(const ContextPtr&) {
    std::shared_lock lk(mu_);
    if (!filtersLoaded_ || filterMeta_.Locations.Countries.empty())
        return fail("filter options not loaded from hub yet");
    return filterMeta_.Locations;
}

std::optional<FilterMeta> HubProvider::CachedFilterMeta() const {
    std::shared_lock lk(mu_);
    if (!filtersLoaded_) return std::nullopt;
    return filterMeta_;
}

bool HubProvider::FiltersReady() const {
    std::shared_lock lk(mu_);
    return filtersLoaded_;
}

HubStatus HubProvider::Status() const {
    std::shared_lock lk(mu_);
    return HubStatus{warming_, loaded_, total_, connected_, lastError_};
}

HubUpdate HubProvider::snapshotUpdate() const {
    std::shared_lock lk(mu_);
    HubUpdate u = progressLocked();
    u.Servers = listLocked();
    return u;
}

HubUpdate HubProvider::statsUpdate(std::vector<Server> batch) const {
    std::shared_lock lk(mu_);
    HubUpdate u = progressLocked();
    u.Servers = std::move(batch);
    u.StatsOnly = true;
    return u;
}

HubUpdate HubProvider::progressLocked() const {
    HubUpdate u;
    u.Warming = warming_;
    u.Loaded = loaded_;
    u.Total = total_;
    u.Connected = connected_;
    u.Error = lastError_;
    return u;
}

std::vector<Server> HubProvider::listLocked() const {
    std::vector<Server> out;
    out.reserve(byID_.size());
    for (const auto& [id, s] : byID_)
        out.push_back(s);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

Server hubToModel(const jr::json& j) {
    const auto& o = jr::object(j, "server");
    Server s = wire::listedServer(o);
    s.Continent = jr::str(o, "continent");
    s.Latitude = jr::optNumber(o, "latitude");
    s.Longitude = jr::optNumber(o, "longitude");
    return s;
}

std::vector<Server> serverList(const jr::json& o, const char* key) {
    const auto& arr = jr::array(o, key);
    std::vector<Server> out;
    out.reserve(arr.size());
    for (const auto& s : arr)
        out.push_back(hubToModel(s));
    return out;
}

FilterMeta hubFilterMetaFromMessage(const jr::json& o) {
    FilterMeta m;
    m.GameModes = wire::gameModes(o.contains("game_modes") ? o["game_modes"] : jr::json());
    if (const jr::json* loc = jr::member(o, "locations")) m.Locations = wire::locations(*loc);
    return m;
}

}  // namespace

HubProvider::Handled HubProvider::handleMessage(std::string_view text) {
    jr::json msg = jr::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object()) return {};
    std::string type;
    if (auto it = msg.find("type"); it != msg.end() && !it->is_null()) {
        if (!it->is_string()) return {};
        type = it->get<std::string>();
    }

    try {
        if (type == "welcome") {
            std::int64_t total = jr::i64(msg, "total");
            jr::i64(msg, "snapshot_version");  // must decode, not used
            {
                std::unique_lock lk(mu_);
                byID_.clear();
                total_ = total;
                loaded_ = 0;
                warming_ = true;
            }
            return {snapshotUpdate(), {}};
        }
        if (type == "batch") {
            auto batch = serverList(msg, "servers");
            {
                std::unique_lock lk(mu_);
                for (const auto& s : batch)
                    byID_[s.ID] = s;
            }
            return {statsUpdate(std::move(batch)), {}};
        }
        if (type == "delta") {
            auto upsert = serverList(msg, "upsert");
            std::vector<std::int64_t> remove;
            for (const auto& id : jr::array(msg, "remove")) {
                if (!id.is_number_integer()) jr::typeError("remove", "integer", id);
                remove.push_back(id.get<std::int64_t>());
            }
            {
                std::unique_lock lk(mu_);
                for (auto& s : upsert)
                    byID_[s.ID] = std::move(s);
                for (auto id : remove)
                    byID_.erase(id);
            }
            return {snapshotUpdate(), {}};
        }
        if (type == "progress") {
            std::int64_t loaded = jr::i64(msg, "loaded"), total = jr::i64(msg, "total");
            bool warming = jr::boolean(msg, "warming");
            {
                std::unique_lock lk(mu_);
                loaded_ = loaded;
                total_ = total;
                warming_ = warming;
            }
            return {statsUpdate({}), {}};
        }
        if (type == "snapshot_complete") {
            std::int64_t total = jr::i64(msg, "total");
            {
                std::unique_lock lk(mu_);
                total_ = total;
                loaded_ = total;
                warming_ = false;
            }
            return {snapshotUpdate(), {}};
        }
        if (type == "filter_options") {
            FilterMeta meta = hubFilterMetaFromMessage(msg);
            HubUpdate u;
            {
                std::unique_lock lk(mu_);
                filterMeta_ = meta;
                filtersLoaded_ = !meta.GameModes.empty() || !meta.Locations.Countries.empty();
                u.Warming = warming_;
                u.Loaded = loaded_;
                u.Total = total_;
                u.Connected = connected_;
            }
            u.FiltersOnly = true;
            u.FilterMeta = std::move(meta);
            return {std::move(u), {}};
        }
        if (type == "error") {
            return {{}, kv::Error(jr::str(msg, "message"))};
        }
    } catch (const std::exception&) {
        // A record that does not decode is skipped like any other bad message.
        return {};
    }
    return {snapshotUpdate(), {}};
}

// ---------------------------------------------------------------------------------------------
// One WebSocket session

namespace {

struct ParsedURL {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
};

Result<ParsedURL> parseWebSocketURL(const std::string& url) {
    ParsedURL p;
    std::string_view rest(url);
    if (rest.starts_with("wss://")) {
        p.tls = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        return fail("malformed ws or wss URL");
    }
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("malformed ws or wss URL");
        p.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(":")) p.port = std::string(after.substr(1));
    } else {
        auto colon = authority.rfind(':');
        p.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
    }
    if (p.host.empty()) return fail("malformed ws or wss URL");
    if (p.port.empty()) p.port = p.tls ? "443" : "80";
    return p;
}

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Everything of one session lives on one io_context, run by the subscribing thread; other
// threads only post to it.
struct HubProvider::Connection {
    asio::io_context ioc;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::variant<std::monostate, std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = false;

    template <class F>
    void visit(F&& f) {
        if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) f(**p);
        if (auto* t = std::get_if<std::unique_ptr<TlsWS>>(&ws)) f(**t);
    }

    // Queues a text frame; frames go out one at a time in order. Runs on the io thread.
    void send(std::string text) {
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

namespace {

std::string errorText(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "websocket: close frame received";
    if (ec == beast::error::timeout) return "i/o timeout";
    return ec.message();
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

kv::Error HubProvider::runSession(const ContextPtr& ctx, const UpdateFn& onUpdate) {
    auto url = parseWebSocketURL(toWebSocketURL(HubURL));
    if (!url) return kv::Error::wrap("hub connect", url.error());

    auto conn = std::make_shared<Connection>();
    asio::io_context& ioc = conn->ioc;
    const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout;

    // Dial: resolve, connect, (TLS), WebSocket upgrade, all within the handshake time-out.
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    ec = runOp(ioc, [&](auto handler) {
        resolver.async_resolve(url->host, url->port,
                               [&endpoints, handler](beast::error_code e, auto results) mutable {
                                   endpoints = results;
                                   handler(e);
                               });
    });
    auto dialFailed = [&](const std::string& why) {
        return kv::Error::wrap("hub connect", kv::Error(why));
    };
    if (ec) return dialFailed(errorText(ec));
    if (ctx->done()) return kv::Error(ctx->err());

    auto configure = [&](auto& ws) {
        ws.read_message_max(0);  // no size limit of our own
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(handshakeTimeout);
        if (t.handshake_timeout.count() == 0) t.handshake_timeout = std::chrono::seconds(1);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    };
    std::string hostHeader =
        url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (!((url->tls && url->port == "443") || (!url->tls && url->port == "80")))
        hostHeader += ":" + url->port;

    // The cancellation of the context closes the socket, so a blocked read ends at once.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);

    if (url->tls) {
        conn->tls.set_default_verify_paths();
        conn->tls.set_verify_mode(asio::ssl::verify_peer);
        auto ws = std::make_unique<TlsWS>(ioc, conn->tls);
        auto& tcpStream = beast::get_lowest_layer(*ws);
        tcpStream.expires_at(deadline);
        ec = runOp(ioc, [&](auto h) { tcpStream.async_connect(endpoints, h); });
        if (ec) return dialFailed(errorText(ec));
        if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str()))
            return dialFailed("tls: cannot set server name");
        ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
        ec = runOp(ioc, [&](auto h) {
            ws->next_layer().async_handshake(asio::ssl::stream_base::client, h);
        });
        if (ec) return dialFailed(errorText(ec));
        tcpStream.expires_never();
        configure(*ws);
        ec = runOp(ioc, [&](auto h) { ws->async_handshake(hostHeader, url->target, h); });
        if (ec) return dialFailed(errorText(ec));
        conn->ws = std::move(ws);
    } else {
        auto ws = std::make_unique<PlainWS>(ioc);
        auto& tcpStream = beast::get_lowest_layer(*ws);
        tcpStream.expires_at(deadline);
        ec = runOp(ioc, [&](auto h) { tcpStream.async_connect(endpoints, h); });
        if (ec) return dialFailed(errorText(ec));
        tcpStream.expires_never();
        configure(*ws);
        ec = runOp(ioc, [&](auto h) { ws->async_handshake(hostHeader, url->target, h); });
        if (ec) return dialFailed(errorText(ec));
        conn->ws = std::move(ws);
    }

    {
        std::lock_guard lk(connMu_);
        conn_ = conn;
    }
    // Handlers posted to the session hold it weakly: a pending handler must not keep the
    // io_context that owns it alive.
    std::weak_ptr<Connection> weak = conn;
    CancelCallback onCancel(ctx, [weak, cancelled] {
        cancelled->store(true);
        if (auto c = weak.lock())
            asio::post(c->ioc, [weak] {
                if (auto c2 = weak.lock()) c2->shut();
            });
    });
    struct Release {
        HubProvider* self;
        std::shared_ptr<Connection> conn;
        ~Release() {
            {
                std::lock_guard lk(self->connMu_);
                if (self->conn_ == conn) self->conn_.reset();
            }
            conn->shut();
        }
    } release{this, conn};

    {
        std::unique_lock lk(mu_);
        connected_ = true;
        lastError_.clear();
        warming_ = true;
        loaded_ = 0;
    }
    if (onUpdate) onUpdate(snapshotUpdate());

    // Hello first; a resync queued meanwhile follows it in order.
    std::string hello = helloMessage(APIKey);
    conn->writing = true;
    conn->visit([&](auto& ws) {
        ws.text(true);
        ec = runOp(ioc, [&](auto h) { ws.async_write(asio::buffer(hello), h); });
    });
    conn->writing = false;
    if (ec) return kv::Error::wrap("hub hello", kv::Error(errorText(ec)));
    conn->writeNext();

    beast::flat_buffer buffer;
    for (;;) {
        if (ctx->done()) return kv::Error(ctx->err());
        buffer.clear();
        conn->visit([&](auto& ws) { ec = runOp(ioc, [&](auto h) { ws.async_read(buffer, h); }); });
        if (ec) {
            if (cancelled->load() || ctx->done()) return kv::Error(ctx->err());
            return kv::Error::wrap("hub read", kv::Error(errorText(ec)));
        }
        auto data = buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        Handled h = handleMessage(text);
        if (h.end) return *h.end;
        if (h.update && onUpdate) onUpdate(std::move(*h.update));
    }
}

void HubProvider::Subscribe(const ContextPtr& ctx, UpdateFn onUpdate) {
    std::chrono::seconds delay(1);
    while (!ctx->done()) {
        kv::Error err = runSession(ctx, onUpdate);
        {
            std::unique_lock lk(mu_);
            connected_ = false;
            lastError_ = err.text();
        }
        if (onUpdate) onUpdate(snapshotUpdate());
        if (ctx->done()) return;
        sleepFn(ctx, delay);
        if (delay < std::chrono::seconds(30)) delay *= 2;
    }
}

void HubProvider::Resync() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lk(connMu_);
        conn = conn_;
    }
    if (!conn) return;
    std::weak_ptr<Connection> weak = conn;
    asio::post(conn->ioc, [weak, msg = resyncMessage(APIKey)]() mutable {
        if (auto c = weak.lock()) c->send(std::move(msg));
    });
}

}  // namespace kv
