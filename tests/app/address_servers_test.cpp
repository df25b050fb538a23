// Favourites by address: a game server the directory does not list, asked over the game's query
// protocol. The server is the real simulator's (--a2s), alone in a world of its own on an
// address of this test, so the directory the App reads never names it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "app/window_controller.h"
#include "directory/korvane_provider.h"
#include "fakes.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kAddress = "127.66.0.9:27099";

// One simulator process serves the whole suite, while each test gets a fresh App. Tests change the
// simulator's state freely, so SetUp has to restore what they rely on.
class AddressServersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time from sharing one file.
        file_ = "/tmp/kv-address-servers-" + std::to_string(getpid()) + ".txt";
        std::ofstream(file_) << kAddress << "\n";
        sim_ = new kvtest::SimProcess(
            {"--a2s", "--servers", "1", "--address-file", file_, "--delta-interval-ms", "0"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
        std::remove(file_.c_str());
    }
    void SetUp() override {
        sim_->get("/_sim/reset");
        // Set explicitly because OfflineWhenTheServerIsDown leaves the server at status 0 in the
        // shared simulator.
        sim_->get("/_sim/set?id=1&status=1");
        // Reads the simulator's own list only to learn the server's name, which the tests compare
        // with what a query returns. The App under test never gets this list.
        auto list = KorvaneProvider(sim_->base()).Fetch(Context::background());
        ASSERT_TRUE(list && list->size() == 1);
        ASSERT_EQ(list->front().Address, kAddress);
        name_ = list->front().Name;
        // The App's own directory lists another server only.
        auto src = std::make_shared<kvtest::ScriptedSource>();
        src->next = std::vector<Server>{kvtest::server(1, "127.0.0.1:27015")};
        app_ = std::make_unique<App>(src, sim_->base());
        // Short limits keep the tests with unanswered addresses quick; the bounds on ping and
        // total time below rely on them.
        app_->setAddressQueryTiming(1s, 600ms);
        app_->RefreshServers();
    }

    static std::string file_;
    static kvtest::SimProcess* sim_;
    std::string name_;
    kvtest::RecordingHost host_;  // before the App, which may call it while it ends
    std::unique_ptr<App> app_;
};

std::string AddressServersTest::file_;
kvtest::SimProcess* AddressServersTest::sim_ = nullptr;

TEST_F(AddressServersTest, LiveValuesAndTheRoundTrip) {
    sim_->get("/_sim/set?id=1&map=de_by_address&online=9&bots=2&max=16");
    sim_->get("/_sim/a2s?delay_ms=40");
    auto got = app_->QueryServersByAddress({kAddress});
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    const AddressServer& s = got->front();
    EXPECT_TRUE(s.Valid);
    EXPECT_TRUE(s.Online) << s.Error;
    EXPECT_EQ(s.Address, kAddress);
    EXPECT_EQ(s.Name, name_);
    EXPECT_EQ(s.Map, "de_by_address");
    EXPECT_EQ(s.OnlinePlayers, 9);
    EXPECT_EQ(s.Bots, 2);
    EXPECT_EQ(s.MaxPlayers, 16);
    // The lower bound leaves 2 ms of slack under the 40 ms delay set above, so that rounding does
    // not fail the test.
    EXPECT_GE(s.Ping, 38);
    EXPECT_LT(s.Ping, 600);
    // Asking changes nothing the directory's list holds.
    EXPECT_EQ(app_->serversCopy().size(), 1u);
}

TEST_F(AddressServersTest, AddressesAreCheckedAndWrittenOneWay) {
    // A name goes through the App's resolver, with the join's choice of address.
    app_->setResolver([](const std::string& host) -> Result<std::vector<std::string>> {
        // The unspecified address comes first on purpose: the case for this name expects a live
        // server, so the second address has to be the one asked.
        if (host == "fav.example") return std::vector<std::string>{"::", "127.66.0.9"};
        return fail("lookup " + host + ": not found");
    });
    struct Case {
        // `written` is the form expected back in Address. `error` need only be the start of the
        // message, and `online` says whether a server should answer.
        std::string given, written, error;  // error empty: valid
        bool online;
    };
    // Valid addresses come back in one form: trimmed, host in lower case, IPv6 shortened, and
    // IPv4-mapped IPv6 as plain IPv4. Refused ones keep their text, as 027099 does with its
    // leading zero. Port 27098 is valid but expected to be offline. The failed look-up is checked
    // again by its index, 4, after the loop, so new cases belong after it.
    const std::vector<Case> cases = {
        {" 127.66.0.9:27099\t", kAddress, "", true},
        {"127.66.0.9:027099", "127.66.0.9:027099", "Not a server address", false},
        {"[::ffff:127.66.0.9]:27099", kAddress, "", true},
        {"Fav.Example:27099", "fav.example:27099", "", true},
        {"nowhere.example:27099", "nowhere.example:27099", "", false},
        {"127.66.0.9:27098", "127.66.0.9:27098", "", false},
        {"[0:0:0:0:0:0:0:1]:27099", "[::1]:27099", "", false},
        {"", "", "Enter a server address as host:port.", false},
        {"127.66.0.9", "127.66.0.9", "The address needs the server's port, e.g. host:27015.",
         false},
        {"0.0.0.0:27015", "0.0.0.0:27015", "Not a server address", false},
        {"127.66.0.9:70000", "127.66.0.9:70000", "Not a server address", false},
        {"steam://connect/127.66.0.9:27099", "steam://connect/127.66.0.9:27099",
         "Not a server address", false},
        {"<img src=x>:1", "<img src=x>:1", "Not a server address", false},
        {"a b:1", "a b:1", "Not a server address", false},
    };
    std::vector<std::string> given;
    for (const auto& c : cases)
        given.push_back(c.given);
    auto start = std::chrono::steady_clock::now();
    auto got = app_->QueryServersByAddress(given);
    // One deadline for every server asked, and the look-ups bounded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), cases.size());
    // Answers are matched by position: each input gets a row in the order given, refused ones
    // included.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AddressServer& s = (*got)[i];
        SCOPED_TRACE("given " + c.given);
        EXPECT_EQ(s.Valid, c.error.empty()) << s.Error;
        EXPECT_EQ(s.Address, c.given.empty() ? "" : c.written);
        EXPECT_EQ(s.Online, c.online) << s.Error;
        if (!c.error.empty()) {
            // rfind with position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(s.Error.rfind(c.error, 0), 0u) << s.Error;
        } else if (!c.online) {
            EXPECT_FALSE(s.Error.empty());
        } else {
            EXPECT_EQ(s.Name, name_);
        }
    }
    // The resolver's own failure text must reach the row unchanged.
    EXPECT_EQ((*got)[4].Error, "lookup nowhere.example: not found");
}

// A server that is down is not a bad address: the row stays valid and carries an error, with the
// ping left at zero.
TEST_F(AddressServersTest, OfflineWhenTheServerIsDown) {
    sim_->get("/_sim/set?id=1&status=0");
    auto got = app_->QueryServersByAddress({kAddress});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->front().Valid);
    EXPECT_FALSE(got->front().Online);
    EXPECT_FALSE(got->front().Error.empty());
    EXPECT_EQ(got->front().Ping, 0);
}

TEST_F(AddressServersTest, ThroughTheBridge) {
    WindowController window(*app_);
    // The outer array is the argument list and the inner one is the single argument, the list of
    // addresses. The malformed calls below each break one level: [[1]] has a list holding a
    // non-text item, and ["a:1"] has text where the list belongs.
    auto answer = dispatch(*app_, window, "QueryServersByAddress",
                           json::array({json::array({kAddress, "nonsense"})}).dump());
    ASSERT_TRUE(answer) << answer.error().text();
    json rows = json::parse(*answer);
    ASSERT_EQ(rows.size(), 2u);
    // A live server in the list's row shape.
    EXPECT_EQ(rows[0]["address"], kAddress);
    EXPECT_EQ(rows[0]["valid"], true);
    EXPECT_EQ(rows[0]["online"], true);
    EXPECT_EQ(rows[0]["status"], 1);
    EXPECT_EQ(rows[0]["name"], name_);
    EXPECT_EQ(rows[0]["ping_probe_done"], true);
    EXPECT_TRUE(rows[0]["ping"].is_number_integer());
    EXPECT_TRUE(rows[0]["players_label"].is_string());
    EXPECT_EQ(rows[0]["error"], "");
    // The unusable address still gets its own row, in its place, and does not fail the call.
    EXPECT_EQ(rows[1]["valid"], false);
    EXPECT_EQ(rows[1]["online"], false);
    EXPECT_EQ(rows[1]["ping_label"], "\u2014");

    EXPECT_EQ(dispatch(*app_, window, "QueryServersByAddress", "[[1]]").error().text(),
              "invalid arguments for QueryServersByAddress: expected text");
    EXPECT_EQ(dispatch(*app_, window, "QueryServersByAddress", R"(["a:1"])").error().text(),
              "invalid arguments for QueryServersByAddress: expected a list");
    // With the argument left out, the call succeeds with an empty list.
    EXPECT_EQ(*dispatch(*app_, window, "QueryServersByAddress", "[]"), "[]");
    json many = json::array();
    // The <= makes one address more than the limit, 257 against 256. They are all the same
    // address, so repeats count towards the limit.
    for (std::size_t i = 0; i <= kMaxAddressQueries; ++i)
        many.push_back(kAddress);
    EXPECT_EQ(
        dispatch(*app_, window, "QueryServersByAddress", json::array({many}).dump()).error().text(),
        "at most 256 addresses at once");

    // Off screen nothing is asked.
    auto before = json::parse(sim_->get("/_sim/stats"))["a2s_requests"].get<int>();
    app_->windowVisibilityChanged(false);
    EXPECT_EQ(dispatch(*app_, window, "QueryServersByAddress",
                       json::array({json::array({kAddress})}).dump())
                  .error()
                  .text(),
              "window hidden");
    EXPECT_EQ(json::parse(sim_->get("/_sim/stats"))["a2s_requests"].get<int>(), before);
    app_->windowVisibilityChanged(true);
    EXPECT_TRUE(dispatch(*app_, window, "QueryServersByAddress",
                         json::array({json::array({kAddress})}).dump()));
}

}  // namespace
}  // namespace kv
