#include "http/json_body.h"

namespace kv::http {

jr::json parseFirstValue(std::string_view text) {
    jr::json result = jr::parseLenient(text, /*firstValueOnly=*/true);
    if (result.is_discarded()) throw jr::DecodeError("json: syntax error in response body");
    return result;
}

}  // namespace kv::http
