// The Linux backend of the preferred languages.
#pragma once

#include <string>
#include <vector>

#include "locale/locale.hpp"

namespace platform::locale {

// LANGUAGE (only with a locale other than C or POSIX, as gettext reads it), else the
// locale of LC_ALL, LC_MESSAGES or LANG; "de_DE.UTF-8@euro" becomes "de-DE". Empty for
// the C and POSIX locales.
std::vector<std::string> system_preferred_languages();

class SystemLocale final : public Locale {
 public:
  std::vector<std::string> preferred_languages() override;
};

}  // namespace platform::locale
