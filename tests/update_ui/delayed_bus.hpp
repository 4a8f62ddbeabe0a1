// A test hook for the status-item tests: holds back libayatana-appindicator's own fetch
// of the session bus (its g_bus_get), as a busy session does, so the library meets the
// StatusNotifier watcher before it has its connection. The program linking this defines
// g_bus_get itself; calls from anywhere else go straight to GIO's.
#pragma once

#include <chrono>

namespace delayed_bus {

// The library's next `calls` fetches start `delay` late (on the main context).
void arm(int calls, std::chrono::milliseconds delay);
// How many fetches the library has asked for so far.
int library_fetches();

}  // namespace delayed_bus
