#include "app/backends.hpp"

#include <memory>

#include "engine/platform.hpp"
#include "locale/system.hpp"
#include "netmon/system.hpp"
#include "tamo_recorder/mac_net.hpp"

namespace tamo_app_lib {

void install_backends() {
  macos::Platform p;
  p.locale = std::make_shared<platform::locale::SystemLocale>();
  (void)macos::install_platform(std::move(p));
  mac_net::install(platform::netmon::make_system_monitor());
}

}  // namespace tamo_app_lib
