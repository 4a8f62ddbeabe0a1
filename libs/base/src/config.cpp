/*
 * Copies the build constants into one record on first use and hands out that record, or a
 * replacement held in a separate slot, by reference.
 */
#include "base/config.hpp"

#include <memory>

#include "tamo/build_config.hpp"

namespace base {

Endpoints build_endpoints() {
  Endpoints e;
  e.app_host = std::string(tamo::build::kAppHost);
  for (auto h : tamo::build::kEmbedHosts) e.embed_hosts.emplace_back(h);
  e.app_identifier = std::string(tamo::build::kAppIdentifier);
  e.update_host = std::string(tamo::build::kUpdateHost);
  e.update_pubkey = std::string(tamo::build::kUpdatePubkey);
  e.recording_base_url = std::string(tamo::build::kRecordingBaseUrl);
  e.public_api_base = std::string(tamo::build::kPublicApiBase);
  return e;
}

namespace {
// Null means no replacement; being function-local, it is ready even for callers during static
// initialisation.
std::unique_ptr<Endpoints>& slot() {
  static std::unique_ptr<Endpoints> s;
  return s;
}
}  // namespace

const Endpoints& endpoints() {
  static const Endpoints built = build_endpoints();
  auto& s = slot();
  return s ? *s : built;
}

// A second call destroys the earlier replacement, ending references endpoints() gave to it.
void set_endpoints_for_tests(Endpoints e) { slot() = std::make_unique<Endpoints>(std::move(e)); }

}  // namespace base
