/*
 * Shows message dialogs through the app handle, either with a callback or by blocking the calling
 * thread until the answer comes. The blocking form wraps the callback form and turns its answer
 * into a future.
 */
#include "shell/plugins/dialog.hpp"

#include <future>

namespace shell::dialog {

namespace {
struct DialogState {};
}  // namespace

Plugin init() {
  Plugin p;
  p.name = std::string(kPluginName);
  p.setup = [](AppHandle& app, const base::json&) -> std::expected<void, Error> {
    app.manage(std::make_shared<DialogState>());
    return {};
  };
  return p;
}

std::expected<void, Error> message(const AppHandle& app, MessageDialog dialog, std::function<void(DialogAnswer)> done) {
  if (!app.try_state<DialogState>()) return std::unexpected(Error{"message dialogs are not registered"});
  return app.message_dialog(std::move(dialog), std::move(done));
}

std::expected<DialogAnswer, Error> blocking_message(const AppHandle& app, MessageDialog dialog) {
  if (app.is_main_thread()) return std::unexpected(Error{"a blocking dialog cannot wait on the main thread"});
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto p = std::make_shared<std::promise<DialogAnswer>>();
  auto fut = p->get_future();
  auto r = message(app, std::move(dialog), [p](DialogAnswer a) { p->set_value(a); });
  if (!r) return std::unexpected(r.error());
  // Leaves the callback as the promise's only owner: if it is destroyed uncalled, get() throws
  // instead of waiting forever.
  p.reset();
  try {
    return fut.get();
  } catch (...) {
    return std::unexpected(Error{"the dialog was dropped"});
  }
}

}  // namespace shell::dialog
