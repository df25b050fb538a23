// Small text helpers for URLs and HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvsim {

// %XX escapes decoded; with plusAsSpace (query strings) "+" becomes a space. Nothing on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// "a=1&b=x%20y" -> {{"a","1"},{"b","x y"}}; a key without "=" gets an empty value. Nothing
// when an escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view q);

// The address as one path segment, colons kept literal (the way the client builds its paths).
std::string addressInPath(std::string_view address);

// Escapes & < > " ' for text and attribute context alike.
std::string htmlEscape(std::string_view s);

}  // namespace kvsim
