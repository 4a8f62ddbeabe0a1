// JSON on nlohmann-json. `json` keeps object keys sorted by byte value; `ordered_json`
// keeps the order in which keys were inserted (records with a declared layout).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump(const json& value);
std::string dump(const ordered_json& value);

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Nothing on any syntax error or invalid UTF-8.
std::optional<json> parse(std::string_view text);
// As parse(), and also refuses an object that holds the same key twice.
std::optional<json> parse_strict(std::string_view text);
std::optional<ordered_json> parse_strict_ordered(std::string_view text);

// True for a JSON number that is an integer (not a fraction, not a float like 1.0).
bool is_integer(const json& v);

}  // namespace base
