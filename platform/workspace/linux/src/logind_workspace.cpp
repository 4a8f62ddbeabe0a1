/*
 * Delivers logind's sleep and wake signals to registered observers on one dedicated thread, and
 * opens links through GIO. The constructor subscribes within a private main context that the
 * thread then runs; on_signal passes each notice to prepare_for_sleep, which calls run and manages
 * the delay lock. The mutex m_ guards the observers, running_, asleep_ and the lock, but is let go
 * while a block executes, so blocks may call back into the object.
 */
#include "workspace/logind_workspace.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace platform::workspace {

struct LogindWorkspace::Loop {
  // Must stay ahead of loop, whose initializer uses it.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  guint subscription = 0;
  ~Loop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer self) {
  // Exceptions must not unwind through GLib's C frames, so they end here.
  try {
    gboolean sleeping = FALSE;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(params, "(b)", &sleeping);
    static_cast<LogindWorkspace*>(self)->prepare_for_sleep(sleeping != FALSE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tamo] sleep notice: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[tamo] sleep notice: unknown exception\n");
  }
}

}  // namespace

LogindWorkspace::LogindWorkspace(std::string bus_address)
    : address_(std::move(bus_address)), loop_(std::make_unique<Loop>()) {
  // The connection belongs to the loop's context, so its signals arrive on the thread.
  g_main_context_push_thread_default(loop_->context);
  bus_ = power::logind::connect(address_);
  if (bus_) {
    loop_->subscription = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }
  g_main_context_pop_thread_default(loop_->context);
  std::mutex started;
  std::condition_variable cv;
  bool up = false;
  thread_ = std::thread([&, this] {
    pthread_setname_np(pthread_self(), "tamo-logind");
    g_main_context_push_thread_default(loop_->context);
    {
      // Told under the lock: the constructor may see `up` without waiting and return,
      // ending `cv` and `started` with it, as soon as the lock is free.
      std::lock_guard l(started);
      tid_ = std::this_thread::get_id();
      up = true;
      cv.notify_all();
    }
    g_main_loop_run(loop_->loop);
    g_main_context_pop_thread_default(loop_->context);
  });
  std::unique_lock l(started);
  // Waiting here makes tid_ visible before any caller can reach remove_observer, which compares
  // against it.
  cv.wait(l, [&] { return up; });
}

LogindWorkspace::~LogindWorkspace() {
  // Quit from inside the loop: a quit before the loop runs would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_->loop, nullptr);
  g_source_attach(quit, loop_->context);
  g_source_unref(quit);
  // Joining comes before unsubscribing, so no handler is using this object during the teardown.
  // The destructor must therefore not run inside an observer, as a thread cannot join itself.
  thread_.join();
  if (bus_ && loop_->subscription) g_dbus_connection_signal_unsubscribe(bus_.get(), loop_->subscription);
  bus_.reset();
  // Whatever the connection left for the context is dropped with it.
  while (g_main_context_pending(loop_->context)) g_main_context_iteration(loop_->context, FALSE);
}

ObserverId LogindWorkspace::add(bool sleep, std::function<void()> block) {
  if (!block) return 0;
  std::lock_guard l(m_);
  ObserverId id = next_++;
  observers_.emplace(id, std::make_shared<Entry>(Entry{sleep, std::move(block)}));
  // The lock is requested before the id is returned. A refusal does not undo the registration;
  // later updates try again.
  update_lock();
  return id;
}

ObserverId LogindWorkspace::add_will_sleep_observer(std::function<void()> block) { return add(true, std::move(block)); }
ObserverId LogindWorkspace::add_did_wake_observer(std::function<void()> block) { return add(false, std::move(block)); }

void LogindWorkspace::remove_observer(ObserverId id) {
  std::unique_lock l(m_);
  observers_.erase(id);
  update_lock();
  // A block that removes an observer runs on this thread, and waiting for itself would never end.
  if (std::this_thread::get_id() == tid_) return;
  // Waits out a block that is already running. The caller must not hold a mutex that block needs.
  cv_.wait(l, [&] { return running_ != id; });
}

bool LogindWorkspace::holds_delay_lock() {
  std::lock_guard l(m_);
  return bool(delay_);
}

void LogindWorkspace::update_lock() {
  bool want = false;
  for (auto& [id, e] : observers_) want = want || e->sleep;
  // While asleep the lock is not retaken; the wake notice does that. Without sleep observers it is
  // dropped at once.
  if (!want || asleep_) {
    if (!want) delay_ = power::logind::Fd();
    return;
  }
  if (!delay_)
    if (auto fd = power::logind::inhibit(bus_.get(), "sleep", "Tamo", "Finishing the recording", "delay"))
      delay_ = std::move(*fd);
}

void LogindWorkspace::run(bool sleep) {
  std::unique_lock l(m_);
  // Ids are copied because the map may change while m_ is free. They ascend, which gives
  // registration order. With ids 1, 2 and 3, if 1 removes 2, the lookup skips 2 and 3 still runs;
  // one added meanwhile waits for the next notice.
  std::vector<ObserverId> ids;
  for (auto& [id, e] : observers_)
    if (e->sleep == sleep) ids.push_back(id);
  for (ObserverId id : ids) {
    auto it = observers_.find(id);
    if (it == observers_.end()) continue;  // removed by an earlier one
    // This shared reference keeps the block alive if it removes itself.
    auto e = it->second;
    running_ = id;
    l.unlock();
    try {
      e->block();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[tamo] sleep observer: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "[tamo] sleep observer: unknown exception\n");
    }
    l.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

void LogindWorkspace::prepare_for_sleep(bool sleeping) {
  if (sleeping) {
    run(true);
    std::lock_guard l(m_);
    // Set before the lock goes, so an observer added from now on cannot take it again and hold up
    // the sleep.
    asleep_ = true;
    delay_ = power::logind::Fd();  // now the system may sleep
  } else {
    {
      std::lock_guard l(m_);
      asleep_ = false;
      // Taken back before the wake blocks run, so another sleep arriving during them is delayed
      // too.
      update_lock();
    }
    run(false);
  }
}

bool LogindWorkspace::open_url(std::string_view url) {
  const std::string u(url);
  std::unique_ptr<char, void (*)(void*)> scheme(g_uri_parse_scheme(u.c_str()), g_free);
  if (!scheme) return false;
  std::unique_ptr<GAppInfo, power::logind::ObjectUnref> app(g_app_info_get_default_for_uri_scheme(scheme.get()));
  if (!app) return false;
  // A one-element list on the stack, borrowing u's characters for the duration of the launch.
  GList uris{const_cast<char*>(u.c_str()), nullptr, nullptr};
  GError* raw = nullptr;
  const bool ok = g_app_info_launch_uris(app.get(), &uris, nullptr, &raw) != FALSE;
  std::unique_ptr<GError, void (*)(GError*)> err(raw, g_error_free);
  return ok;
}

}  // namespace platform::workspace
