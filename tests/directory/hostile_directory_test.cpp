// A hostile or broken directory (the simulator's hostile switches, and raw loopback servers for
// what it cannot do) against the real hub and REST clients: the client fails the one message or
// session, keeps what it has, recovers, and stays within a memory ceiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "directory/subscriber.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using json = nlohmann::json;

// Peak resident memory of this process so far, in KiB (VmHWM of /proc/self/status).
long peakKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Nothing here may take the process past this, whatever the peer announces or sends. The race
// detector's shadow memory multiplies what the process holds; the unbounded growth this guards
// against is gigabytes either way.
#if defined(__SANITIZE_THREAD__)
constexpr long kCeilingKiB = 900 * 1024;
#else
constexpr long kCeilingKiB = 300 * 1024;
#endif

// Points a client's log hook at `lines`.
void capture(std::mutex& mu, std::vector<std::string>& lines,
             std::function<void(const std::string&)>& hook) {
    hook = [&](const std::string& line) {
        std::lock_guard lk(mu);
        lines.push_back(line);
    };
}

TEST(HostileHub, FrameFaultsFailTheSessionAndItRecovers) {
    struct Case {
        const char* fault;
        const char* error;  // the read failure the status line shows
        // Idle limit of the session. A message over the size limit fails the read where the
        // limit is passed, so those cases get a limit far beyond the wait: only the size check
        // can end them in time.
        std::chrono::seconds idle;
    };
    const Case cases[] = {
        {"huge_frame=1", "hub read: message larger than the limit", std::chrono::seconds(120)},
        {"endless=1", "hub read: message larger than the limit", std::chrono::seconds(120)},
        {"silent=1", "hub read: i/o timeout", std::chrono::seconds(2)},
        {"close_keep_open=1", "hub read: ", std::chrono::seconds(2)},
    };
    kvtest::SimProcess sim({"--servers", "600", "--delta-interval-ms", "0"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim.get(std::string("/_sim/hostile?") + c.fault);
        auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
        hub->idleTimeout = c.idle;
        hub->handshakeTimeout = std::chrono::milliseconds(2000);  // also the closing limit
        hub->sleepFn = [](const ContextPtr& ctx, std::chrono::seconds) {
            ctx->waitFor(std::chrono::milliseconds(100));
        };
        Subscriber sub(hub);
        auto t0 = Clock::now();
        auto failed =
            sub.waitFor([](const HubUpdate& u) { return !u.Connected && !u.Error.empty(); },
                        std::chrono::seconds(15));
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->Error.starts_with(c.error)) << failed->Error;
        // Pings, idle and closing limits: a dead peer is noticed within a few seconds.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));

        // The hub comes to its senses: the next attempt loads the list.
        sim.get("/_sim/reset");
        auto done = sub.waitFor(complete, std::chrono::seconds(15));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Servers.size(), 600u);
        EXPECT_EQ(done->Error, "");
        sub.stop();
        EXPECT_LT(peakKiB(), kCeilingKiB);
    }
}

TEST(HostileHub, MuteHubIsAReadFailureAfterTheFirstMessageTimeOut) {
    kvtest::SimProcess sim({"--servers", "300", "--delta-interval-ms", "0"});
    sim.get("/_sim/hostile?mute=1");
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    // Pings every half second, all answered: only the first-message limit can end the wait.
    hub->idleTimeout = std::chrono::seconds(1);
    hub->firstMessageTimeout = std::chrono::milliseconds(2500);
    std::mutex mu;
    std::vector<std::chrono::seconds> delays;
    hub->sleepFn = [&](const ContextPtr& ctx, std::chrono::seconds d) {
        {
            std::lock_guard lk(mu);
            delays.push_back(d);
        }
        ctx->waitFor(std::chrono::milliseconds(100));
    };
    const std::string error = "hub read: no message from the hub within 2.5 s of connecting";
    Subscriber sub(hub);
    auto t0 = Clock::now();
    auto failed = sub.waitFor([](const HubUpdate& u) { return !u.Connected && !u.Error.empty(); },
                              std::chrono::seconds(10));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Error, error);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2400));
    // Another attempt, and another failure after the next back-off step.
    ASSERT_TRUE(sub.waitFor([](const HubUpdate& u) { return !u.Connected; }));
    // The update goes out just before the back-off's wait begins.
    auto waits = [&] {
        std::lock_guard lk(mu);
        return delays.size();
    };
    for (int i = 0; i < 100 && waits() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lk(mu);
        ASSERT_GE(delays.size(), 2u);
        EXPECT_EQ(delays[0], std::chrono::seconds(1));  // the usual back-off
        EXPECT_EQ(delays[1], std::chrono::seconds(2));
    }

    // The hub speaks again: the list loads and the failure is no longer shown.
    sim.get("/_sim/reset");
    auto done = sub.waitFor(complete, std::chrono::seconds(20));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Servers.size(), 300u);
    EXPECT_EQ(done->Error, "");
    EXPECT_EQ(hub->Status().lastError, "");
}

TEST(HostileHub, BadRecordsAndTextKeepTheBatch) {
    kvtest::SimProcess sim({"--servers", "1200", "--delta-interval-ms", "0"});
    sim.get("/_sim/hostile?bad_text=1&bad_record=1&huge_name=2000000");
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    std::mutex mu;
    std::vector<std::string> log;
    capture(mu, log, hub->logFn);
    Subscriber sub(hub);
    auto done = sub.waitFor(complete);
    ASSERT_TRUE(done);
    // Every honest server and the three decodable hostile ones; only the text id is gone.
    EXPECT_EQ(done->Servers.size(), 1203u);
    std::map<std::int64_t, std::string> names;
    for (const auto& s : done->Servers)
        names[s.ID] = s.Name;
    EXPECT_EQ(names[4000000001], "cut \uFFFD");
    EXPECT_EQ(names[4000000002], "raw \uFFFD\uFFFD bytes \uFFFD");
    EXPECT_EQ(names[4000000003].size(), 255u + 3u);  // 255 letters and "…"
    EXPECT_TRUE(names[4000000003].ends_with("\u2026"));
    sub.stop();
    std::lock_guard lk(mu);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("hub batch: skipped 1 of 504 records")) << log[0];
    EXPECT_LT(peakKiB(), kCeilingKiB);
}

TEST(HostileHub, StructureHeavyMessagesAreSkippedAndTheListLoads) {
    // Each just under the message limit: 8 MB of `[`, and a batch of 4.19 million `0` records
    // (8.38 MB); then one record with a number beyond a double in the first batch.
    kvtest::SimProcess sim({"--servers", "900", "--delta-interval-ms", "0"});
    sim.get("/_sim/hostile?hub_deep=8000000&hub_zeros=4190000&huge_number=1");
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    std::mutex mu;
    std::vector<std::string> log;
    capture(mu, log, hub->logFn);
    Subscriber sub(hub);
    auto done = sub.waitFor(complete);
    ASSERT_TRUE(done);
    sub.stop();
    // The session went on past both messages; only the record with the huge number is gone.
    EXPECT_EQ(done->Servers.size(), 900u);
    EXPECT_EQ(done->Error, "");
    std::lock_guard lk(mu);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "hub message skipped: json: nested deeper than 16 levels");
    EXPECT_EQ(log[1],
              "hub message skipped: json: more than 100000 elements in one array or object");
    EXPECT_TRUE(
        log[2].starts_with("hub batch: skipped 1 of 501 records (first: json: number "
                           "1e400 out of range for field \"latitude\")"))
        << log[2];
    EXPECT_LT(peakKiB(), kCeilingKiB);
}

TEST(HostileHub, AHubThatOnlyAddsStopsAtTheCapAndTheListStaysUsable) {
    kvtest::SimProcess sim({"--servers", "300", "--delta-interval-ms", "20"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    hub->maxServers = 1000;
    Subscriber sub(hub);
    ASSERT_TRUE(sub.waitFor(complete));
    sim.get("/_sim/hostile?grow=150");
    auto full = sub.waitFor([](const HubUpdate& u) { return u.Error.starts_with("The hub's"); });
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->Error.starts_with("The hub's list passed 1,000 servers: ")) << full->Error;
    EXPECT_EQ(hub->Fetch(nullptr)->size(), 1000u);
    EXPECT_TRUE(full->Connected);
    // Growing on, the list stays at the cap; servers already in it still change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hub->Fetch(nullptr)->size(), 1000u);
    sim.get("/_sim/hostile");
    sim.get("/_sim/set?id=7&map=de_capped");
    auto changed = sub.waitFor([](const HubUpdate& u) {
        return std::any_of(u.Servers.begin(), u.Servers.end(),
                           [](const Server& s) { return s.ID == 7 && s.Map == "de_capped"; });
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(hub->Fetch(nullptr)->size(), 1000u);
    EXPECT_TRUE(changed->Error.starts_with("The hub's list passed 1,000 servers: "));
    sub.stop();
}

TEST(HostileHub, IdChurnNeverGrowsTheList) {
    kvtest::SimProcess sim({"--servers", "100", "--delta-interval-ms", "20"});
    sim.get("/_sim/hostile?id_churn=200");
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    Subscriber sub(hub);
    ASSERT_TRUE(sub.waitFor(complete));
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        most = std::max(most, hub->Fetch(nullptr)->size());
    }
    sub.stop();  // the hub's list stays as the last update left it
    auto all = sub.all();
    // A receiver's list, kept as the updates say (a whole list replaces, a change is merged and
    // drops what it removes), never holds more than the hub does either.
    std::map<std::int64_t, std::string> held;
    std::size_t heldMost = 0, changes = 0;
    for (const auto& u : all) {
        if (u.StatsOnly || u.FiltersOnly) continue;
        if (u.Complete) held.clear();
        for (auto id : u.Removed)
            held.erase(id);
        for (const auto& s : u.Servers)
            held[s.ID] = s.Address;
        heldMost = std::max(heldMost, held.size());
        changes += u.Delta;
    }
    // The list holds what the hub holds: its servers and one tick's churned ids, never more.
    EXPECT_LE(most, 100u + 200u + 10u);
    EXPECT_GT(changes, 0u);
    EXPECT_LE(heldMost, 100u + 200u + 10u);
    std::map<std::int64_t, std::string> hubList;
    auto fetched = hub->Fetch(nullptr).value();
    for (const auto& s : fetched)
        hubList[s.ID] = s.Address;
    EXPECT_EQ(held, hubList);
}

TEST(HostileHub, ResyncIsSkippedDuringAndJustAfterTheFirstTransfer) {
    kvtest::SimProcess sim(
        {"--servers", "2000", "--delta-interval-ms", "0", "--hub-fault", "batch_delay_ms=150"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "", nullptr);
    hub->resyncQuiet = std::chrono::milliseconds(800);
    Subscriber sub(hub);
    auto resyncs = [&] { return json::parse(sim.get("/_sim/stats"))["resyncs"].get<int>(); };
    ASSERT_TRUE(sub.waitFor([](const HubUpdate& u) { return u.StatsOnly && u.Loaded > 0; }));
    hub->Resync();  // the first transfer is under way
    ASSERT_TRUE(sub.waitFor(complete));
    hub->Resync();  // it has just finished
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(resyncs(), 0);
    hub->Resync();  // later: the user's own refresh goes out
    for (int i = 0; i < 100 && resyncs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(resyncs(), 1);
    sub.stop();
}

TEST(HostileRest, BadRecordsAndTextKeepTheList) {
    kvtest::SimProcess sim({"--servers", "300", "--delta-interval-ms", "0"});
    sim.get("/_sim/hostile?bad_text=1&bad_record=1&huge_name=2000000");
    KorvaneProvider rest(sim.base());
    std::mutex mu;
    std::vector<std::string> log;
    capture(mu, log, rest.Log);
    auto list = rest.Fetch(Context::background());
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 303u);
    EXPECT_EQ(list->front().Name, "cut \uFFFD");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("api /api/servers: skipped 1 of 304 records")) << log[0];

    // Nothing decodable at all is a failure, so the list shown is kept.
    sim.get("/_sim/reset");
    sim.get("/_sim/fault?target=servers&body=" +
            std::string("%7B%22servers%22%3A%5B%7B%22id%22%3A%22x%22%7D%5D%7D"));
    EXPECT_FALSE(rest.Fetch(Context::background()));
}

TEST(HostileRest, GzipBombIsCutOffQuickly) {
    kvtest::SimProcess sim({"--servers", "10", "--delta-interval-ms", "0"});
    sim.get("/_sim/hostile?gzip_bomb=1073741824");  // 1 GiB of zeros, about 1 MB on the wire
    KorvaneProvider rest(sim.base());
    auto r = rest.Fetch(Context::background());
    ASSERT_FALSE(r);
    // The cap's text, not the request's time-out: decoding stopped at 64 MiB, long before the
    // whole gigabyte (how long that takes belongs to a loaded machine, not to this test).
    EXPECT_NE(r.error().text().find("response body larger than 64 MiB"), std::string::npos)
        << r.error().text();
    EXPECT_LT(peakKiB(), kCeilingKiB);
}

TEST(HostileRest, StructureHeavyAnswersFailWithinTheCeiling) {
    kvtest::SimProcess sim({"--servers", "10", "--delta-interval-ms", "0"});
    KorvaneProvider rest(sim.base());
    auto list = rest.Fetch(Context::background());
    ASSERT_TRUE(list) << list.error().text();
    const std::string address = list->front().Address;
    // Gzipped: 64 MiB of `[` is about 65 KB on the wire, 22 million `{}` records about 200 KB.
    sim.get("/_sim/hostile?deep_list=67108864");
    auto deep = rest.Fetch(Context::background());
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "json: nested deeper than 16 levels");
    sim.get("/_sim/hostile?empty_records=22000000");
    auto empty = rest.Fetch(Context::background());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "json: more than 100000 elements in one array or object");
    // A players answer is held to what players take: 1 MiB, long before its deadline.
    sim.get("/_sim/hostile?deep_players=67108864");
    auto deadline = Context::withTimeout(Context::background(), std::chrono::seconds(12));
    auto players = rest.FetchServerPlayers(deadline, address);
    ASSERT_TRUE(players.error);
    EXPECT_NE(players.error->text().find("response body larger than 1 MiB"), std::string::npos)
        << players.error->text();
    EXPECT_FALSE(deadline->done());
    EXPECT_LT(peakKiB(), kCeilingKiB);
}

// A raw loopback HTTP peer for what the simulator does not do: answers every connection with
// `head`, then one byte of body every `gap` until the client goes away.
class RawPeer {
  public:
    RawPeer(std::string head, std::chrono::milliseconds gap)
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, head = std::move(head), gap] {
            boost::system::error_code ec;
            auto sock = acceptor_.accept(ec);
            if (ec) return;
            char buf[4096];
            sock.read_some(boost::asio::buffer(buf), ec);
            boost::asio::write(sock, boost::asio::buffer(head), ec);
            while (!ec && !stop_) {
                std::this_thread::sleep_for(gap);
                boost::asio::write(sock, boost::asio::buffer("x", 1), ec);
            }
        });
    }
    ~RawPeer() {
        stop_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x";
    }

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HostileHttp, SlowAndOversizedBodies) {
    struct Case {
        const char* name;
        std::string head;
        std::string error;
    };
    const Case cases[] = {
        {"one byte a second", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "timeout"},
        {"huge Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n{",
         "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.head, std::chrono::milliseconds(1000));
        HttpClient client(std::chrono::milliseconds(1500));
        auto t0 = Clock::now();
        auto r = client.get(Context::background(), peer.url());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
    }
}

}  // namespace
}  // namespace kv
