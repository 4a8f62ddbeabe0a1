// Stand-in for the recorder plugin until it lands: the plugin's name and commands, and
// no capture ever runs.
#include "app/neighbours/tamo_recorder.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_recorder {

shell::Plugin init() { return tamo_app_lib::neighbours::placeholder_plugin("tamo-recorder"); }
bool is_recording() { return false; }
void interrupt_for_quit() {}
void stop_from_activity(const shell::AppHandle&, std::string_view) {}

}  // namespace tamo_recorder
