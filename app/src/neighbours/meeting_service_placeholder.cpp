// Stand-in for the meeting service until it lands: nothing is started.
#include "app/meeting/service.hpp"

namespace tamo_app_lib::service::app {

void init(const shell::AppHandle&) {}

}  // namespace tamo_app_lib::service::app
