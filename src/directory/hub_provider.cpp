#include "directory/hub_provider.h"

#include <atomic>
#include <unordered_set>

#include "core/crashlog.h"
#include "directory/websocket.h"
#include "util/strings.h"

namespace kv {

namespace {

// "20 s", or "1.5 s" for a time-out that is not whole seconds (tests use short ones).
std::string secondsText(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Provider state

HubProvider::HubProvider(std::string hubURL, std::string apiKey, std::shared_ptr<MetaSource> meta)
    : HubURL(std::move(hubURL)), APIKey(std::move(apiKey)), Meta(std::move(meta)) {
    sleepFn = [](const ContextPtr& ctx, std::chrono::seconds d) {
        // Waking early on cancellation only shortens the thread's exit: the loop tests for
        // cancellation before it connects again.
        ctx->waitFor(d);
    };
    logFn = [](const std::string& line) { logCrash(line); };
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
    u.Complete = false;
    u.Servers = std::move(batch);
    u.StatsOnly = true;
    return u;
}

HubUpdate HubProvider::progressLocked() const {
    HubUpdate u;
    u.Complete = complete_;
    u.Warming = warming_;
    u.Loaded = loaded_;
    u.Total = total_;
    u.Connected = connected_;
    u.Error = lastError_;
    if (u.Error.empty() && refused_ > 0)
        u.Error = "The hub's list passed " + groupedThousands(maxServers) +
                  " servers: " + groupedThousands(refused_) +
                  (refused_ == 1 ? " server was" : " servers were") + " not added.";
    return u;
}

bool HubProvider::upsertLocked(Server s) {
    auto it = byID_.find(s.ID);
    if (it != byID_.end()) {
        it->second = std::move(s);
    } else if (byID_.size() < maxServers) {
        byID_.emplace(s.ID, std::move(s));
    } else {
        ++refused_;
        return false;
    }
    return true;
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

HubProvider::Handled HubProvider::handleMessage(std::string_view text) {
    std::string error;
    auto msg = decodeHubMessage(text, &error);
    if (!msg) {
        // A whole message lost (a batch of 500 servers, say) is worth a line.
        if (logFn) logFn("hub message skipped: " + error);
        return {};
    }
    const std::string* skipped = nullptr;
    if (auto* b = std::get_if<hubmsg::Batch>(&*msg)) skipped = &b->skipped;
    if (auto* d = std::get_if<hubmsg::Delta>(&*msg)) skipped = &d->skipped;
    if (skipped && !skipped->empty() && logFn) logFn(*skipped);
    return apply(std::move(*msg));
}

HubProvider::Handled HubProvider::apply(HubMessage msg) {
    using namespace hubmsg;
    if (auto* w = std::get_if<Welcome>(&msg)) {
        {
            std::unique_lock lk(mu_);
            byID_.clear();
            refused_ = 0;
            total_ = w->total;
            loaded_ = 0;
            warming_ = true;
            complete_ = false;
        }
        return {snapshotUpdate(), {}};
    }
    if (auto* b = std::get_if<Batch>(&msg)) {
        {
            std::unique_lock lk(mu_);
            // The update carries only what the list took, since the receiver merges it.
            std::erase_if(b->servers, [&](const Server& s) { return !upsertLocked(s); });
        }
        return {statsUpdate(std::move(b->servers)), {}};
    }
    if (auto* d = std::get_if<Delta>(&msg)) {
        HubUpdate u;
        {
            std::unique_lock lk(mu_);
            // Removals first, so a full list takes the servers that replace them. A server both
            // upserted and removed stays removed, as when the upsert came first.
            for (auto id : d->remove)
                byID_.erase(id);
            std::unordered_set<std::int64_t> removed;
            if (!d->remove.empty()) removed.insert(d->remove.begin(), d->remove.end());
            // The update carries only what the list took.
            std::erase_if(d->upsert, [&](const Server& s) {
                return removed.contains(s.ID) || !upsertLocked(s);
            });
            // During a transfer the receiver merges the partial list as it stands (the batches
            // so far included), which only a copy of it gives.
            if (!complete_) {
                u = progressLocked();
                u.Servers = listLocked();
                return {std::move(u), {}};
            }
            u = progressLocked();
        }
        u.Complete = false;
        u.Delta = true;
        u.Servers = std::move(d->upsert);
        u.Removed = std::move(d->remove);
        return {std::move(u), {}};
    }
    if (auto* p = std::get_if<Progress>(&msg)) {
        {
            std::unique_lock lk(mu_);
            loaded_ = p->loaded;
            total_ = p->total;
            warming_ = p->warming;
        }
        return {statsUpdate({}), {}};
    }
    if (auto* c = std::get_if<SnapshotComplete>(&msg)) {
        {
            std::unique_lock lk(mu_);
            total_ = c->total;
            loaded_ = c->total;
            warming_ = false;
            complete_ = true;
            if (firstTransfer_ && !firstTransferDone_)
                firstTransferDone_ = std::chrono::steady_clock::now();
        }
        return {snapshotUpdate(), {}};
    }
    if (auto* f = std::get_if<Filters>(&msg)) {
        HubUpdate u;
        {
            std::unique_lock lk(mu_);
            filterMeta_ = f->meta;
            filtersLoaded_ = !f->meta.GameModes.empty() || !f->meta.Locations.Countries.empty();
            u.Warming = warming_;
            u.Loaded = loaded_;
            u.Total = total_;
            u.Connected = connected_;
        }
        u.FiltersOnly = true;
        u.FilterMeta = std::move(f->meta);
        return {std::move(u), {}};
    }
    if (auto* r = std::get_if<Refusal>(&msg)) return {{}, kv::Error(std::move(r->message))};
    return {snapshotUpdate(), {}};
}

// ---------------------------------------------------------------------------------------------
// Sessions and the reconnect loop

kv::Error HubProvider::runSession(const ContextPtr& ctx, const UpdateFn& onUpdate) {
    auto url = parseWebSocketURL(toWebSocketURL(HubURL));
    if (!url) return kv::Error::wrap("hub connect", url.error());

    // Resolve, connect, (TLS), WebSocket upgrade, all within the handshake time-out.
    const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout;
    auto conn = WebSocketConnection::create();
    if (auto st = conn->resolve(*url, deadline); !st)
        return kv::Error::wrap("hub connect", st.error());
    if (ctx->done()) return kv::Error(ctx->err());
    WebSocketLimits limits{maxMessageBytes, idleTimeout, handshakeTimeout};
    if (auto st = conn->connect(*url, deadline, limits); !st)
        return kv::Error::wrap("hub connect", st.error());

    {
        std::lock_guard lk(connMu_);
        conn_ = conn;
    }
    // The cancellation of the context closes the socket, so a blocked read ends at once.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<WebSocketConnection> weak = conn;
    CancelCallback onCancel(ctx, [weak, cancelled] {
        cancelled->store(true);
        if (auto c = weak.lock()) c->close();
    });
    struct Release {
        HubProvider* self;
        std::shared_ptr<WebSocketConnection> conn;
        ~Release() {
            {
                std::lock_guard lk(self->connMu_);
                if (self->conn_ == conn) self->conn_.reset();
            }
            conn->closeNow();
        }
    } release{this, conn};

    {
        std::unique_lock lk(mu_);
        connected_ = true;
        lastError_.clear();
        warming_ = true;
        loaded_ = 0;
        complete_ = false;
        firstTransfer_ = true;
        firstTransferDone_.reset();
    }
    if (onUpdate) onUpdate(snapshotUpdate());

    // Hello first; a resync queued meanwhile follows it in order. The first message is awaited
    // from here on, hello's own writing included.
    std::optional<std::chrono::steady_clock::time_point> firstBy =
        std::chrono::steady_clock::now() + firstMessageTimeout;
    if (auto st = conn->writeFirst(helloMessage(APIKey)); !st)
        return kv::Error::wrap("hub hello", st.error());

    for (;;) {
        if (ctx->done()) return kv::Error(ctx->err());
        Handled h;
        // Whatever a message makes fail (an allocation, a decoder fault) ends this session as a
        // read failure; the reconnect loop goes on.
        try {
            auto text = conn->read(firstBy);
            if (!text) {
                if (cancelled->load() || ctx->done()) return kv::Error(ctx->err());
                if (firstBy && text.error().text() == WebSocketConnection::kReadDeadlineText)
                    return kv::Error("hub read: no message from the hub within " +
                                     secondsText(firstMessageTimeout) + " of connecting");
                return kv::Error::wrap("hub read", text.error());
            }
            h = handleMessage(*text);
            // Only a message the client understands counts as the hub speaking.
            if (h.update || h.end) firstBy.reset();
        } catch (const std::exception& e) {
            return kv::Error(std::string("hub read: ") + e.what());
        } catch (...) {
            return kv::Error("hub read: unknown failure");
        }
        if (h.end) return *h.end;
        if (h.update && onUpdate) onUpdate(std::move(*h.update));
    }
}

void HubProvider::Subscribe(const ContextPtr& ctx, UpdateFn onUpdate) {
    std::chrono::seconds delay(1);
    while (!ctx->done()) {
        // The stream lives as long as the program: no failure of a session ends it.
        kv::Error err("hub session: unknown failure");
        try {
            err = runSession(ctx, onUpdate);
        } catch (const std::exception& e) {
            err = kv::Error(std::string("hub session: ") + e.what());
        } catch (...) {
        }
        {
            std::unique_lock lk(mu_);
            connected_ = false;
            lastError_ = err.text();
            complete_ = false;
            firstTransfer_ = false;
        }
        if (onUpdate) onUpdate(snapshotUpdate());
        if (ctx->done()) return;
        sleepFn(ctx, delay);
        if (delay < std::chrono::seconds(30)) delay *= 2;
    }
}

void HubProvider::Resync() {
    {
        std::shared_lock lk(mu_);
        if (firstTransfer_ &&
            (!firstTransferDone_ ||
             std::chrono::steady_clock::now() - *firstTransferDone_ < resyncQuiet))
            return;
    }
    std::shared_ptr<WebSocketConnection> conn;
    {
        std::lock_guard lk(connMu_);
        conn = conn_;
    }
    if (conn) conn->send(resyncMessage(APIKey));
}

}  // namespace kv
