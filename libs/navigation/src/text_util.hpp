// Small text helpers of this module.
#pragma once

#include <string>
#include <string_view>

#include "base/config.hpp"

namespace tamo_navigation::detail {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Every byte except the ASCII letters and digits as "%" and two upper-case hex digits.
std::string encode_all_but_alnum(std::string_view s);

// The text as a JSON string literal (only '"', '\\' and controls escaped).
std::string json_string(std::string_view s);

inline const std::string& app_host() { return base::endpoints().app_host; }

}  // namespace tamo_navigation::detail
