// The recorder plugin alone in a headless application: its context under an identifier
// (the plugin's commands and the event listeners open to the web application's origin in
// window "main") and its builder (the plugin and a window "main").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/headless.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace rectest {

inline constexpr const char* kOrigin = "https://app.tamo.example/";

inline std::shared_ptr<shell::acl::Authority> authority() {
  shell::acl::AccessList a;
  std::vector<std::string> commands = {"event|listen", "event|unlisten"};
  for (const auto& c : tamo_recorder::command_specs()) commands.push_back("tamo-recorder|" + c.name);
  for (const auto& c : commands) {
    a.allowed_commands[c] = {*shell::acl::remote_grant("https://app.tamo.example/*", {"main"})};
  }
  shell::acl::Catalogue cat = shell::acl::shell_manifests();
  std::vector<std::string> names;
  for (const auto& c : tamo_recorder::command_specs()) names.push_back(c.name);
  cat.emplace("tamo-recorder", shell::acl::manifest_for_commands(names));
  return shell::acl::make_authority(std::move(cat), std::move(a));
}

inline shell::Context context(const std::string& identifier) {
  shell::Context c;
  c.config.product_name = "Tamo";
  c.config.version = "2.5.2";
  c.config.identifier = identifier;
  c.config.global_api = true;
  c.package.name = "Tamo";
  c.package.version = *shell::parse_semver("2.5.2");
  c.authority = authority();
  return c;
}

inline shell::Builder recorder_builder() {
  shell::Builder b;
  b.plugin(tamo_recorder::init());
  b.set_setup([](shell::AppHandle& app) -> std::expected<void, shell::Error> {
    shell::WindowOptions o;
    o.label = "main";
    o.content = shell::WindowContent::app("index.html");
    if (auto w = app.create_window(o); !w) return std::unexpected(w.error());
    return {};
  });
  return b;
}

}  // namespace rectest
