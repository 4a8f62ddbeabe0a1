/*
 * Steers window "main" to application paths and sends deep links and notification taps where they
 * belong. Until the first application page has loaded, navigate keeps its target in NavState;
 * tamo_loaded then sets loaded, takes the target out and calls navigate again, which now runs the
 * bridge script in the page. The mutex covers pending, while loaded is read and set outside it.
 */
#include "app/nav.hpp"

#include "app/services.hpp"
#include "app/tamo_app.hpp"
#include "base/config.hpp"
#include "navigation/deep_link.hpp"
#include "navigation/page.hpp"
#include "navigation/rules.hpp"
#include "navigation/settings.hpp"
#include "shell/plugins/opener.hpp"
#include "url/url.hpp"

namespace tamo_app_lib {

namespace nav = tamo_navigation;

namespace {

std::optional<shell::Window> main_window(const shell::AppHandle& app) {
  return app.get_window(MAIN_WINDOW);
}

void bring_forward(const shell::Window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.set_focus();
}

}  // namespace

// Returns a copy and leaves the target in place; tamo_loaded is what takes it out.
std::optional<std::string> pending_target(NavState& state) {
  std::lock_guard lk(state.mu);
  return state.pending;
}

std::optional<std::string> url_host(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->host) return std::nullopt;
  return u->host;
}

// Compares the whole host, so a subdomain of the application host does not match. Text without a
// readable host gives false.
bool on_app_host(std::string_view text) {
  auto host = url_host(text);
  return host && *host == base::endpoints().app_host;
}

void navigate(const shell::AppHandle& app, std::string_view path) {
  // A path that yields no script is dropped before it can replace a pending target.
  const auto script = nav::bridge_script(path);
  if (!script) return;
  const auto state = app.try_state<NavState>();
  // Without a NavState there is nowhere to keep the path, so the script runs as if the page had
  // loaded.
  if (!state || state->loaded.load()) {
    if (auto w = main_window(app)) {
      (void)w->eval(*script);
      (void)w->show();
      (void)w->set_focus();
    }
    return;
  }
  {
    // There is one slot, so a later path replaces an earlier one still waiting.
    std::lock_guard lk(state->mu);
    state->pending = std::string(path);
  }
  const auto target_script = nav::start_target_script(path);
  auto w = main_window(app);
  if (!w || !target_script) return;
  const auto current = w->url();
  // A local start page can be told the target directly. The path stays pending as well, so
  // tamo_loaded can still correct the page that finally loads.
  if (current && nav::is_local_app_url(*current)) (void)w->eval(*target_script);
}

void tamo_loaded(const shell::AppHandle& app, std::string_view loaded_url) {
  const auto state = app.try_state<NavState>();
  if (!state) return;
  // Must be set before the navigate call below, which would otherwise store the target as pending
  // again.
  state->loaded.exchange(true);
  std::optional<std::string> target;
  {
    std::lock_guard lk(state->mu);
    // The swap empties the slot, so a target is taken once, and the lock is released before the
    // window is touched.
    target.swap(state->pending);
  }
  if (!target) return;
  if (nav::loaded_is_path(loaded_url, *target)) return;
  navigate(app, *target);
}

// Leaves the saved path alone while the window shows a local page or another host.
void remember_page(const shell::AppHandle& app) {
  const auto w = main_window(app);
  if (!w) return;
  const auto current = w->url();
  if (!current || !on_app_host(*current)) return;
  const auto path = nav::settings::remember_path(*current);
  tamo_app::save_last_path(app, path ? std::optional<std::string_view>(*path) : std::nullopt);
}

void show_main(const shell::AppHandle& app) {
  (void)app.show();
  if (auto w = main_window(app)) bring_forward(*w);
}

void open_external(const shell::AppHandle& app, std::string_view link) {
  (void)shell::opener::open_url(app, std::string(link));
}

void handle_deep_link(const shell::AppHandle& app, std::string_view link) {
  const auto parsed = nav::parse_deep_link(link);
  if (!parsed) return;
  switch (parsed->kind) {
    case nav::DeepLink::Kind::Open:
      navigate(app, parsed->text);
      return;
    case nav::DeepLink::Kind::AuthCode:
    case nav::DeepLink::Kind::AuthError:
      // Sign-in results are passed on as the whole link, whereas the other kinds pass the parsed
      // text.
      if (services().deliver_callback) (void)services().deliver_callback(app, link);
      return;
    case nav::DeepLink::Kind::StopRecording:
      if (services().stop_from_activity) services().stop_from_activity(app, parsed->text);
      return;
  }
}

void push_tap(const shell::AppHandle& app, std::string_view target) {
  // The update target opens the popover instead of a page, and needs both the window and the
  // handle kept by the updates module.
  if (target == UPDATE_TARGET) {
    if (!main_window(app)) return;
    const auto kept = services().updates_app ? services().updates_app() : std::nullopt;
    if (kept && services().open_popover_soon) services().open_popover_soon(*kept);
    return;
  }
  // A target without a path still brings the window forward.
  if (const auto path = nav::push_target(target)) navigate(app, *path);
  if (auto w = main_window(app)) bring_forward(*w);
}

}  // namespace tamo_app_lib
