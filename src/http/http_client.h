// A small blocking HTTP GET over libcurl, bound to a cancellation context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace kv {

struct HttpResponse {
    long status = 0;
    std::string body;  // read only when the status is 200
};

// Largest body read, after decoding. The directory's biggest answer, the list of 50,000
// servers, is about 14 MB; a body past 64 MiB is a fault or a compression bomb, and reading it
// would only cost memory and time.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

class HttpClient {
  public:
    // 0 means no overall time-out of the client's own (the context may still carry one).
    explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                        std::size_t maxBodyBytes = kMaxBodyBytes)
        : timeout_(timeout), maxBody_(maxBodyBytes) {}

    // GET url. Transport failures, time-outs and cancellation are errors; any status is a
    // response. The body of a response other than 200 is not read. A body larger than the
    // limit (announced or decoded) is an error, and the time-out holds while a compressed body
    // is being decoded. Redirects are followed to http and https only. `maxBodyBytes`, when not
    // 0, lowers the client's limit for this request (an answer that carries little).
    Result<HttpResponse> get(const ContextPtr& ctx, const std::string& url,
                             std::size_t maxBodyBytes = 0) const;

    std::chrono::milliseconds timeout() const { return timeout_; }
    std::size_t maxBodyBytes() const { return maxBody_; }

  private:
    std::chrono::milliseconds timeout_;
    std::size_t maxBody_;
};

}  // namespace kv
