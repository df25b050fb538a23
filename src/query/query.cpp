// The query client's loop: one probe loop, every server's exchange a state machine
// (exchange.h), requests paced, one deadline per server.
#include "query/query.h"

#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/net.h"
#include "platform/probe.h"
#include "query/pacer.h"
#include "util/address.h"

namespace kv::query {

namespace {

using Steady = std::chrono::steady_clock;

// One distinct address to ask. Its position in Run's targets_ is also its index in states_, its
// entry in both queues and the tag on its datagrams.
struct Target {
    platform::SocketAddress address;
    std::vector<std::size_t> indexes;  // every place the address stands in the caller's list
};

// "ip:port" with an IP literal, as the loop's address; nothing for anything else.
std::optional<platform::SocketAddress> literalAddress(const std::string& text) {
    auto parsed = parseServerAddress(text);
    if (!parsed || !parsed->port || parsed->kind == ServerAddress::Kind::name) return std::nullopt;
    platform::SocketAddress a;
    // Relies on parseServerAddress for a numeric port in range: stoi throws on other text, and the
    // cast keeps only 16 bits.
    a.port = std::uint16_t(std::stoi(*parsed->port));
    if (parsed->kind == ServerAddress::Kind::ipv4) {
        auto ip = parseIPv4(parsed->host);
        std::copy(ip->begin(), ip->end(), a.ip.begin());
    } else {
        a.v6 = true;
        a.ip = *parseIPv6(parsed->host);
    }
    return a;
}

// Takes each target from waiting to under way to finished, and reports it through finish exactly
// once. next_ is the first target not yet started, underWay_ counts those with a live exchange,
// and finished_ those that have ended, started or not.
class Run {
  public:
    Run(const ContextPtr& ctx, std::vector<Target> targets, const Options& options,
        platform::ProbeLoop& loop, const AnswerCallback& onAnswer)
        : ctx_(ctx),
          targets_(std::move(targets)),
          options_(options),
          loop_(loop),
          onAnswer_(onAnswer),
          pacer_(kMaxRequestsPerMs) {
        states_.resize(targets_.size());
    }

    void run() {
        std::vector<platform::ProbeEvent> events;
        for (;;) {
            auto now = Steady::now();
            if (ctx_ && ctx_->done()) {
                cancelAll();
                return;
            }
            // Expiry comes before sending, so places freed by servers that ran out of time go to
            // new ones in the same pass.
            expire(now);
            bool moreToSend = send(now);
            // Tested after send, because a datagram that cannot be sent finishes its target there.
            if (finished_ == targets_.size()) return;

            std::optional<Steady::time_point> until;
            // The front entry may belong to a server that has already finished. That costs one
            // early wake-up, after which expire drops it.
            if (!deadlines_.empty()) until = deadlines_.front().first;
            if (moreToSend) {
                // nextFree needs a recorded packet. There is one, as send returns true only after
                // mayNow has refused.
                auto free = pacer_.nextFree();
                until = until ? std::min(*until, free) : free;
            }
            events.clear();
            loop_.wait(until, events);
            for (auto& e : events)
                handle(e);
        }
    }

  private:
    struct State {
        std::optional<Exchange> exchange;
        bool finished = false;
    };

    // Sends what is waiting, follow-ups before new servers, while the pace allows. True when
    // something is left for later.
    bool send(Steady::time_point now) {
        for (;;) {
            // Only the start of new servers is bound by inFlight; follow-ups belong to servers
            // already counted.
            bool newReady = next_ < targets_.size() && underWay_ < std::size_t(options_.inFlight);
            if (followUps_.empty() && !newReady) return false;
            if (!pacer_.mayNow(now)) return true;
            // The place is taken before the send is tried, so a follow-up dropped because its
            // server has finished uses one too.
            pacer_.sent(now);
            if (!followUps_.empty()) {
                auto [i, bytes] = std::move(followUps_.front());
                followUps_.pop_front();
                if (!states_[i].finished) transmit(i, bytes);
                continue;
            }
            std::size_t i = next_++;
            ++underWay_;
            states_[i].exchange.emplace(options_.kinds);
            // Set once, at the start: one deadline covers all of this server's queries and is not
            // extended by replies. It is queued before transmit, which may finish the target at
            // once; expire then skips the entry.
            deadlines_.emplace_back(now + options_.deadline, i);
            transmit(i, states_[i].exchange->start());
        }
    }

    void transmit(std::size_t i, const Bytes& bytes) {
        if (auto sent = loop_.sendDatagram(i, targets_[i].address, bytes); !sent)
            finish(i, sent.error().text());
    }

    void handle(const platform::ProbeEvent& e) {
        using Kind = platform::ProbeEvent::Kind;
        if ((e.kind != Kind::datagram && e.kind != Kind::datagramFailed) || e.tag >= states_.size())
            return;
        std::size_t i = std::size_t(e.tag);
        State& s = states_[i];
        // Datagrams that arrive after the end, or for a server not yet started, are dropped.
        if (s.finished || !s.exchange) return;
        if (e.kind == Kind::datagramFailed) {
            finish(i, "udp: " + e.error.text());
            return;
        }
        auto next = s.exchange->receive(e.payload, e.elapsed);
        if (s.exchange->done()) {
            // The empty text leaves in place whatever error the exchange recorded itself.
            finish(i, {});
            return;
        }
        // Queued rather than sent, so that it passes the pacer in send. At the front, the newest
        // follow-up goes first.
        if (next) followUps_.emplace_front(i, std::move(*next));
    }

    void expire(Steady::time_point now) {
        while (!deadlines_.empty() && deadlines_.front().first <= now) {
            std::size_t i = deadlines_.front().second;
            deadlines_.pop_front();
            if (states_[i].finished) continue;
            // Has to come before finish, which takes the answer out of the exchange.
            states_[i].exchange->timedOut();
            finish(i, {});
        }
    }

    void cancelAll() {
        // Targets that never started are reported too, so no place in the caller's list goes
        // without an answer.
        for (std::size_t i = 0; i < targets_.size(); ++i)
            if (!states_[i].finished) finish(i, "cancelled");
    }

    void finish(std::size_t i, const std::string& error) {
        State& s = states_[i];
        s.finished = true;
        ++finished_;
        // A target that never started was not counted in underWay_ and has no datagrams to forget.
        if (s.exchange) {
            --underWay_;
            loop_.forgetDatagrams(i);
        }
        Answer a = s.exchange ? s.exchange->takeAnswer() : Answer{};
        // An error from outside the exchange, such as a failed send or a cancel, replaces its own
        // text; answers already decoded stay.
        if (!error.empty()) a.error = error;
        s.exchange.reset();
        const auto& indexes = targets_[i].indexes;
        // Every place gets a copy but the last, which takes the original: with indexes 2 and 5,
        // the callback for 2 gets a copy and the one for 5 the moved answer.
        for (std::size_t k = 0; k < indexes.size(); ++k)
            onAnswer_(indexes[k], k + 1 < indexes.size() ? a : std::move(a));
    }

    // ctx_, options_, loop_ and onAnswer_ are references, so what they refer to must outlive the
    // Run.
    const ContextPtr& ctx_;
    std::vector<Target> targets_;
    const Options& options_;
    platform::ProbeLoop& loop_;
    const AnswerCallback& onAnswer_;
    Pacer pacer_;
    std::vector<State> states_;
    std::size_t next_ = 0, underWay_ = 0, finished_ = 0;
    std::deque<std::pair<std::size_t, Bytes>> followUps_;
    // In deadline order, since every server gets the same time from its start.
    std::deque<std::pair<Steady::time_point, std::size_t>> deadlines_;
};

}  // namespace

// Blocks until each place in the list has had its callback. Malformed addresses are reported
// first, before the probe loop is opened; the others follow as their servers finish, not in list
// order.
void QueryServers(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                  const Options& options, const AnswerCallback& onAnswer) {
    std::vector<Target> targets;
    std::unordered_map<std::string, std::size_t> byAddress;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto address = literalAddress(addresses[i]);
        if (!address) {
            Answer bad;
            bad.error = "not an ip:port address";
            onAnswer(i, std::move(bad));
            continue;
        }
        // The map holds the index a new target is about to get; for a known address it returns the
        // earlier one. If places 0 and 3 name the same address, one target has indexes 0 and 3 and
        // the server is asked once.
        auto [it, added] = byAddress.try_emplace(platform::addressText(*address), targets.size());
        if (added) targets.push_back({*address, {}});
        targets[it->second].indexes.push_back(i);
    }
    if (targets.empty()) return;
    auto fails = [&](const std::string& why) {
        for (const auto& t : targets)
            for (std::size_t i : t.indexes) {
                Answer a;
                a.error = why;
                onAnswer(i, std::move(a));
            }
    };
    auto loop = platform::openProbeLoop();
    if (!loop) return fails(loop.error().text());
    // Declared after loop and so destroyed before it, as the callback uses loop by reference. The
    // wake ends a wait in Run, which then sees the cancel at the top of its next pass.
    CancelCallback wake(ctx, [&loop] { (*loop)->wake(); });
    Run(ctx, std::move(targets), options, **loop, onAnswer).run();
}

// QueryServers takes only IP literals, so a host name is looked up here first. The deadline starts
// later, when the first request is sent, and does not cover the lookup.
Answer QueryServer(const ContextPtr& ctx, const std::string& address, const Options& options) {
    std::string target = address;
    auto parsed = parseServerAddress(address);
    if (parsed && parsed->port && parsed->kind == ServerAddress::Kind::name) {
        auto resolved = platform::resolveAddress(parsed->host, *parsed->port);
        if (!resolved || resolved->empty()) {
            Answer a;
            a.error =
                resolved ? "lookup " + parsed->host + ": no address" : resolved.error().text();
            return a;
        }
        // Only the first address found is asked; there is no second try with the others.
        target = platform::addressText(resolved->front());
    }
    Answer answer;
    // The callback runs before QueryServers returns, so it can fill the local answer by reference.
    QueryServers(ctx, {target}, options, [&](std::size_t, Answer a) { answer = std::move(a); });
    return answer;
}

}  // namespace kv::query
