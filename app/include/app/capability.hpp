// The command capability: which page commands are open, to which pages and in which
// window, and the permission catalogue behind it. Built once, on the context thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/error.hpp"

namespace tamo_app_lib::capability {

// The one window whose pages may call commands.
inline constexpr std::string_view WINDOW = "main";

// A plugin of the program with its commands, in the order of its default permission set.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The program's six plugins: "tamo-app", "tamo-auth", "tamo-files", "tamo-keyboard",
// "tamo-push", "tamo-recorder".
const std::vector<PluginCommands>& program_plugins();
// The commands of one of them (empty for any other name).
std::vector<std::string> commands_of(std::string_view plugin);

// The manifests of the program's six plugins, keyed by plugin name.
shell::acl::Catalogue program_manifests();
// The shell's fourteen manifests and the program's six.
shell::acl::Catalogue catalogue();

// The 30 open command identifiers: the event facility's listen and unlisten, then every
// command of the program's plugins.
std::vector<std::string> open_commands();
// "https://<web application host>/*".
std::string remote_origin_pattern();
// Every open command with its two grants: local and the web application's origin, both
// for window "main". Nothing is denied or scoped.
std::expected<shell::acl::AccessList, shell::Error> access_list();

std::expected<std::shared_ptr<shell::acl::Authority>, shell::Error> authority();

}  // namespace tamo_app_lib::capability
