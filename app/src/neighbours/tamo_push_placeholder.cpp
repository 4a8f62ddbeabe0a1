// Stand-in for the push plugin until it lands: no notification is ever tapped.
#include "app/neighbours/tamo_push.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_push {

shell::Plugin init(OnTap) { return tamo_app_lib::neighbours::placeholder_plugin("tamo-push"); }

}  // namespace tamo_push
