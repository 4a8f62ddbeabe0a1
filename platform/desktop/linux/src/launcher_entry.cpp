/*
 * Sends each badge label as a D-Bus signal over a private connection that opens on first use.
 * set_badge_label holds the mutex throughout, so calls from several threads share one connection
 * and send in turn. A failed connection attempt stores nothing, and the next label tries again.
 */
#include "desktop/launcher_entry.hpp"

#include <gio/gio.h>

namespace platform::desktop {

namespace {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The GError adapter: the message, and the error released.
std::string take_message(GError* err, std::string_view fallback) {
  // Takes ownership of the error, so the caller must not use it afterwards.
  if (!err) return std::string(fallback);
  std::string m = err->message ? err->message : std::string(fallback);
  g_error_free(err);
  return m;
}

}  // namespace

// Defined here to keep the GLib types out of the header.
struct LauncherEntry::Conn {
  ConnectionPtr c;
};

LauncherEntry::LauncherEntry(std::optional<std::string> bus_address) : address_(std::move(bus_address)) {}

// Must stand after Conn is complete, because destroying the unique_ptr deletes it.
LauncherEntry::~LauncherEntry() = default;

std::expected<void, std::string> LauncherEntry::set_badge_label(const std::optional<std::string>& label) {
  std::lock_guard l(m_);
  // Dropping a closed connection makes the next block open a new one.
  if (conn_ && g_dbus_connection_is_closed(conn_->c.get())) conn_.reset();
  if (!conn_) {
    GError* err = nullptr;
    std::string address;
    if (address_) {
      address = *address_;
    } else {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!a) return std::unexpected(take_message(err, "no session bus"));
      address = a;
      g_free(a);
    }
    // The second flag makes GLib register with the bus, which a message bus requires before other
    // traffic.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    if (!c) return std::unexpected(take_message(err, "cannot connect to the bus"));
    conn_ = std::make_unique<Conn>(Conn{ConnectionPtr(c)});
  }
  const auto count = badge_count(label);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (count) g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(*count));
  // Sent even without a count, since this is what hides an earlier number.
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  // Uses up the builder; the emit call then takes the floating params, so neither is freed here.
  GVariant* params = g_variant_new("(sa{sv})", std::string(kAppUri).c_str(), &props);
  GError* err = nullptr;
  // No destination name means that the signal goes to every listener.
  const bool sent = g_dbus_connection_emit_signal(conn_->c.get(), nullptr, std::string(kLauncherPath).c_str(),
                                                  std::string(kLauncherInterface).c_str(), "Update", params, &err);
  if (!sent) return std::unexpected(take_message(err, "cannot send the launcher entry update"));
  return {};
}

}  // namespace platform::desktop
