// The user's preferred languages, most preferred first, as language tags ("de-DE", "en").
#pragma once

#include <string>
#include <vector>

namespace platform::locale {

class Locale {
 public:
  virtual ~Locale();
  // Empty when the system names none.
  virtual std::vector<std::string> preferred_languages() = 0;
};

}  // namespace platform::locale
