#include "notify/notify.hpp"

namespace platform::notify {

Notifications::~Notifications() = default;

bool Notifications::has_app_identity() { return true; }

bool may_post(Authorization a) { return a == Authorization::authorized || a == Authorization::provisional; }

}  // namespace platform::notify
