// JSON on nlohmann-json. `json` keeps object keys sorted by byte value; `ordered_json`
// keeps the order in which keys were inserted (records with a declared layout).
#pragma once

#include <cstddef>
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

// Arrays and objects nested deeper than this are refused by every parse below: the text
// comes from outside (pages, peers, files, servers) and a value nested without bound
// would exhaust the stack of whatever copies or compares it.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Nothing on any syntax error, invalid UTF-8 or nesting deeper than MAX_JSON_DEPTH.
// A key given twice keeps its last value.
std::optional<json> parse(std::string_view text);
// As parse(), and also refuses an object that holds the same key twice.
std::optional<json> parse_strict(std::string_view text);
std::optional<ordered_json> parse_strict_ordered(std::string_view text);

// True for a JSON number that is an integer (not a fraction, not a float like 1.0).
bool is_integer(const json& v);

}  // namespace base
