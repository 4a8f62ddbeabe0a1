#include "engine/platform.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/capture.hpp"
#include "recorder_core/macos.hpp"
#include "tamo_recorder/transport.hpp"

namespace macos {

namespace {

std::mutex g_mu;
std::shared_ptr<const Platform> g_platform;
std::set<std::string, std::less<>> g_once;
// Replaced bundles stay alive: threads of earlier captures may still use them.
std::vector<std::shared_ptr<const Platform>> g_retired;

}  // namespace

bool install_platform(Platform p) {
  if (!p.make_encoder) {
    p.make_encoder = codec::make_aac_encoder;
    if (!p.codec_ready) p.codec_ready = codec::encoder_available;
  }
  if (!p.make_resampler) p.make_resampler = codec::make_resampler;
  if (!p.clock) p.clock = std::shared_ptr<base::Clock>(&base::system_clock(), [](base::Clock*) {});
  std::lock_guard running(RUNNING.mu);
  if (RUNNING.cell) return false;
  std::lock_guard l(g_mu);
  if (g_platform) g_retired.push_back(g_platform);
  g_platform = std::make_shared<const Platform>(std::move(p));
  g_once.clear();
  // The transport's upload events reach the plugin through the engine's one sink.
  static std::once_flag upload_sink;
  std::call_once(upload_sink, [] {
    set_upload_sink([](const base::json& e) { recorder_core::macos::emit(e); });
  });
  return true;
}

std::shared_ptr<const Platform> platform() {
  std::lock_guard l(g_mu);
  return g_platform;
}

base::Clock& clock() {
  auto p = platform();
  // Installed bundles are never freed, so the reference stays valid.
  if (p && p->clock) return *p->clock;
  return base::system_clock();
}

bool once_per_platform(std::string_view what) {
  std::lock_guard l(g_mu);
  if (g_once.contains(what)) return false;
  g_once.emplace(what);
  return true;
}

}  // namespace macos
