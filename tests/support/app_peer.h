// The one way tests and benchmarks reach into an App: its state, under the App's own lock for as
// long as the returned handle lives.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "app/app.h"

namespace kvtest {

class AppPeer {
  public:
    template <class Lock, class State>
    class Locked {
      public:
        Locked(std::shared_mutex& mu, State& st) : lock_(mu), st_(&st) {}
        // What the test wrote is not known: the next push looks at every server.
        ~Locked() {
            if constexpr (!std::is_const_v<State>) st_->rowMarks.touchAll();
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        State* operator->() const { return st_; }
        State& operator*() const { return *st_; }

      private:
        Lock lock_;
        State* st_;
    };

    static Locked<std::unique_lock<std::shared_mutex>, kv::AppState> write(kv::App& app) {
        return {app.mu_, app.st_};
    }
    static Locked<std::shared_lock<std::shared_mutex>, const kv::AppState> read(
        const kv::App& app) {
        return {app.mu_, app.st_};
    }
    // A server's detail fetched over REST merged into the list, as a refreshed detail does.
    static void mergeRemoteServer(kv::App& app, const std::string& address, std::int64_t ping,
                                  const kv::APIServerDetail& d) {
        app.mergeRemoteServer(address, ping, d);
    }
};

}  // namespace kvtest
