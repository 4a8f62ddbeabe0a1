// The meeting service's adapters in the application: AppApi hands every server
// request to the page request bridge; AppEngine maps the engine interface onto the
// recorder plugin's native interface and its state. Both hold only an application
// handle. The waiting operations block the calling thread: call them from the
// service's own threads, never from the main thread or a runtime task.
#pragma once

#include "app/meeting/service.hpp"
#include "app/meeting/tamo.hpp"
#include "shell/app.hpp"

namespace tamo_app_lib {

class AppApi final : public tamo::Api {
 public:
  explicit AppApi(shell::AppHandle app) : app_(std::move(app)) {}
  std::expected<tamo_api::Answer, tamo_api::BridgeError> request(std::string_view method, std::string_view path,
                                                                 const std::optional<base::json>& body,
                                                                 std::chrono::milliseconds timeout) override;

 private:
  shell::AppHandle app_;
};

class AppEngine final : public service::Engine {
 public:
  explicit AppEngine(shell::AppHandle app) : app_(std::move(app)) {}

  // Checks the server meeting id (a GUID, stored in lower case), the recording
  // service's URL (the configured one, byte for byte) and the token (issued for that
  // meeting), then, under the recorder's state lock: the local recording stored under
  // exactly `recording`, not attached to another meeting, gets the token file, the
  // remote id and the token's expiry, and its uploader stops waiting for a token.
  // "invalid" or "storage".
  std::expected<void, std::string> attach(std::string_view recording, std::string_view meeting_id,
                                          std::string_view worker_url, std::string_view token) override;
  std::optional<std::string> state(std::string_view recording) override;
  std::expected<void, std::string> remove(std::string_view recording) override;
  std::expected<base::json, std::string> start(const tamo_recorder::native::Start& start) override;
  std::expected<void, std::string> pause(std::string_view recording) override;
  std::expected<void, std::string> resume(std::string_view recording) override;
  std::expected<void, std::string> continue_recording(std::string_view recording) override;
  std::expected<void, std::string> stop(std::string_view recording) override;
  std::expected<double, std::string> mark(std::string_view recording) override;
  std::optional<double> position(std::string_view recording) override;
  std::optional<base::json> status(std::string_view recording) override;
  base::json inputs() override;
  base::json route() override;
  std::vector<std::string> mic_users() override;
  std::optional<recorder_core::manifest::Manifest> recording(std::string_view recording) override;

 private:
  shell::AppHandle app_;
};

}  // namespace tamo_app_lib
