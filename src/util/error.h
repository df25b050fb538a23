// Error values: short lower-case texts that name the failing step, optionally wrapping a cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kv {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "step: cause" while keeping the cause reachable, so callers can test what lies underneath.
    static Error wrap(std::string_view step, const Error& cause) {
        Error e(std::string(step) + ": " + cause.text_);
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }
    // The innermost error of a wrap chain.
    const Error& root() const {
        const Error* e = this;
        while (e->cause_)
            e = e->cause_.get();
        return *e;
    }

    friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace kv
