/*
 * Runs one blocking GET per call by driving a libcurl multi handle in a loop, so that the wait can
 * be broken when the context ends. The body arrives through onWrite, which enforces the limits and
 * leaves its reason for stopping in a Transfer on the caller's stack. After the loop, get reads
 * those flags together with libcurl's result to choose between a response and an error. Each call
 * makes its own handles; only libcurl's global set-up is shared.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace kv {
namespace {

void globalInit() {
    // Clients may make their first requests on several threads at once; call_once makes the others
    // wait until the set-up is complete.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, shared by get and onWrite. The flags are needed because libcurl reports
// every stop made by the callback as the same CURLE_WRITE_ERROR.
struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    bool rejectedStatus = false;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    // The end of the client's own time-out; the context's deadline ends the context.
    std::optional<Clock::time_point> deadline;
    bool timedOut = false;
    const Context* ctx = nullptr;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, so each "return 0" is
// a stop. The status is looked at first, so a large error page counts as a rejected status and not
// as a body over the limit.
std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        // Only a 200 answer is decoded; stop reading anything else.
        t->rejectedStatus = true;
        return 0;
    }
    // A compressed body is decoded inside one call of the transfer loop, between its checks of
    // the clock: the limits are held here, for every piece decoded.
    if (t->body.size() + size * n > t->maxBody) {
        t->tooLarge = true;
        return 0;
    }
    if (t->ctx && t->ctx->done()) return 0;
    if (t->deadline && Clock::now() >= *t->deadline) {
        t->timedOut = true;
        return 0;
    }
    t->body.append(data, size * n);
    return size * n;
}

// Writes the size in the largest unit that divides it evenly: 65536 gives "64 KiB", 1536 gives
// "1536 bytes".
std::string mebibytes(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<HttpResponse> HttpClient::get(const ContextPtr& ctx, const std::string& url,
                                     std::size_t maxBodyBytes) const {
    globalInit();
    // A request can lower the client's limit but not raise it: with a client limit of 64 KiB,
    // asking for 1 MiB still gives 64 KiB.
    const std::size_t maxBody = maxBodyBytes ? std::min(maxBodyBytes, maxBody_) : maxBody_;
    auto prefix = "Get \"" + url + "\": ";
    if (ctx && ctx->done()) return fail(prefix + ctx->err());

    Transfer t;
    t.maxBody = maxBody;
    t.ctx = ctx.get();
    if (timeout_.count() > 0) t.deadline = Clock::now() + timeout_;
    // Both handles are declared after t, so they are released before the Transfer that the write
    // callback points to.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    if (!easy || !multi) return fail(prefix + "cannot create transfer");
    t.easy = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Korvane/1.0");
    // An announced length over the limit fails before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    // libcurl's own timer covers connecting and waiting; t.deadline covers the time spent inside
    // onWrite.
    if (timeout_.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout_.count()));

    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    {
        // Wakes the poll below the moment the context ends, so cancellation is immediate.
        CURLM* m = multi.get();
        // curl_multi_wakeup may be called from another thread while this one polls. The callback's
        // scope ends before the multi handle is freed.
        CancelCallback wake(ctx, [m] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(m, e);
                return fail(prefix + curl_multi_strerror(mc));
            }
            // Completion is tested before cancellation, so a transfer that finishes in the same
            // pass as the context ends still counts as finished. Its result comes only from the
            // DONE message, as curl_multi_perform reports faults of the multi handle alone.
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                break;
            }
            if (ctx && ctx->done()) {
                cancelled = true;
                break;
            }
            int timeoutMs = 1000;
            if (ctx && ctx->deadline()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() -
                                                                                  Clock::now());
                // The cast drops fractions, so 1 ms is added: with 0.4 ms left the poll waits 1 ms
                // instead of spinning at 0. A deadline already passed clamps to 0, a distant one
                // to 1000.
                timeoutMs = int(std::clamp<long long>(left.count() + 1, 0, 1000));
            }
            curl_multi_poll(m, nullptr, 0, timeoutMs, nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), e);
    // Cancelled in the loop, or from the write callback while a body was being decoded.
    if (cancelled || (result == CURLE_WRITE_ERROR && ctx && ctx->done()))
        return fail(prefix + ctx->err());

    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (result == CURLE_FILESIZE_EXCEEDED || t.tooLarge)
        return fail(prefix + "response body larger than " + mebibytes(maxBody));
    // A stop made by onWrite at the deadline arrives as a write error; renaming it gives the same
    // message as libcurl's own time-out. errbuf is passed over below in that case, since it would
    // describe the write failure.
    if (t.timedOut) result = CURLE_OPERATION_TIMEDOUT;
    // A write error caused by a rejected status is not a failure: a 404 with a page behind it
    // falls through and is returned as status 404 with an empty body.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.rejectedStatus)) {
        std::string why = errbuf[0] && !t.timedOut ? errbuf : curl_easy_strerror(result);
        if (result == CURLE_OPERATION_TIMEDOUT)
            why = "timeout exceeded while awaiting response (" + why + ")";
        return fail(prefix + why);
    }
    HttpResponse r;
    r.status = code;
    if (code == 200) r.body = std::move(t.body);
    return r;
}

}  // namespace kv
