// A private D-Bus bus for tests, with python3-dbusmock services on it.
//
//   auto bus = support::DbusMock::start();           // its own dbus-daemon
//   if (!bus) TAMO_NEED_SERVICE(bus.error());        // skip, or fail under CI=true
//   (*bus)->add_template("logind");                  // /usr/bin/python3 -m dbusmock
//   backend = make_backend((*bus)->address());
//   (*bus)->call("org.freedesktop.login1", "/org/freedesktop/login1",
//                "org.freedesktop.DBus.Mock", "EmitSignal", "(sssav)", ...);
//
// The bus stands in for the system bus and the session bus alike: templates that want
// the system bus get its address as DBUS_SYSTEM_BUS_ADDRESS, the others as
// DBUS_SESSION_BUS_ADDRESS. Every process is stopped by its process id when the object
// goes. Nothing here reaches the machine's own buses.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace support {

class DbusMock {
 public:
  // Starts dbus-daemon on a socket in a new temporary folder; the error says what is
  // missing (dbus-daemon, python3-dbusmock) or what failed.
  static std::expected<std::unique_ptr<DbusMock>, std::string> start();
  ~DbusMock();
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  // "unix:path=..." of the bus.
  const std::string& address() const { return address_; }

  // Runs `/usr/bin/python3 -m dbusmock --template NAME [-p PARAMETERS]` on the bus and
  // waits (up to 10 s) until `bus_name` is owned. `parameters` is a JSON object as
  // dbusmock's -p takes it ('{"capabilities": "body actions"}'; "" for none).
  std::expected<void, std::string> add_template(const std::string& name, const std::string& bus_name,
                                                const std::string& parameters = "");

  // Runs a plain mock: `python3 -m dbusmock [--system] NAME PATH INTERFACE`, then waits
  // for the name. Methods are added through org.freedesktop.DBus.Mock.
  std::expected<void, std::string> add_mock(const std::string& bus_name, const std::string& path,
                                            const std::string& interface, bool system_bus = false);

  // A connection of the test's own to the bus (for calls, signals and owner checks).
  GDBusConnection* connection() const { return conn_; }

  // Calls a method and waits for its reply (5 s). `args` may be null (no arguments);
  // it is consumed when floating. The reply is owned by the caller.
  std::expected<GVariant*, std::string> call(const std::string& dest, const std::string& path,
                                             const std::string& interface, const std::string& method,
                                             GVariant* args);

  // Whether `bus_name` has an owner now.
  bool has_owner(const std::string& bus_name);

  // Waits (up to `ms`) until `bus_name` has an owner, or until it has none.
  bool wait_owner(const std::string& bus_name, bool owned, int ms = 10000);

  // Stops every mock started here (the bus stays).
  void stop_mocks();

 private:
  DbusMock() = default;
  std::expected<void, std::string> spawn_mock(std::vector<std::string> argv, const std::string& bus_name);

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::vector<pid_t> mocks_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace support
