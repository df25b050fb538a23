// The query client against the simulator's own servers over loopback: every query with and
// without the challenge, split replies, player lists of 0, 1 and 255, a batch of servers at
// once, and the hostile modes (a table).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "query/query.h"
#include "support/sim_process.h"

namespace kv::query {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct SimServer {
    std::int64_t id = 0;
    std::string address, name, map;
    std::int64_t online = 0, bots = 0, maxPlayers = 0;
};

class QueryClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim_ = new kvtest::SimProcess(
            {"--a2s", "--servers", "60", "--delta-interval-ms", "0", "--seed", "25"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim_->get("/_sim/reset"); }

    // The servers that are online, as the JSON interface lists them now.
    static std::vector<SimServer> online() {
        auto list = nlohmann::json::parse(sim_->get("/api/servers"));
        std::vector<SimServer> out;
        for (const auto& s : list["servers"]) {
            if (s["status"] != 1) continue;
            SimServer r;
            r.id = s["id"].get<std::int64_t>();
            r.address = s["public_address"].get<std::string>();
            r.name = s["name"].get<std::string>();
            r.map = s["map"].get<std::string>();
            r.online = s["online_players"].get<std::int64_t>();
            r.bots = s["bots"].get<std::int64_t>();
            r.maxPlayers = s["max_players"].get<std::int64_t>();
            out.push_back(std::move(r));
        }
        return out;
    }

    static Options all(std::chrono::milliseconds deadline = 1500ms) {
        Options o;
        o.kinds = {Kind::info, Kind::players, Kind::rules};
        o.deadline = deadline;
        return o;
    }

    static kvtest::SimProcess* sim_;
};

kvtest::SimProcess* QueryClient::sim_ = nullptr;

TEST_F(QueryClient, EveryQueryWithAndWithoutChallenge) {
    auto servers = online();
    ASSERT_GE(servers.size(), 2u);
    const SimServer& s = servers.front();
    for (const char* challenge : {"0", "1"}) {
        sim_->get(std::string("/_sim/a2s?challenge=") + challenge);
        Answer a = QueryServer(nullptr, s.address, all());
        ASSERT_TRUE(a.error.empty()) << "challenge=" << challenge << ": " << a.error;
        ASSERT_TRUE(a.info && a.players && a.rules);
        EXPECT_EQ(a.info->name, s.name);
        EXPECT_EQ(a.info->map, s.map);
        EXPECT_EQ(a.info->players, s.online);
        EXPECT_EQ(a.info->bots, s.bots);
        EXPECT_EQ(a.info->maxPlayers, s.maxPlayers);
        EXPECT_EQ(a.info->gamePort, std::stoi(s.address.substr(s.address.rfind(':') + 1)));
        EXPECT_EQ(a.players->size(), std::size_t(s.online - s.bots));
        std::map<std::string, std::string> rules;
        for (const auto& r : *a.rules)
            rules[r.name] = r.value;
        EXPECT_EQ(rules["korvane_sim_id"], std::to_string(s.id));
        ASSERT_TRUE(a.firstRoundTrip);
        EXPECT_GT(*a.firstRoundTrip, 0ns);
        EXPECT_LT(*a.firstRoundTrip, 1s);
    }
}

TEST_F(QueryClient, PlayerListsOfZeroOneAndAFullByteInSplitReplies) {
    const SimServer s = online().front();
    for (int n : {0, 1, 255}) {
        sim_->get("/_sim/set?id=" + std::to_string(s.id) +
                  "&max=300&bots=0&online=" + std::to_string(n));
        Answer a = QueryServer(nullptr, s.address, all());
        ASSERT_TRUE(a.error.empty()) << n << ": " << a.error;
        EXPECT_EQ(a.info->players, n);
        EXPECT_EQ(a.info->maxPlayers, 255);  // the protocol's byte holds no more
        ASSERT_EQ(a.players->size(), std::size_t(n));
        for (const auto& p : *a.players) {
            EXPECT_FALSE(p.name.empty());
            EXPECT_GT(p.seconds, 0.0f);
        }
    }
    // Small packets cut even the info and rules replies into splits; the full player list in
    // them would be more packets than a reply may have.
    sim_->get("/_sim/a2s?split_size=64");
    Options small = all();
    small.kinds = {Kind::info, Kind::rules};
    Answer a = QueryServer(nullptr, s.address, small);
    ASSERT_TRUE(a.error.empty()) << a.error;
    EXPECT_EQ(a.info->name, s.name);
    EXPECT_EQ(a.rules->size(), 8u);
    Answer tooMany = QueryServer(nullptr, s.address, all());
    EXPECT_TRUE(tooMany.info);
    EXPECT_NE(tooMany.error.find("players: split reply of"), std::string::npos) << tooMany.error;
}

TEST_F(QueryClient, ABatchGetsEveryServersOwnAnswer) {
    auto servers = online();
    std::vector<std::string> addresses;
    for (const auto& s : servers) {
        // A closed port (the simulator's HTTP port has no UDP socket) in front of every server:
        // its ICMP error, which the kernel also hands to the next send on the socket, must fail
        // that address alone.
        addresses.push_back("127.0.0.1:" + std::to_string(sim_->port()));
        addresses.push_back(s.address);
    }
    addresses.push_back(servers.front().address);  // a duplicate gets the same answer
    addresses.push_back("not an address");
    sim_->get("/_sim/a2s?challenge=1");
    std::vector<std::optional<Answer>> answers(addresses.size());
    QueryServers(nullptr, addresses, all(), [&](std::size_t i, Answer a) {
        ASSERT_LT(i, answers.size());
        EXPECT_FALSE(answers[i]) << "answered twice: " << i;
        answers[i] = std::move(a);
    });
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& closed = answers[2 * i];
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->error, "udp: Connection refused");
        const auto& a = answers[2 * i + 1];
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->error.empty()) << servers[i].address << ": " << a->error;
        ASSERT_TRUE(a->info);
        EXPECT_EQ(a->info->name, servers[i].name);
    }
    const auto& dup = answers[2 * servers.size()];
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->info->name, servers.front().name);
    EXPECT_EQ(answers.back()->error, "not an ip:port address");
}

TEST_F(QueryClient, HostileAndSilentServers) {
    auto servers = online();
    const SimServer& s = servers.front();
    struct Case {
        const char* control;
        const char* error;  // what the answer's error starts with
    };
    const Case cases[] = {
        {"mode=silent", "info: no answer"},
        {"mode=slow&delay_ms=1500", "info: no answer"},
        {"mode=wrong_source", "info: no answer"},
        {"mode=malformed", "info: reply cut short"},
        {"mode=oversized", "info: datagram of 4000 bytes"},
        {"mode=endless_split", "info: split packet of another reply"},
    };
    for (const auto& c : cases) {
        sim_->get(std::string("/_sim/a2s_hostile?") + c.control);
        auto start = Steady::now();
        Answer a = QueryServer(nullptr, s.address, all(600ms));
        auto took = Steady::now() - start;
        EXPECT_EQ(a.error.substr(0, std::string(c.error).size()), c.error)
            << c.control << ": " << a.error;
        EXPECT_FALSE(a.info) << c.control;
        EXPECT_LT(took, 2s) << c.control;
    }
    // A fault for one server leaves the others answering.
    sim_->get("/_sim/a2s_hostile?mode=silent&id=" + std::to_string(s.id));
    Answer other = QueryServer(nullptr, servers[1].address, all());
    EXPECT_TRUE(other.error.empty()) << other.error;

    // An offline server is silent, as a real one that is down.
    sim_->get("/_sim/reset");
    sim_->get("/_sim/set?id=" + std::to_string(s.id) + "&status=0&online=0&bots=0");
    Answer down = QueryServer(nullptr, s.address, all(300ms));
    EXPECT_EQ(down.error, "info: no answer");
}

TEST_F(QueryClient, CancellingEndsTheExchanges) {
    sim_->get("/_sim/a2s_hostile?mode=silent");
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx->cancel();
    });
    auto start = Steady::now();
    Answer a = QueryServer(ctx, online().front().address, all(5000ms));
    canceller.join();
    EXPECT_EQ(a.error, "cancelled");
    EXPECT_LT(Steady::now() - start, 2s);
}

}  // namespace
}  // namespace kv::query
