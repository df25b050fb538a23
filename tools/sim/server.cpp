/*
 * Serves the simulator's HTTP side and passes WebSocket upgrades at /ws to a hub session. serve()
 * sets up the shared state, the accept loop, the ticker and the signal handling. Each connection
 * becomes an HttpSession, which reads a request, has route() build a Reply, writes it and reads
 * again while the connection is kept. route() works from one snapshot of the world, and
 * withFault() can replace or delay an API answer. Control paths change the same Shared object that
 * the sessions read, so a setting made on one connection takes effect on the others.
 */
#include "server.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "art.h"
#include "catalog.h"
#include "net.h"
#include "pages.h"
#include "text.h"
#include "world_edit.h"

namespace kvsim {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// An answer before it becomes an HTTP message. The body is shared and constant, so one text can
// serve many replies, and a null body is sent as empty. The session acts on delayMs and close;
// they do not appear in the answer itself.
struct Reply {
    http::status status = http::status::ok;
    std::string contentType = kJson;
    std::shared_ptr<const std::string> body;
    int delayMs = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;
};

Reply make(http::status st, std::string contentType, std::string body) {
    Reply r;
    r.status = st;
    r.contentType = std::move(contentType);
    r.body = std::make_shared<const std::string>(std::move(body));
    return r;
}

// Shares the caller's text instead of copying it. Status and content type keep Reply's defaults,
// 200 and JSON.
Reply json(std::shared_ptr<const std::string> body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

Reply json(std::string body) {
    return make(http::status::ok, kJson, std::move(body));
}

Reply notFound(std::string what) {
    return make(http::status::not_found, kText, "not found: " + what + "\n");
}

Reply page(http::status st, std::string html) {
    Reply r = make(st, kHtml, std::move(html));
    r.headers.emplace_back("Content-Security-Policy", kPageCsp);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

// Null bytes mean there is no such picture and give a 404, which carries no cache header.
Reply image(std::shared_ptr<const std::string> bytes, const char* contentType,
            const std::string& what) {
    if (!bytes) return notFound(what);
    Reply r;
    r.contentType = contentType;
    r.body = std::move(bytes);
    r.headers.emplace_back("Cache-Control", "public, max-age=3600");
    return r;
}

Reply controlError(const std::string& why) {
    kv::JsonWriter w;
    w.beginObject().field("ok", false).field("error", why).endObject();
    return make(http::status::bad_request, kJson, w.take());
}

// A target's fault, if any, takes the place of (or delays) its real answer.
Reply withFault(Shared& sh, Target t, const char* contentType, const std::function<Reply()>& real) {
    // A copy taken once, so status, body and delay belong together even if a control request
    // changes the fault meanwhile. Status is looked at before body, and real() runs when neither
    // is set, so a fault with just a delay still gives the real answer.
    RestFault f = sh.faults.rest(t);
    Reply r;
    if (f.status) {
        r = make(static_cast<http::status>(*f.status), kText,
                 "simulated status " + std::to_string(*f.status) + "\n");
        // A custom body goes out under the target's usual content type, so the client sees an
        // error status with the kind of content it expects.
        if (f.body) {
            r.contentType = contentType;
            r.body = std::make_shared<const std::string>(*f.body);
        }
        // 1xx, 204 and 304 answers carry no body; the HTTP writer refuses one.
        if ((*f.status >= 100 && *f.status < 200) || *f.status == 204 || *f.status == 304)
            r.body = std::make_shared<const std::string>();
    } else if (f.body) {
        r = make(http::status::ok, contentType, *f.body);
    } else {
        r = real();
    }
    // Set after the branches because each of them assigns r anew and would lose it.
    r.delayMs = f.delayMs;
    return r;
}

// substr cuts to the available length, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One path segment between a prefix and a suffix, %-decoded; nothing when it spans segments.
std::optional<std::string> segment(std::string_view path, std::string_view prefix,
                                   std::string_view suffix) {
    // The length test keeps prefix and suffix from sharing characters. "/api/server/players"
    // starts with "/api/server/" and ends with "/players", but its 19 characters are fewer than 12
    // + 8, so it is not a players request with an empty address.
    if (!startsWith(path, prefix) || !endsWith(path, suffix) ||
        path.size() < prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view raw = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // The slash is sought before decoding, so an encoded %2F stays part of the segment.
    if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
    return percentDecode(raw, false);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Each fault setter runs after its parser has accepted the parameters, so a refused request leaves
// the current faults as they were.
Reply control(Shared& sh, std::string_view path, std::string_view query) {
    auto params = parseQuery(query);
    if (!params) return controlError("malformed %-escape in the query");
    auto ok = [] { return json(std::string("{\"ok\":true}")); };
    if (path == "/_sim/fault") {
        std::optional<Target> t;
        // With a repeated target the last one counts; if that one is unknown, t becomes empty
        // again and the request is refused.
        for (const auto& [k, v] : *params)
            if (k == "target") t = targetNamed(v);
        if (!t)
            return controlError(
                "target must be one of servers, gamemodes, locations, server, players, flags, "
                "maps, geo");
        auto f = parseRestFault(*t, *params);
        if (!f) return controlError(f.error());
        sh.faults.setRest(*t, std::move(*f));
        return ok();
    }
    if (path == "/_sim/hub") {
        auto f = parseHubFault(*params);
        if (!f) return controlError(f.error());
        sh.faults.setHub(std::move(*f));
        return ok();
    }
    if (path == "/_sim/hostile") {
        auto f = parseHostileFault(*params);
        if (!f) return controlError(f.error());
        sh.hostile.set(*f);
        return ok();
    }
    if (path == "/_sim/a2s") {
        auto s = parseA2sSettings(*params);
        if (!s) return controlError(s.error());
        sh.a2s.set(*s);
        return ok();
    }
    if (path == "/_sim/a2s_hostile") {
        auto h = parseA2sHostile(*params);
        if (!h) return controlError(h.error());
        sh.a2s.set(*h);
        return ok();
    }
    // Resets the fault boards alone. The world, with its past ticks and edits, and the counters
    // stay as they are.
    if (path == "/_sim/reset") {
        sh.faults.reset();
        sh.hostile.set({});
        sh.a2s.reset();
        return ok();
    }
    if (path == "/_sim/tick") {
        // Goes through the hub registry and not straight to the world, so that open sessions
        // receive the same changes this reply lists.
        TickResult r = sh.hub.tick();
        kv::JsonWriter w;
        w.beginObject().key("upserted").beginArray();
        for (auto id : r.upserted)
            w.value(id);
        w.endArray().key("removed").beginArray();
        for (auto id : r.removed)
            w.value(id);
        w.endArray().endObject();
        return json(w.take());
    }
    if (path == "/_sim/set") {
        std::string why;
        auto edit = parseServerEdit(*params, why);
        if (!edit) return controlError(why);
        // edit() can still refuse an edit that parsed well; it then puts its reason into why.
        if (!sh.hub.edit(*edit, why)) return controlError(why);
        return ok();
    }
    if (path == "/_sim/stats") {
        // Server count and version come from one snapshot, so they agree with each other even
        // while ticks run.
        auto view = sh.world.current();
        return json(sh.stats.json(static_cast<std::int64_t>(view->servers().size()),
                                  sh.world.seed(), view->version(), sh.world.ticks()));
    }
    return notFound(std::string(path));
}

Reply route(Shared& sh, const http::request<http::string_body>& req) {
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    // Control requests leave here, before the counters below, so steering the simulator does not
    // alter the request statistics.
    if (startsWith(path, "/_sim/")) {
        if (req.method() != http::verb::get) {
            Reply r = make(http::status::method_not_allowed, kText, "only GET\n");
            r.headers.emplace_back("Allow", "GET");
            return r;
        }
        return control(sh, path, query);
    }

    // Which route and fault target the request belongs to, for the counters.
    std::string key = "other";
    std::optional<Target> t;
    std::optional<std::string> arg;
    // A segment() that does not match leaves arg empty and the chain moves on, so arg holds a
    // value exactly when key contains a star; the code below dereferences it on that basis. The
    // star also gives the counters one entry per route and not one per address.
    if (path == "/api/servers") {
        key = "/api/servers", t = Target::Servers;
    } else if (path == "/api/gamemodes") {
        key = "/api/gamemodes", t = Target::GameModes;
    } else if (path == "/api/locations") {
        key = "/api/locations", t = Target::Locations;
    } else if ((arg = segment(path, "/api/server/", "/players"))) {
        key = "/api/server/*/players", t = Target::Players;
    } else if ((arg = segment(path, "/api/server/", ""))) {
        key = "/api/server/*", t = Target::Server;
    } else if ((arg = segment(path, "/img/flags/", ".svg"))) {
        key = "/img/flags/*", t = Target::Flags;
    } else if ((arg = segment(path, "/img/maps/", ".webp"))) {
        key = "/img/maps/*", t = Target::Maps;
    } else if ((arg = segment(path, "/server/", ""))) {
        key = "/server/*";
    } else if ((arg = segment(path, "/country/", ""))) {
        key = "/country/*";
    } else if (path == "/json") {
        key = "/json", t = Target::Geo;
    } else if (path == "/ws") {
        key = "/ws";
    }
    // Counted before the method check, so a refused POST shows up too. Pages and /ws have no fault
    // target and pass null.
    sh.stats.request(key, t ? targetName(*t) : nullptr);

    if (req.method() != http::verb::get) {
        Reply r = make(http::status::method_not_allowed, kText, "only GET\n");
        r.headers.emplace_back("Allow", "GET");
        return r;
    }

    // Held for the whole request, so a tick on the other thread cannot change the data between
    // lookup and output. The lambdas below borrow view and arg by reference, which works because
    // withFault() calls them before it returns.
    auto view = sh.world.current();
    const std::uint64_t seed = sh.world.seed();
    if (key == "/api/servers")
        return withFault(sh, Target::Servers, kJson, [&] {
            // When several of these are set the last assignment wins: empty records over the deep
            // list, and that over the bomb. A compressed body then skips the list faults below.
            HostileFault h = sh.hostile.get();
            std::shared_ptr<const std::string> gz;
            if (h.gzipBomb > 0) gz = gzipBomb(h.gzipBomb);
            if (h.deepList > 0) gz = gzipRepeated("", "[", h.deepList, "");
            // The last record is in the closing part so that no comma trails: 3 repeats "{},"
            // twice and ends with "{}]}", giving three records in valid JSON.
            if (h.emptyRecords > 0)
                gz = gzipRepeated("{\"servers\":[", "{},", h.emptyRecords - 1, "{}]}");
            if (gz) {
                Reply r = json(gz);
                r.headers.emplace_back("Content-Encoding", "gzip");
                return r;
            }
            // Read again because withFault() does not hand its copy to the lambda. The plain list
            // is used unless one of the three list settings asks for a special one.
            RestFault f = sh.faults.rest(Target::Servers);
            Reply r;
            if (!f.listError && !f.listMessage && !f.nullOptionals)
                r = json(view->listBody());
            else
                r = json(
                    view->listBodyWith(f.nullOptionals, f.listError, f.listMessage.value_or("")));
            // Works on whichever body was chosen above, so added records combine with the list
            // faults.
            if (h.addsRecords()) r = json(withRecords(*r.body, "\"servers\":[", hostileRecords(h)));
            return r;
        });
    if (key == "/api/gamemodes")
        return withFault(sh, Target::GameModes, kJson, [] { return json(gameModesJson()); });
    if (key == "/api/locations")
        return withFault(sh, Target::Locations, kJson, [&] { return json(view->locationsBody()); });
    if (key == "/api/server/*")
        return withFault(sh, Target::Server, kJson, [&] {
            RecPtr s = view->byAddress(*arg);
            return s ? json(detailJson(*s)) : notFound("server " + *arg);
        });
    if (key == "/api/server/*/players")
        return withFault(sh, Target::Players, kJson, [&] {
            RecPtr s = view->byAddress(*arg);
            if (!s) return notFound("server " + *arg);
            // Checked after the lookup, so an unknown address gets its 404 even while this fault
            // is set.
            if (std::size_t deep = sh.hostile.get().deepPlayers) {
                Reply r = json(gzipRepeated("", "[", deep, ""));
                r.headers.emplace_back("Content-Encoding", "gzip");
                return r;
            }
            return json(
                playersJson(*s, seed, sh.faults.rest(Target::Players).playersError.value_or("")));
        });
    if (key == "/img/flags/*")
        return withFault(sh, Target::Flags, "image/svg+xml",
                         [&] { return image(flagSvg(*arg), "image/svg+xml", "flag " + *arg); });
    if (key == "/img/maps/*")
        return withFault(sh, Target::Maps, "image/webp",
                         [&] { return image(mapWebp(*arg), "image/webp", "map " + *arg); });
    if (key == "/json")
        return withFault(sh, Target::Geo, kJson, [&] {
            // Ample room: parseOptions() bounds the position, so the longest text is
            // "-90.0000,-180.0000", 18 characters.
            char loc[64];
            std::snprintf(loc, sizeof loc, "%.4f,%.4f", sh.opts.geoLat, sh.opts.geoLon);
            kv::JsonWriter w;
            w.beginObject()
                .field("ip", "127.0.0.1")
                .field("hostname", "localhost")
                .field("loc", loc)
                .field("org", "korvane-sim")
                .endObject();
            return json(w.take());
        });
    if (key == "/server/*") {
        RecPtr s = view->byAddress(*arg);
        if (!s)
            return page(http::status::not_found,
                        "<!doctype html><title>Not found</title><p>No such server.</p>\n");
        return page(http::status::ok, serverPage(*s, seed));
    }
    if (key == "/country/*") {
        // Lower-cased first, so /country/DE and /country/de look up the same code.
        const CountryInfo* c = findCountry(lower(*arg));
        if (!c)
            return page(http::status::not_found,
                        "<!doctype html><title>Not found</title><p>No such country.</p>\n");
        return page(http::status::ok, countryPage(*c, *view));
    }
    // Reached by a plain GET; a proper upgrade request is taken by HttpSession before route() is
    // called.
    if (key == "/ws")
        return make(http::status::upgrade_required, kText, "the hub speaks WebSocket here\n");
    if (path == "/") return page(http::status::ok, indexPage());
    return notFound(std::string(path));
}

// One client connection. Every pending operation's callback holds a shared_ptr to the session, so
// it lives while something is pending and goes away when a callback starts nothing new. Its
// callbacks run on the strand that serve() gave the socket, so the members need no lock.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Shared& sh, tcp::socket sock)
        : sh_(sh), stream_(std::move(sock)), timer_(stream_.get_executor()) {}

    void start() { read(); }

  private:
    void read() {
        // A parser handles a single message, so each request gets a new one. buffer_ is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        // A request beyond 16 KiB of header or 64 KiB of body fails the read, and onRead() then
        // drops the connection.
        parser_->header_limit(16 * 1024);
        parser_->body_limit(64 * 1024);
        // Covers the idle wait for the next request as well as the reading of it.
        stream_.expires_after(std::chrono::seconds(120));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // The client closed between requests, so this side ends its own half cleanly. Other
        // errors, such as a timeout, just let the session go, which closes the socket.
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) return;
        auto req = parser_->release();
        // A view into req, so it must not be used after req is moved to upgrade().
        std::string_view target(req.target().data(), req.target().size());
        if (websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/ws") {
            upgrade(std::move(req));
            return;
        }
        Reply r = route(sh_, req);
        if (sh_.opts.verbose)
            std::fprintf(stderr, "%s %s -> %u\n", std::string(req.method_string()).c_str(),
                         std::string(target).c_str(), static_cast<unsigned>(r.status));
        bool keepAlive = req.keep_alive() && !r.close;
        unsigned version = req.version();
        if (r.delayMs > 0) {
            // The timer runs on this connection's strand; other connections go on being served.
            stream_.expires_never();
            timer_.expires_after(std::chrono::milliseconds(r.delayMs));
            // keepAlive and version are copied because req is gone by the time the timer fires.
            timer_.async_wait([self = shared_from_this(), r = std::move(r), keepAlive,
                               version](beast::error_code ec) mutable {
                if (!ec) self->write(std::move(r), keepAlive, version);
            });
            return;
        }
        write(std::move(r), keepAlive, version);
    }

    void upgrade(http::request<http::string_body> req) {
        // route() never sees an upgrade, so the request is counted here. A refused one also counts
        // as a hub attempt.
        sh_.stats.request("/ws", nullptr);
        sh_.stats.hubAttempt();
        if (sh_.opts.verbose) std::fprintf(stderr, "GET /ws (upgrade)\n");
        if (sh_.faults.hub().refuse) {
            Reply r = make(http::status::service_unavailable, kText, "hub unavailable\n");
            r.close = true;
            write(std::move(r), false, req.version());
            return;
        }
        // Raw frames come before mute when both are set. Each branch moves the stream to its new
        // owner, so this session must not touch it afterwards and ends once the callback returns.
        if (HostileFault h = sh_.hostile.get(); h.rawSession()) {
            startHostileSession(std::move(stream_), std::move(req), h);
            return;
        }
        if (sh_.hostile.get().mute) {
            startMuteSession(std::move(stream_), std::move(req));
            return;
        }
        startHubSession(sh_, std::move(stream_), std::move(req));
    }

    void write(Reply r, bool keepAlive, unsigned version) {
        using Body = http::span_body<const char>;
        // The span body merely points at the text, and async_write needs message and text until it
        // completes; the callback therefore holds both res and body.
        auto res = std::make_shared<http::response<Body>>();
        res->result(r.status);
        res->version(version);
        res->set(http::field::server, "korvane-sim");
        res->set(http::field::content_type, r.contentType);
        for (const auto& [f, v] : r.headers)
            res->set(f, v);
        // A 405 ends the connection whatever the client asked for.
        if (r.status == http::status::method_not_allowed) keepAlive = false;
        // Must follow version(), because the Connection header needed differs between HTTP/1.0 and
        // 1.1.
        res->keep_alive(keepAlive);
        auto body = r.body ? r.body : std::make_shared<const std::string>();
        res->body() = Body::value_type(body->data(), body->size());
        // Derives Content-Length from the body, so the body has to be in place first.
        res->prepare_payload();
        stream_.expires_after(std::chrono::seconds(60));
        http::async_write(
            stream_, *res,
            [self = shared_from_this(), res, body, keepAlive](beast::error_code ec, std::size_t) {
                if (ec) return;
                if (!keepAlive) {
                    // Closes the sending half, so the client reads the full answer and then the
                    // end of the stream.
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                    return;
                }
                self->read();
            });
    }

    Shared& sh_;
    // Declared before timer_, which is built from this stream's executor.
    beast::tcp_stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Runs until SIGINT or SIGTERM and then returns 0. Failures to open, bind or listen throw, and
// main() reports them.
int serve(const Options& opts, World& world) {
    // Declared before the I/O context so it outlives every session the context still holds.
    Shared shared(opts, world);
    // Applied before the first accept, so even the first request meets them.
    for (const auto& [t, f] : opts.faults)
        shared.faults.setRest(t, f);
    if (opts.hubFault) shared.faults.setHub(*opts.hubFault);

    net::io_context ioc(opts.threads);
    tcp::acceptor acceptor(ioc);
    tcp::endpoint ep(net::ip::make_address_v4(opts.bind), static_cast<unsigned short>(opts.port));
    acceptor.open(ep.protocol());
    // Has to come before bind(); it lets a restarted simulator take the port while old connections
    // still linger in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(net::socket_base::max_listen_connections);

    // Each accepted socket gets its own strand: two threads can serve different connections, but
    // never run callbacks of one at the same time. A failed accept is skipped and the loop goes on
    // until the operation is aborted. The captures by reference hold because run() below blocks in
    // this function.
    std::function<void()> accept = [&] {
        acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket sock) {
            if (!ec) std::make_shared<HttpSession>(shared, std::move(sock))->start();
            if (ec != net::error::operation_aborted) accept();
        });
    };
    accept();

    net::steady_timer ticker(net::make_strand(ioc));
    // Re-armed after the tick is done, so automatic ticks never overlap; the real period is the
    // interval plus the time a tick takes.
    std::function<void()> arm = [&] {
        ticker.expires_after(std::chrono::milliseconds(opts.deltaIntervalMs));
        ticker.async_wait([&](beast::error_code ec) {
            if (ec) return;
            shared.hub.tick();
            arm();
        });
    };
    if (opts.deltaIntervalMs > 0) arm();

    std::shared_ptr<void> a2s;
    if (opts.a2s) a2s = startA2s(shared, ioc);

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    // Makes every run() return without waiting for open connections or delayed replies.
    signals.async_wait([&](beast::error_code, int) { ioc.stop(); });

    // Asks the acceptor for the port, because with --port 0 the system picks one and opts.port
    // stays 0.
    std::printf("korvane-sim listening on %s:%u\n", opts.bind.c_str(),
                static_cast<unsigned>(acceptor.local_endpoint().port()));
    // Output to a pipe is buffered, and a script waiting for this line would otherwise not see it.
    std::fflush(stdout);

    std::vector<std::thread> extra;
    // Starts at 1 because the calling thread runs the loop too: --threads 2 adds one thread.
    for (int i = 1; i < opts.threads; ++i)
        extra.emplace_back([&] { ioc.run(); });
    ioc.run();
    // The threads use this function's locals by reference, so they must end before it returns.
    for (auto& t : extra)
        t.join();
    return 0;
}

}  // namespace kvsim
