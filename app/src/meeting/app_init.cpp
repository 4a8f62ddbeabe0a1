// The meeting service's start-up in the application.
#include <atomic>
#include <memory>
#include <vector>

#include "app/meeting/app_engine.hpp"
#include "app/meeting/service.hpp"
#include "base/fs.hpp"
#include "tamo_recorder/native.hpp"

namespace tamo_app_lib::service::app {

namespace {
// The detection thread starts once per process.
std::atomic<bool> DETECT_STARTED{false};
}  // namespace

void init(const shell::AppHandle& app) {
  try {
    const auto data = app.app_data_dir();
    if (!data) return;
    const auto folder = *data / "meetings";
    if (!base::ensure_private_dir(folder)) return;
    (void)tamo_recorder::native::exclude_from_backup(folder);

    auto created = std::make_shared<Service>(folder, std::make_unique<AppApi>(app), std::make_unique<AppEngine>(app));
    const auto service = install(std::move(created));
    // The service lives as long as the process: its threads are never joined at exit,
    // where one may be waiting for the page. (Held from a pointer that is never freed, so
    // no destructor runs at exit.)
    static auto* const kept = new std::vector<std::shared_ptr<Service>>();
    kept->push_back(service);

    service->set_internal(INTERNAL_EARLY.load(), true);
    tamo_recorder::native::register_listener([service](const base::json& event) { service->on_recorder_event(event); });
    // A thread the system cannot start is done without: the other one still starts.
    (void)service->start_sync_thread();
    if (!DETECT_STARTED.exchange(true) && !service->start_detect_thread()) DETECT_STARTED.store(false);
  } catch (...) {
    // A service that cannot start leaves the application running without it.
  }
}

}  // namespace tamo_app_lib::service::app
