#include "support/dbus_mock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last 2000 bytes, where a dying process says why: of a 2500-byte log the first 500 are
// dropped.
std::string read_tail(const std::string& path) {
  std::string text = read_all(path);
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// Spawns argv with the bus as both system and session bus, standard output and error
// appended to `log`.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::string& address,
                                        const std::string& log) {
  std::vector<std::string> env_store;
  // Inherited bus addresses are left out rather than followed by new ones, since a lookup may stop
  // at the first of two equal names. With an empty `address`, as for the daemon itself, the child
  // sees neither variable.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env_store.emplace_back(kv);
  }
  if (!address.empty()) {
    env_store.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    env_store.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  }
  // Pointers are taken only after env_store is complete: another push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Actions run in the order added, so descriptor 1 is already the log when 2 is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // argv[0] must be a path, as posix_spawn does not search PATH. It returns the error number,
  // hence strerror(rc) and not errno.
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Gives the child about 2 s (100 polls of 20 ms) to end on SIGTERM, then kills it and reaps it.
// Zero and negative ids are turned away because kill would take them as a process group or as
// every process it may signal.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A true result has also reaped the child, so the caller must forget the pid at once; it may be
// reused, and stop must not signal it.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::expected<std::unique_ptr<DbusMock>, std::string> DbusMock::start() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return std::unexpected("dbus-daemon is not installed");
  if (::access(kPython, X_OK) != 0 ||
      !std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/__init__.py")) {
    return std::unexpected("python3-dbusmock is not installed (scripts/install-deps.sh installs it)");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamo-dbus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  // Held by unique_ptr from here, so that an early return runs the destructor, which removes dir_.
  std::unique_ptr<DbusMock> bus(new DbusMock());
  bus->dir_ = tmpl;
  std::string socket = tmpl + "/bus";
  bus->address_ = "unix:path=" + socket;
  // The daemon prints its address once it listens; the socket file appears at its bind,
  // before that, and a connection in between is refused.
  const std::string log = tmpl + "/daemon.log";
  auto pid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus->address_,
                    "--print-address=1"},
                   "", log);
  if (!pid) return std::unexpected(pid.error());
  bus->daemon_ = *pid;
  // Waits up to about 5 s for the printed address, which the daemon completes with its guid, as in
  // "unix:path=/tmp/tamo-dbus-Ab12Cd/bus,guid=...". On a timeout the loop just ends, and the
  // connection attempt below decides.
  for (int i = 0; i < 250 && read_all(log).find(bus->address_ + ",guid=") == std::string::npos; ++i) {
    if (exited(bus->daemon_)) {
      bus->daemon_ = -1;
      return std::unexpected("dbus-daemon ended: " + read_tail(tmpl + "/daemon.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  GError* err = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon, without which it would not route
  // calls to bus names.
  bus->conn_ = g_dbus_connection_new_for_address_sync(
      bus->address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus->conn_ == nullptr) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("cannot connect to the private bus: " + why);
  }
  // Otherwise GDBus would end the test process when the daemon goes away.
  g_dbus_connection_set_exit_on_close(bus->conn_, FALSE);
  return bus;
}

DbusMock::~DbusMock() {
  stop_mocks();
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  stop(daemon_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void DbusMock::stop_mocks() {
  for (pid_t p : mocks_) stop(p);
  mocks_.clear();
}

std::expected<void, std::string> DbusMock::spawn_mock(std::vector<std::string> argv, const std::string& bus_name) {
  std::string log = dir_ + "/mock-" + std::to_string(mocks_.size()) + ".log";
  auto pid = spawn(argv, address_, log);
  if (!pid) return std::unexpected(pid.error());
  // Recorded before the wait, so a mock that never takes its name is still stopped by stop_mocks.
  // One that ended is already reaped and is taken off again.
  mocks_.push_back(*pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_owner(bus_name)) return {};
    if (exited(*pid)) {
      mocks_.pop_back();
      return std::unexpected("dbusmock ended before owning " + bus_name + ": " + read_tail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("dbusmock did not own " + bus_name + " within 10 s: " + read_tail(log));
}

std::expected<void, std::string> DbusMock::add_template(const std::string& name, const std::string& bus_name,
                                                        const std::string& parameters) {
  std::vector<std::string> argv{kPython, "-m", "dbusmock", "--template", name};
  if (!parameters.empty()) {
    argv.push_back("-p");
    argv.push_back(parameters);
  }
  return spawn_mock(std::move(argv), bus_name);
}

std::expected<void, std::string> DbusMock::add_mock(const std::string& bus_name, const std::string& path,
                                                    const std::string& interface, bool system_bus) {
  std::vector<std::string> argv{kPython, "-m", "dbusmock"};
  // Both bus variables of the child hold the same address, so the flag changes which one dbusmock
  // reads, not the daemon it reaches.
  if (system_bus) argv.push_back("--system");
  argv.insert(argv.end(), {bus_name, path, interface});
  return spawn_mock(std::move(argv), bus_name);
}

// Blocks for at most 5 s. A floating `args` is consumed by GDBus, and null means no arguments; the
// caller owns the reply and must unref it.
std::expected<GVariant*, std::string> DbusMock::call(const std::string& dest, const std::string& path,
                                                     const std::string& interface, const std::string& method,
                                                     GVariant* args) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                                args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected(interface + "." + method + ": " + why);
  }
  return reply;
}

bool DbusMock::has_owner(const std::string& bus_name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", bus_name.c_str()));
  // A call that fails counts as no owner, which lets the polling callers simply try again.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

bool DbusMock::wait_owner(const std::string& bus_name, bool owned, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_owner(bus_name) == owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so `ms` of 0 still checks once.
  return has_owner(bus_name) == owned;
}

}  // namespace support
