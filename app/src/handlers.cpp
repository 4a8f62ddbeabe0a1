/*
 * Reacts to the shell's menu, window, run and second-launch events and decides whether the
 * application may quit. The handlers reach the other subsystems through optional callbacks in
 * services(), testing each before the call, so a subsystem that is not set is skipped. Closing the
 * main window only hides it, and a reopen or a second launch brings it back. The quit guard is
 * registered separately through its install function and asks the user only while a recording
 * runs.
 */
#include "app/handlers.hpp"

#include <exception>

#include "app/nav.hpp"
#include "app/services.hpp"

namespace tamo_app_lib {

namespace {

// Runs a handler body; nothing escapes into the shell.
template <class F>
void guarded(F&& body) noexcept {
  // The function is noexcept, so without the catch an exception from a body would end the process
  // through std::terminate.
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

void on_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) {
  guarded([&] {
    const std::string& id = event.id;
    auto& s = services();
    // The first callback to return true consumes the event, so the order is tabs, status item,
    // updates. An id that none of them takes, other than the update check, goes to open_entry as
    // it is.
    if (s.tabs_menu_event && s.tabs_menu_event(app, id)) return;
    if (s.statusitem_menu_event && s.statusitem_menu_event(app, id)) return;
    if (s.updates_menu_event && s.updates_menu_event(app, id)) return;
    if (id == CHECK_FOR_UPDATES_ID) {
      // One detached check per activation; the handler does not wait for it.
      auto check = s.updates_check;
      // Copied, as is the callback, because the spawned task may run after this handler has
      // returned and its references are gone.
      shell::AppHandle handle = app;
      (void)app.runtime().spawn([check, handle]() mutable {
        if (check) check(std::move(handle), true);
      });
      return;
    }
    if (s.open_entry) s.open_entry(id);
  });
}

void on_window_event(shell::Window& window, const shell::WindowEvent& event) {
  guarded([&] {
    if (window.label() != MAIN_WINDOW) return;
    const shell::AppHandle app = window.app();
    if (const auto* close = std::get_if<shell::CloseRequested>(&event)) {
      // The page is remembered on close, on loss of focus and on exit.
      remember_page(app);
      close->prevent_close();
      (void)window.hide();
    } else if (const auto* focus = std::get_if<shell::Focused>(&event)) {
      if (focus->focused) {
        if (services().tabs_refresh) services().tabs_refresh(app);
      } else {
        remember_page(app);
      }
    }
  });
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  guarded([&] {
    if (std::holds_alternative<shell::ExitRequested>(event.kind)) {
      remember_page(app);
    } else if (std::holds_alternative<shell::Reopen>(event.kind)) {
      if (auto w = app.get_window(MAIN_WINDOW)) {
        (void)w->show();
        (void)w->set_focus();
      }
    }
  });
}

void on_second_launch(shell::AppHandle& app, const std::vector<std::string>& /*args*/,
                      const std::string& /*cwd*/) {
  // The later launch's arguments are not used: its deep links reach this process
  // through the deep-link delivery.
  guarded([&] {
    if (auto w = app.get_window(MAIN_WINDOW)) {
      (void)w->unminimize();
      (void)w->show();
      (void)w->set_focus();
    }
  });
}

namespace install_quit_guard {

// Looks only at the first language and its first two characters, in lower case: "de-AT" is German,
// "en-US" is not. An empty list counts as German, matching the "de" that native_languages falls
// back to.
bool german(const std::vector<std::string>& preferred_languages) {
  if (preferred_languages.empty()) return true;
  const std::string& first = preferred_languages.front();
  return first.size() >= 2 && first[0] == 'd' && first[1] == 'e';
}

shell::Alert quit_alert(bool de) {
  shell::Alert a;
  a.style = shell::AlertStyle::Warning;
  if (de) {
    a.message = "Aufnahme läuft – wirklich beenden?";
    a.informative =
        "Die Aufnahme wird sauber abgeschlossen und kann im Tamo fortgesetzt werden. Bereits "
        "aufgenommene Teile werden weiter hochgeladen, sobald der Tamo wieder läuft.";
    // The quitting button must stay first in both languages, since should_terminate compares the
    // answer with kAlertFirstButton.
    a.buttons = {"Beenden", "Abbrechen"};
  } else {
    a.message = "Recording in progress – quit anyway?";
    a.informative =
        "The recording is closed cleanly and can be continued in Tamo. Recorded parts are uploaded "
        "once Tamo runs again.";
    a.buttons = {"Quit", "Cancel"};
  }
  return a;
}

shell::TerminateReply should_terminate(const shell::AppHandle& app, shell::QuitSource source) {
  try {
    auto& s = services();
    const bool recording = s.is_recording ? s.is_recording() : false;
    // Without a recording the process may end at once, and only this path runs install_on_quit.
    // Quitting out of a recording goes through interrupt_for_quit instead.
    if (!recording) {
      if (s.install_on_quit) s.install_on_quit();
      return shell::TerminateReply::Now;
    }
    // While a recording runs, a request from another thread is refused whatever its source,
    // because this test comes before the one for Signal.
    if (!app.is_main_thread()) return shell::TerminateReply::Cancel;
    if (source == shell::QuitSource::Signal) {
      // The session ends the process: nobody to ask, and the recording is closed cleanly
      // as if the question had been answered with "Quit".
      if (s.interrupt_for_quit) s.interrupt_for_quit();
      return shell::TerminateReply::Now;
    }
    const auto langs = s.preferred_languages ? s.preferred_languages() : std::vector<std::string>{};
    const auto answer = app.run_alert(quit_alert(german(langs)));
    // No answer counts as "Cancel": the recording goes on.
    if (answer && *answer == shell::kAlertFirstButton) {
      if (s.interrupt_for_quit) s.interrupt_for_quit();
      return shell::TerminateReply::Now;
    }
    return shell::TerminateReply::Cancel;
  } catch (...) {
    // A guard that cannot decide keeps the application (and a recording) running.
    return shell::TerminateReply::Cancel;
  }
}

// Returns false off the main thread or when a guard is already set, so a second call does not
// replace the first guard.
bool install(const shell::AppHandle& app) {
  if (!app.is_main_thread()) return false;
  if (app.has_terminate_guard()) return false;
  shell::AppHandle handle = app;
  return app.set_terminate_guard(
      [handle](shell::QuitSource source) { return should_terminate(handle, source); });
}

}  // namespace install_quit_guard

}  // namespace tamo_app_lib
