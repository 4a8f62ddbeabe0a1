/*
 * Builds a plugin with just its name and a setup that always succeeds.
 */
#include "tamo_files/tamo_files.hpp"

namespace tamo_files {

shell::Plugin init() {
  shell::Plugin p;
  p.name = "tamo-files";
  p.setup = [](shell::AppHandle&, const base::json&) -> std::expected<void, shell::Error> { return {}; };
  return p;
}

}  // namespace tamo_files
