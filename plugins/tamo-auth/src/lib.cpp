/*
 * Runs the browser sign-in behind "start" and "cancel". start() stores a one-shot sender and the
 * verifier as the pending sign-in, opens the page and blocks on the receiver, until
 * deliver_callback() or "cancel" pushes an outcome through finish() or the wait runs out. It then
 * reclaims the verifier with take_verifier(), and answer() turns both into the reply. Ids tell
 * sign-ins apart, so a replaced one cannot take its successor's verifier.
 */
#include "tamo_auth/tamo_auth.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/random.hpp"
#include "navigation/deep_link.hpp"
#include "shell/runtime.hpp"

namespace tamo_auth {

namespace nav = tamo_navigation;

namespace {

// finish() empties the sender but leaves the entry, so an entry without a sender has had its
// outcome and still holds the verifier for take_verifier().
struct Pending {
  std::optional<shell::oneshot::Sender<Outcome>> sender;
  Secret verifier;
  std::uint64_t id = 0;
};

// mu guards pending. The opener and the wait are filled in by setup before the state is handed to
// the app and are just read afterwards; next_id is atomic and needs no lock.
struct AuthState {
  OpenInBrowser opener = nullptr;
  std::chrono::milliseconds callback_wait{};
  std::mutex mu;
  std::optional<Pending> pending;
  std::atomic<std::uint64_t> next_id{1};
};

base::json error(std::string_view word) { return base::json{{"error", std::string(word)}}; }

Answer start(const shell::AppHandle& app, AuthState& st, std::optional<std::string> login_hint) {
  std::string bytes;
  try {
    bytes = base::random_bytes(32);
  } catch (...) {
    return {false, error("random_unavailable")};
  }
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    return {false, error("random_unavailable")};
  }
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(bytes[i]);
  sodium_memzero(bytes.data(), bytes.size());
  Secret verifier(nav::pkce_verifier_from_bytes(raw));
  sodium_memzero(raw.data(), raw.size());

  // The challenge is derived here because the verifier is moved into the pending entry below.
  const auto challenge = nav::pkce_challenge(verifier.str());
  if (!challenge) return {false, error("internal")};
  const auto url = nav::auth_start_url("d", *challenge, login_hint);
  if (!url) return {false, error("internal")};

  const std::uint64_t id = st.next_id.fetch_add(1);
  auto [tx, rx] = shell::oneshot::channel<Outcome>();
  std::optional<Pending> older;
  {
    std::lock_guard lk(st.mu);
    // Taking out the old entry and storing the new one under one lock means a callback meets one
    // or the other, not a gap between them. The older sender may already be empty if its outcome
    // was delivered.
    older.swap(st.pending);
    st.pending.emplace(Pending{std::move(tx), std::move(verifier), id});
    if (older && older->sender) older->sender->send(Cancelled{});
  }
  older.reset();  // its verifier is wiped here, outside the lock

  // The entry is stored before the browser opens, so even an immediate callback finds the sign-in
  // waiting.
  st.opener(app, *url);

  std::optional<Outcome> outcome;
  if (auto got = rx.recv_for(st.callback_wait)) outcome = std::move(*got);
  rx.close();  // a callback from now on finds no one waiting
  // This also runs after a timeout, to clear the pending entry; without it later callbacks would
  // still find this sign-in.
  return answer(std::move(outcome), take_verifier(app, id));
}

}  // namespace

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    // Moving a std::string may copy a short text and leave the characters behind, so the source is
    // wiped explicitly.
    o.wipe();
  }
  return *this;
}

void Secret::wipe() {
  // Zeroing must come before clear(), which sets the size to 0 and would leave no range to
  // overwrite.
  if (!s_.empty()) sodium_memzero(s_.data(), s_.size());
  s_.clear();
}

shell::Plugin init(OpenInBrowser open_in_browser) { return init(open_in_browser, Options{}); }

shell::Plugin init(OpenInBrowser open_in_browser, Options options) {
  shell::Plugin p;
  p.name = "tamo-auth";
  shell::CommandSpec start_cmd;
  start_cmd.name = "start";
  start_cmd.args.push_back(shell::ArgSpec{.name = "loginHint", .type = shell::JsonType::String, .optional = true});
  start_cmd.run_on = shell::RunOn::Task;
  shell::CommandSpec cancel_cmd;
  cancel_cmd.name = "cancel";
  cancel_cmd.run_on = shell::RunOn::Task;
  p.commands = {std::move(start_cmd), std::move(cancel_cmd)};
  p.setup = [open_in_browser, options](shell::AppHandle& app,
                                       const base::json&) -> std::expected<void, shell::Error> {
    auto st = std::make_shared<AuthState>();
    st->opener = open_in_browser;
    st->callback_wait = options.callback_wait;
    app.manage<AuthState>(std::move(st));
    return {};
  };
  p.on_command = [](shell::Invoke call) {
    try {
      const auto app = call.window.app();
      if (call.command == "cancel") {
        call.reply.resolve(base::json{{"cancelled", finish(app, std::nullopt, Cancelled{})}});
        return;
      }
      if (call.command != "start") return;
      auto st = app.try_state<AuthState>();
      if (!st || !st->opener) {
        call.reply.reject(error("internal"));
        return;
      }
      std::optional<std::string> hint;
      if (const auto it = call.args.find("loginHint"); it != call.args.end() && it->is_string())
        hint = it->get<std::string>();
      auto a = start(app, *st, std::move(hint));
      if (a.ok) {
        call.reply.resolve(std::move(a.value));
      } else {
        call.reply.reject(std::move(a.value));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tamo] tamo-auth %s: %s\n", call.command.c_str(), e.what());
      call.reply.reject(error("internal"));
    } catch (...) {
      std::fprintf(stderr, "[tamo] tamo-auth %s: unknown failure\n", call.command.c_str());
      call.reply.reject(error("internal"));
    }
  };
  return p;
}

bool finish(const shell::AppHandle& app, std::optional<std::uint64_t> id, Outcome outcome) {
  auto st = app.try_state<AuthState>();
  if (!st) return false;
  std::lock_guard lk(st->mu);
  if (!st->pending || (id && *id != st->pending->id) || !st->pending->sender) return false;
  // Moving the sender out makes the first outcome win: a second call finds none and answers false.
  auto sender = std::move(*st->pending->sender);
  st->pending->sender.reset();
  return sender.send(std::move(outcome));
}

std::optional<Secret> take_verifier(const shell::AppHandle& app, std::uint64_t id) {
  auto st = app.try_state<AuthState>();
  if (!st) return std::nullopt;
  std::optional<Pending> taken;
  {
    std::lock_guard lk(st->mu);
    // If sign-in 2 has replaced sign-in 1, a call with id 1 gets none and leaves entry 2 in place.
    if (!st->pending || st->pending->id != id) return std::nullopt;
    taken.swap(st->pending);
  }
  return std::move(taken->verifier);
}

Answer answer(std::optional<Outcome> outcome, std::optional<Secret> verifier) {
  const auto cancelled = Answer{true, base::json{{"cancelled", true}}};
  // Running out of time is answered like a cancellation, as a success.
  if (!outcome || std::holds_alternative<Cancelled>(*outcome)) return cancelled;
  const auto link = nav::parse_deep_link(std::get<Callback>(*outcome).url);
  if (link && link->kind == nav::DeepLink::Kind::AuthError) return {false, error(link->text)};
  if (link && link->kind == nav::DeepLink::Kind::AuthCode) {
    // A code without its verifier means a newer sign-in took over between delivery and collection,
    // so the page sees a cancellation. Error links need no verifier and are answered above.
    if (!verifier) return cancelled;
    return {true, base::json{{"code", link->text}, {"verifier", verifier->str()}}};
  }
  return {false, error("invalid_callback")};
}

bool deliver_callback(const shell::AppHandle& app, std::string_view link) {
  // Checking the link first keeps an unrelated one, such as an open link, from using up the
  // waiting sender.
  const auto parsed = nav::parse_deep_link(link);
  if (!parsed ||
      (parsed->kind != nav::DeepLink::Kind::AuthCode && parsed->kind != nav::DeepLink::Kind::AuthError))
    return false;
  if (!finish(app, std::nullopt, Callback{std::string(link)})) return false;
  if (auto w = app.get_window("main")) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }
  return true;
}

}  // namespace tamo_auth
