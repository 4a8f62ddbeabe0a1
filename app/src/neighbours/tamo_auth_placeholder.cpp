// Stand-in for the sign-in plugin until it lands: no sign-in ever waits for a callback.
#include "app/neighbours/tamo_auth.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_auth {

shell::Plugin init(OpenInBrowser) { return tamo_app_lib::neighbours::placeholder_plugin("tamo-auth"); }
bool deliver_callback(const shell::AppHandle&, std::string_view) { return false; }

}  // namespace tamo_auth
