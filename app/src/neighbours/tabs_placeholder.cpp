// Stand-in for the window tabs until they land: the tab ids are claimed (so they never
// reach the entry opener) and nothing is mirrored.
#include "app/neighbours/tabs.hpp"
#include "navigation/tabs.hpp"

namespace tamo_app_lib::tabs {

void init(const shell::AppHandle&) {}
void refresh(const shell::AppHandle&) {}

bool menu_event(const shell::AppHandle&, std::string_view id) {
  return id == "fenster-schliessen" || tamo_navigation::tabs::command(id).has_value();
}

}  // namespace tamo_app_lib::tabs
