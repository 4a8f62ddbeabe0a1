#include "notify/notify.hpp"

namespace platform::notify {

Notifications::~Notifications() = default;

bool may_post(Authorization a) { return a == Authorization::authorized || a == Authorization::provisional; }

}  // namespace platform::notify
