// Plugins of the shell: a name, the commands a page may call with their declared
// arguments, a setup hook run during the build, and hooks for run events.
//
// A page call reaches a plugin's command handler only after the shell has judged it
// against the command capability and checked its arguments against the command's
// declaration; the handler then answers once, from any thread, through its Responder.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "shell/error.hpp"
#include "shell/window.hpp"

namespace shell {

class AppHandle;
struct RunEvent;

// JSON types of declared arguments.
enum class JsonType : std::uint8_t {
  Any,
  Null,
  Bool,
  Number,    // any JSON number
  Integer,   // a number without fraction or exponent form (1, -3; not 1.0)
  Unsigned,  // an Integer >= 0
  String,
  Array,
  Object,
};

std::string_view json_type_name(JsonType t);
bool json_type_matches(JsonType t, const base::json& v);

struct ArgSpec {
  std::string name;
  JsonType type = JsonType::Any;
  bool optional = false;  // may be absent or null
};

// Where the shell runs a command's handler: on the main thread, or as a task on the
// runtime (commands that wait).
enum class RunOn : std::uint8_t { Main, Task };

struct CommandSpec {
  std::string name;  // as the page names it, lower case words joined by "_"
  std::vector<ArgSpec> args;
  RunOn run_on = RunOn::Main;
};

namespace detail {
struct ResponderState;
}

// The answer channel of one call. Copies share it; the first answer wins and later
// ones are ignored. When the last copy goes away unanswered, the page receives the
// error "command did not answer". Safe to use from any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, base::json value)> deliver);
  void resolve(base::json value) const;
  void reject(base::json error) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::ResponderState> state_;
};

// One admitted call of a plugin command.
struct Invoke {
  std::string plugin;
  std::string command;
  base::json args;  // an object whose declared arguments have been checked
  Window window;    // the calling window
  std::string frame_url;
  Responder reply;
};

struct Plugin {
  std::string name;  // kebab-case, unique among the application's plugins
  std::vector<CommandSpec> commands;
  // Run once during the build, on the main thread, in registration order, with the
  // plugin's section of the configuration's plugin settings (null when absent). An
  // error fails the build.
  std::function<std::expected<void, Error>(AppHandle& app, const base::json& config)> setup;
  // Called for admitted calls of the declared commands.
  std::function<void(Invoke call)> on_command;
  // Sees every run event (after the run-event handler), main thread.
  std::function<void(AppHandle& app, const RunEvent& event)> on_run_event;
  // Scripts added to every page's main world in the top frame, before the page's own.
  std::vector<std::string> page_scripts;
};

}  // namespace shell
