/*
 * Answers the page's push commands: run_command() picks the branch, and the waits for permission
 * and token go through one-shot channels with time limits. "status" and "register" share the
 * device id, which is kept in two files and read or created under one lock. Failures inside
 * "register" travel as text until error_word() narrows them to a word for the page. Taps go the
 * other way: setup fills a shared slot with a function that forwards each target to the main
 * thread.
 */
#include <sodium.h>

#include <cstdio>
#include <mutex>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "tamo_push/macos.hpp"
#include "tamo_push/tamo_push.hpp"
#include "tap_hook.hpp"

namespace tamo_push {

namespace {

base::json error(std::string_view word) { return base::json{{"error", std::string(word)}}; }

// The result is a view into the caller's text, which must outlive it. For " ab\n" the first kept
// index is 1 and the last 2, giving length 2; text of white space alone gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An empty text passes, so callers that need digits check the length as well.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file's text trimmed; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& p) {
  auto text = base::read_file(p);
  if (!text || !base::utf8_valid(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// ---- commands

base::json status() {
  // This word stands when no answer comes in time, so a slow service does not make "status" fail.
  std::string word = "notDetermined";
  if (macos::is_bundled()) {
    auto [tx, rx] = shell::oneshot::channel<std::string>();
    macos::query_permission(std::move(tx));
    if (auto got = rx.recv_for(macos::platform()->waits.status_permission)) word = *got;
  }
  return base::json{{"permission", word}};
}

std::expected<base::json, std::string> register_device(const shell::AppHandle& app, const std::string& id) {
  // Checked before anything is asked, so no permission request is made where registration cannot
  // succeed.
  const auto env = macos::environment();
  if (!env || !macos::is_bundled()) return std::unexpected("unavailable");
  const auto waits = macos::platform()->waits;
  {
    auto [tx, rx] = shell::oneshot::channel<bool>();
    macos::request_authorization(std::move(tx));
    auto granted = rx.recv_for(waits.register_permission);
    rx.close();
    // An empty optional means no answer within the limit; a contained false means permission was
    // refused.
    if (!granted) return std::unexpected("timeout");
    if (!*granted) return std::unexpected("denied");
  }
  auto [tx, rx] = shell::oneshot::channel<macos::TokenResult>();
  {
    std::lock_guard lk(macos::PENDING.mu);
    // Stored before the main-thread step, so a token handed over from then on finds it. A newer
    // "register" replaces the sender of an earlier one that still waits.
    macos::PENDING.sender.emplace(std::move(tx));
  }
  // Linux has no remote-notification service to register with: the tap handler is made
  // current on the main thread, and only a token handed to macos::finish ends the wait.
  (void)app.run_on_main_thread([] { macos::set_center_delegate(); });
  auto got = rx.recv_for(waits.token);
  rx.close();
  if (!got) return std::unexpected("timeout");
  if (!*got) return std::unexpected(error_word(got->error()));
  const std::string& token = **got;
  if (!is_valid_token(token) || (*env != "production" && *env != "sandbox")) return std::unexpected("unavailable");
  return base::json{{"bundleId", bundle_id()}, {"deviceId", id}, {"environment", *env}, {"token", token}};
}

void run_command(const shell::AppHandle& app, const shell::Invoke& call) {
  if (call.command == "status") {
    auto word = status();
    auto id = device_id(app);
    if (!id) return call.reply.reject(id.error());
    word["deviceId"] = *id;
    return call.reply.resolve(std::move(word));
  }
  if (call.command == "register") {
    auto id = device_id(app);
    if (!id) return call.reply.reject(id.error());
    auto r = register_device(app, *id);
    if (!r) return call.reply.reject(error(error_word(r.error())));
    return call.reply.resolve(std::move(*r));
  }
  if (call.command == "set_badge") {
    const auto raw = call.args.at("count").get<std::uint64_t>();
    // Clamped while still 64 bits wide: 4294967297 would narrow to 1, but becomes 99999 here.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw, 99999));
    (void)app.run_on_main_thread([count] { macos::set_badge(count); });
    return call.reply.resolve(base::json::object());
  }
  if (call.command == "open_settings") {
    if (!macos::open_settings(bundle_id())) return call.reply.reject(error("unavailable"));
    return call.reply.resolve(base::json::object());
  }
}

}  // namespace

shell::Plugin init(OnTap on_tap) {
  shell::Plugin p;
  p.name = "tamo-push";
  for (const char* name : {"status", "register", "open_settings", "set_badge"}) {
    shell::CommandSpec spec;
    spec.name = name;
    spec.run_on = shell::RunOn::Task;
    if (spec.name == "set_badge") spec.args.push_back(shell::ArgSpec{.name = "count", .type = shell::JsonType::Unsigned});
    p.commands.push_back(std::move(spec));
  }
  p.setup = [on_tap](shell::AppHandle& app, const base::json&) -> std::expected<void, shell::Error> {
    {
      auto& slot = macos::detail::on_tap();
      std::lock_guard lk(slot.mu);
      // The first setup fills the slot; a later one leaves the existing function, and the on_tap
      // it captured, in place.
      if (!slot.fn) {
        slot.fn = [app = shell::AppHandle(app), on_tap](std::string target) {
          const shell::AppHandle a = app;
          (void)a.run_on_main_thread([a, on_tap, target = std::move(target)] {
            if (on_tap) on_tap(a, target);
          });
        };
      }
    }
    // Comes after the slot is filled, because this may install the tap handler and a tap could
    // follow at once.
    macos::setup(app);
    return {};
  };
  p.on_command = [](shell::Invoke call) {
    try {
      run_command(call.window.app(), call);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tamo] tamo-push %s: %s\n", call.command.c_str(), e.what());
      call.reply.reject(error("unavailable"));
    } catch (...) {
      std::fprintf(stderr, "[tamo] tamo-push %s: unknown failure\n", call.command.c_str());
      call.reply.reject(error("unavailable"));
    }
  };
  return p;
}

// Each word maps to itself, so text that was already narrowed can pass through again unchanged, as
// it does for "register".
std::string error_word(std::string_view text) {
  if (text.find("denied") != std::string_view::npos) return "denied";
  if (text.find("timeout") != std::string_view::npos) return "timeout";
  return "unavailable";
}

// ---- device id

std::expected<std::string, base::json> device_id(const shell::AppHandle& app) {
  // Two commands on a fresh installation must not each make an id of their own.
  static std::mutex serial;
  const auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(error("unavailable"));
  // The lock spans both reading and writing, so a second command finds the id file the first one
  // wrote.
  std::lock_guard lk(serial);
  auto id = device_id_bound(*dir, device_binding());
  if (!id) return std::unexpected(error("unavailable"));
  return *id;
}

std::optional<std::string> host_uuid_hex(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    const auto text = base::read_file(f);
    if (!text) continue;
    const auto id = trim(*text);
    // A file with another shape is passed over and the search goes on; a dashed UUID, for
    // instance, has 36 characters and does not match.
    if (id.size() == 32 && is_lower_hex(id)) return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> device_binding() {
  const auto host = host_uuid_hex(macos::platform()->machine_id_files);
  if (!host) return std::nullopt;
  return binding_hash(*host);
}

std::string binding_hash(std::string_view host_hex) {
  // A host id of 32 digits makes a 56-character text to hash. Changing the label changes every
  // binding, and stored ids would then be replaced.
  const std::string text = std::string(BINDING_LABEL) + std::string(host_hex);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Expects the caller to serialise calls, as device_id() does. A valid stored id is kept unless the
// bindings contradict it; otherwise a new one is written. Without a machine binding the id still
// works, and the binding file is left as it is.
std::optional<std::string> device_id_bound(const std::filesystem::path& dir, const std::optional<std::string>& binding) {
  const auto id_path = dir / DEVICE_ID_FILE;
  const auto binding_path = dir / DEVICE_BINDING_FILE;
  const auto stored_binding = read_trimmed(binding_path);
  std::optional<std::string> id;
  // Only two known, different bindings discard the id. If the binding file is missing, a valid id
  // is kept and the current binding is written below.
  if (!(binding && stored_binding && *binding != *stored_binding)) {
    auto stored = read_trimmed(id_path);
    if (stored && is_valid_device_id(*stored)) {
      (void)exclude_from_backup(id_path);
      id = std::move(stored);
    }
  }
  if (!id) {
    std::string bytes;
    try {
      bytes = base::random_bytes(16);
    } catch (...) {
      return std::nullopt;
    }
    if (bytes.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(bytes[i]);
    std::string fresh = uuid_v4_from_bytes(raw);
    if (!base::ensure_private_dir(dir)) return std::nullopt;
    // The id goes to disk before the binding. If the run stops in between, the old binding still
    // differs and the next call makes another id; the reverse order would leave the other
    // machine's id looking like a match.
    if (!base::write_atomic(id_path, fresh)) return std::nullopt;
    (void)exclude_from_backup(id_path);
    id = std::move(fresh);
  }
  if (binding) {
    // A failed write is ignored: the id is still returned, and the next call tries the binding
    // again.
    if (!(stored_binding && *stored_binding == *binding)) (void)base::write_atomic(binding_path, *binding);
    (void)exclude_from_backup(binding_path);
  }
  return id;
}

bool is_valid_device_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_lower_hex(std::string_view(&c, 1))) {
      return false;
    }
  }
  // The length check above keeps both indexes in range.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::string uuid_v4_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF below. Byte 6 starts at hex
  // digit 12, which two dashes shift to position 14; byte 8 starts at digit 16, shifted by three
  // to 19. Those are the places is_valid_device_id() checks.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool exclude_from_backup(const std::filesystem::path&) { return false; }

// ---- token, environment, bundle identifier

bool is_valid_token(std::string_view token) {
  return token.size() >= 64 && token.size() <= 200 && token.size() % 2 == 0 && is_lower_hex(token);
}

std::optional<std::string> aps_environment_from_profile(std::string_view bytes) {
  // The offsets below refer to this converted text, not to the original bytes.
  const std::string text = base::lossy_utf8(bytes);
  const auto key = text.find("aps-environment</key>");
  if (key == std::string::npos) return std::nullopt;
  // This is a plain text search, not an XML parse: it takes the first string element after the
  // key. For "<string>development</string>" the value is "development", reported as "sandbox"; an
  // unknown value gives none.
  const auto open = text.find("<string>", key);
  if (open == std::string::npos) return std::nullopt;
  const auto from = open + std::string_view("<string>").size();
  const auto close = text.find("</string>", from);
  if (close == std::string::npos) return std::nullopt;
  const auto value = std::string_view(text).substr(from, close - from);
  if (value == "production") return "production";
  if (value == "development") return "sandbox";
  return std::nullopt;
}

std::string bundle_id() { return base::endpoints().app_identifier; }

}  // namespace tamo_push
