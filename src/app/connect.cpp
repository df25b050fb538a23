// Joining a server and opening links: only checked links leave the program, and a launch that
// fails is reported, so the page never records a join that did not happen.
#include "app/app.h"
#include "platform/links.h"

namespace kv {

namespace {

Status openChecked(const App::OpenLinkFn& open, const std::string& url) {
    if (open) return open(url);
    return platform::openLink(url);
}

}  // namespace

Status App::ConnectServer(std::int64_t /*id*/, const std::string& address) {
    Status st = connectToServer(address);
    // A join elsewhere ends a wait for a slot; a join that did not happen leaves it.
    if (st) seatJoinElsewhere(address);
    return st;
}

Status App::connectToServer(const std::string& address) {
    auto url = buildConnectURL(address, resolve_ ? resolve_ : systemResolver(), joinLookupLimit_);
    if (!url) return fail(url.error());
    if (url->empty()) return fail("no server address");
    // The link was built from a checked address; the same check as every other link keeps the
    // two from ever drifting apart.
    if (!platform::isAllowedExternalLink(*url)) return fail("invalid server address");
    auto opened = openChecked(openLink_, *url);
    if (!opened) {
        const std::string& why = opened.error().text();
        if (why == platform::noHandlerText("steam"))
            return fail("open connect link: " + why + " (is Steam installed?)");
        return fail("open connect link: " + why);
    }
    return {};
}

Status App::OpenURL(const std::string& url) {
    if (url.empty()) return {};
    if (!platform::isAllowedExternalLink(url))
        return fail("refused link: only web links and server connect links are opened");
    auto opened = openChecked(openLink_, url);
    if (!opened) return fail("open link: " + opened.error().text());
    return {};
}

}  // namespace kv
