// Simulated sleep and wake notices: the test posts them, the observers run on its thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "workspace/workspace.hpp"

namespace platform::workspace::sim {

class SimWorkspace final : public Workspace {
 public:
  ObserverId add_will_sleep_observer(std::function<void()> block) override;
  ObserverId add_did_wake_observer(std::function<void()> block) override;
  void remove_observer(ObserverId id) override;
  // Records the link; answers the result set (the default is that it opened).
  bool open_url(std::string_view url) override;

  // Runs every observer of the notice on the calling thread, in registration order; returns
  // how many ran.
  size_t post_will_sleep();
  size_t post_did_wake();
  size_t observer_count() const;

  void set_open_result(bool opened);
  // Every link asked for, in order, whether or not it opened.
  std::vector<std::string> opened() const;

 private:
  struct Entry {
    bool sleep = true;
    std::function<void()> block;
  };
  ObserverId add(bool sleep, std::function<void()> block);
  size_t post(bool sleep);

  mutable std::mutex m_;
  // Posting holds this, so a removal waits for a post in flight on another thread.
  std::recursive_mutex posting_;
  ObserverId next_ = 1;
  std::map<ObserverId, std::shared_ptr<Entry>> observers_;
  bool open_result_ = true;
  std::vector<std::string> opened_;
};

}  // namespace platform::workspace::sim
