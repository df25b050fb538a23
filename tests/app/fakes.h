// Server sources for application tests whose results the test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "directory/provider.h"

namespace kvtest {

// Builds server records and scripted sources, so a test chooses what the application receives. A
// test fills the public results and may close the gate to hold a Fetch midway, wait for its entry,
// then open it; the gate starts open. The streaming source delivers no updates and just counts
// resyncs.
inline kv::Server server(std::int64_t id, std::string address, std::int64_t status = 1) {
    kv::Server s;
    s.ID = id;
    s.Name = "server " + std::to_string(id);
    s.Address = std::move(address);
    s.Status = status;
    s.MaxPlayers = 32;
    return s;
}

// A REST-like source: Fetch returns what the test set, optionally after the test opens a gate.
class ScriptedSource : public kv::Provider, public kv::MetaSource {
  public:
    // The count rises before the gate, so fetches includes calls still held there. The context is
    // ignored: after close(), a held call returns only once open() is called. next is read after
    // the wait, so a result set meanwhile is returned.
    kv::Result<std::vector<kv::Server>> Fetch(const kv::ContextPtr&) override {
        fetches++;
        std::unique_lock lk(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        return next;
    }
    kv::Result<std::vector<kv::GameMode>> FetchGameModes(const kv::ContextPtr&) override {
        return modes;
    }
    kv::Result<kv::LocationsData> FetchLocations(const kv::ContextPtr&) override {
        return locations;
    }

    void close() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // entered_ is never reset: after the first Fetch this returns at once, even following another
    // close().
    void waitEntered() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return entered_; });
    }

    kv::Result<std::vector<kv::Server>> next = std::vector<kv::Server>{};
    kv::Result<std::vector<kv::GameMode>> modes = std::vector<kv::GameMode>{};
    kv::Result<kv::LocationsData> locations = kv::LocationsData{};
    std::atomic<int> fetches{0};

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    bool entered_ = false;
};

// A streaming source that never connects; it counts resync requests.
class IdleStream : public kv::StreamingProvider {
  public:
    kv::Result<std::vector<kv::Server>> Fetch(const kv::ContextPtr&) override {
        return std::vector<kv::Server>{};
    }
    std::string HubURLString() const override { return "http://127.0.0.1:1"; }
    void Resync() override { resyncs++; }
    // Drops the callback and stays in ctx->wait().
    void Subscribe(const kv::ContextPtr& ctx, UpdateFn) override { ctx->wait(); }
    std::atomic<int> resyncs{0};
};

}  // namespace kvtest
