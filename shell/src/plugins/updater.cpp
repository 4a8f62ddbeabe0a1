/*
 * Validates the updater's configuration and forwards the check, download, verify and install steps
 * to a replaceable source. Setup stores the parsed settings and the source together in managed
 * state, and each step looks them up there, so all of them fail until setup has succeeded. No
 * progress is kept between steps: the caller carries the update and the package bytes from one to
 * the next.
 */
#include "shell/plugins/updater.hpp"

#include "url/url.hpp"

namespace shell::updater {

namespace {

struct UpdaterState {
  Settings settings;
  std::shared_ptr<Source> source;
};

// Stands in when no source is given: check reports that there is no update, and the later steps,
// which then have nothing to work on, return errors.
class StubSource final : public Source {
 public:
  std::expected<std::optional<Update>, Error> check(const Settings&, const SemVer&) override { return std::nullopt; }
  std::expected<std::string, Error> download(const Settings&, const Update&, const Progress&) override {
    return std::unexpected(Error{"no update to download"});
  }
  std::expected<void, Error> verify(const Settings&, const Update&, std::string_view) override {
    return std::unexpected(Error{"no update to verify"});
  }
  std::expected<void, Error> install(const Settings&, const Update&, std::string_view) override {
    return std::unexpected(Error{"no update to install"});
  }
};

}  // namespace

// A null configuration gives the default settings, while a wrong type in a known key rejects the
// whole configuration. Unknown keys are ignored.
std::expected<Settings, Error> parse_settings(const base::json& config) {
  Settings s;
  if (config.is_null()) return s;
  if (!config.is_object()) return std::unexpected(Error{"the updater's settings are not an object"});
  // Must be read before the endpoints, because their scheme test depends on it; the order of the
  // keys in the configuration does not matter.
  if (auto i = config.find("dangerousInsecureTransportProtocol"); i != config.end()) {
    if (!i->is_boolean()) return std::unexpected(Error{"dangerousInsecureTransportProtocol is not a boolean"});
    s.insecure_transport = i->get<bool>();
  }
  if (auto e = config.find("endpoints"); e != config.end()) {
    if (!e->is_array()) return std::unexpected(Error{"the updater's endpoints are not a list"});
    for (const auto& v : *e) {
      if (!v.is_string()) return std::unexpected(Error{"an updater endpoint is not a text"});
      auto u = url::parse(v.get<std::string>());
      if (!u) return std::unexpected(Error{"an updater endpoint is not a URL: " + v.get<std::string>()});
      // With the flag false an http endpoint fails the whole parse, even if others use https; with
      // it true any scheme that parses is accepted.
      if (u->scheme != "https" && !s.insecure_transport) {
        return std::unexpected(Error{"the updater's endpoints must use https: " + v.get<std::string>()});
      }
      // Keeps the text as configured; the parsed URL serves only for the checks above.
      s.endpoints.push_back(v.get<std::string>());
    }
  }
  if (auto k = config.find("pubkey"); k != config.end()) {
    if (!k->is_string()) return std::unexpected(Error{"the updater's public key is not a text"});
    // Only the type is checked here, so a malformed key is not noticed at setup.
    s.pubkey = k->get<std::string>();
  }
  return s;
}

Plugin init(std::shared_ptr<Source> source) {
  Plugin p;
  p.name = std::string(kPluginName);
  if (!source) source = std::make_shared<StubSource>();
  p.setup = [source](AppHandle& app, const base::json& config) -> std::expected<void, Error> {
    auto s = parse_settings(config);
    // Returning before manage leaves no updater state behind when the settings are invalid.
    if (!s) return std::unexpected(s.error());
    app.manage(std::make_shared<UpdaterState>(UpdaterState{std::move(*s), source}));
    return {};
  };
  return p;
}

std::expected<std::optional<Update>, Error> check(const AppHandle& app) {
  auto st = app.try_state<UpdaterState>();
  if (!st) return std::unexpected(Error{"the self-updater is not registered"});
  try {
    // An empty optional is a successful answer meaning no update, distinct from an error.
    return st->source->check(st->settings, app.package_info().version);
  } catch (...) {
    return std::unexpected(Error{"the update check failed"});
  }
}

std::expected<std::string, Error> download(const AppHandle& app, const Update& update, const Progress& on_chunk) {
  auto st = app.try_state<UpdaterState>();
  if (!st) return std::unexpected(Error{"the self-updater is not registered"});
  try {
    return st->source->download(st->settings, update, on_chunk);
  } catch (...) {
    return std::unexpected(Error{"the download failed"});
  }
}

std::expected<void, Error> verify(const AppHandle& app, const Update& update, std::string_view package) {
  auto st = app.try_state<UpdaterState>();
  if (!st) return std::unexpected(Error{"the self-updater is not registered"});
  try {
    return st->source->verify(st->settings, update, package);
  } catch (...) {
    return std::unexpected(Error{"the verification failed"});
  }
}

// Does not call verify itself, so checking these bytes beforehand is left to the caller or the
// source.
std::expected<void, Error> install(const AppHandle& app, const Update& update, std::string_view package) {
  auto st = app.try_state<UpdaterState>();
  if (!st) return std::unexpected(Error{"the self-updater is not registered"});
  try {
    return st->source->install(st->settings, update, package);
  } catch (...) {
    return std::unexpected(Error{"the installation failed"});
  }
}

}  // namespace shell::updater
