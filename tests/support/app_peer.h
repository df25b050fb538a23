// The one way tests and benchmarks reach into an App: its state, under the App's own lock for as
// long as the returned handle lives.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "app/app.h"

namespace kvtest {

class AppPeer {
  public:
    template <class Lock, class State>
    class Locked {
      public:
        Locked(std::shared_mutex& mu, State& st) : lock_(mu), st_(&st) {}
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
};

}  // namespace kvtest
