// A small blocking HTTP GET over libcurl, bound to a cancellation context.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace kv {

struct HttpResponse {
    long status = 0;
    std::string body;  // read only when the status is 200
};

class HttpClient {
  public:
    // 0 means no overall time-out of the client's own (the context may still carry one).
    explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
        : timeout_(timeout) {}

    // GET url. Transport failures, time-outs and cancellation are errors; any status is a
    // response. The body of a response other than 200 is not read.
    Result<HttpResponse> get(const ContextPtr& ctx, const std::string& url) const;

    std::chrono::milliseconds timeout() const { return timeout_; }

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace kv
