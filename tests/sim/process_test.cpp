// The simulator as a process: its start line, where it listens, its switches, and that a seed
// fixes the whole world.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "sim_helpers.h"

namespace kvsimtest {
namespace {

// The listening socket for `port` in /proc/net/tcp, as "ADDR:PORT" in the kernel's hex form.
std::vector<std::string> listeners(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::vector<std::string> out;
    // Room for the colon, four hex digits and the terminator. Port 27015 becomes ":6987", in upper
    // case as the kernel writes it.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state;
        // The heading line of the table goes through the same split; its fourth word is "st", so
        // the state test below drops it.
        ss >> slot >> local >> remote >> state;
        // 0A is the kernel's code for a listening socket. The size test comes first because size()
        // - 5 would wrap around on a shorter field and make substr throw.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            out.push_back(local);
    }
    return out;
}

TEST(SimProcessTest, ListensOnLoopbackOnlyAndSaysWhere) {
    kvtest::SimProcess sim({"--servers", "10"});
    ASSERT_GT(sim.port(), 0);
    // Only 127.0.0.1 (0100007F in the kernel's byte order), nothing on 0.0.0.0 or elsewhere.
    EXPECT_EQ(listeners(sim.port()), std::vector<std::string>{"0100007F:" + [&] {
                  // Builds the port in the form listeners() returns. The comparison is with a
                  // vector of one element, so a second listener on the port fails as well.
                  char b[8];
                  std::snprintf(b, sizeof b, "%04X", sim.port());
                  return std::string(b);
              }()});

    // Another loopback address is fine; the ready line names it, and SIGTERM ends it cleanly.
    RunResult r = runSim({"--port", "0", "--bind", "127.0.0.2", "--servers", "10"}, true);
    // regex_match has to cover the whole output, so anything printed besides the ready line fails.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("korvane-sim listening on 127\\.0\\.0\\.2:[0-9]+\n")))
        << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(SimProcessTest, RefusesWhatItCannotHonour) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bind", "0.0.0.0"},
        {"--bind", "192.0.2.1"},
        {"--bind", "::1"},
        {"--servers", "50001"},
        {"--servers", "-1"},
        {"--geo", "91,0"},
        {"--fault", "nosuch:status=500"},
        {"--fault", "servers:players_error=x"},
        {"--hub-fault", "drop_after=x"},
        {"--no-such-switch"},
    };
    // A copy, not a reference, because the port switch is put in front of each list.
    for (auto args : bad) {
        args.insert(args.begin(), {"--port", "0"});
        RunResult r = runSim(args);
        // After the insertion the switch under test is args[2]. A refusal means exit code 2, a
        // reason on stderr and no ready line on stdout.
        EXPECT_EQ(r.exitCode, 2) << args[2];
        EXPECT_EQ(r.out, "") << args[2];
        EXPECT_NE(r.err, "") << args[2];
    }
}

TEST(SimProcessTest, HelpListsEverySwitch) {
    RunResult r = runSim({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* s : {"--port", "--bind", "--servers", "--seed", "--hub-key", "--batch-size",
                          "--delta-interval-ms", "--geo", "--address-file", "--fault",
                          "--hub-fault", "--threads", "--verbose"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

TEST(SimProcessTest, SameSeedGivesTheSameWorldAndTheSameTicks) {
    const std::vector<std::string> args = {
        "--seed", "11", "--servers", "400", "--delta-interval-ms", "0"};
    kvtest::SimProcess a(args), b(args);
    auto other = args;
    // Element 1 is the value after --seed, so c differs from a and b in the seed alone.
    other[1] = "12";
    kvtest::SimProcess c(other);

    EXPECT_EQ(a.get("/api/servers"), b.get("/api/servers"));
    EXPECT_EQ(a.get("/api/locations"), b.get("/api/locations"));
    EXPECT_NE(a.get("/api/servers"), c.get("/api/servers"));
    // Both processes take the same number of ticks in step, since a tick builds on the world the
    // previous one left.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.get("/_sim/tick"), b.get("/_sim/tick"));
    EXPECT_EQ(a.get("/api/servers"), b.get("/api/servers"));
    auto s = getJson(a, "/api/servers")["servers"];
    ASSERT_FALSE(s.empty());
    std::string addr = s[0]["public_address"];
    // Player lists are fetched separately from the server list, so they get their own check that
    // the seed fixes them.
    EXPECT_EQ(a.get("/api/server/" + addr + "/players"), b.get("/api/server/" + addr + "/players"));
}

TEST(SimProcessTest, FaultSwitchesActFromTheStartUntilReset) {
    kvtest::SimProcess sim({"--servers", "20", "--threads", "1", "--fault", "servers:status=502",
                            "--fault", "players:players_error=busy%20now", "--hub-fault",
                            "refuse=1"});
    // No control request has been sent yet, so the 502 can come from the command line alone. The
    // switch takes the target, a colon and the same settings as /_sim/fault.
    EXPECT_EQ(request(sim, "/api/servers").status, 502);
    // The first address of every world.
    const std::string players = "/api/server/127.20.1.1:27015/players";
    EXPECT_EQ(getJson(sim, players)["error"], "busy now");
    WsClient refused;
    EXPECT_NE(refused.connect(sim.port()), "");
    EXPECT_EQ(refused.status(), 503);

    // Reset clears the faults given at the start too; it does not go back to them.
    sim.get("/_sim/reset");
    EXPECT_EQ(request(sim, "/api/servers").status, 200);
    EXPECT_EQ(getJson(sim, players)["error"], "");
    WsClient ws;
    EXPECT_EQ(ws.connect(sim.port()), "");
}

TEST(SimProcessTest, AddressFileServersStayOnlineAndListed) {
    std::string path = ::testing::TempDir() + "korvane-sim-addresses.txt";
    {
        // The scope closes the file, which flushes it before the simulator reads it.
        std::ofstream f(path);
        f << "# test hosts\n127.66.0.1:27015\n\n[::1]:27016\n127.66.0.2:28000\n";
    }
    kvtest::SimProcess sim({"--address-file", path, "--servers", "60", "--delta-interval-ms", "0"});
    // Ticks remove servers and change others, so forty of them give the named servers ample chance
    // to vanish or go offline if nothing held them.
    for (int i = 0; i < 40; ++i)
        sim.get("/_sim/tick");
    auto servers = getJson(sim, "/api/servers")["servers"];
    const std::vector<std::string> want = {"127.66.0.1:27015", "[::1]:27016", "127.66.0.2:28000"};
    // The file's addresses must lead the list in file order, with the comment and the blank line
    // skipped.
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_LT(i, servers.size());
        EXPECT_EQ(servers[i]["public_address"], want[i]);
        EXPECT_EQ(servers[i]["status"], 1);
    }
    // The bracketed form reaches the detail endpoint encoded the way the client sends it.
    auto detail = getJson(sim, "/api/server/%5B::1%5D:27016");
    EXPECT_EQ(detail["public_address"], "[::1]:27016");

    {
        std::ofstream f(path);
        // The second line holds a host name where an IP address is required, and the message must
        // name that line as ":2:".
        f << "127.66.0.1:27015\nsome.host.name:27015\n";
    }
    RunResult r = runSim({"--port", "0", "--address-file", path});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(":2:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kvsimtest
