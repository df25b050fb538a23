// Joining servers and opening links: the links made from addresses, the addresses refused, and
// real launches through the system's handlers in child processes with private desktop folders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/connect_link.h"
#include "fakes.h"
#include "platform/links.h"
#include "support/app_peer.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Names the tests know; every other name does not resolve. Only "localhost" goes to the
// system's resolver, which answers it from the hosts file, never from DNS.
ResolveFn fakeResolver(std::vector<std::string>* asked = nullptr) {
    // The lambda keeps the raw pointer, so the caller's vector must live as long as the resolver.
    // A name is logged before it is looked up, so even a failed lookup leaves a trace.
    return [asked](const std::string& host) -> Result<std::vector<std::string>> {
        if (asked) asked->push_back(host);
        // The order within each list matters: play.example.org has its IPv6 address first, which
        // shows whether IPv4 is preferred or the first answer simply taken.
        static const std::map<std::string, std::vector<std::string>> known = {
            {"play.example.org", {"2001:db8::5", "203.0.113.7", "203.0.113.8"}},
            {"v6only.example.org", {"2001:db8::10", "2001:db8::11"}},
            {"mapped.example.org", {"::ffff:198.51.100.4"}},
        };
        if (host == "localhost") return systemResolver()(host);
        if (auto it = known.find(host); it != known.end()) return it->second;
        return fail("lookup " + host + ": no such host");
    };
}

// Each pair is an input and the one link it must become. White space and repeated prefixes in any
// case are stripped. For play.example.org the first IPv4 address wins over the IPv6 one listed
// before it; v6only.example.org gets its first IPv6 address, in brackets because a port follows; a
// mapped address is unwrapped to plain IPv4. A name that does not resolve is no error: it stays in
// the link in lower case.
TEST(ConnectLink, AddressesBecomeLinks) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.20.1.1:27015", "steam://connect/127.20.1.1:27015"},
        {"  127.20.1.1:27015\r\n", "steam://connect/127.20.1.1:27015"},
        {"steam://connect/127.20.1.1:27015", "steam://connect/127.20.1.1:27015"},
        {"STEAM://CONNECT/127.20.1.1:27015", "steam://connect/127.20.1.1:27015"},
        {"steam://connect/Steam://Connect/127.20.1.1:27015", "steam://connect/127.20.1.1:27015"},
        {"127.20.1.1", "steam://connect/127.20.1.1"},  // no port is added
        {"[2001:db8::1]:27015", "steam://connect/[2001:db8::1]:27015"},
        {"[2001:DB8:0:0::1]:27015", "steam://connect/[2001:db8::1]:27015"},
        {"2001:db8::1", "steam://connect/2001:db8::1"},
        {"play.example.org:27016", "steam://connect/203.0.113.7:27016"},
        {"v6only.example.org:27016", "steam://connect/[2001:db8::10]:27016"},
        {"mapped.example.org:27015", "steam://connect/198.51.100.4:27015"},
        {"NOWHERE.example.org:27015", "steam://connect/nowhere.example.org:27015"},
        {"localhost:27015", "steam://connect/127.0.0.1:27015"},
        {"play.example.org:08", "steam://connect/203.0.113.7:08"},  // the port as written
    };
    for (const auto& [address, link] : cases) {
        auto got = buildConnectURL(address, fakeResolver(), 5s);
        ASSERT_TRUE(got) << address << ": " << got.error().text();
        EXPECT_EQ(*got, link) << address;
    }
    // An address with nothing left after stripping is a success with an empty link, which callers
    // must check for. The fallback "?" makes an error fail the comparison instead of passing as
    // empty.
    for (const char* empty : {"", " \t\r\n", "steam://connect/", "STEAM://CONNECT/  "})
        EXPECT_EQ(buildConnectURL(empty, fakeResolver(), 5s).value_or("?"), "") << empty;
}

TEST(ConnectLink, HostileAddressesAreRefusedBeforeAnyLookup) {
    const char* hostile[] = {
        "203.0.113.4:27015/+exec x",
        "203.0.113.4:27015 -novid",
        "203.0.113.4:27015\n+quit",
        "203.0.113.4%3A27015",
        "203.0.113.4:27015%20-novid",
        "steam://run/730",
        "steam://connect/steam://run/730",
        "[::1",
        "[::1]x",
        "203.0.113.4:65536",
        "203.0.113.4:0",
        "203.0.113.4:",
        "203.0.113.4:+27015",
        "сервер.example:27015",
        "-novid:27015",
        "host_name:27015",
        "user@203.0.113.4:27015",
        "203.0.113.4:27015?x=1",
        "999.1.1.1:27015",
        "203.0.113.04:27015",
        "203.0.113.4\t:27015",
        "\"203.0.113.4:27015\"",
        "0.0.0.0:27018",
        "[::]:27017",
        "::",
        "[::ffff:0.0.0.0]:27015",
        "steam://connect/0.0.0.0:27015",
    };
    for (const char* address : hostile) {
        // A fresh log for each address ties a lookup to the input that caused it. An empty log
        // shows that the check came before the resolver, not after a failed lookup.
        std::vector<std::string> asked;
        auto got = buildConnectURL(address, fakeResolver(&asked), 5s);
        ASSERT_FALSE(got) << address << " gave " << got.value_or("");
        EXPECT_EQ(got.error().text(), "invalid server address") << address;
        EXPECT_TRUE(asked.empty()) << address;
    }
}

TEST(ConnectLink, ASlowLookupEndsWithAMessageNamingTheHost) {
    // The lookup sleeps far longer than the 200 ms limit. It captures nothing, so it touches no
    // local of this test if it is still running when the answer is back.
    ResolveFn slow = [](const std::string&) -> Result<std::vector<std::string>> {
        std::this_thread::sleep_for(1500ms);
        return std::vector<std::string>{"203.0.113.1"};
    };
    auto got = buildConnectURL("slow.example.org:27015", slow, 200ms);
    ASSERT_FALSE(got);
    // The limit is given in whole seconds and not as zero: 200 ms reads as 1 s.
    EXPECT_EQ(got.error().text(), "lookup slow.example.org: no answer within 1 s");
}

TEST(Links, OnlyCheckedLinksMayLeave) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/server/127.20.1.1:27015", true},
        {"HTTP://example.org", true},
        {"http://127.0.0.1:9780/country/de", true},
        {"https://user@example.org/", true},
        {"steam://connect/127.20.1.1:27015", true},
        {"Steam://Connect/[2001:db8::1]:27015", true},
        {"steam://connect/play.example.org", true},
        {"https://", false},
        {"https:///path", false},
        {"http://:80/", false},
        {"https://example.org/a b", false},
        {"https://example.org/\x01", false},
        {"https://example.org/\xC2\xA0", false},
        {"steam://run/730", false},
        {"steam://connect/203.0.113.4:27015/+exec x", false},
        {"steam://connect/203.0.113.4:27015%20-novid", false},
        {"steam://connect/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"korvane://app/index.html", false},
        {"", false},
    };
    for (const auto& [uri, allowed] : cases)
        EXPECT_EQ(platform::isAllowedExternalLink(uri), allowed) << uri;
}

// The App's operations with a recording opener: what is refused never reaches it.
class ConnectApp : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.setResolver(fakeResolver());
        // The link is recorded before the result is chosen, so opened_ counts attempts, including
        // those that fail. openResult_ is read at each call, which lets a test change the outcome
        // halfway.
        app_.setLinkOpener([this](const std::string& url) -> Status {
            opened_.push_back(url);
            if (!openResult_) return fail(openResult_.error());
            return {};
        });
    }
    App app_{std::make_shared<kvtest::ScriptedSource>(), ""};
    std::vector<std::string> opened_;
    // A default Status is a success, so links open until a test sets a failure here.
    Status openResult_;
};

TEST_F(ConnectApp, JoinOpensTheLinkAndReportsFailures) {
    // The spaces around the address are stripped and the name is resolved by the fake, giving
    // 203.0.113.7. The second join has a literal address and keeps it.
    ASSERT_TRUE(app_.ConnectServer(7, " play.example.org:27015 "));
    ASSERT_TRUE(app_.Connect("127.20.1.1:27015"));
    EXPECT_EQ(opened_, (std::vector<std::string>{"steam://connect/203.0.113.7:27015",
                                                 "steam://connect/127.20.1.1:27015"}));

    EXPECT_EQ(app_.Connect("  ").error().text(), "no server address");
    EXPECT_EQ(app_.ConnectServer(1, "steam://connect/").error().text(), "no server address");
    EXPECT_EQ(app_.ConnectServer(1, "203.0.113.4:27015 -novid").error().text(),
              "invalid server address");
    // Still the two links from the start: none of the three refusals reached the opener.
    EXPECT_EQ(opened_.size(), 2u);

    // The App puts "open connect link: " before whatever the opener reports. The hint about Steam
    // comes with the text for the steam scheme; the https text below has none.
    openResult_ = fail(platform::noHandlerText("steam"));
    EXPECT_EQ(app_.Connect("127.20.1.1:27015").error().text(),
              "open connect link: no application handles steam:// links (is Steam installed?)");
    openResult_ = fail("Failed to execute child process");
    EXPECT_EQ(app_.Connect("127.20.1.1:27015").error().text(),
              "open connect link: Failed to execute child process");
}

TEST_F(ConnectApp, OpenURLChecksEveryLink) {
    // An empty link is a success that opens nothing, unlike an empty address given to Connect.
    EXPECT_TRUE(app_.OpenURL(""));
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(app_.OpenURL("https://example.org/server/127.20.1.1:27015"));
    for (const char* refused : {"javascript:alert(1)", "steam://run/730", "file:///etc/passwd",
                                "https://example.org/a\nb"})
        EXPECT_FALSE(app_.OpenURL(refused)) << refused;
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/server/127.20.1.1:27015"});
    openResult_ = fail(platform::noHandlerText("https"));
    EXPECT_EQ(app_.OpenURL("https://example.org/").error().text(),
              "open link: no application handles https:// links");
}

// ---- Real launches ------------------------------------------------------------------------------
// GIO reads the desktop folders once per process, so every launch runs in a child of its own
// with private XDG folders. The handler is a script that records its arguments: no browser or
// game client ever starts.

class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kv-launch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The two sys- folders stay empty. They take the place of the system-wide ones, so no
        // handler installed on the machine can be found.
        for (const char* d : {"data/applications", "config", "sys-data", "sys-config", "home"})
            fs::create_directories(root_ / d);
        record_ = root_ / "record.txt";
    }
    void TearDown() override { fs::remove_all(root_); }

    void installHandler() {
        fs::path script = root_ / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '"
                              << record_.string() << "'\n";
        // The stream above is a temporary that closes at the end of its statement, so the script
        // is complete before it is made executable.
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(root_ / "data/applications/kv-record.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/steam;x-scheme-handler/http;"
               "x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(root_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/steam=kv-record.desktop\n"
               "x-scheme-handler/http=kv-record.desktop\n"
               "x-scheme-handler/https=kv-record.desktop\n";
    }

    // Runs fn in a child with the private folders; gives the child's error text ("" for none).
    std::string inChild(const std::function<Status()>& fn) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Set after the fork, so the test process keeps its own environment, and before fn,
            // because GIO reads the folders on first use.
            setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
            setenv("XDG_DATA_DIRS", (root_ / "sys-data").c_str(), 1);
            setenv("XDG_CONFIG_DIRS", (root_ / "sys-config").c_str(), 1);
            setenv("HOME", (root_ / "home").c_str(), 1);
            setenv("GIO_USE_VFS", "local", 1);
            // Without a session bus the launch cannot be handed to a desktop service, and without
            // a desktop name no desktop-specific defaults list applies.
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("XDG_CURRENT_DESKTOP");
            Status st = fn();
            std::string out = st ? "" : st.error().text();
            // A failure without text becomes "?", so that an empty answer means success and
            // nothing else.
            if (out.empty() && !st) out = "?";
            (void)!write(fds[1], out.data(), out.size());
            close(fds[1]);
            // _exit skips the exit handlers and static destructors copied from the parent, and
            // keeps the child from going on to run the remaining tests.
            _exit(0);
        }
        // The parent must close its own write end first; while it is open, read would wait forever
        // instead of reporting the end.
        close(fds[1]);
        std::string text;
        char buf[512];
        // Reading comes before waitpid, so a child with more text than the pipe holds cannot block
        // both sides.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // False when a signal ended the child, so a crash in fn is not mistaken for an empty,
        // successful answer.
        EXPECT_TRUE(WIFEXITED(status));
        return text;
    }

    // The handler may still be writing after the child has exited, so this polls the file up to
    // 250 times, 20 ms apart, about 5 s. It returns as soon as there are at least the wanted
    // lines, or nothing on timeout. With 0 wanted it returns at once with what is there.
    std::vector<std::string> recorded(std::size_t want) {
        for (int i = 0; i < 250; ++i) {
            std::ifstream in(record_);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= want) return lines;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    fs::path root_;
    fs::path record_;
};

TEST_F(Launch, JoinAndLinksReachTheHandlerAsOneArgument) {
    installHandler();
    // The App is built inside the lambda, so it is created in the child, after the fork and with
    // the private folders set.
    auto join = [] {
        App app(std::make_shared<kvtest::ScriptedSource>(), "");
        app.setResolver(fakeResolver());
        return app.ConnectServer(3, "127.20.1.1:27015");
    };
    auto web = [] {
        App app(std::make_shared<kvtest::ScriptedSource>(), "");
        // The "&" would split a command line in a shell; arriving intact shows that no shell took
        // the link apart.
        return app.OpenURL("https://example.org/server/127.20.1.1:27015?a=1&b=2");
    };
    auto hostile = [] {
        App app(std::make_shared<kvtest::ScriptedSource>(), "");
        app.setResolver(fakeResolver());
        Status a = app.ConnectServer(3, "203.0.113.4:27015 -novid");
        Status b = app.OpenURL("steam://run/730");
        // The condition is "a || b", so "refused" comes back only when both calls failed. If
        // either went through, the answer is empty and the check below fails.
        return a || b ? Status{} : Status(fail("refused"));
    };
    EXPECT_EQ(inChild(join), "");
    EXPECT_EQ(inChild(web), "");
    EXPECT_EQ(inChild(hostile), "refused");
    auto lines = recorded(2);
    // The two handlers are separate processes and may write in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"1|https://example.org/server/127.20.1.1:27015?a=1&b=2",
                                        "1|steam://connect/127.20.1.1:27015"}));
    std::this_thread::sleep_for(200ms);  // nothing else arrives
    EXPECT_EQ(recorded(0).size(), 2u);
}

// installHandler is not called, so the private folders hold no handler at all. The literal address
// needs no lookup, so no resolver is set.
TEST_F(Launch, NoHandlerIsReportedNotHidden) {
    auto join = [] {
        App app(std::make_shared<kvtest::ScriptedSource>(), "");
        return app.Connect("127.20.1.1:27015");
    };
    EXPECT_EQ(inChild(join),
              "open connect link: no application handles steam:// links (is Steam installed?)");
    auto web = [] {
        App app(std::make_shared<kvtest::ScriptedSource>(), "");
        return app.OpenURL("https://example.org/");
    };
    EXPECT_EQ(inChild(web), "open link: no application handles https:// links");
}

}  // namespace
}  // namespace kv
