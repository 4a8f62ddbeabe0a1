// Stand-in registration of the internal plugin "tamo-app" until it lands.
#include "app/neighbours/tamo_app_plugin.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_app_lib::tamo_app {

shell::Plugin init() { return neighbours::placeholder_plugin("tamo-app"); }

}  // namespace tamo_app_lib::tamo_app
