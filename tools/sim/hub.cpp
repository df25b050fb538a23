// The hub: one WebSocket session per client. After the client's hello it sends the whole list
// (welcome, batches with progress, snapshot_complete, filter_options) and then every tick's
// delta. Messages leave through one queue per session, so writes never overlap and the
// initial transfer is cut into batches only as fast as the client takes them.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>

#include "net.h"

namespace kvsim {

namespace {

using Msg = std::shared_ptr<const std::string>;

Msg text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

std::string errorMessage(std::string_view message) {
    std::string out = "{\"type\":\"error\",\"message\":";
    kv::JsonWriter::appendString(out, message);
    out.push_back('}');
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool sameKey(const std::string& want, const std::string& got) {
    return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

// One client's connection, driven by its phase: AwaitHello until a hello is accepted, Transfer
// while the list goes out, then Live; a resync goes back to Transfer. Messages pass through queue_
// to pump, which writes one at a time and asks refill for more when the queue is empty. Pending
// handlers hold the session by shared_ptr while the registry holds it weakly, so it dies once no
// operation is outstanding. Changes reach it by a post to its executor, which is why its members
// have no lock.
class HubSession : public std::enable_shared_from_this<HubSession> {
  public:
    HubSession(Shared& shared, beast::tcp_stream stream, http::request<http::string_body> req)
        : shared_(shared),
          ws_(std::move(stream)),
          req_(std::move(req)),
          timer_(ws_.get_executor()) {}

    // opened_ is set after a successful handshake, so a failed one is not counted as closed
    // without having been counted as opened.
    ~HubSession() {
        if (opened_) shared_.stats.sessionClosed();
    }

    void start() {
        int delay = shared_.faults.hub().handshakeDelayMs;
        if (delay > 0) {
            timer_.expires_after(std::chrono::milliseconds(delay));
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->accept();
            });
        } else {
            accept();
        }
    }

    net::any_io_executor executor() { return ws_.get_executor(); }

    // A tick's changes (posted onto this session's strand).
    void deliver(std::uint64_t version, Msg delta, Msg filterOptions) {
        // Before the hello there is no snapshot to change; the one taken later by attach includes
        // this tick.
        if (dead_ || closing_ || phase_ == Phase::AwaitHello) return;
        // Changes the current snapshot already holds (posted before a resync took it).
        if (view_ && version <= view_->version()) return;
        // The real delta is replaced for this session, but its filterOptions still go out.
        // churned_ carries the ids from one tick to the next so that the next churning delta can
        // remove them.
        if (int churn = shared_.hostile.get().idChurn; churn > 0)
            delta = text(shared_.churn.next(churn, churned_));
        if (int grow = shared_.hostile.get().grow; grow > 0)
            delta = text(shared_.churn.next(grow, churned_, /*keep=*/true));
        if (backlog() > kMaxBacklog) {
            // A client that stopped reading would otherwise hold every later change here.
            dropConnection();
            return;
        }
        bool binary = shared_.faults.hub().binary;
        // A delta must not overtake the batches it applies to, so it waits in pending_ until
        // refill has queued snapshot_complete.
        if (phase_ == Phase::Transfer) {
            pending_.push_back({std::move(delta), binary, 0});
            if (filterOptions) pending_.push_back({std::move(filterOptions), false, 0});
            return;
        }
        queue_.push_back({std::move(delta), binary, 0});
        if (filterOptions) queue_.push_back({std::move(filterOptions), false, 0});
        pump();
    }

  private:
    static constexpr std::size_t kMaxBacklog = 64u << 20;

    enum class Phase { AwaitHello, Transfer, Live };
    // The frame type is fixed when the message is queued, so switching the binary fault affects
    // later messages and not those already waiting.
    struct Out {
        Msg msg;  // null: a pause of pauseMs
        bool binary;
        int pauseMs;
    };

    // Pauses hold no bytes, and the message being written has already left queue_, so neither
    // counts towards kMaxBacklog.
    std::size_t backlog() const {
        std::size_t bytes = 0;
        for (const auto& o : queue_)
            if (o.msg) bytes += o.msg->size();
        for (const auto& o : pending_)
            if (o.msg) bytes += o.msg->size();
        return bytes;
    }

    void accept() {
        // The TCP stream's own timer is turned off because the WebSocket stream brings its own
        // timeouts, set next. These options must be in place before async_accept, which sends the
        // decorated response.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "korvane-sim"); }));
        ws_.read_message_max(1 << 20);
        ws_.async_accept(req_,
                         [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    void onAccept(beast::error_code ec) {
        if (ec) return;
        opened_ = true;
        shared_.stats.sessionOpened();
        read();
        auto drop = shared_.faults.hub().dropAfter;
        // A count of 0 is handled here, since pump and onWrite would not look at it until there
        // was a message to send.
        if (drop && *drop == 0) dropConnection();
    }

    void read() {
        ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            end();
            return;
        }
        std::string msg = beast::buffers_to_string(rbuf_.data());
        // async_read appends to the buffer, so without this the next message would arrive glued to
        // this one.
        rbuf_.consume(rbuf_.size());
        handleClientMessage(msg);
        if (!dead_) read();
    }

    // Text that is not JSON, not an object or has no known type is ignored and the session goes
    // on. A hello and a resync both start a full transfer, and both must carry the key when one is
    // configured.
    void handleClientMessage(const std::string& msg) {
        if (closing_) return;
        // The client ends its hello with a line feed; json::parse takes surrounding white space.
        auto j = nlohmann::json::parse(msg, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return;
        auto type = j.find("type");
        if (type == j.end() || !type->is_string()) return;
        const std::string& t = type->get_ref<const std::string&>();
        if (t != "hello" && t != "resync") return;
        if (t == "resync") shared_.stats.resync();
        if (shared_.opts.hubKey) {
            auto key = j.find("api_key");
            if (key == j.end() || !key->is_string() ||
                !sameKey(*shared_.opts.hubKey, key->get_ref<const std::string&>())) {
                failAndClose("invalid api key");
                return;
            }
        }
        HubFault f = shared_.faults.hub();
        if (f.sendError) {
            failAndClose(*f.sendError);
            return;
        }
        startTransfer(f);
    }

    // Going back to AwaitHello keeps deliver and refill from adding anything behind the error.
    // closeAfterFlush_ then makes pump close once the error has gone out; a write in progress
    // finishes first.
    void failAndClose(std::string_view message) {
        phase_ = Phase::AwaitHello;
        queue_.clear();
        pending_.clear();
        queue_.push_back({text(errorMessage(message)), false, 0});
        closeAfterFlush_ = true;
        pump();
    }

    void startTransfer(const HubFault& f) {
        // Attaching again on a resync gives a newer view, whose version then lets deliver skip
        // changes posted earlier but already included.
        view_ = shared_.hub.attach(shared_from_this());
        // Whatever of an earlier transfer has not gone out yet is superseded by this one.
        queue_.clear();
        pending_.clear();
        // The cancelled wait returns without touching pausing_, so it has to be cleared here or
        // pump would stay blocked.
        if (pausing_) {
            timer_.cancel();
            pausing_ = false;
        }
        phase_ = Phase::Transfer;
        batchSize_ = static_cast<std::size_t>(f.batchSize ? *f.batchSize : shared_.opts.batchSize);
        batches_ = view_->batches(batchSize_);
        nextBatch_ = 0;
        loaded_ = 0;

        const auto total = static_cast<std::int64_t>(view_->servers().size());
        kv::JsonWriter w;
        w.beginObject()
            .field("type", "welcome")
            .field("snapshot_version", static_cast<std::int64_t>(view_->version()))
            .field("total", total)
            .endObject();
        queue_.push_back({text(w.take()), false, 0});
        if (f.garbage) {
            queue_.push_back({text("this is not json {"), false, 0});
            queue_.push_back({text("{\"hello\":\"an object without a type\"}"), false, 0});
            queue_.push_back({text("{\"type\":\"mystery\",\"payload\":[1,2,3]}"), false, 0});
        }
        if (HostileFault h = shared_.hostile.get(); h.hubDeep > 0 || h.hubZeros > 0) {
            if (h.hubDeep > 0) queue_.push_back({text(repeated("", "[", h.hubDeep, "")), false, 0});
            // The last zero sits in the suffix to avoid a trailing comma: for hubZeros of 3, two
            // "0," units and "0]}" give [0,0,0]. The check above 0 also keeps the subtraction from
            // wrapping.
            if (h.hubZeros > 0)
                queue_.push_back({text(repeated("{\"type\":\"batch\",\"servers\":[", "0,",
                                                h.hubZeros - 1, "0]}")),
                                  false, 0});
        }
        if (f.stallMs > 0) queue_.push_back({nullptr, false, f.stallMs});
        pump();
    }

    // Cuts the next piece of the transfer once the queue has drained.
    void refill() {
        // Each call adds one batch with its progress message, or the end of the transfer. Faults
        // are read afresh each time, so a change takes effect from the next batch.
        if (phase_ != Phase::Transfer) return;
        HubFault f = shared_.faults.hub();
        const auto total = static_cast<std::int64_t>(view_->servers().size());
        if (nextBatch_ < batches_->size()) {
            // Aliases the view's cached batch, so 50,000 servers are serialised once per tick.
            Msg batch(batches_, &(*batches_)[nextBatch_]);
            if (HostileFault h = shared_.hostile.get(); nextBatch_ == 0 && h.addsRecords())
                batch = text(withRecords(*batch, "\"servers\":[", hostileRecords(h)));
            ++nextBatch_;
            // The last batch may be short, hence the min: 1200 servers in batches of 500 report
            // 500, 1000 and 1200. Hostile records are not counted.
            loaded_ =
                std::min<std::int64_t>(total, static_cast<std::int64_t>(nextBatch_ * batchSize_));
            queue_.push_back({std::move(batch), f.binary, 0});
            kv::JsonWriter w;
            w.beginObject()
                .field("type", "progress")
                .field("loaded", loaded_)
                .field("total", total)
                .field("warming", true)
                .endObject();
            queue_.push_back({text(w.take()), false, 0});
            if (f.batchDelayMs > 0) queue_.push_back({nullptr, false, f.batchDelayMs});
            return;
        }
        kv::JsonWriter w;
        w.beginObject().field("type", "snapshot_complete").field("total", total).endObject();
        queue_.push_back({text(w.take()), false, 0});
        queue_.push_back({view_->filterOptionsMessage(), false, 0});
        // Changes held back during the transfer follow in arrival order, and later ones queue
        // behind them once the phase is Live.
        for (auto& p : pending_)
            queue_.push_back(std::move(p));
        pending_.clear();
        phase_ = Phase::Live;
    }

    // The one place that starts a message write. A WebSocket stream allows a single write at a
    // time, so this returns while one is running or a pause is on; onWrite or the timer calls it
    // again.
    void pump() {
        if (dead_ || writing_ || pausing_ || closing_) return;
        if (queue_.empty()) refill();
        if (queue_.empty()) {
            if (closeAfterFlush_) close();
            return;
        }
        Out o = std::move(queue_.front());
        queue_.pop_front();
        if (!o.msg) {
            pausing_ = true;
            timer_.expires_after(std::chrono::milliseconds(o.pauseMs));
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec) return;  // cancelled by a resync, which restarts the queue itself
                self->pausing_ = false;
                self->pump();
            });
            return;
        }
        // A drop set while the session was already past its count takes the place of the
        // next message.
        auto drop = shared_.faults.hub().dropAfter;
        if (drop && sent_ >= *drop) {
            dropConnection();
            return;
        }
        writing_ = true;
        ws_.binary(o.binary);
        // The handler keeps its own reference to the message because net::buffer does not own the
        // bytes, and a resync may drop the other references before the write ends.
        ws_.async_write(net::buffer(*o.msg),
                        [self = shared_from_this(), m = o.msg](beast::error_code ec, std::size_t) {
                            self->onWrite(ec);
                        });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (ec || dead_) {
            end();
            return;
        }
        ++sent_;
        auto drop = shared_.faults.hub().dropAfter;
        // sent_ counts completed messages over the whole session, across resyncs and without
        // pauses. With dropAfter 3, the connection drops after the third write.
        if (drop && sent_ >= *drop) {
            dropConnection();
            return;
        }
        pump();
    }

    void close() {
        closing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    // Ends the TCP connection without a closing handshake, the way a crashed hub would.
    void dropConnection() {
        // Errors are ignored because the client may have gone already. Closing the socket makes
        // the outstanding read and write fail, and their handlers then release the session.
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        end();
    }

    // Reached from a failed read or write, a close or a drop, often more than one of them for the
    // same session, so the first call does the work and the rest return.
    void end() {
        if (dead_) return;
        dead_ = true;
        timer_.cancel();
        queue_.clear();
        pending_.clear();
        shared_.hub.detach(this);
    }

    Shared& shared_;
    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> req_;
    net::steady_timer timer_;
    beast::flat_buffer rbuf_;

    Phase phase_ = Phase::AwaitHello;
    std::shared_ptr<const WorldView> view_;
    std::shared_ptr<const std::vector<std::string>> batches_;
    std::size_t batchSize_ = 500;
    std::size_t nextBatch_ = 0;
    std::int64_t loaded_ = 0;
    std::deque<Out> queue_;
    std::vector<Out> pending_;           // deltas that arrive during a transfer
    std::vector<std::int64_t> churned_;  // ids the last churning delta added
    std::int64_t sent_ = 0;
    bool opened_ = false;
    bool writing_ = false;
    bool pausing_ = false;
    bool closing_ = false;
    bool closeAfterFlush_ = false;
    bool dead_ = false;
};

// Registering and taking the view under one lock leaves no gap for a tick: a session attached at
// version 8 has that change in its view and is posted version 9. A resyncing session is already
// listed, and a second entry would bring it each delta twice.
std::shared_ptr<const WorldView> HubRegistry::attach(const std::shared_ptr<HubSession>& s) {
    std::lock_guard lock(mu_);
    bool known = false;
    for (const auto& w : sessions_)
        if (w.lock() == s) known = true;
    if (!known) sessions_.push_back(s);
    return world_.current();
}

void HubRegistry::detach(const HubSession* s) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [s](const std::weak_ptr<HubSession>& w) {
        auto p = w.lock();
        return !p || p.get() == s;
    });
}

TickResult HubRegistry::tick() {
    std::lock_guard lock(mu_);
    TickResult r = world_.tick();
    publish(r);
    return r;
}

// With e.publish off the edit still goes through the world, but no session is told of it.
std::optional<TickResult> HubRegistry::edit(const ServerEdit& e, std::string& why) {
    std::lock_guard lock(mu_);
    auto r = world_.edit(e, why);
    if (r && e.publish) publish(*r);
    return r;
}

// Called with mu_ held, so changes are posted in version order. The post matters too: deliver may
// drop the connection and reach detach, which locks mu_, so running it directly here would
// deadlock.
void HubRegistry::publish(const TickResult& r) {
    const std::uint64_t version = r.view->version();
    for (const auto& w : sessions_) {
        if (auto s = w.lock()) {
            // Each session runs on its own strand; the change waits there in order.
            net::post(s->executor(), [s, version, d = r.delta, f = r.filterOptions] {
                s->deliver(version, d, f);
            });
        }
    }
}

void startHubSession(Shared& shared, beast::tcp_stream stream,
                     http::request<http::string_body> upgrade) {
    // start uses shared_from_this, so the session must already be owned by a shared_ptr. That
    // pointer goes away after this statement, and the handlers start has set up keep the session
    // alive. shared is held by reference and must outlive it.
    std::make_shared<HubSession>(shared, std::move(stream), std::move(upgrade))->start();
}

}  // namespace kvsim
