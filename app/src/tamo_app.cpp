/*
 * Provides the plugin through which the web page calls into the app. init declares each command
 * with its arguments and the thread it runs on; on_command carries it out and settles the reply.
 * Settings are read and patched under one lock on a file in the app's data directory, API replies
 * go on to tamo_api::deliver, and the dictation gate goes to the service. The last visited path is
 * kept by the navigation module and does not take the settings lock.
 */
#include "app/tamo_app.hpp"

#include "app/meeting/service.hpp"
#include "tamo_recorder/tamo_recorder.hpp"
#include "app/platform.hpp"
#include "app/tamo_api.hpp"
#include "navigation/page.hpp"

namespace tamo_app_lib::tamo_app {

namespace settings = tamo_navigation::settings;

// Held by settings_set from reading to writing, so that two patches cannot overwrite each other.
// read_settings and write_settings do not take it; it is not recursive, so they can be called
// while it is held.
std::mutex SETTINGS_LOCK;

namespace {

std::optional<std::filesystem::path> data_dir(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

shell::ArgSpec arg(std::string name, shell::JsonType type, bool optional = false) {
  return shell::ArgSpec{std::move(name), type, optional};
}

// The bridge's own words for an argument it would refuse.
std::string missing_key(std::string_view key, std::string_view command) {
  return "missing required key " + std::string(key) + " for command " + std::string(PLUGIN) + "|" +
         std::string(command);
}
std::string invalid_type(std::string_view key, std::string_view command, std::string_view expected) {
  return "invalid type for key " + std::string(key) + " of command " + std::string(PLUGIN) + "|" +
         std::string(command) + ": expected " + std::string(expected);
}

// null or a value of another type counts as absent, not as an error.
std::optional<std::string> optional_text(const base::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void diktat_gate(const base::json& args) {
  // at throws when the key is missing, and get when the type is wrong; on_command turns both into
  // a rejection.
  const bool internal = args.at("internal").get<bool>();
  const auto ex = args.find("explicit");
  const bool force = ex != args.end() && ex->is_boolean() && ex->get<bool>();
  // Stored whether or not a service is loaded, so the value is not lost while there is none.
  service::INTERNAL_EARLY.exchange(internal);
  if (auto s = service::SERVICE.load()) s->set_internal(internal, force);
}

void on_command(shell::Invoke call) {
  const std::string& cmd = call.command;
  const base::json& args = call.args;
  try {
    if (cmd == "info") {
      call.reply.resolve(info());
    } else if (cmd == "diktat_gate") {
      diktat_gate(args);
      call.reply.resolve(nullptr);
    } else if (cmd == "settings_get") {
      const auto path = settings_path(call.window.app());
      call.reply.resolve(settings_get(path));
    } else if (cmd == "settings_set") {
      // A patch may be any JSON value, null included, but it must be given.
      if (!args.contains("patch")) return call.reply.reject(missing_key("patch", cmd));
      const auto path = settings_path(call.window.app());
      // The error is one of the words "storage" or "invalid", sent as an object with the key
      // "error".
      auto r = settings_set(path, args.at("patch"));
      if (r) call.reply.resolve(std::move(*r));
      else call.reply.reject(base::json{{"error", r.error()}});
    } else if (cmd == "tamo_api_result") {
      std::optional<std::uint16_t> status;
      // null is treated like a missing status; the page sends none when it reports an error.
      if (auto it = args.find("status"); it != args.end() && !it->is_null()) {
        const auto v = it->get<std::uint64_t>();
        // Tested before narrowing: 65536 would otherwise turn into 0.
        if (v > 0xffff) return call.reply.reject(invalid_type("status", cmd, "an integer from 0 to 65535"));
        status = static_cast<std::uint16_t>(v);
      }
      tamo_api::deliver(args.at("id").get<std::string>(), status, optional_text(args, "body"),
                        optional_text(args, "error"));
      // Resolved even when no request waits for the id any more; a late answer is no error for the
      // page.
      call.reply.resolve(nullptr);
    } else if (cmd == "diktat_korrektur") {
      // Accepted and discarded.
      call.reply.resolve(nullptr);
    }
  } catch (...) {
    // Without this, a missing key or a wrong type that throws above would leave the page's call
    // unanswered.
    call.reply.reject("command failed");
  }
}

}  // namespace

std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app) {
  auto dir = data_dir(app);
  if (!dir) return std::nullopt;
  return settings::settings_path(*dir);
}

settings::Settings read_settings(const std::filesystem::path& path) { return settings::read_settings(path); }

std::expected<void, std::error_code> write_settings(const std::filesystem::path& path,
                                                    const settings::Settings& s) {
  return settings::write_settings(path, s);
}

std::optional<std::string> load_last_path(const shell::AppHandle& app) {
  auto dir = data_dir(app);
  // Without a data directory the result is the same as having no stored path.
  if (!dir) return std::nullopt;
  return settings::load_last_path(*dir);
}

void save_last_path(const shell::AppHandle& app, std::optional<std::string_view> path) {
  // Saving is best effort: a missing directory or an exception is dropped, and the caller learns
  // nothing of it.
  try {
    auto dir = data_dir(app);
    if (!dir) return;
    // The cache of what was stored last is the navigation module's SAVED.
    settings::save_last_path(*dir, path);
  } catch (...) {
  }
}

std::vector<std::string> features(bool system_audio) {
  std::vector<std::string> f = {"navigate", "auth", "push", "badge", "settings", "recorder"};
  // Listed only where the recorder supports it, so the page can decide by the list what to offer.
  if (system_audio) f.push_back("system-audio");
  f.push_back("mic-select");
  return f;
}

base::json info() {
  base::json j = base::json::object();
  j["features"] = features(tamo_recorder::system_audio_supported());
  j["platform"] = std::string(platform::PLATFORM);
  j["version"] = std::string(tamo_navigation::VERSION);
  return j;
}

base::json settings_get(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lk(SETTINGS_LOCK);
  // Without a path the page gets the default settings rather than an error; settings_set refuses
  // the same case with "storage".
  const auto s = path ? tamo_app::read_settings(*path) : settings::Settings{};
  return s.to_json();
}

std::expected<base::json, std::string> settings_set(const std::optional<std::filesystem::path>& path,
                                                    const base::json& patch) {
  std::lock_guard lk(SETTINGS_LOCK);
  if (!path) return std::unexpected("storage");
  // Read from the file under the lock, so the patch builds on the latest stored values and not on
  // what the page last saw.
  const auto current = tamo_app::read_settings(*path);
  auto next = settings::Settings::apply_patch(current, patch);
  // A refused patch ends here, before the write, and leaves the file as it was.
  if (!next) return std::unexpected("invalid");
  if (!tamo_app::write_settings(*path, *next)) return std::unexpected("storage");
  // Returns the whole settings after the patch, not only the changed part.
  return next->to_json();
}

// The two settings commands touch the file system and run as tasks; the others run on the main
// thread. A name added to the list also needs its branch in on_command, which compares the names
// as text.
shell::Plugin init() {
  using shell::JsonType;
  shell::Plugin p;
  p.name = std::string(PLUGIN);
  // In the order of the plugin's permission set.
  p.commands = {
      {"info", {}, shell::RunOn::Main},
      {"settings_get", {}, shell::RunOn::Task},
      {"settings_set", {arg("patch", JsonType::Any)}, shell::RunOn::Task},
      {"diktat_gate", {arg("internal", JsonType::Bool), arg("explicit", JsonType::Bool, true)}, shell::RunOn::Main},
      {"diktat_korrektur", {arg("id", JsonType::Unsigned), arg("text", JsonType::String, true)}, shell::RunOn::Main},
      {"tamo_api_result",
       {arg("id", JsonType::String), arg("status", JsonType::Unsigned, true), arg("body", JsonType::String, true),
        arg("error", JsonType::String, true)},
       shell::RunOn::Main},
  };
  p.on_command = &on_command;
  return p;
}

}  // namespace tamo_app_lib::tamo_app
