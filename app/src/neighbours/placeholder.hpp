// A plugin that registers its name and its commands, answers every command with
// {"error":"unavailable"} and has a setup hook that succeeds. Modules that have not
// landed yet stand in with it.
#pragma once

#include <string_view>

#include "app/capability.hpp"
#include "shell/plugin.hpp"

namespace tamo_app_lib::neighbours {

inline shell::Plugin placeholder_plugin(std::string_view name) {
  shell::Plugin p;
  p.name = std::string(name);
  for (const auto& c : capability::commands_of(name)) {
    shell::CommandSpec spec;
    spec.name = c;
    p.commands.push_back(std::move(spec));
  }
  p.setup = [](shell::AppHandle&, const base::json&) -> std::expected<void, shell::Error> { return {}; };
  p.on_command = [](shell::Invoke call) {
    try {
      call.reply.reject(base::json{{"error", "unavailable"}});
    } catch (...) {
    }
  };
  return p;
}

}  // namespace tamo_app_lib::neighbours
