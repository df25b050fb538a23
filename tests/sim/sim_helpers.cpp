/*
 * Drives a korvane-sim process from the outside, over HTTP, over a WebSocket, and by running the
 * binary with captured output. The HTTP side makes one blocking libcurl transfer per call, with
 * callbacks filling the result. The WebSocket side starts asynchronous Beast operations and turns
 * each into a bounded wait by running its own io_context on the calling thread, so handlers run
 * only while a client method is waiting. A read that outlasts its wait stays in flight and is
 * picked up by a later one.
 */
#include "sim_helpers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvsimtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the one received would abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    std::string line(p, size * n);
    // The status line and the blank line that ends the headers normally have no colon and are
    // skipped. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html"; a
    // repeated name keeps its last value.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a value that is all blanks, npos + 1 wraps to 0 and the whole string is erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
    }
    return size * n;
}

}  // namespace

HttpResult request(const kvtest::SimProcess& sim, const std::string& path,
                   const std::string& method) {
    HttpResult r;
    CURL* c = curl_easy_init();
    std::string url = sim.base() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Bypasses proxies set in the environment, so the request goes straight to the simulator.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    // Checked after the cleanup so that the throw does not leak the handle. A 404 or 500 still
    // counts as CURLE_OK and is returned as a status.
    if (rc != CURLE_OK)
        throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
    return r;
}

json getJson(const kvtest::SimProcess& sim, const std::string& path) {
    return json::parse(sim.get(path));
}

RunResult runSim(const std::vector<std::string>& args, bool stopAfterLine) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and
    // 2 stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{kvtest::simPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers reach into the strings of argv, which must not change until the spawn is
    // done.
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start korvane-sim");

    RunResult r;
    bool termSent = false;
    bool outOpen = true, errOpen = true;
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
        // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop.
        // The 100 ms wait lets the deadline be checked even when the child is silent.
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
        // Reading goes on after the signal, so output written during shutdown is captured too.
        if (stopAfterLine && !termSent && r.out.find('\n') != std::string::npos) {
            kill(pid, SIGTERM);
            termSent = true;
        }
    }
    // A stream still open here means the 20 s ran out; without the kill, waitpid could block for
    // ever.
    if (outOpen || errOpen) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(err[0]);
    // Follows the shell convention for death by signal: SIGKILL, number 9, gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

struct WsClient::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buf;
    websocket::response_type res;
    bool readPending = false;
    bool readDone = false;
    beast::error_code readEc;

    // Runs the context until `done` holds or the time is up.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            // An io_context that has run out of work stays stopped, and would return at once
            // without running new handlers, until it is restarted.
            ioc.restart();
            ioc.run_one_for(until - now);
        }
        return true;
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

std::string WsClient::connect(int port, std::chrono::milliseconds timeout) {
    auto& I = *impl_;
    bool done = false;
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(I.ws);
    // One deadline covers both the TCP connect and the upgrade. The stream reports its expiry
    // through the handler, and the wait below allows 2 s more for that: 12 s for the default 10 s.
    tcp.expires_after(timeout);
    tcp.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(port)),
                      [&](beast::error_code e) {
                          ec = e;
                          if (e) {
                              done = true;
                              return;
                          }
                          I.ws.async_handshake(I.res, "127.0.0.1", "/ws",
                                               [&](beast::error_code e2) {
                                                   ec = e2;
                                                   done = true;
                                               });
                      });
    if (!I.runUntil([&] { return done; }, timeout + 2s)) return "timed out";
    // Otherwise the connect deadline would still be armed and would cut off later reads and
    // writes.
    tcp.expires_never();
    return ec ? ec.message() : std::string();
}

int WsClient::status() const {
    return static_cast<int>(impl_->res.result_int());
}

void WsClient::send(const std::string& text) {
    auto& I = *impl_;
    bool done = false;
    beast::error_code ec;
    I.ws.text(true);
    // The buffer only refers to the caller's text, which must outlive the write. A read left
    // pending by `next` may also complete during this wait; its result is kept in Impl.
    I.ws.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!I.runUntil([&] { return done; }, 10s)) throw std::runtime_error("ws send timed out");
    if (ec) throw std::runtime_error("ws send: " + ec.message());
}

WsEvent WsClient::next(std::chrono::milliseconds timeout) {
    auto& I = *impl_;
    // A stream allows one outstanding read, so after a timeout the next call waits for the same
    // read instead of starting another. No message is lost to a short timeout.
    if (!I.readPending) {
        I.readPending = true;
        I.readDone = false;
        I.ws.async_read(I.buf, [&I](beast::error_code e, std::size_t) {
            I.readEc = e;
            I.readDone = true;
        });
    }
    WsEvent ev;
    if (!I.runUntil([&] { return I.readDone; }, timeout)) return ev;  // Timeout
    I.readPending = false;
    if (I.readEc) {
        ev.kind = WsEvent::Closed;
        ev.error = I.readEc == websocket::error::closed ? "closed" : I.readEc.message();
        return ev;
    }
    ev.kind = WsEvent::Message;
    ev.binary = I.ws.got_binary();
    ev.data = beast::buffers_to_string(I.buf.data());
    // Beast appends to the buffer, so without this the next message would begin with the old one.
    I.buf.consume(I.buf.size());
    return ev;
}

// Throws on a timeout, a closed connection or text that is not valid JSON.
json WsClient::nextJson(std::chrono::milliseconds timeout) {
    WsEvent ev = next(timeout);
    if (ev.kind != WsEvent::Message)
        throw std::runtime_error(ev.kind == WsEvent::Timeout ? "no hub message in time"
                                                             : "hub connection ended: " + ev.error);
    return ev.parsed();
}

std::string hello(const std::string& key) {
    json j = {{"type", "hello"},
              {"version", 1},
              {"api_key", key},
              {"app", "Korvane"},
              {"client_version", "1.0.0"}};
    return j.dump() + "\n";
}

}  // namespace kvsimtest
