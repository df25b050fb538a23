// Measuring a batch: every host in flight at once on one probe loop. Echo requests leave at a
// capped rate over one ICMP socket; a host whose echo fails (no answer within 1000 ms, an ICMP
// error, no IPv4 address) is asked for its info by the game's query protocol on its port (the
// round trip the game's own browser shows, 1000 ms), and where that fails too falls back to a
// non-blocking connect to the port, 1200 ms, with the number of connects open at once capped so
// a large batch cannot exhaust the descriptors.
// Results go to a second thread that calls the callback, so a slow callback never delays the
// loop's timing of the other hosts.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/crashlog.h"
#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "platform/net.h"
#include "platform/probe.h"
#include "query/exchange.h"
#include "query/pacer.h"

namespace kv::ping {

int tcpConnectCap(int headroom) {
    return std::clamp(headroom / 2, 1, kMaxTcpInFlight);
}

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct HostJob {
    std::string host;
    std::string port;  // of the first address seen for the host
    std::vector<std::string> addresses;
};

std::vector<HostJob> groupByHost(const std::vector<std::string>& addresses) {
    std::vector<HostJob> jobs;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& address : addresses) {
        if (address.empty()) continue;
        auto [host, port] = splitAddress(address);
        if (host.empty()) continue;
        auto [it, added] = index.try_emplace(host, jobs.size());
        if (added) jobs.push_back({host, port, {}});
        jobs[it->second].addresses.push_back(address);
    }
    return jobs;
}

using query::Pacer;

// Hands results to the callback on a thread of its own, in the order they came.
class Reporter {
  public:
    explicit Reporter(const ResultCallback& onResult) : onResult_(onResult) {
        if (!onResult_) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // Out of threads: the loop calls the callback itself.
            logCrash(std::string("ping reporter start: ") + e.what());
        }
    }
    ~Reporter() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void report(const HostJob* job, std::int64_t ms) {
        if (!onResult_) return;
        if (!thread_.joinable()) {
            deliver(job, ms);
            return;
        }
        {
            std::lock_guard lk(mu_);
            queue_.emplace_back(job, ms);
        }
        cv_.notify_one();
    }

  private:
    void deliver(const HostJob* job, std::int64_t ms) {
        try {
            for (const auto& address : job->addresses)
                onResult_(address, ms);
        } catch (const std::exception& e) {
            logCrash(std::string("ping result panic: ") + e.what());
        } catch (...) {
            logCrash("ping result panic: unknown failure");
        }
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto [job, ms] = queue_.front();
            queue_.pop_front();
            lk.unlock();
            deliver(job, ms);
            lk.lock();
        }
    }

    const ResultCallback& onResult_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<const HostJob*, std::int64_t>> queue_;
    bool closed_ = false;
    std::thread thread_;
};

enum class Phase { waiting, echo, a2sQueued, a2s, tcpQueued, tcp, done };

struct HostState {
    Phase phase = Phase::waiting;
    std::uint64_t generation = 0;  // changes with every phase, so stale time-outs are skipped
    // The connect's targets: filled before the loop for host names, on first need for literals.
    bool targetsKnown = false;
    std::vector<platform::SocketAddress> targets;
    std::size_t nextTarget = 0;
    Steady::time_point tcpStart;      // the first connect of the host
    Steady::time_point attemptStart;  // the connect under way
    std::optional<query::Exchange> a2s;
};

struct Timeout {
    Steady::time_point at;
    std::size_t host;
    std::uint64_t generation;
};

class Batch {
  public:
    Batch(const ContextPtr& ctx, const std::vector<HostJob>& jobs, int inFlightLimit,
          platform::ProbeLoop& loop, Reporter& reporter)
        : ctx_(ctx),
          jobs_(jobs),
          states_(jobs.size()),
          inFlightLimit_(inFlightLimit),
          loop_(loop),
          reporter_(reporter),
          pacer_(kMaxPacketsPerMs),
          tcpCap_(tcpConnectCap(platform::descriptorHeadroom())) {
        auto bytes = std::as_bytes(std::span(kEchoPayload.data(), kEchoPayload.size()));
        payload_ = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    }

    void resolveNames();
    void run();

  private:
    bool cancelled() const { return ctx_ && ctx_->done(); }

    void enter(std::size_t i, Phase phase) {
        states_[i].phase = phase;
        ++states_[i].generation;
    }

    void finish(std::size_t i, std::optional<std::int64_t> ms) {
        enter(i, Phase::done);
        --inFlight_;
        if (ms && *ms > 0) reporter_.report(&jobs_[i], *ms);
    }

    void startHost(std::size_t i, Steady::time_point now);
    void echoFailed(std::size_t i);
    void startA2s(std::size_t i, Steady::time_point now);
    void a2sFailed(std::size_t i);
    void a2sReply(std::size_t i, const platform::ProbeEvent& e);
    void startConnect(std::size_t i, Steady::time_point now);
    void connectFailed(std::size_t i, Steady::time_point now);
    void expire(Steady::time_point now);
    void handle(const platform::ProbeEvent& e, Steady::time_point now);

    const ContextPtr& ctx_;
    const std::vector<HostJob>& jobs_;
    std::vector<HostState> states_;
    int inFlightLimit_;
    platform::ProbeLoop& loop_;
    Reporter& reporter_;
    Pacer pacer_;
    int tcpCap_;
    bool icmpOpen_ = false;
    bool stopped_ = false;
    std::span<const std::uint8_t> payload_;

    std::size_t next_ = 0;
    int inFlight_ = 0;
    int tcpOpen_ = 0;
    std::deque<std::size_t> tcpQueue_, a2sQueue_;
    std::deque<std::pair<std::size_t, query::Bytes>> a2sFollowUps_;  // challenges answered
    std::deque<Timeout> echoTimeouts_, a2sTimeouts_, tcpTimeouts_;   // each in deadline order
};

// Host names need the resolver, which may block for seconds; they are looked up before the
// loop starts, on a few threads, so the loop itself never waits for one.
void Batch::resolveNames() {
    std::vector<std::size_t> names;
    for (std::size_t i = 0; i < jobs_.size(); ++i)
        if (!platform::isIpLiteral(jobs_[i].host)) names.push_back(i);
    if (names.empty()) return;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < names.size() && !cancelled();) {
            std::size_t i = names[k];
            (void)cachedHostIP(jobs_[i].host);
            if (jobs_[i].port.empty()) continue;
            auto targets = platform::resolveAddress(jobs_[i].host, jobs_[i].port);
            states_[i].targetsKnown = true;
            if (targets) states_[i].targets = std::move(*targets);
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < std::min<std::size_t>(kResolverThreads, names.size()); ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) work();
    for (auto& t : pool)
        t.join();
}

void Batch::startHost(std::size_t i, Steady::time_point now) {
    ++inFlight_;
    auto ip = icmpOpen_ ? cachedHostIP(jobs_[i].host) : Result<IPv4>(fail("no icmp socket"));
    if (!ip) {
        echoFailed(i);
        return;
    }
    pacer_.sent(now);
    if (!loop_.sendEcho(i, *ip, payload_)) {
        echoFailed(i);
        return;
    }
    enter(i, Phase::echo);
    echoTimeouts_.push_back({now + milliseconds(kEchoTimeoutMs), i, states_[i].generation});
}

// The echo gave no value: the game's query to the port where there is one, unless the batch was
// cancelled meanwhile (nothing more is sent then).
void Batch::echoFailed(std::size_t i) {
    const HostJob& job = jobs_[i];
    HostState& s = states_[i];
    if (job.port.empty() || stopped_) {
        finish(i, std::nullopt);
        return;
    }
    if (!s.targetsKnown) {
        s.targetsKnown = true;
        // A literal resolves without a look-up (the port may still be a service name).
        if (auto targets = platform::resolveAddress(job.host, job.port))
            s.targets = std::move(*targets);
    }
    if (s.targets.empty()) {
        finish(i, std::nullopt);
        return;
    }
    enter(i, Phase::a2sQueued);
    a2sQueue_.push_back(i);
}

// The info request to the host's first address; its reply counts only from that address.
void Batch::startA2s(std::size_t i, Steady::time_point now) {
    HostState& s = states_[i];
    s.a2s.emplace(std::vector<query::Kind>{query::Kind::info});
    pacer_.sent(now);
    enter(i, Phase::a2s);
    if (!loop_.sendDatagram(i, s.targets.front(), s.a2s->start())) {
        a2sFailed(i);
        return;
    }
    a2sTimeouts_.push_back({now + milliseconds(kA2sTimeoutMs), i, s.generation});
}

// No value from the game's query either: the connect, as before it.
void Batch::a2sFailed(std::size_t i) {
    loop_.forgetDatagrams(i);
    states_[i].a2s.reset();
    if (stopped_) {
        finish(i, std::nullopt);
        return;
    }
    enter(i, Phase::tcpQueued);
    tcpQueue_.push_back(i);
}

void Batch::a2sReply(std::size_t i, const platform::ProbeEvent& e) {
    HostState& s = states_[i];
    auto next = s.a2s->receive(e.payload, e.elapsed);
    if (!s.a2s->done()) {
        if (next) a2sFollowUps_.emplace_back(i, std::move(*next));
        return;
    }
    const query::Answer& a = s.a2s->answer();
    // The first reply's round trip, as the game's browser shows it; only from a reply that
    // decoded as the server's info, and under a millisecond is no measurement, as for echoes.
    std::int64_t ms =
        a.info ? std::chrono::duration_cast<milliseconds>(*a.firstRoundTrip).count() : 0;
    if (ms <= 0) {
        a2sFailed(i);
        return;
    }
    loop_.forgetDatagrams(i);
    s.a2s.reset();
    finish(i, ms);
}

void Batch::startConnect(std::size_t i, Steady::time_point now) {
    HostState& s = states_[i];
    bool first = s.nextTarget == 0;
    if (first) s.tcpStart = now;
    s.attemptStart = now;
    pacer_.sent(now);
    auto started = loop_.startConnect(i, s.targets[s.nextTarget++]);
    enter(i, Phase::tcp);
    ++tcpOpen_;
    if (first) tcpTimeouts_.push_back({now + milliseconds(kTcpTimeoutMs), i, 0});
    if (!started) connectFailed(i, now);
}

// A connect that failed before its time was up tries the host's next address, as a blocking
// connect through the resolver's list would.
void Batch::connectFailed(std::size_t i, Steady::time_point now) {
    HostState& s = states_[i];
    --tcpOpen_;
    if (!stopped_ && s.nextTarget < s.targets.size() &&
        now < s.tcpStart + milliseconds(kTcpTimeoutMs)) {
        enter(i, Phase::tcpQueued);
        tcpQueue_.push_front(i);
        return;
    }
    finish(i, std::nullopt);
}

void Batch::expire(Steady::time_point now) {
    while (!echoTimeouts_.empty() && echoTimeouts_.front().at <= now) {
        Timeout t = echoTimeouts_.front();
        echoTimeouts_.pop_front();
        if (states_[t.host].phase != Phase::echo || states_[t.host].generation != t.generation)
            continue;
        loop_.forgetEcho(t.host);
        echoFailed(t.host);
    }
    while (!a2sTimeouts_.empty() && a2sTimeouts_.front().at <= now) {
        Timeout t = a2sTimeouts_.front();
        a2sTimeouts_.pop_front();
        if (states_[t.host].phase != Phase::a2s || states_[t.host].generation != t.generation)
            continue;
        a2sFailed(t.host);
    }
    // One time-out per host for all its connects together.
    while (!tcpTimeouts_.empty() && tcpTimeouts_.front().at <= now) {
        std::size_t i = tcpTimeouts_.front().host;
        tcpTimeouts_.pop_front();
        HostState& s = states_[i];
        if (s.phase == Phase::tcp) {
            loop_.closeConnect(i);
            --tcpOpen_;
            finish(i, std::nullopt);
        } else if (s.phase == Phase::tcpQueued) {
            tcpQueue_.erase(std::find(tcpQueue_.begin(), tcpQueue_.end(), i));
            finish(i, std::nullopt);
        }
    }
}

void Batch::handle(const platform::ProbeEvent& e, Steady::time_point now) {
    std::size_t i = std::size_t(e.tag);
    if (i >= states_.size()) return;
    using Kind = platform::ProbeEvent::Kind;
    auto ms = std::chrono::duration_cast<milliseconds>(e.elapsed).count();
    if (e.kind == Kind::datagram || e.kind == Kind::datagramFailed) {
        if (states_[i].phase != Phase::a2s) return;
        if (e.kind == Kind::datagram)
            a2sReply(i, e);
        else
            a2sFailed(i);  // a closed port says so at once
        return;
    }
    if (e.kind == Kind::echoAnswered) {
        if (states_[i].phase != Phase::echo) return;
        // An ICMP error, or an answer in under a millisecond, is no measurement.
        if (e.icmpStatus == 0 && ms > 0)
            finish(i, ms);
        else
            echoFailed(i);
        return;
    }
    if (states_[i].phase != Phase::tcp) return;
    if (e.kind == Kind::connectFailed) {
        connectFailed(i, now);
        return;
    }
    --tcpOpen_;
    // From the host's first connect, as one connect through the resolver's list would count.
    auto total = std::chrono::duration_cast<milliseconds>(
                     (states_[i].attemptStart - states_[i].tcpStart) + e.elapsed)
                     .count();
    // Under two milliseconds the host is this machine, or the timing is not to be trusted.
    finish(i, total > 1 ? std::optional<std::int64_t>(total) : std::nullopt);
}

void Batch::run() {
    icmpOpen_ = bool(loop_.openIcmp());
    std::vector<platform::ProbeEvent> events;
    for (;;) {
        auto now = Steady::now();
        if (!stopped_ && cancelled()) {
            // Nothing more leaves; what is under way ends on its own and is reported.
            stopped_ = true;
            for (std::size_t i : tcpQueue_)
                finish(i, std::nullopt);
            for (std::size_t i : a2sQueue_)
                finish(i, std::nullopt);
            tcpQueue_.clear();
            a2sQueue_.clear();
            a2sFollowUps_.clear();
        }
        expire(now);
        bool moreToSend = false;
        while (!stopped_) {
            bool tcpReady = !tcpQueue_.empty() && tcpOpen_ < tcpCap_;
            bool a2sReady = !a2sQueue_.empty() || !a2sFollowUps_.empty();
            bool hostReady = next_ < jobs_.size() && inFlight_ < inFlightLimit_;
            if (!tcpReady && !a2sReady && !hostReady) break;
            if (!pacer_.mayNow(now)) {
                moreToSend = true;
                break;
            }
            // The later steps first: their hosts have waited longest.
            if (!a2sFollowUps_.empty()) {
                auto [i, bytes] = std::move(a2sFollowUps_.front());
                a2sFollowUps_.pop_front();
                pacer_.sent(now);
                if (states_[i].phase == Phase::a2s &&
                    !loop_.sendDatagram(i, states_[i].targets.front(), bytes))
                    a2sFailed(i);
            } else if (tcpReady) {
                std::size_t i = tcpQueue_.front();
                tcpQueue_.pop_front();
                startConnect(i, now);
            } else if (!a2sQueue_.empty()) {
                std::size_t i = a2sQueue_.front();
                a2sQueue_.pop_front();
                startA2s(i, now);
            } else {
                startHost(next_++, now);
            }
        }
        if (inFlight_ == 0 && (stopped_ || next_ == jobs_.size())) return;

        std::optional<Steady::time_point> until;
        auto earliest = [&](Steady::time_point t) { until = until ? std::min(*until, t) : t; };
        if (!echoTimeouts_.empty()) earliest(echoTimeouts_.front().at);
        if (!a2sTimeouts_.empty()) earliest(a2sTimeouts_.front().at);
        if (!tcpTimeouts_.empty()) earliest(tcpTimeouts_.front().at);
        if (moreToSend) earliest(pacer_.nextFree());
        events.clear();
        loop_.wait(until, events);
        now = Steady::now();
        for (const auto& e : events)
            handle(e, now);
    }
}

}  // namespace

void MeasureHosts(const ContextPtr& ctx, const std::vector<std::string>& addresses, int workers,
                  const ResultCallback& onResult) {
    const std::vector<HostJob> jobs = groupByHost(addresses);
    if (jobs.empty()) return;
    if (workers <= 0) workers = kDefaultHostsInFlight;
    try {
        auto loop = platform::openProbeLoop();
        if (!loop) {
            logCrash("ping batch: " + loop.error().text());
            return;
        }
        Reporter reporter(onResult);
        Batch batch(ctx, jobs, workers, **loop, reporter);
        CancelCallback wake(ctx, [&loop] { (*loop)->wake(); });
        batch.resolveNames();
        batch.run();
    } catch (const std::exception& e) {
        logCrash(std::string("ping batch panic: ") + e.what());
    } catch (...) {
        logCrash("ping batch panic: unknown failure");
    }
}

}  // namespace kv::ping
