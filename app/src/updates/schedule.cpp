// The schedule of automatic checks: the first 20 s after start, then 3300 to 3900 s after
// each check, cut short by a wake of the session or an activation an hour after the last
// check. Waits are runtime timers, so no thread sleeps through them.
#include <ctime>

#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"

namespace tamo_app_lib::updates {

namespace {

std::chrono::milliseconds g_first_wait{20'000};
std::chrono::seconds g_base{3600};
constexpr std::uint64_t kActivationAfterMs = 3600 * 1000;

base::Clock* g_clock = nullptr;

struct Loop {
  std::mutex mu;
  std::optional<shell::AppHandle> app;
  std::optional<shell::TimerId> timer;  // the wait between checks, while it runs
  bool wake_kept = false;               // a notification while no wait ran
};
Loop g_loop;

void run_checks(shell::AppHandle app);

// After a check: a kept notification starts the next at once; otherwise wait.
void wait_then_check(const shell::AppHandle& app) {
  std::lock_guard lk(g_loop.mu);
  if (g_loop.wake_kept) {
    g_loop.wake_kept = false;
    shell::AppHandle h = app;
    (void)app.runtime().spawn([h] { run_checks(h); });
    return;
  }
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = wall.count() < 0 ? 0ULL
                                      : static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() %
                                            1'000'000'000LL);
  shell::AppHandle h = app;
  g_loop.timer = app.runtime().after(next_wait(g_base, nanos), [h] { run_checks(h); });
}

void run_checks(shell::AppHandle app) {
  {
    std::lock_guard lk(g_loop.mu);
    g_loop.timer.reset();
  }
  check(app, false);
  wait_then_check(app);
}

}  // namespace

base::Clock& clock() { return g_clock ? *g_clock : base::system_clock(); }
void set_clock_for_tests(base::Clock* c) { g_clock = c; }

void set_schedule_for_tests(std::chrono::milliseconds first, std::chrono::seconds base) {
  g_first_wait = first;
  g_base = base;
}

std::chrono::seconds next_wait(std::chrono::seconds base, std::uint64_t subsecond_nanos) {
  if (base < std::chrono::seconds(10)) return base < std::chrono::seconds(0) ? std::chrono::seconds(0) : base;
  const std::int64_t b = base.count();
  const std::int64_t spread = std::min<std::int64_t>(b / 10, 300);
  const auto jitter = static_cast<std::int64_t>(subsecond_nanos % static_cast<std::uint64_t>(2 * spread + 1));
  return std::chrono::seconds(std::max<std::int64_t>(0, b + jitter - spread));
}

bool activation_wakes(std::optional<std::uint64_t> last_check_ms, std::uint64_t now_ms) {
  return !last_check_ms || (now_ms > *last_check_ms && now_ms - *last_check_ms > kActivationAfterMs);
}

void WAKE() {
  std::optional<shell::AppHandle> app;
  {
    std::lock_guard lk(g_loop.mu);
    if (!g_loop.app || !g_loop.timer || !g_loop.app->runtime().cancel(*g_loop.timer)) {
      g_loop.wake_kept = true;
      return;
    }
    g_loop.timer.reset();
    app = g_loop.app;
  }
  shell::AppHandle h = *app;
  (void)h.runtime().spawn([h] { run_checks(h); });
}

void nudge(bool wake) {
  if (!wake) {
    std::optional<std::uint64_t> last;
    {
      std::lock_guard lk(ST.mu);
      last = ST.st.last_check;
    }
    if (!activation_wakes(last, clock().steady_ms())) return;
  }
  WAKE();
}

void schedule(shell::AppHandle app) {
  keep_app(app);
  shell::AppHandle h = app;
  (void)app.run_on_main_thread([h] { update_ui::observe(h); });
  {
    std::lock_guard lk(g_loop.mu);
    if (g_loop.app) return;
    g_loop.app = app;
  }
  // The first wait is not cut short: a notification meanwhile is kept for the next one.
  (void)app.runtime().after(g_first_wait, [h] { run_checks(h); });
}

}  // namespace tamo_app_lib::updates
