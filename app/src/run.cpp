/*
 * Puts the shell application together and runs it until the process ends. run makes the builder,
 * then the context, and moves both with the backend into launch, which builds the application and
 * enters its event loop. Errors at these stages end in shell::fatal_exit, so the caller gets no
 * result to check. Functions handed to the shell and its plugins here catch exceptions and either
 * drop them or turn them into a shell::Error.
 */
#include "app/run.hpp"

#include <exception>

#include "app/config.hpp"
#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/assets.hpp"
#include "app/entries.hpp"
#include "app/tamo_app.hpp"
#include "tamo_keyboard/tamo_keyboard.hpp"
#include "app/setup.hpp"
#include "app/updates/package.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"
#include "tamo_auth/tamo_auth.hpp"
#include "tamo_files/tamo_files.hpp"
#include "tamo_push/tamo_push.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_app_lib {

namespace {

constexpr std::string_view kContextFailed = "the generated context failed during its creation";

// Plain functions for the plugins that keep them for the life of the process.
void open_external_fn(const shell::AppHandle& app, std::string_view url) {
  // An exception must not travel into the plugin that calls this; the link is dropped instead.
  try {
    open_external(app, url);
  } catch (...) {
  }
}

void push_tap_fn(const shell::AppHandle& app, std::string_view target) {
  try {
    push_tap(app, target);
  } catch (...) {
  }
}

}  // namespace

// An error returned by mac_menu passes through unchanged; a thrown one becomes a shell::Error with
// its text.
std::expected<shell::Menu, shell::Error> menu_builder(shell::AppHandle& app) {
  try {
    return entries::mac_menu(app);
  } catch (const std::exception& e) {
    return std::unexpected(shell::Error(e.what()));
  } catch (...) {
    return std::unexpected(shell::Error("menu builder failed"));
  }
}

// Collects plugins and callbacks without starting the application; launch does that with the
// finished builder.
shell::Builder assemble() {
  shell::Builder b;
  b.plugin(shell::single_instance::init(&on_second_launch));
  b.plugin(shell::deep_link::init());
  b.set_menu(&menu_builder);
  b.on_menu_event(&on_menu_event);
  b.plugin(shell::dialog::init());
  b.plugin(shell::updater::init(updates::package::source()));
  b.plugin(shell::opener::init());
  b.plugin(tamo_app::init());
  b.plugin(tamo_keyboard::init());
  b.plugin(tamo_files::init());
  // Sign-in and push receive plain function pointers, which capture nothing and so stay valid
  // however long the plugins keep them.
  b.plugin(tamo_auth::init(&open_external_fn));
  b.plugin(tamo_push::init(&push_tap_fn));
  b.plugin(tamo_recorder::init());
  b.set_setup(&setup);
  b.on_window_event(&on_window_event);
  // Pages hear the languages the menus are made in.
  b.web_languages = entries::native_languages();
  return b;
}

// The error returned here concerns running the callback. A failing context_routine does not come
// back this way, as it ends the process inside the callback.
std::expected<shell::Context, shell::Error> create_context() {
  return shell::create_context([]() -> shell::Context {
    auto ctx = config::context_routine(assets::resolver());
    // A failure here is fatal: the context thread reports it and ends the process.
    if (!ctx) shell::fatal_exit(kContextFailed, ctx.error().message);
    return std::move(*ctx);
  });
}

void launch(shell::Builder builder, shell::Context context, std::shared_ptr<shell::Backend> backend) {
  auto app = shell::build(std::move(builder), std::move(context), std::move(backend));
  if (!app) shell::fatal_exit(START_FAILED, app.error().message);
  shell::run_and_exit(std::move(*app), &on_run_event);
}

void run(std::shared_ptr<shell::Backend> backend) {
  auto builder = assemble();
  auto context = create_context();
  if (!context) {
    const std::string& msg = context.error().message;
    // rfind with position 0 tests for a prefix. A message starting with "unable to create thread"
    // is reported alone, while another is put under kContextFailed.
    if (msg.rfind("unable to create thread", 0) == 0) shell::fatal_exit(msg);
    shell::fatal_exit(kContextFailed, msg);
  }
  // Reading *context relies on both fatal_exit calls above not returning.
  launch(std::move(builder), std::move(*context), std::move(backend));
}

}  // namespace tamo_app_lib
