// Process entry and application assembly: the builder with its eleven plugins and the
// handlers in their fixed order, the built-in context made on a thread with an 8 MiB
// stack, the build and the event loop.
#pragma once

#include <expected>
#include <memory>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace tamo_app_lib {

inline constexpr std::string_view START_FAILED = "Tamo app failed to start";

// The menu builder: the application menu of the entries module.
std::expected<shell::Menu, shell::Error> menu_builder(shell::AppHandle& app);

// Steps of assembly: the builder with the single-instance guard, deep links, the menu
// builder and menu-event handler, message dialogs, the self-updater, the system opener,
// the program's six plugins, the setup routine and the window-event handler.
shell::Builder assemble();

// The built-in context, created on its own thread with an 8 MiB stack.
std::expected<shell::Context, shell::Error> create_context();

// Builds the application and runs its event loop; never returns. A failed build ends
// the process with exit code 101 and "Tamo app failed to start".
[[noreturn]] void launch(shell::Builder builder, shell::Context context, std::shared_ptr<shell::Backend> backend);

// assemble(), create_context() and launch() on the given platform backend. A context that
// cannot be created ends the process with exit code 101.
[[noreturn]] void run(std::shared_ptr<shell::Backend> backend);

}  // namespace tamo_app_lib
