// The recorder's network path monitor: once per process, its reports reach the
// recorder of the application set up last as {"type":"net","online","wifi"} events,
// where "wifi" stands for an online path that is not expensive. Without a monitor the
// recorder treats the network as online and unmetered.
#pragma once

#include <memory>

#include "base/json.hpp"
#include "netmon/netmon.hpp"
#include "shell/app.hpp"

namespace mac_net {

// The monitor the process uses; `main` installs the Linux one, tests a simulated one.
// Only the monitor installed before the first start() is used.
void install(std::shared_ptr<platform::netmon::Monitor> monitor);

// Starts the installed monitor the first time; every call also hands the application
// the last report, if any, so a later application does not wait for a change.
void start(const shell::AppHandle& app);

// {"type":"net","online": online,"wifi": online and not expensive}.
base::json event(const platform::netmon::Path& path);

}  // namespace mac_net
