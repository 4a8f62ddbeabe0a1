// Stand-in for the meeting service's process-wide flag and slot until the service lands.
#include "app/neighbours/meeting_service_state.hpp"

namespace tamo_app_lib::service {

std::atomic<bool> INTERNAL_EARLY{false};
std::atomic<std::shared_ptr<Service>> SERVICE;

bool install_service(std::shared_ptr<Service> service) {
  std::shared_ptr<Service> empty;
  return SERVICE.compare_exchange_strong(empty, std::move(service));
}

}  // namespace tamo_app_lib::service
