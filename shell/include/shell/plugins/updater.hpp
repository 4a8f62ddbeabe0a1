// The self-updater's interface. Configuration (plugin settings "updater"):
// {"endpoints": ["https://..."], "pubkey": "<base64 minisign public key>"}; an endpoint
// that is not https fails the setup unless "dangerousInsecureTransportProtocol" is true.
// The working feed client comes later; until then the plugin's source finds nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::updater {

inline constexpr std::string_view kPluginName = "updater";

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool insecure_transport = false;
};
std::expected<Settings, Error> parse_settings(const base::json& config);

struct Update {
  std::string version;          // the feed's
  std::string current_version;  // the application's
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
};

// Where updates come from. Implementations are called on runtime threads.
class Source {
 public:
  virtual ~Source() = default;
  // The newest update above `current`, or none.
  virtual std::expected<std::optional<Update>, Error> check(const Settings& settings,
                                                            const SemVer& current) = 0;
  // Downloads and verifies the package; on_progress(received, total or 0).
  virtual std::expected<std::string, Error> download(
      const Settings& settings, const Update& update,
      const std::function<void(std::uint64_t, std::uint64_t)>& on_progress) = 0;
  // Installs a downloaded package over the running application (no restart).
  virtual std::expected<void, Error> install(const Update& update, std::string_view package) = 0;
};

// A source that never finds an update.
std::shared_ptr<Source> stub_source();

Plugin init(std::shared_ptr<Source> source = nullptr);  // none: stub_source()

// Asks the configured feed. Any thread but the main thread may wait on it.
std::expected<std::optional<Update>, Error> check(const AppHandle& app);
std::expected<std::string, Error> download(const AppHandle& app, const Update& update,
                                           const std::function<void(std::uint64_t, std::uint64_t)>& on_progress);
std::expected<void, Error> install(const AppHandle& app, const Update& update, std::string_view package);

}  // namespace shell::updater
