// The self-updater's interface. Configuration (plugin settings "updater"):
// {"endpoints": ["https://..."], "pubkey": "<base64 minisign public key>"}; an endpoint
// that is not https fails the setup unless "dangerousInsecureTransportProtocol" is true.
// The source that asks the feed, downloads, verifies and installs is handed to init();
// without one the plugin finds nothing.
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

using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Where updates come from. Implementations are called on runtime threads.
class Source {
 public:
  virtual ~Source() = default;
  // The newest update above `current`, or none.
  virtual std::expected<std::optional<Update>, Error> check(const Settings& settings,
                                                            const SemVer& current) = 0;
  // Downloads and verifies the package; on_chunk(length of each chunk received, the total
  // size when the server announced one).
  virtual std::expected<std::string, Error> download(const Settings& settings, const Update& update,
                                                     const Progress& on_chunk) = 0;
  // Checks the package's signature against the configured public key.
  virtual std::expected<void, Error> verify(const Settings& settings, const Update& update,
                                            std::string_view package) = 0;
  // Verifies the package again and installs it over the running application (no restart).
  virtual std::expected<void, Error> install(const Settings& settings, const Update& update,
                                             std::string_view package) = 0;
};

// Without a source the plugin never finds an update.
Plugin init(std::shared_ptr<Source> source = nullptr);

// Asks the configured feed. Any thread but the main thread may wait on it.
std::expected<std::optional<Update>, Error> check(const AppHandle& app);
std::expected<std::string, Error> download(const AppHandle& app, const Update& update, const Progress& on_chunk);
std::expected<void, Error> verify(const AppHandle& app, const Update& update, std::string_view package);
std::expected<void, Error> install(const AppHandle& app, const Update& update, std::string_view package);

}  // namespace shell::updater
