// Reading the JSON body of an HTTP response.
#pragma once

#include <string_view>

#include "util/json_read.h"

namespace kv::http {

// Parses the first JSON value of text leniently (see jr::parseLenient); whatever follows it is
// ignored. Throws jr::DecodeError when there is no value or the value passes a limit.
jr::json parseFirstValue(std::string_view text, const jr::ParseLimits& limits = {});

}  // namespace kv::http
