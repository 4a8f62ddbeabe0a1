/*
 * Supplies the defaults a backend may override, and lets only authorized or provisional
 * applications post.
 */
#include "notify/notify.hpp"

namespace platform::notify {

Notifications::~Notifications() = default;

bool Notifications::has_app_identity() { return true; }

void Notifications::set_tap_handler(std::function<void(const Tap&)>) {}

bool may_post(Authorization a) { return a == Authorization::authorized || a == Authorization::provisional; }

}  // namespace platform::notify
