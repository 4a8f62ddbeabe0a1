/*
 * Finds links among command-line arguments by the schemes set in the configuration and passes them
 * on in two ways. Setup keeps those of this launch in managed state, where get_current reads them;
 * deliver filters a list given later and emits the matches as one event. Both use the scheme list
 * stored by setup, so they return an error until it has run.
 */
#include "shell/plugins/deep_link.hpp"

#include "base/text.hpp"

namespace shell::deep_link {

namespace {
struct DeepLinkState {
  std::vector<std::string> schemes;
  // Stays unset, rather than holding an empty list, when the launch carried no link.
  std::optional<std::vector<std::string>> start_links;
};
}  // namespace

std::vector<std::string> schemes_from_config(const base::json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto d = config.find("desktop");
  if (d == config.end() || !d->is_object()) return out;
  auto s = d->find("schemes");
  if (s == d->end() || !s->is_array()) return out;
  for (const auto& v : *s) {
    // An empty scheme would match any argument that starts with a colon, so it is dropped here.
    // Lower case is what links_in expects of its schemes.
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(base::ascii_lower(v.get<std::string>()));
  }
  return out;
}

std::vector<std::string> links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    for (const auto& s : schemes) {
      // The size test comes first so that a[s.size()] is in range. With scheme "tamo", "TAMO:x"
      // has 6 > 4 characters, a colon at index 4 and a prefix that lowers to "tamo", so it
      // matches.
      if (a.size() > s.size() && a[s.size()] == ':' && base::ascii_lower(a.substr(0, s.size())) == s) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

Plugin init() {
  Plugin p;
  p.name = std::string(kPluginName);
  p.setup = [](AppHandle& app, const base::json& config) -> std::expected<void, Error> {
    auto st = std::make_shared<DeepLinkState>();
    st->schemes = schemes_from_config(config);
    const auto& args = app.args();
    // Skips the program name; with no arguments at all both iterators are the end and the list is
    // empty.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    auto links = links_in(rest, st->schemes);
    if (!links.empty()) st->start_links = std::move(links);
    app.manage(std::move(st));
    return {};
  };
  return p;
}

std::expected<std::optional<std::vector<std::string>>, Error> get_current(const AppHandle& app) {
  auto st = app.try_state<DeepLinkState>();
  if (!st) return std::unexpected(Error{"deep-link delivery is not registered"});
  return st->start_links;
}

std::expected<void, Error> deliver(const AppHandle& app, const std::vector<std::string>& urls) {
  auto st = app.try_state<DeepLinkState>();
  if (!st) return std::unexpected(Error{"deep-link delivery is not registered"});
  auto links = links_in(urls, st->schemes);
  if (links.empty()) return {};
  return app.emit(std::string(kOpenedEvent), base::json(links));
}

std::vector<std::string> registered_schemes(const AppHandle& app) {
  auto st = app.try_state<DeepLinkState>();
  return st ? st->schemes : std::vector<std::string>{};
}

}  // namespace shell::deep_link
