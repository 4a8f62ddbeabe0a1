/*
 * Runs closures away from the caller's thread, in two pools that grow on demand, and after a delay
 * by way of a timer thread that hands due functions to the task pool. One mutex guards the queues,
 * the timers and the stop flag. The threads are detached and share ownership of the state, so a
 * Runtime can go while they are still finishing. Once shutdown() has set the flag, new tasks and
 * timers are refused.
 */
#include "shell/runtime.hpp"

#include <pthread.h>

#include <deque>
#include <map>
#include <thread>

namespace shell {

void set_thread_name(const std::string& name) {
  // Linux takes 15 characters plus the terminating NUL and rejects a longer name outright, hence
  // the cut.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

namespace detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

struct Pool {
  const char* name;
  std::deque<Task> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

struct RuntimeState : std::enable_shared_from_this<RuntimeState> {
  std::mutex mu;
  std::condition_variable cv;  // pools
  bool stopped = false;
  Pool tasks{"tamo-rt-task"};
  Pool blocking{"tamo-rt-block"};

  // timers
  std::condition_variable timer_cv;
  bool timer_thread = false;
  TimerId next_timer = 1;
  // Holds ids by due time; the function waits in timer_fns under the same id, so the two maps must
  // change together under mu.
  std::multimap<std::chrono::steady_clock::time_point, TimerId> due;
  std::map<TimerId, Task> timer_fns;

  bool submit(Pool& pool, Task fn);
  void worker(Pool& pool);
  void timer_loop();
};

thread_local const RuntimeState* tl_current = nullptr;

bool RuntimeState::submit(Pool& pool, Task fn) {
  std::unique_lock lk(mu);
  if (stopped) return false;
  pool.queue.push_back(std::move(fn));
  // An idle worker may already have an earlier task waiting for it, so the queue's length is what
  // counts: with one idle, a second quick submit makes 2 > 1 and starts a thread.
  if (pool.queue.size() > pool.idle) {
    try {
      std::thread t([self = shared_from_this(), p = &pool] { self->worker(*p); });
      t.detach();
      ++pool.threads;
    } catch (...) {
      // While other workers live, the task stays queued for them. With none it might never run, so
      // it is taken back and refused.
      if (pool.threads == 0) {
        pool.queue.pop_back();
        return false;
      }
    }
  }
  // Both pools wait on this one variable, so notify_one could wake a worker of the wrong pool.
  cv.notify_all();
  return true;
}

void RuntimeState::worker(Pool& pool) {
  set_thread_name(pool.name);
  tl_current = this;
  std::unique_lock lk(mu);
  for (;;) {
    ++pool.idle;
    // Yields false after 30 seconds without work, which ends this thread; submit() starts another
    // when one is needed.
    bool got = cv.wait_for(lk, kIdleExit, [&] { return stopped || !pool.queue.empty(); });
    --pool.idle;
    if (stopped || !got) break;
    auto fn = std::move(pool.queue.front());
    pool.queue.pop_front();
    lk.unlock();
    try {
      fn();
    } catch (...) {
    }
    // Destroys the closure while mu is free, since its captures may call back into the runtime as
    // they go.
    fn = nullptr;
    lk.lock();
  }
  --pool.threads;
}

void RuntimeState::timer_loop() {
  set_thread_name("tamo-rt-timer");
  tl_current = this;
  std::unique_lock lk(mu);
  while (!stopped) {
    if (due.empty()) {
      timer_cv.wait(lk);
      continue;
    }
    auto when = due.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      // A new timer or a cancel also ends this wait, so the loop looks at the front entry afresh.
      timer_cv.wait_until(lk, when);
      continue;
    }
    auto it = due.begin();
    TimerId id = it->second;
    due.erase(it);
    auto f = timer_fns.find(id);
    if (f == timer_fns.end()) continue;
    auto fn = std::move(f->second);
    timer_fns.erase(f);
    // submit() locks mu itself, and std::mutex is not recursive.
    lk.unlock();
    submit(tasks, std::move(fn));
    lk.lock();
  }
  timer_thread = false;
}

}  // namespace detail

Runtime::Runtime() : state_(std::make_shared<detail::RuntimeState>()) {}

Runtime::~Runtime() { shutdown(); }

std::expected<std::shared_ptr<Runtime>, Error> Runtime::create() {
  try {
    return std::shared_ptr<Runtime>(new Runtime());
  } catch (const std::exception& e) {
    return std::unexpected(Error{std::string("cannot create the runtime: ") + e.what()});
  }
}

bool Runtime::spawn(Task task) { return state_->submit(state_->tasks, std::move(task)); }

bool Runtime::spawn_blocking(Task task) {
  return state_->submit(state_->blocking, std::move(task));
}

std::optional<TimerId> Runtime::after(std::chrono::milliseconds delay, Task fn) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.stopped) return std::nullopt;
  if (!s.timer_thread) {
    try {
      std::thread t([self = state_] { self->timer_loop(); });
      t.detach();
      s.timer_thread = true;
    } catch (...) {
      return std::nullopt;
    }
  }
  TimerId id = s.next_timer++;
  s.due.emplace(std::chrono::steady_clock::now() + delay, id);
  s.timer_fns.emplace(id, std::move(fn));
  s.timer_cv.notify_all();
  return id;
}

// False once the timer has been handed on to the task pool, even if its function has not run yet.
bool Runtime::cancel(TimerId id) {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  auto f = s.timer_fns.find(id);
  if (f == s.timer_fns.end()) return false;
  s.timer_fns.erase(f);
  for (auto it = s.due.begin(); it != s.due.end(); ++it) {
    if (it->second == id) {
      s.due.erase(it);
      break;
    }
  }
  s.timer_cv.notify_all();
  return true;
}

// Queued tasks and pending timers are dropped without running; a task already running goes on and
// is not waited for.
void Runtime::shutdown() {
  std::deque<Task> drop_a, drop_b;
  std::map<TimerId, Task> drop_t;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    drop_a.swap(state_->tasks.queue);
    drop_b.swap(state_->blocking.queue);
    drop_t.swap(state_->timer_fns);
    state_->due.clear();
    state_->cv.notify_all();
    state_->timer_cv.notify_all();
  }
  // The dropped closures are destroyed here, outside the lock.
}

bool Runtime::is_shut_down() const {
  std::lock_guard lk(state_->mu);
  return state_->stopped;
}

// Workers and the timer thread set tl_current to their own state, so a thread of another Runtime
// gets false.
bool Runtime::on_runtime_thread() const { return detail::tl_current == state_.get(); }

}  // namespace shell
