/*
 * Keeps one list of languages behind a mutex: setting replaces it whole and reading returns a
 * copy, so callers share no state.
 */
#include "locale/sim.hpp"

#include <utility>

namespace platform::locale::sim {

SimLocale::SimLocale(std::vector<std::string> languages) : languages_(std::move(languages)) {}

std::vector<std::string> SimLocale::preferred_languages() {
  std::lock_guard l(m_);
  return languages_;
}

void SimLocale::set_preferred_languages(std::vector<std::string> languages) {
  std::lock_guard l(m_);
  languages_ = std::move(languages);
}

}  // namespace platform::locale::sim
