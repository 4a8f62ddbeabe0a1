#include "recorder_core/check.hpp"

#include "base/text.hpp"

namespace recorder_core::check {

namespace {

constexpr std::size_t kGuidBytes = 36;
constexpr std::size_t kMaxExpiryDigits = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_base64url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_guid(std::string_view text) {
  if (text.size() != kGuidBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!base::is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> meeting_id(std::string_view text) {
  if (!is_guid(text)) return std::nullopt;
  return base::ascii_lower(text);
}

std::expected<std::optional<std::string>, Invalid> input_id(const base::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(Invalid{});
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return std::optional<std::string>{};
  if (base::utf8_length(s) > MAX_INPUT_ID_CHARS) return std::unexpected(Invalid{});
  if (base::has_control_char(s)) return std::unexpected(Invalid{});
  return std::optional<std::string>{s};
}

std::expected<std::optional<std::string>, Invalid> input_id(const std::optional<base::json>& value) {
  return input_id(value ? &*value : nullptr);
}

std::optional<uint64_t> token_expiry_ms(std::string_view token, std::string_view meeting) {
  if (token.size() > MAX_TOKEN_BYTES) return std::nullopt;

  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

  const std::string_view id = token.substr(0, dot1);
  const std::string_view expiry = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature = token.substr(dot2 + 1);

  if (!is_guid(id)) return std::nullopt;
  if (meeting.size() != kGuidBytes) return std::nullopt;
  for (std::size_t i = 0; i < kGuidBytes; ++i)
    if (lower(id[i]) != lower(meeting[i])) return std::nullopt;

  if (expiry.empty() || expiry.size() > kMaxExpiryDigits) return std::nullopt;
  uint64_t ms = 0;
  for (char c : expiry) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<uint64_t>(c - '0');
  }

  if (signature.empty()) return std::nullopt;
  for (char c : signature)
    if (!is_base64url_char(c)) return std::nullopt;

  return ms;
}

}  // namespace recorder_core::check
