/*
 * Grants an assertion when logind, the desktop portal or both accept it, and undoes both on
 * release. The two connections are opened on demand and shared by the assertions in held_, which
 * maps an id to its logind descriptor and portal request path. One mutex covers the connections,
 * the map and the blocking bus calls, so a slow service also delays other callers.
 */
#include "power/logind_power.hpp"

namespace platform::power {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// org.freedesktop.portal.Inhibit.Inhibit("", idle, {reason}): the request's object path.
std::string portal_inhibit(GDBusConnection* bus, const std::string& reason) {
  if (!bus) return {};
  // The builder needs no clearing: g_variant_new consumes it when the call's arguments are built.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
  constexpr guint32 kIdle = 8;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kPortal, "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.Inhibit", "Inhibit",
                                            g_variant_new("(sua{sv})", "", kIdle, &options), G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err) g_error_free(err);
  if (!r) return {};
  const char* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // The path points into the reply, so it must be copied before the unref. An empty result means
  // the portal gave nothing.
  std::string out = path ? path : "";
  g_variant_unref(r);
  return out;
}

void portal_release(GDBusConnection* bus, const std::string& request) {
  // An assertion held through logind alone has an empty request and needs no call.
  if (!bus || request.empty()) return;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kPortal, request.c_str(), "org.freedesktop.portal.Request", "Close",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err) g_error_free(err);
  if (r) g_variant_unref(r);
}

logind::Connection session_bus(const std::string& address) {
  if (address == "none") return {};
  if (!address.empty()) return logind::connect(address);
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return logind::Connection(c);
}

// A closed connection is still a non-null pointer, so both conditions are tested.
bool usable(const logind::Connection& c) { return c && !g_dbus_connection_is_closed(c.get()); }

}  // namespace

LogindPower::LogindPower(std::string bus_address, std::string session_bus_address)
    : address_(std::move(bus_address)), session_address_(std::move(session_bus_address)) {}

LogindPower::~LogindPower() {
  std::lock_guard l(m_);
  // Descriptors close with the map, but a portal request is only a string here and needs an
  // explicit Close. The shared session connection may outlive this object.
  for (auto& [id, h] : held_) portal_release(session_.get(), h.portal_request);
}

std::optional<AssertionId> LogindPower::prevent_idle_sleep(std::string_view name) {
  std::lock_guard l(m_);
  // The buses are opened on first use, and again after they were lost.
  if (!usable(bus_) && address_ != "none") bus_ = logind::connect(address_);
  // With "none" this yields null again on each call, and portal_inhibit then returns an empty
  // path.
  if (!usable(session_)) session_ = session_bus(session_address_);
  Held h;
  h.inhibitor = logind::inhibit(bus_.get(), "idle", "Tamo", std::string(name), "block");
  h.portal_request = portal_inhibit(session_.get(), std::string(name));
  // One success is enough. With a logind refusal and a portal path, the id is still given; with
  // neither, no id is used up.
  if (!h.inhibitor && h.portal_request.empty()) return std::nullopt;
  AssertionId id = next_++;
  held_.emplace(id, std::move(h));
  return id;
}

void LogindPower::release(AssertionId id) {
  std::lock_guard l(m_);
  auto it = held_.find(id);
  // Unknown and already released ids are ignored, so a second release is harmless.
  if (it == held_.end()) return;
  portal_release(session_.get(), it->second.portal_request);
  held_.erase(it);  // closing the descriptor releases logind's lock
}

}  // namespace platform::power
