/*
 * Decides which commands the page may call. One table of plugins and their commands feeds both the
 * manifests, which say what exists, and the access list, which says what is granted; authority
 * joins the two. A command added to the table is therefore declared and opened at once, for local
 * pages and for the app's origin.
 */
#include "app/capability.hpp"

#include <algorithm>

#include "base/config.hpp"
#include "shell/bridge.hpp"

namespace tamo_app_lib::capability {

namespace acl = shell::acl;

// The table is built on the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<PluginCommands>& program_plugins() {
  static const std::vector<PluginCommands> table = {
      {"tamo-app",
       {"info", "settings_get", "settings_set", "diktat_gate", "diktat_korrektur", "tamo_api_result"}},
      {"tamo-auth", {"start", "cancel"}},
      {"tamo-files", {}},
      {"tamo-keyboard", {"set_accessory_bar_visible"}},
      {"tamo-push", {"status", "register", "open_settings", "set_badge"}},
      {"tamo-recorder",
       {"prepare", "start", "pause", "resume", "mark", "continue", "stop", "set_token", "upload_now",
        "discard", "open_settings", "state", "list_inputs", "monitor_start", "monitor_stop"}},
  };
  return table;
}

std::vector<std::string> commands_of(std::string_view plugin) {
  for (const auto& p : program_plugins()) {
    if (p.plugin == plugin) return {p.commands.begin(), p.commands.end()};
  }
  // An unknown plugin gives the same empty list as one without commands, such as "tamo-files".
  return {};
}

acl::Catalogue program_manifests() {
  acl::Catalogue out;
  for (const auto& p : program_plugins()) {
    out.emplace(std::string(p.plugin), acl::manifest_for_commands(commands_of(p.plugin)));
  }
  return out;
}

acl::Catalogue catalogue() {
  acl::Catalogue out = acl::shell_manifests();
  // On an equal name the program's manifest replaces the shell's.
  for (auto& [name, manifest] : program_manifests()) out.insert_or_assign(name, std::move(manifest));
  return out;
}

// Adds the bridge's listen and unlisten commands, which belong to no plugin in the table. The
// shell's other commands are not granted here, though catalogue includes their manifests.
std::vector<std::string> open_commands() {
  std::vector<std::string> out = {std::string(shell::bridge::kListenCommand),
                                  std::string(shell::bridge::kUnlistenCommand)};
  for (const auto& p : program_plugins()) {
    for (auto c : p.commands) out.push_back(acl::command_id(p.plugin, c));
  }
  return out;
}

// Uses the host of the current endpoints, so the grant follows a program assembled with another
// origin.
std::string remote_origin_pattern() { return "https://" + base::endpoints().app_host + "/*"; }

std::expected<acl::AccessList, shell::Error> access_list() {
  acl::AccessList list;
  const std::vector<std::string> windows = {std::string(WINDOW)};
  const std::string origin = remote_origin_pattern();
  for (const auto& id : open_commands()) {
    // Each grant gets its own compiled patterns.
    auto local = acl::local_grant(windows);
    // The first pattern that fails to compile ends the whole list; no partial list is returned.
    if (!local) return std::unexpected(local.error());
    auto remote = acl::remote_grant(origin, windows);
    if (!remote) return std::unexpected(remote.error());
    std::vector<acl::Grant> grants;
    grants.push_back(std::move(*local));
    grants.push_back(std::move(*remote));
    list.allowed_commands.insert_or_assign(id, std::move(grants));
  }
  list.app_command_check = false;
  return list;
}

std::expected<std::shared_ptr<acl::Authority>, shell::Error> authority() {
  auto cat = catalogue();
  auto list = access_list();
  if (!list) return std::unexpected(list.error());
  return acl::make_authority(std::move(cat), std::move(*list));
}

}  // namespace tamo_app_lib::capability
