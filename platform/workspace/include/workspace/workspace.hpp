// The desktop session's sleep and wake notices (on Linux logind's PrepareForSleep signal)
// and opening a link with the system.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::workspace {

using ObserverId = uint64_t;  // 0: could not be registered

class Workspace {
 public:
  virtual ~Workspace();
  // The system is about to sleep. The block runs on the thread that delivers the notice;
  // the system sleeps once every such block has returned, but a block may take no longer
  // than the session allows (on Linux logind's delay limit, 5 s by default).
  virtual ObserverId add_will_sleep_observer(std::function<void()> block) = 0;
  // The system has woken up.
  virtual ObserverId add_did_wake_observer(std::function<void()> block) = 0;
  // After it returns the observer does not run again.
  virtual void remove_observer(ObserverId id) = 0;
  // Opens `url` with the application the system has for it (the settings' privacy panes);
  // false when it could not. On Linux the desktop's opener, started with an argument vector.
  virtual bool open_url(std::string_view url) = 0;
};

}  // namespace platform::workspace
