/*
 * Keeps sleep and wake observers in one id-ordered map, runs the matching ones on the posting
 * thread, and records link requests beside them. posting_ is held for a whole post, while m_
 * covers short accesses to the fields and is free while a block runs. Where both are needed,
 * posting_ is taken first.
 */
#include "workspace/sim.hpp"

#include <vector>

namespace platform::workspace::sim {

ObserverId SimWorkspace::add(bool sleep, std::function<void()> block) {
  std::lock_guard l(m_);
  ObserverId id = next_++;
  observers_.emplace(id, std::make_shared<Entry>(Entry{sleep, std::move(block)}));
  return id;
}

ObserverId SimWorkspace::add_will_sleep_observer(std::function<void()> block) { return add(true, std::move(block)); }
ObserverId SimWorkspace::add_did_wake_observer(std::function<void()> block) { return add(false, std::move(block)); }

void SimWorkspace::remove_observer(ObserverId id) {
  std::lock_guard p(posting_);
  std::lock_guard l(m_);
  observers_.erase(id);
}

size_t SimWorkspace::post(bool sleep) {
  std::lock_guard p(posting_);
  // Working from a copy lets a block add or remove observers without disturbing the loop; one
  // added now first runs in the next post.
  std::vector<std::pair<ObserverId, std::shared_ptr<Entry>>> run;
  {
    std::lock_guard l(m_);
    for (auto& [id, e] : observers_)
      if (e->sleep == sleep) run.emplace_back(id, e);
  }
  size_t n = 0;
  for (auto& [id, e] : run) {
    {
      // An observer removed by an earlier one in this post does not run.
      std::lock_guard l(m_);
      if (!observers_.contains(id)) continue;
    }
    try {
      e->block();
    } catch (...) {
    }
    // A block that threw is counted as well.
    ++n;
  }
  return n;
}

size_t SimWorkspace::post_will_sleep() { return post(true); }
size_t SimWorkspace::post_did_wake() { return post(false); }

size_t SimWorkspace::observer_count() const {
  std::lock_guard l(m_);
  return observers_.size();
}

bool SimWorkspace::open_url(std::string_view url) {
  std::lock_guard l(m_);
  opened_.emplace_back(url);
  return open_result_;
}

void SimWorkspace::set_open_result(bool opened) {
  std::lock_guard l(m_);
  open_result_ = opened;
}

std::vector<std::string> SimWorkspace::opened() const {
  std::lock_guard l(m_);
  return opened_;
}

}  // namespace platform::workspace::sim
