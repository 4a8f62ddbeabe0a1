// The Linux backend of the sleep and wake notices and of opening links.
//
// While a will-sleep observer exists it holds a logind "sleep" delay lock. On
// PrepareForSleep(true) the will-sleep observers run on the backend's thread
// ("tamo-logind"), then the lock is released and the system sleeps; on
// PrepareForSleep(false) the lock is taken again and the did-wake observers run. A
// will-sleep observer may take up to logind's delay limit (InhibitDelayMaxSec, 5 s by
// default). Without logind the observers never run.
//
// Links open with GIO's default handler for their scheme, which starts it with an
// argument vector; a scheme without a handler is not opened.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "power/logind.hpp"
#include "workspace/workspace.hpp"

namespace platform::workspace {

class LogindWorkspace final : public Workspace {
 public:
  // `bus_address` empty: the system bus.
  explicit LogindWorkspace(std::string bus_address = {});
  ~LogindWorkspace() override;
  LogindWorkspace(const LogindWorkspace&) = delete;
  LogindWorkspace& operator=(const LogindWorkspace&) = delete;

  ObserverId add_will_sleep_observer(std::function<void()> block) override;
  ObserverId add_did_wake_observer(std::function<void()> block) override;
  void remove_observer(ObserverId id) override;
  bool open_url(std::string_view url) override;

  // Whether the delay lock is held now (for tests).
  bool holds_delay_lock();

  // Called by the signal handler on the backend's thread.
  void prepare_for_sleep(bool sleeping);

 private:
  struct Entry {
    bool sleep;
    std::function<void()> block;
  };
  ObserverId add(bool sleep, std::function<void()> block);
  void run(bool sleep);
  void update_lock();  // m_ held

  std::mutex m_;
  std::condition_variable cv_;
  std::map<ObserverId, std::shared_ptr<Entry>> observers_;
  ObserverId next_ = 1;
  ObserverId running_ = 0;
  bool asleep_ = false;
  power::logind::Fd delay_;

  std::string address_;
  power::logind::Connection bus_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::thread::id tid_;
};

}  // namespace platform::workspace
