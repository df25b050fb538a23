#include "http/json_body.h"

namespace kv::http {

jr::json parseFirstValue(std::string_view text, const jr::ParseLimits& limits) {
    std::string error;
    jr::json result = jr::parseLenient(text, /*firstValueOnly=*/true, limits, &error);
    if (result.is_discarded())
        // A passed limit says which; the parser's own syntax texts say nothing to a user.
        throw jr::DecodeError(error.starts_with("json: ") ? error
                                                          : "json: syntax error in response body");
    return result;
}

}  // namespace kv::http
