#include "http/json_body.h"

namespace kv::http {

jr::json parseFirstValue(std::string_view text) {
    // A non-strict SAX parse stops after the first complete value instead of failing on
    // whatever follows it.
    jr::json result;
    nlohmann::detail::json_sax_dom_parser<jr::json> sax(result, true);
    jr::json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
    return result;
}

}  // namespace kv::http
