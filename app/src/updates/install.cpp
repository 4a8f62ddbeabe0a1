// Where the program's tree lives, whether it can replace itself, and the installation
// from the popover (then a restart into the new tree) or at quit.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "app/nav.hpp"
#include "app/services.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "base/config.hpp"
#include "base/text.hpp"
#include "shell/plugins/opener.hpp"

namespace tamo_app_lib::updates {

namespace {

// The download page, which offers the installer for each system.
constexpr std::string_view kInstallerPath = "/downloads/tamo/";

// Guards the two values below. The path is read once and kept, also when reading fails.
std::mutex g_exe_mu;
bool g_exe_read = false;
std::optional<std::filesystem::path> g_exe;

bool is_recording() { return services().is_recording && services().is_recording(); }

// A file URL for a local folder: bytes outside the unreserved set and "/" are escaped.
std::string file_url(const std::filesystem::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : p.string()) {
    // A space becomes %20 and "ü", two bytes in UTF-8, becomes %C3%BC; the slashes stay so that
    // the folders remain separate.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The popover's installation, on a thread of its own.
void install_now(shell::AppHandle app, std::shared_ptr<const Verified> package) {
  std::unique_lock install(INSTALL);
  auto done = shell::updater::verify(app, package->update, package->data);
  if (done) done = shell::updater::install(app, package->update, package->data);
  install.unlock();
  if (done) {
    const auto bundle = bundle_path();
    // After the exchange this same path leads to the new program. Without a known tree the string
    // stays empty and the plain restart is used.
    std::string exe = bundle ? (*bundle / "Contents" / "MacOS" / "tamo").string() : std::string();
    (void)app.run_on_main_thread([app, exe] {
      if (exe.empty()) {
        app.restart();
      } else {
        app.restart_into(exe);
      }
    });
    return;
  }
  {
    std::lock_guard lk(ST.mu);
    // The failure mark switches the popover to the installer button, and the stage leaves
    // Installing so that the state is not stuck there.
    ST.st.failed = true;
    ST.st.stage = UpdateStage::Ready;
  }
  refresh_ui(app);
  update_ui::open_popover_soon(app);
}

}  // namespace

// The link must be read before an installation: the exchange moves the running program into the
// staging folder, and the link would follow it there. The kept path still names the installed
// place, which install_now needs for the restart.
std::optional<std::filesystem::path> executable() {
  std::lock_guard lk(g_exe_mu);
  if (!g_exe_read) {
    g_exe_read = true;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) g_exe = p;
  }
  return g_exe;
}

void set_executable_for_tests(std::optional<std::filesystem::path> exe) {
  std::lock_guard lk(g_exe_mu);
  g_exe_read = true;
  g_exe = std::move(exe);
}

// Goes up three levels: /opt/Tamo.app/Contents/MacOS/tamo gives /opt/Tamo.app. A path that is too
// short, or whose third parent does not end in .app, gives nothing, so a program started from
// elsewhere is not taken for an installed one.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe) {
  std::filesystem::path p = exe;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || p == p.root_path()) return std::nullopt;
    p = p.parent_path();
  }
  if (p.empty() || p == p.root_path() || p.extension() != ".app") return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> bundle_path() {
  const auto exe = executable();
  if (!exe) return std::nullopt;
  return bundle_of(*exe);
}

// Creates a real file instead of reading permission bits, which would miss a file system mounted
// read-only. O_EXCL makes sure that no existing file is opened, and the process number keeps two
// running programs apart.
bool writable(const std::filesystem::path& dir) {
  const auto probe = dir / (".tamo-schreibtest-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return fd >= 0;
}

BundleLocation location_of(const std::optional<std::filesystem::path>& bundle) {
  if (!bundle) return BundleLocation::NotUpdatable;
  const std::string text = base::lossy_utf8(bundle->string());
  if (text.find("/AppTranslocation/") != std::string::npos) return BundleLocation::NotUpdatable;
  // Both folders are needed: the staging folder is created in the parent, and Linux asks for write
  // permission on a folder that moves to another parent. The tree itself is probed only if the
  // parent passed.
  if (bundle->has_parent_path() && writable(bundle->parent_path()) && writable(*bundle)) return BundleLocation::Writable;
  return text.starts_with("/Volumes/") ? BundleLocation::NotUpdatable : BundleLocation::NotWritable;
}

BundleLocation location() { return location_of(bundle_path()); }

std::string installer_url() { return "https://" + base::endpoints().update_host + std::string(kInstallerPath); }

// Installs quietly at quit if the setting is on, no recording runs and a package is ready; in any
// other case it returns at once. The result is dropped, since the program is ending and has no
// window left to report in.
void install_on_quit() {
  const auto app = APP();
  if (!app) return;
  if (!auto_install(prefs(*app))) return;
  if (is_recording() || location() != BundleLocation::Writable) return;
  std::shared_ptr<const Verified> package;
  {
    std::lock_guard lk(ST.mu);
    // The shared pointer keeps the package alive after the lock is released, even if a new offer
    // clears it in the state.
    if (ST.st.stage == UpdateStage::Ready) package = ST.st.bytes;
  }
  if (!package) return;
  // An installation from the popover is running: the quit does not start a second one.
  std::unique_lock install(INSTALL, std::try_to_lock);
  if (!install.owns_lock()) return;
  (void)shell::updater::install(*app, package->update, package->data);
}

void action(const shell::AppHandle& app, std::string_view word) {
  if (word == "finder") {
    if (const auto bundle = bundle_path()) (void)shell::opener::open_url(app, file_url(bundle->parent_path()));
  } else if (word == "installer") {
    (void)shell::opener::open_url(app, installer_url());
  } else if (word == "auto-on") {
    set_auto_install(app, true);
  } else if (word == "auto-off") {
    set_auto_install(app, false);
  } else if (word == "restart") {
    // The popover may be older than the situation, so the conditions are tested again at the
    // click; the refresh then shows the reason.
    if (is_recording() || location() == BundleLocation::NotUpdatable) {
      refresh_ui(app);
      return;
    }
    std::shared_ptr<const Verified> package;
    {
      std::lock_guard lk(ST.mu);
      if (ST.st.stage != UpdateStage::Ready) return;
      // Tested and changed under one lock, so of two quick clicks the second finds Installing and
      // returns.
      ST.st.stage = UpdateStage::Installing;
      package = ST.st.bytes;
    }
    refresh_ui(app);
    if (!package) return;
    try {
      std::thread(install_now, app, package).detach();
    } catch (...) {
      // No thread for the installation: it counts as a failed one.
      {
        std::lock_guard lk(ST.mu);
        ST.st.failed = true;
        ST.st.stage = UpdateStage::Ready;
      }
      refresh_ui(app);
      update_ui::open_popover_soon(app);
    }
  }
}

}  // namespace tamo_app_lib::updates
