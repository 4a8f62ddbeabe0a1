// What the "tamo-app" plugin reaches of the meeting service: the internal-user flag the
// page reported before the service existed, and the slot of the running service.
#pragma once

#include <atomic>
#include <memory>

namespace tamo_app_lib::service {

// The meeting service, as far as the page's internal-user report reaches it.
class Service {
 public:
  virtual ~Service() = default;
  virtual void set_internal(bool internal, bool force) = 0;
};

// The last "internal" flag the web application reported; false at start.
extern std::atomic<bool> INTERNAL_EARLY;

// The running meeting service; empty until it has started, then unchanged.
extern std::atomic<std::shared_ptr<Service>> SERVICE;

// Fills SERVICE once; false (and the slot unchanged) when it was filled before.
bool install_service(std::shared_ptr<Service> service);

}  // namespace tamo_app_lib::service
