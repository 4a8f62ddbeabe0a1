// The plugin "tamo-keyboard": one command for the page's accessory bar, which this
// platform does not have; it is answered at once and changes nothing.
#include "tamo_keyboard/tamo_keyboard.hpp"

namespace tamo_keyboard {

shell::Plugin init() {
  shell::Plugin p;
  p.name = "tamo-keyboard";
  shell::CommandSpec set_visible;
  set_visible.name = "set_accessory_bar_visible";
  set_visible.args.push_back(shell::ArgSpec{.name = "visible", .type = shell::JsonType::Bool});
  set_visible.run_on = shell::RunOn::Main;
  p.commands.push_back(std::move(set_visible));
  p.setup = [](shell::AppHandle&, const base::json&) -> std::expected<void, shell::Error> { return {}; };
  p.on_command = [](shell::Invoke call) {
    try {
      call.reply.resolve(nullptr);
    } catch (...) {
    }
  };
  return p;
}

}  // namespace tamo_keyboard
