// Simulated locale: the test sets the preferred languages (none at first).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "locale/locale.hpp"

namespace platform::locale::sim {

class SimLocale final : public Locale {
 public:
  SimLocale() = default;
  explicit SimLocale(std::vector<std::string> languages);

  std::vector<std::string> preferred_languages() override;

  void set_preferred_languages(std::vector<std::string> languages);

 private:
  mutable std::mutex m_;
  std::vector<std::string> languages_;
};

}  // namespace platform::locale::sim
