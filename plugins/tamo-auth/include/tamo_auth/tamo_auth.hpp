// The sign-in plugin "tamo-auth": the browser sign-in with an authorization code and PKCE
// (S256). "start" makes a fresh verifier, opens the sign-in page of the web application
// in the default browser and waits for the browser to come back through the link
// "revuriz://auth-callback?code=…" (or "?error=…"); it answers the page with the code and
// the verifier, the error, or {"cancelled": true}. "cancel" ends a waiting sign-in.
//
// Rules:
// - One sign-in waits at a time: a newer "start" answers the older one {"cancelled": true}.
// - A code reaches only the sign-in that still owns its verifier; a callback while
//   nothing waits is dropped and leaves the window alone.
// - The verifier and its random bytes are overwritten with zeros wherever they are
//   dropped; the only copy that leaves is the one in the answer to the page.
// - The opener runs on the thread that runs "start", never with the state's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_auth {

using OpenInBrowser = void (*)(const shell::AppHandle& app, std::string_view url);

struct Options {
  // How long "start" waits for the browser's callback.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(600);
};

shell::Plugin init(OpenInBrowser open_in_browser);
shell::Plugin init(OpenInBrowser open_in_browser, Options options);

// A text whose characters are overwritten with zeros before its memory is released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string s) : s_(std::move(s)) {}
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  const std::string& str() const { return s_; }
  void wipe();

 private:
  std::string s_;
};

// What the waiting "start" receives.
struct Callback {
  std::string url;  // the whole link
};
struct Cancelled {};
using Outcome = std::variant<Callback, Cancelled>;

// Hands a sign-in callback link (code or error) to the waiting sign-in and then brings
// window "main" forward; false, and nothing else happens, when none waits or the link
// is not a sign-in code or error link. Any thread.
bool deliver_callback(const shell::AppHandle& app, std::string_view link);
// Sends an outcome to the waiting sign-in (with an id: only to that sign-in); true when
// its command received it.
bool finish(const shell::AppHandle& app, std::optional<std::uint64_t> id, Outcome outcome);
// Ends the pending sign-in `id` and gives its verifier (none when another one replaced it).
std::optional<Secret> take_verifier(const shell::AppHandle& app, std::uint64_t id);
// The answer of "start": success with its result, or failure with {"error": word}.
struct Answer {
  bool ok = true;
  base::json value;
};
Answer answer(std::optional<Outcome> outcome, std::optional<Secret> verifier);

}  // namespace tamo_auth
