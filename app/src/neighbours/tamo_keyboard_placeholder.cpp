// Stand-in for the keyboard plugin until it lands.
#include "app/neighbours/tamo_keyboard.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_keyboard {

shell::Plugin init() { return tamo_app_lib::neighbours::placeholder_plugin("tamo-keyboard"); }

}  // namespace tamo_keyboard
