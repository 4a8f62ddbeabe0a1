/*
 * Brings the application up once the shell has built it. setup registers the navigation state and
 * entry opener, starts the modules, takes in deep links and opens window "main" last, so paths
 * requested earlier wait in NavState until a page loads. A background thread regularly has the
 * main thread save the current page, which choose_start_page can offer at the next start.
 * Failures, thrown or returned, reach the caller as a shell::Error.
 */
#include "app/setup.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/downloads.hpp"
#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/entries.hpp"
#include "app/main_window.hpp"
#include "app/meeting/service.hpp"
#include "app/statusitem.hpp"
#include "app/tabs.hpp"
#include "app/updates/updates.hpp"
#include "app/tamo_app.hpp"
#include "base/json.hpp"
#include "navigation/entries.hpp"
#include "navigation/settings.hpp"
#include "shell/plugins/deep_link.hpp"

namespace tamo_app_lib {

namespace {

constexpr auto kRememberEvery = std::chrono::seconds(5);

void on_opened_links(const shell::AppHandle& app, const std::string& payload) {
  try {
    const auto parsed = base::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    // Checked in a pass of its own, so one value that is not a string rejects the whole payload
    // before a link has been acted on.
    for (const auto& v : *parsed) {
      if (!v.is_string()) return;
    }
    for (const auto& v : *parsed) handle_deep_link(app, v.get<std::string>());
  } catch (...) {
  }
}

std::expected<void, shell::Error> start_remember_thread(const shell::AppHandle& app) {
  try {
    // The thread is detached and therefore holds its own copy of the handle, not a reference to
    // the caller's.
    std::thread([app] {
      for (;;) {
        std::this_thread::sleep_for(kRememberEvery);
        shell::AppHandle handle = app;
        // The loop ends when the main thread no longer accepts work; this is its one regular way
        // out.
        if (!app.run_on_main_thread([handle] { remember_page(handle); })) return;
      }
    }).detach();
    return {};
  } catch (const std::exception& e) {
    // std::thread throws when the system cannot start one; setup then stops before the window is
    // opened.
    return std::unexpected(shell::Error(std::string("failed to spawn thread: ") + e.what()));
  }
}

void remove_downloads_folder() { downloads::remove_temporary_folder(); }

}  // namespace

// The two views point into start and last, which must stay alive until the page has been chosen.
// Without a settings path, the start path is simply absent.
std::string choose_start_page(const shell::AppHandle& app) {
  std::optional<std::string> start;
  if (const auto path = tamo_app::settings_path(app)) start = tamo_app::read_settings(*path).start_path;
  const auto last = tamo_app::load_last_path(app);
  std::optional<std::string_view> start_view;
  if (start) start_view = *start;
  std::optional<std::string_view> last_view;
  if (last) last_view = *last;
  return tamo_navigation::settings::start_page_or_last(start_view, last_view);
}

std::expected<void, shell::Error> setup(shell::AppHandle& app) {
  try {
    // Navigation state; a state registered before stays.
    (void)app.manage(std::make_shared<NavState>());

    // The entry opener: an entry's path is opened in window "main" on the main thread.
    shell::AppHandle opener_app = app;
    // set_opener may pass on an entry chosen earlier, so NavState has to be registered by now:
    // without it navigate would not keep the path for a page still loading.
    entries::set_opener([opener_app](std::string_view id) {
      const auto path = tamo_navigation::entries::entry_path(id);
      if (!path) return;
      // The queued task owns its path and handle, because it may run after this function has
      // returned.
      std::string target(*path);
      shell::AppHandle h = opener_app;
      (void)opener_app.run_on_main_thread([h, target] {
        show_main(h);
        navigate(h, target);
      });
    });
    entries::install_dock_menu();
    tabs::init(app);
    updates::schedule(app);
    statusitem::init(app);
    (void)install_quit_guard::install(app);
    service::app::init(app);

    // Deep links: those that arrive while running, then those the process started with.
    shell::AppHandle link_app = app;
    (void)app.listen(std::string(shell::deep_link::kOpenedEvent),
                     [link_app](const std::string& payload) { on_opened_links(link_app, payload); });
    // Skipped both when the query fails and when the process was started without links.
    if (auto current = shell::deep_link::get_current(app); current && *current) {
      for (const auto& link : **current) handle_deep_link(app, link);
    }

    if (auto started = start_remember_thread(app); !started) return started;
    remove_downloads_folder();
    // The start page is read before the window is created, and the result of open becomes the
    // result of setup.
    return main_window::open(app, choose_start_page(app));
  } catch (const std::exception& e) {
    return std::unexpected(shell::Error(e.what()));
  } catch (...) {
    return std::unexpected(shell::Error("setup failed"));
  }
}

}  // namespace tamo_app_lib
