// Stand-in for the status item until it lands: no item is shown; its two ids are claimed
// and "tamo-status-oeffnen" brings the window forward.
#include "app/nav.hpp"
#include "app/neighbours/statusitem.hpp"

namespace tamo_app_lib::statusitem {

void init(const shell::AppHandle&) {}

bool menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "tamo-symbol-anzeigen") return true;
  if (id == "tamo-status-oeffnen") {
    show_main(app);
    return true;
  }
  return false;
}

}  // namespace tamo_app_lib::statusitem
