/*
 * Connects permission queries, local notifications, taps, the badge and the token answer to a
 * replaceable bundle of platform services. Functions that need a service take a shared snapshot
 * through platform(), so install_platform can swap the bundle while older snapshots stay in use.
 * setup keeps the application handle that show_badge needs and, in a bundle, lets
 * set_center_delegate register the handler that leads through did_receive to the tap hook. One
 * mutex guards the kept state, and it is released before a service, hook or sender is called.
 */
#include "tamo_push/macos.hpp"

#include <unistd.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "tamo_push/tamo_push.hpp"
#include "tap_hook.hpp"

namespace tamo_push::macos {

namespace {

struct State {
  std::mutex mu;
  // Starts as a default Platform, not null, so callers may dereference platform() before
  // install_platform has run.
  std::shared_ptr<const Platform> platform = std::make_shared<Platform>();
  std::optional<shell::AppHandle> app;  // the set-up application, for main-thread checks
  bool delegate = false;                // setup() ran in a bundle
};

State& state() {
  static State s;
  return s;
}

// Returns a copy, so the caller uses the handle without holding the lock.
std::optional<shell::AppHandle> kept_app() {
  std::lock_guard lk(state().mu);
  return state().app;
}

std::string permission_word(platform::notify::Authorization a) {
  using A = platform::notify::Authorization;
  switch (a) {
    case A::denied:
      return "denied";
    case A::authorized:
    case A::provisional:
    case A::ephemeral:
      return "granted";
    // Leaves the switch, so an undecided state and a value outside the enum both read
    // "notDetermined".
    case A::not_determined:
      break;
  }
  return "notDetermined";
}

// A one-shot sender that a completion may try to use more than once.
template <class T>
struct OnceSender {
  std::mutex mu;
  std::optional<shell::oneshot::Sender<T>> sender;
  // Swaps the sender out under the lock and sends after it. The first call gets the sender; later
  // calls find none and do nothing.
  void send(T v) {
    std::optional<shell::oneshot::Sender<T>> s;
    {
      std::lock_guard lk(mu);
      s.swap(sender);
    }
    if (s) s->send(std::move(v));
  }
};

}  // namespace

namespace detail {
// The function-local static gives the setup, the tap handler and the tests one shared hook, built
// on first use.
TapHook& on_tap() {
  static TapHook h;
  return h;
}
}  // namespace detail

void install_platform(Platform p) {
  std::lock_guard lk(state().mu);
  state().platform = std::make_shared<const Platform>(std::move(p));
}

std::shared_ptr<const Platform> platform() {
  std::lock_guard lk(state().mu);
  return state().platform;
}

// Answers the pending token request at most once: the swap empties PENDING, so a second result
// finds no sender and is dropped.
void finish(TokenResult result) {
  std::optional<shell::oneshot::Sender<TokenResult>> s;
  {
    std::lock_guard lk(PENDING.mu);
    s.swap(PENDING.sender);
  }
  if (s) s->send(std::move(result));
}

bool is_bundled() { return !bundle_id().empty(); }

// An installed bundle path wins. Otherwise the path is derived from the executable:
// /Apps/Tamo.app/Contents/MacOS/tamo gives /Apps/Tamo.app, and other folder names give nothing.
std::optional<std::filesystem::path> bundle_path() {
  if (auto b = platform()->bundle) return b;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto macos_dir = exe.parent_path();
  const auto contents = macos_dir.parent_path();
  if (macos_dir.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

// Nothing is returned when the bundle, its profile or a recognised value in the profile is
// missing.
std::optional<std::string> environment() {
  const auto bundle = bundle_path();
  if (!bundle) return std::nullopt;
  const auto bytes = base::read_file(*bundle / "Contents/embedded.provisionprofile");
  if (!bytes) return std::nullopt;
  return aps_environment_from_profile(*bytes);
}

void setup(const shell::AppHandle& app) {
  {
    std::lock_guard lk(state().mu);
    state().app = app;
  }
  if (!is_bundled()) return;
  {
    std::lock_guard lk(state().mu);
    // Must be set before the callback below is queued, because set_center_delegate returns early
    // while it is false.
    state().delegate = true;
  }
  const auto n = platform()->notifications;
  if (!n) return;
  // Captures the handle by value, since the answer may come after setup has returned. The handler
  // is registered from the main thread, and only when posting is allowed.
  n->get_authorization([app](platform::notify::Authorization a) {
    try {
      if (platform::notify::may_post(a)) (void)app.run_on_main_thread([] { set_center_delegate(); });
    } catch (...) {
    }
  });
}

void set_center_delegate() {
  {
    std::lock_guard lk(state().mu);
    if (!state().delegate) return;
  }
  const auto n = platform()->notifications;
  if (!n) return;
  n->set_tap_handler([](const platform::notify::Tap& t) {
    try {
      did_receive(t.target, t.action);
    } catch (...) {
      std::fprintf(stderr, "[tamo] notification tap: unexpected failure\n");
    }
  });
}

void did_receive(const std::string& url, const std::string& action) {
  if (url.empty()) return;
  const bool custom = !action.empty() && !action.starts_with("com.apple.");
  std::string target = custom ? url + "#" + action : url;
  std::function<void(std::string)> hook;
  {
    std::lock_guard lk(detail::on_tap().mu);
    // Copied under the lock and called after it, so a hook that itself touches the slot does not
    // deadlock.
    hook = detail::on_tap().fn;
  }
  if (hook) hook(std::move(target));
}

void query_permission(shell::oneshot::Sender<std::string> sender) {
  const auto n = platform()->notifications;
  if (!n) return;  // the sender goes: the waiting command reads "notDetermined"
  auto once = std::make_shared<OnceSender<std::string>>();
  once->sender.emplace(std::move(sender));
  n->get_authorization([once](platform::notify::Authorization a) { once->send(permission_word(a)); });
}

void request_authorization(shell::oneshot::Sender<bool> sender) {
  const auto n = platform()->notifications;
  if (!n) return;
  auto once = std::make_shared<OnceSender<bool>>();
  once->sender.emplace(std::move(sender));
  n->request_authorization([once](bool granted) { once->send(granted); });
}

void post_local(const std::string& id, const std::string& title, const std::string& body, const std::string& url,
                std::function<void(bool)> done) {
  post_local_actions(id, title, body, url, {}, std::move(done));
}

// When posting is impossible here, done(false) runs before this function returns; otherwise done
// runs from the authorization answer.
void post_local_actions(const std::string& id, const std::string& title, const std::string& body,
                        const std::string& url, const std::vector<platform::notify::Action>& actions,
                        std::function<void(bool)> done) {
  const auto n = platform()->notifications;
  if (!is_bundled() || !n) {
    if (done) done(false);
    return;
  }
  platform::notify::LocalNotification note{id, title, body, url, actions};
  n->get_authorization([n, note = std::move(note), done = std::move(done)](platform::notify::Authorization a) {
    const bool may = platform::notify::may_post(a);
    try {
      if (may) {
        // Registers the tap handler before posting, so a tap on this notification already has
        // somewhere to go.
        set_center_delegate();
        n->post(note);
      }
    } catch (...) {
      std::fprintf(stderr, "[tamo] local notification: unexpected failure\n");
    }
    // Reports the permission, and runs outside the try block, so it is also reached after a failed
    // post.
    if (done) done(may);
  });
}

// A count wins over the mark: 3 with the mark set gives "3", and 0 with it gives a bullet. Nothing
// means no label.
std::optional<std::string> badge_label(std::uint32_t count, bool mark) {
  if (count > 0) return std::to_string(count);
  if (mark) return std::string("\u2022");
  return std::nullopt;
}

void show_badge() {
  const auto app = kept_app();
  // Does nothing before setup or off the main thread; the stored values remain for the next call
  // that may draw.
  if (!app || !app->is_main_thread()) return;
  const auto dock = platform()->dock;
  if (!dock) return;
  (void)dock->set_badge_label(badge_label(BADGE.load(), UPDATE_MARK.load()));
}

void set_badge(std::uint32_t count) {
  BADGE.store(count);
  show_badge();
}

void set_update_mark(bool flag) {
  UPDATE_MARK.store(flag);
  show_badge();
}

std::expected<void, std::string> open_settings(const std::string& bundle_id) {
  if (bundle_id.empty()) return std::unexpected("unavailable");
  for (char c : bundle_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::unexpected("unavailable");
  }
  // The desktop notification service keeps no settings of its own per application.
  return std::unexpected("unavailable");
}

}  // namespace tamo_push::macos
