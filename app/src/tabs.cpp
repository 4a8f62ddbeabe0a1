/*
 * Keeps the tab commands in the application menu in line with the tabs of the page in the main
 * window. refresh evaluates a script in the page, stores the parsed answer in STATE and queues
 * apply on the main thread, which edits labels and hidden flags in the existing menu. append_to
 * builds the same lines into a new submenu from whatever state is stored at that time. menu_event
 * turns a chosen id into a page script or a window close and then asks for a fresh state after a
 * delay, as the page needs time to act.
 */
#include "app/tabs.hpp"

#include <thread>

#include "app/nav.hpp"
#include "app/entries.hpp"
#include "base/json.hpp"
#include "shell/runtime.hpp"

namespace tamo_app_lib::tabs {

namespace nt = tamo_navigation::tabs;

StateSlot STATE;

namespace {

struct RefreshHook {
  std::mutex mu;
  // Set by the first init and kept from then on; mu guards both setting and copying it.
  std::function<void()> fn;
};
RefreshHook& REFRESH() {
  static RefreshHook h;
  return h;
}

// Changes ASCII letters only; bytes of UTF-8 sequences pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_window_menu(const shell::MenuItem& submenu) {
  // The menu is known by its Cmd+T item rather than by its title, which depends on the language.
  // Comparing parsed keys lets "Cmd+T" and "CmdOrCtrl+T" match alike.
  const auto want = key_of("CmdOrCtrl+T");
  for (const auto& child : submenu.children) {
    if (child.accelerator && key_of(*child.accelerator) == want) return true;
  }
  return false;
}

shell::MenuItem* find_window_menu(std::vector<shell::MenuItem>& items) {
  // Top level first, then one level down. The returned pointer leads into items and is good only
  // as long as those vectors do not change.
  for (auto& top : items) {
    if (top.kind == shell::MenuItem::Kind::Submenu && is_window_menu(top)) return &top;
  }
  for (auto& top : items) {
    for (auto& child : top.children) {
      if (child.kind == shell::MenuItem::Kind::Submenu && is_window_menu(child)) return &child;
    }
  }
  return nullptr;
}

// Brings one menu's tab items in line with the lines; true when something changed.
bool update_items(shell::MenuItem& window_menu, const std::vector<nt::Line>& lines) {
  bool changed = false;
  for (const auto& line : lines) {
    const auto* item = std::get_if<nt::Item>(&line);
    if (!item) continue;
    // Goes through shell_accelerator first, as append_to does for the menu. Without it "ArrowLeft"
    // would give U+F702 here while the menu's "Left" gives "left", and the two would never match.
    const auto want = key_of(shell_accelerator(item->accelerator));
    const bool bracket = want.first == "[" || want.first == "]";
    shell::MenuItem* found = nullptr;
    for (auto& child : window_menu.children) {
      if (!child.accelerator) continue;
      const auto have = key_of(*child.accelerator);
      if (have.second != want.second) continue;
      // Modifiers must be equal in either case. For the bracket keys a different key is accepted
      // when the label is the same; for other keys the label plays no part, so a renamed item is
      // still found.
      if (have.first == want.first || (bracket && child.text == item->label)) {
        found = &child;
        break;
      }
    }
    // Missing items are not added here; that is left to append_to.
    if (!found) continue;
    if (found->text != item->label) {
      found->text = item->label;
      changed = true;
    }
    // A hidden item keeps its accelerator: the shell leaves it working.
    if (found->hidden != item->hidden) {
      found->hidden = item->hidden;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::string shell_accelerator(std::string_view accelerator) {
  std::string out;
  std::size_t start = 0;
  // The test is <= so that an empty last piece is still read: "Ctrl+" stays "Ctrl+".
  // "CmdOrCtrl+ArrowLeft" becomes "CmdOrCtrl+Left".
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    std::string_view piece = accelerator.substr(start, plus - start);
    if (piece == "ArrowLeft") piece = "Left";
    if (piece == "ArrowRight") piece = "Right";
    if (!out.empty()) out += '+';
    out += piece;
    start = plus + 1;
  }
  return out;
}

namespace {

bool on_main_thread(const shell::AppHandle& app) { return app.valid() && app.is_main_thread(); }

}  // namespace

std::optional<nt::TabState> state() {
  std::lock_guard lk(STATE.mu);
  return STATE.state;
}

void init(const shell::AppHandle& app) {
  // A copy, since both callbacks outlive the reference passed in.
  shell::AppHandle handle = app;
  {
    auto& hook = REFRESH();
    std::lock_guard lk(hook.mu);
    if (!hook.fn) hook.fn = [handle] { refresh(handle); };
  }
  // Each opening of a menu shows the last known state at once and asks the page for a
  // fresh one, which follows shortly after. The handler belongs to this application and
  // refreshes it (what the hook does for the process's one application).
  app.on_menu_will_open([handle] {
    apply(handle);
    refresh(handle);
  });
}

bool run_refresh_hook() {
  // Copied out and called without the lock, so a hook that comes back to init or to this function
  // does not deadlock.
  std::function<void()> fn;
  {
    auto& hook = REFRESH();
    std::lock_guard lk(hook.mu);
    fn = hook.fn;
  }
  // False tells the caller that init has not run yet.
  if (!fn) return false;
  fn();
  return true;
}

void refresh(const shell::AppHandle& app) {
  try {
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return;
    shell::AppHandle handle = app;
    (void)window->eval(std::string(nt::STATE_SCRIPT), [handle](std::expected<base::json, shell::Error> result) {
      // The callback runs after the outer try may have ended, so it needs its own.
      try {
        if (!result) return;  // a failed evaluation changes nothing
        // Parsed before the lock is taken; state() is thus held up only for the move.
        auto parsed = nt::parse_state(base::dump(*result));
        {
          std::lock_guard lk(STATE.mu);
          STATE.state = std::move(parsed);
        }
        // apply does nothing off the main thread, so the answer has to be taken there whatever
        // thread delivers it.
        shell::AppHandle h = handle;
        (void)handle.run_on_main_thread([h] { apply(h); });
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void refresh_soon(const shell::AppHandle& app) {
  try {
    std::thread([app] {
      // An exception leaving a thread's function would end the process.
      try {
        shell::set_thread_name("tamo-tabs-soon");
        std::this_thread::sleep_for(REFRESH_DELAY);
        refresh(app);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread: the state is read at the next focus, load or menu change.
  }
}

// Splits an accelerator into its key and a set of modifier bits, so that order does not matter:
// "Shift+CmdOrCtrl+T" and "Cmd+Shift+T" both give "t" with COMMAND and SHIFT. Modifier names must
// match in case; the key itself does not.
std::pair<std::string, std::uint32_t> key_of(std::string_view accelerator) {
  std::string key;
  std::uint32_t mods = 0;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    const std::string_view piece = accelerator.substr(start, plus - start);
    if (piece == "Cmd" || piece == "CmdOrCtrl" || piece == "Super") {
      mods |= COMMAND;
    } else if (piece == "Alt") {
      mods |= OPTION;
    } else if (piece == "Ctrl") {
      mods |= CONTROL;
    } else if (piece == "Shift") {
      mods |= SHIFT;
    } else if (piece == "Tab") {
      key = "\t";
    } else if (piece == "ArrowLeft") {
      key = "\xEF\x9C\x82";  // U+F702
    } else if (piece == "ArrowRight") {
      key = "\xEF\x9C\x83";  // U+F703
    } else {
      // With several pieces that are no modifier, the last one wins. "Left" lands here as "left"
      // and so differs from "ArrowLeft".
      key = lower(piece);
    }
    start = plus + 1;
  }
  return {key, mods};
}

std::expected<void, shell::Error> append_to(const shell::AppHandle&, shell::MenuItem& submenu, bool german) {
  try {
    submenu.children.push_back(shell::menu::separator());
    for (const auto& line : nt::lines(german, state())) {
      if (std::holds_alternative<nt::Separator>(line)) {
        submenu.children.push_back(shell::menu::separator());
        continue;
      }
      const auto& item = std::get<nt::Item>(line);
      submenu.children.push_back(shell::menu::item(item.id, item.label, shell_accelerator(item.accelerator), true));
    }
    return {};
  } catch (const std::exception& e) {
    // Rows added before the exception stay in the submenu.
    return std::unexpected(shell::Error(e.what()));
  }
}

void apply(const shell::AppHandle& app) {
  try {
    // Silent off the main thread: callers on other threads must go through run_on_main_thread.
    if (!on_main_thread(app)) return;
    auto menu = app.menu();
    if (!menu) return;
    shell::MenuItem* window_menu = find_window_menu(menu->items);
    if (!window_menu) return;
    // An unchanged menu is not set again, which matters because apply runs each time a menu opens.
    if (!update_items(*window_menu, nt::lines(entries::preferred_german(), state()))) return;
    (void)app.set_menu(std::move(*menu));
  } catch (...) {
  }
}

bool main_in_front(const shell::AppHandle& app) {
  // Off the main thread the answer is false, whichever window has the focus.
  if (!on_main_thread(app)) return false;
  if (!app.get_window(MAIN_WINDOW)) return false;
  return app.focused_window() == MAIN_WINDOW;
}

void close_main(const shell::AppHandle& app) {
  try {
    if (auto window = app.get_window(MAIN_WINDOW)) (void)window->close();
  } catch (...) {
  }
}

void close_key_window(const shell::AppHandle& app) {
  try {
    if (!on_main_thread(app)) return;
    // Closes whichever window has the focus, which may be the main one.
    const auto focused = app.focused_window();
    if (!focused) return;
    if (auto window = app.get_window(*focused)) (void)window->close();
  } catch (...) {
  }
}

bool menu_event(const shell::AppHandle& app, std::string_view id) {
  try {
    if (id == "fenster-schliessen") {
      close_key_window(app);
      return true;
    }
    const auto command = nt::command(id);
    // False is returned only for an id that is no tab command; true means handled, even when the
    // window is missing or an exception was caught.
    if (!command) return false;
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return true;
    const bool in_front = main_in_front(app);
    if (command->kind == nt::CommandKind::Close) {
      // With another window in front, the close command is meant for that window and the page is
      // not asked.
      if (!in_front) {
        close_key_window(app);
        return true;
      }
      shell::AppHandle handle = app;
      (void)window->eval(std::string(CLOSE_SCRIPT), [handle](std::expected<base::json, shell::Error> result) {
        try {
          std::string answer;
          // Takes both the JSON value true and the string "true", with blanks around it trimmed
          // below.
          if (result) answer = result->is_string() ? result->get<std::string>() : base::dump(*result);
          const auto first = answer.find_first_not_of(" \t\r\n");
          const auto last = answer.find_last_not_of(" \t\r\n");
          // "true" means the page dealt with the command, so the window stays. Any other answer,
          // an empty one or a failed evaluation closes the main window.
          if (first != std::string::npos && answer.substr(first, last - first + 1) == "true") {
            refresh_soon(handle);
            return;
          }
          shell::AppHandle h = handle;
          (void)handle.run_on_main_thread([h] { close_main(h); });
        } catch (...) {
        }
      });
      return true;
    }
    // Other tab commands are dropped without effect while the main window is not in front.
    if (in_front) {
      (void)window->eval(nt::script(*command));
      refresh_soon(app);
    }
    return true;
  } catch (...) {
    return true;
  }
}

}  // namespace tamo_app_lib::tabs
