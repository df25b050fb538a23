/*
 * Turns the address of a join into a link in one pass: the text is cleaned and parsed, a host name
 * is looked up on a detached thread under a time limit, and one usable address is picked from the
 * answers. Where no better address is found, the cleaned text itself goes into the link, so a
 * failed look-up still gives one, while a look-up past its limit is an error. The look-up thread
 * and its waiter share only a small state that both own.
 */
#include "app/connect_link.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "util/address.h"
#include "util/strings.h"

namespace kv {

namespace {

constexpr std::string_view kPrefix = "steam://connect/";

}  // namespace

std::optional<Result<std::vector<std::string>>> resolveWithin(const ResolveFn& resolve,
                                                              const std::string& host,
                                                              std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::vector<std::string>>> answer;
    };
    // Owned by both sides: after a time-out the waiter is gone, and the late thread still needs a
    // live mutex and a place for its answer.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, resolve, host] {
        Result<std::vector<std::string>> r = fail("lookup " + host + ": no answer");
        // An exception that left the thread's function would end the program, so it becomes a
        // failed answer.
        try {
            r = resolve(host);
        } catch (const std::exception& e) {
            r = fail("lookup " + host + ": " + e.what());
        }
        std::lock_guard lk(shared->mu);
        shared->answer = std::move(r);
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lk(shared->mu);
    // The predicate covers an answer that came before the wait began, and spurious wake-ups. After
    // a time-out the optional is still empty, which is how the caller tells slowness from failure.
    shared->cv.wait_for(lk, limit, [&] { return shared->answer.has_value(); });
    return shared->answer;
}

std::optional<std::string> chooseServerIp(const std::vector<std::string>& ips) {
    std::optional<std::string> chosen;
    for (const auto& ip : ips) {
        auto canonical = canonicalIp(ip);
        // A name that resolves to the unspecified address names no server either.
        if (!canonical || isUnspecifiedIp(*canonical)) continue;
        // Text without a colon is IPv4 and ends the search at once; an IPv6 address is only
        // remembered, since an IPv4 one may still follow.
        if (canonical->find(':') == std::string::npos) return canonical;
        if (!chosen) chosen = canonical;
    }
    return chosen;
}

ResolveFn systemResolver() {
    return [](const std::string& host) -> Result<std::vector<std::string>> {
        auto found = platform::resolveAddress(host, "");
        if (!found) return fail(found.error());
        std::vector<std::string> out;
        for (const auto& a : *found) {
            if (a.v6) {
                std::array<std::uint8_t, 16> ip{};
                std::copy(a.ip.begin(), a.ip.end(), ip.begin());
                out.push_back(formatIPv6(ip));
            } else {
                out.push_back(formatIPv4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}));
            }
        }
        return out;
    };
}

Result<std::string> buildConnectURL(const std::string& address, const ResolveFn& resolve,
                                    std::chrono::milliseconds lookupLimit) {
    std::string text = trimSpace(address);
    if (text.empty()) return std::string();
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A prefix written in capitals matches only now that the letters are lowered. White space may
    // have stood behind it, hence the second trim.
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    text = trimSpace(text);
    if (text.empty()) return std::string();

    auto parsed = parseServerAddress(text);
    if (!parsed) return fail("invalid server address");
    std::string unchanged = std::string(kPrefix) + text;
    if (!parsed->port) return unchanged;

    std::vector<std::string> ips;
    if (parsed->kind == ServerAddress::Kind::name) {
        auto answer = resolveWithin(resolve, parsed->host, lookupLimit);
        if (!answer)
            return fail("lookup " + parsed->host + ": no answer within " +
                        std::to_string((lookupLimit.count() + 999) / 1000) + " s");
        // The outer optional was the time limit, the inner Result is the resolver's own failure:
        // here the name stays in the link.
        if (!*answer) return unchanged;
        ips = std::move(**answer);
    } else {
        ips.push_back(parsed->host);
    }
    std::optional<std::string> chosen = chooseServerIp(ips);
    if (!chosen) return unchanged;
    if (*chosen == parsed->host) return unchanged;
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    if (chosen->find(':') == std::string::npos)
        return std::string(kPrefix) + *chosen + ":" + *parsed->port;
    return std::string(kPrefix) + "[" + *chosen + "]:" + *parsed->port;
}

}  // namespace kv
