// Menu and dock entries: their app paths, and the language of their labels.
#pragma once

#include <optional>
#include <string_view>

namespace tamo_navigation::entries {

// The app path of an entry id ("notizen" -> "/notizen"); nothing for an unknown id.
std::optional<std::string_view> entry_path(std::string_view id);

// German unless a language tag is given that does not begin with "de" (any case).
bool is_german(std::optional<std::string_view> lang);

}  // namespace tamo_navigation::entries
