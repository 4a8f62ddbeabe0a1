/*
 * Maps menu and dock entry ids to app paths through a fixed table, and picks the label language
 * from a language tag.
 */
#include "navigation/entries.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "navigation/rules.hpp"

namespace tamo_navigation::entries {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntries = {{
    {"start", "/"},
    {"notizen", "/notizen"},
    {"meetings", "/meetings"},
    {"neue-aufnahme", "/meetings?schnellaufnahme=1"},
    {"einstellungen", "/einstellungen#app"},
    {"meine-aufgaben", "/aufgaben"},
    {"tamo-einstellungen", "/einstellungen"},
}};

}  // namespace

std::optional<std::string_view> entry_path(std::string_view id) {
  // Ids match exactly, including case; the returned view points at a string literal and stays
  // valid.
  for (const auto& [entry, path] : kEntries)
    if (entry == id && is_app_path(path)) return path;
  return std::nullopt;
}

bool is_german(std::optional<std::string_view> lang) {
  if (!lang) return true;
  // "DE-at" is German; an empty tag is not, unlike an absent one.
  return lang->size() >= 2 && base::ascii_lower(lang->substr(0, 2)) == "de";
}

}  // namespace tamo_navigation::entries
