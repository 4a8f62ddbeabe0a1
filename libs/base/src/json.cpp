/*
 * Converts between JSON text and values, with bad input ending in a replacement character or an
 * empty optional instead of an exception. The parse functions share parse_as, which runs the
 * library's SAX parser and passes its events through BoundedSax to a DOM builder. BoundedSax
 * checks depth and keys before it forwards an event, so a refused container or key never reaches
 * the value. The strict parses differ from the lenient one in refusing repeated keys.
 */
#include "base/json.hpp"

#include <set>
#include <vector>

namespace base {

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// Forwards to the library's DOM builder; fails on nesting deeper than MAX_JSON_DEPTH
// (before the value grows any deeper, so no recursive copy or comparison of it can
// exhaust the stack) and, when `unique_keys`, on a repeated key.
template <typename J>
class BoundedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedSax(J& out, bool unique_keys) : dom_(out, /*allow_exceptions=*/false), unique_keys_(unique_keys) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (unique_keys_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // Each open object has its own set, so [{"a":1},{"a":1}] passes while {"a":1,"a":2} stops at
    // the second key.
    if (unique_keys_ && !keys_.back().insert(k).second) {
      failed_ = true;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (unique_keys_) keys_.pop_back();
    return dom_.end_object();
  }
  // The check must come first: && keeps a too deep array from being opened in the builder.
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // The error is not forwarded to dom_, so this flag is what records it.
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_ || dom_.is_errored(); }

 private:
  bool enter() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    failed_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  bool unique_keys_;
  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

template <typename J>
std::optional<J> parse_as(std::string_view text, bool unique_keys) {
  // Must outlive sax, whose builder writes into it by reference. After a failure it may hold half
  // a document, so it is dropped.
  J out;
  BoundedSax<J> sax(out, unique_keys);
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  if (!ok || sax.failed()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> parse(std::string_view text) { return parse_as<json>(text, false); }

std::optional<json> parse_strict(std::string_view text) { return parse_as<json>(text, true); }

std::optional<ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_as<ordered_json>(text, true);
}

// Goes by how the number was written: 3 and -3 are integers, 3.0 and 3e0 are floats.
bool is_integer(const json& v) { return v.is_number_integer(); }

}  // namespace base
