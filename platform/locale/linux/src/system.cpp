// The preferred languages of a Linux desktop session: the process's locale settings
// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), as language tags.
#include "locale/system.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace platform::locale {

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; none for "C", "POSIX" and empty texts.
std::optional<std::string> tag_of(std::string_view name) {
  const auto cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::vector<std::string> system_preferred_languages() {
  std::vector<std::string> out;
  std::string locale = env("LC_ALL");
  if (locale.empty()) locale = env("LC_MESSAGES");
  if (locale.empty()) locale = env("LANG");
  const auto main_tag = tag_of(locale);
  // LANGUAGE counts only with a locale other than C or POSIX, as gettext reads it.
  const std::string list = env("LANGUAGE");
  if (main_tag && !list.empty()) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (auto t = tag_of(rest.substr(0, colon))) out.push_back(*t);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty() && main_tag) out.push_back(*main_tag);
  return out;
}

std::vector<std::string> SystemLocale::preferred_languages() { return system_preferred_languages(); }

}  // namespace platform::locale
