/*
 * Opens D-Bus connections and turns logind's Inhibit reply into a descriptor that the caller owns.
 * The connection from connect is passed to inhibit, whose Fd keeps the lock for as long as it
 * stays open. Failures come back as a null connection or an empty optional; the GError is freed
 * and its text dropped.
 */
#include "power/logind.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace platform::power::logind {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, which gives up the lock it stood for. Without the self
    // check, a self-move would close the descriptor and then keep its dead number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};

}  // namespace

Connection connect(const std::string& address) {
  GError* raw = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    // This is a reference to a connection GLib shares across the process, while the branch below
    // opens a private one.
    c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
  }
  std::unique_ptr<GError, ErrorFree> err(raw);
  // GLib ends the process when a shared bus connection closes unless this is turned off.
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

std::optional<Fd> inhibit(GDBusConnection* bus, const char* what, const char* who, const std::string& why,
                          const char* mode) {
  // A null bus counts as a refusal, so callers can pass a failed connection straight in.
  if (!bus) return std::nullopt;
  GUnixFDList* fds_raw = nullptr;
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what, who, why.c_str(), mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &fds_raw, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> err(raw);
  std::unique_ptr<GVariant, VariantUnref> r(reply);
  std::unique_ptr<GUnixFDList, void (*)(GUnixFDList*)> fds(fds_raw, [](GUnixFDList* l) {
    if (l) g_object_unref(l);
  });
  if (!r || !fds) return std::nullopt;
  // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
  // duplicates the entry, so the result outlives the list, which closes its own copy.
  gint32 index = -1;
  g_variant_get(r.get(), "(h)", &index);
  int fd = g_unix_fd_list_get(fds.get(), index, nullptr);
  if (fd < 0) return std::nullopt;
  return Fd(fd);
}

}  // namespace platform::power::logind
