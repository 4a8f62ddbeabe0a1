// The application menu as a GtkMenuBar in each window, with the window's accelerator
// group. Items with an id report it to the core; standard items are carried out here
// where GTK has a counterpart (editing, window size), the rest go to the core.
#include <cctype>
#include <cstring>

#include "state.hpp"

namespace shell::gtk {

namespace {

// Ties a menu widget to what it stands for. attach hands it to the widget, which deletes it at its
// end; the activate handler and find_item read it. It points to the view record without owning it,
// so the menu bar must not outlive the record.
struct ItemRef {
  ViewRecord* v = nullptr;
  // Empty for standard items, which are told apart by `item` instead; `item` in turn means nothing
  // unless `standard` is set.
  std::string id;
  bool standard = false;
  StandardItem item = StandardItem::About;
};

constexpr const char* kItemKey = "tamo-menu-item";

// Tries a single character, then F1 to F35, then the table, and last GDK's own key names. Returns
// 0 for a key none of them knows. The table is compared exactly, so its names match in upper case
// only.
guint keyval_for(const std::string& key) {
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    // Lower case, because Shift travels separately as a modifier: the key "Z" gives the keyval of
    // z.
    return gdk_unicode_to_keyval(std::tolower(c));
  }
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    int n = std::atoi(key.c_str() + 1);
    // The function keys have consecutive keyvals, so "F5" is GDK_KEY_F1 + 4. A number out of range
    // such as "F40" falls through to the lookups below. A lone "F" was already taken as a letter
    // above.
    if (n >= 1 && n <= 35) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  static const std::pair<const char*, guint> named[] = {
      {"ENTER", GDK_KEY_Return},      {"RETURN", GDK_KEY_Return},       {"ESC", GDK_KEY_Escape},
      {"ESCAPE", GDK_KEY_Escape},     {"TAB", GDK_KEY_Tab},             {"SPACE", GDK_KEY_space},
      {"BACKSPACE", GDK_KEY_BackSpace}, {"DELETE", GDK_KEY_Delete},     {"UP", GDK_KEY_Up},
      {"DOWN", GDK_KEY_Down},         {"LEFT", GDK_KEY_Left},           {"RIGHT", GDK_KEY_Right},
      {"HOME", GDK_KEY_Home},         {"END", GDK_KEY_End},             {"PAGEUP", GDK_KEY_Page_Up},
      {"PAGEDOWN", GDK_KEY_Page_Down}, {"PLUS", GDK_KEY_plus},          {"MINUS", GDK_KEY_minus},
      {"INSERT", GDK_KEY_Insert},
  };
  for (const auto& [name, kv] : named) {
    if (key == name) return kv;
  }
  // GDK's names are case-sensitive and those of the punctuation keys are in lower case, so "COMMA"
  // is looked up as "comma".
  std::string lower;
  for (char ch : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  guint kv = gdk_keyval_from_name(lower.c_str());
  return kv == GDK_KEY_VoidSymbol ? 0 : kv;
}

// Text that cannot be parsed or names an unknown key leaves the item without a shortcut and
// reports nothing; the item still works by mouse. The shortcut emits the same "activate" signal as
// a click, so both end in on_item_activate.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& text) {
  auto acc = menu::parse_accelerator(text);
  if (!acc) return;
  guint kv = keyval_for(acc->key);
  if (!kv) return;
  int mods = 0;
  if (acc->ctrl) mods |= GDK_CONTROL_MASK;
  if (acc->shift) mods |= GDK_SHIFT_MASK;
  if (acc->alt) mods |= GDK_MOD1_MASK;
  if (acc->super) mods |= GDK_SUPER_MASK;
  gtk_widget_add_accelerator(item, "activate", group, kv, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
}

struct StandardInfo {
  const char* text;
  const char* accelerator;  // nullptr: none
};

// Gives the default label and shortcut. The strings are literals, so the pointers stay valid for
// good. A menu item's own text replaces the label in build_item and update_widgets, but the
// shortcut always comes from here.
StandardInfo standard_info(StandardItem s) {
  switch (s) {
    case StandardItem::About:
      return {"About", nullptr};
    case StandardItem::Services:
      return {"Services", nullptr};
    case StandardItem::Hide:
      return {"Hide", "Ctrl+H"};
    case StandardItem::HideOthers:
      return {"Hide Others", nullptr};
    case StandardItem::ShowAll:
      return {"Show All", nullptr};
    case StandardItem::Quit:
      return {"Quit", "Ctrl+Q"};
    case StandardItem::Undo:
      return {"Undo", "Ctrl+Z"};
    case StandardItem::Redo:
      return {"Redo", "Ctrl+Shift+Z"};
    case StandardItem::Cut:
      return {"Cut", "Ctrl+X"};
    case StandardItem::Copy:
      return {"Copy", "Ctrl+C"};
    case StandardItem::Paste:
      return {"Paste", "Ctrl+V"};
    case StandardItem::SelectAll:
      return {"Select All", "Ctrl+A"};
    case StandardItem::Fullscreen:
      return {"Toggle Full Screen", "F11"};
    case StandardItem::Minimize:
      return {"Minimize", "Ctrl+M"};
    case StandardItem::Zoom:
      return {"Zoom", nullptr};
    case StandardItem::CloseWindow:
      return {"Close Window", "Ctrl+W"};
  }
  return {"", nullptr};
}

void run_standard(ViewRecord& v, StandardItem s) {
  switch (s) {
    case StandardItem::Undo:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_UNDO);
      return;
    case StandardItem::Redo:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_REDO);
      return;
    case StandardItem::Cut:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case StandardItem::Copy:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case StandardItem::Paste:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case StandardItem::SelectAll:
      webkit_web_view_execute_editing_command(v.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
    case StandardItem::Fullscreen:
      // The record's flags decide the direction of the switch. They are only read here for full
      // screen and zoom, so they have to be kept up to date elsewhere for the next activation to
      // go the other way.
      if (v.fullscreen) {
        gtk_window_unfullscreen(GTK_WINDOW(v.window));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(v.window));
      }
      return;
    case StandardItem::Minimize:
      gtk_window_iconify(GTK_WINDOW(v.window));
      v.minimized = true;
      return;
    case StandardItem::Zoom:
      // Zoom is about the window, not the page: it switches between the maximized and the normal
      // size.
      if (v.maximized) {
        gtk_window_unmaximize(GTK_WINDOW(v.window));
      } else {
        gtk_window_maximize(GTK_WINDOW(v.window));
      }
      return;
    case StandardItem::CloseWindow:
      close_window_request(v);  // may destroy v
      return;
    default:
      // Takes the kinds without a case above: About, Services, Hide, HideOthers, ShowAll and Quit.
      // Without a sink they do nothing.
      if (v.st->sink) v.st->sink->standard_item(s);
      return;
  }
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  guarded([&] {
    if (ref->standard) {
      // Closing the window can destroy the record, and the menu with this `ref` along with it, so
      // neither may be used once run_standard has returned.
      run_standard(*ref->v, ref->item);
    } else if (ref->v->st->sink) {
      ref->v->st->sink->menu_item(ref->id);
    }
  });
}

void free_ref(gpointer data) { delete static_cast<ItemRef*>(data); }

void attach(GtkWidget* w, ItemRef* ref) {
  // The widget owns `ref` from here on and the signal handler only borrows it, so the caller must
  // not delete it.
  g_object_set_data_full(G_OBJECT(w), kItemKey, ref, free_ref);
  g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), ref);
}

GtkWidget* build_item(ViewRecord& v, const MenuItem& it) {
  switch (it.kind) {
    case MenuItem::Kind::Separator: {
      GtkWidget* w = gtk_separator_menu_item_new();
      // Keeps install_menubar's final show_all from revealing a separator that is meant to be
      // hidden.
      gtk_widget_set_no_show_all(w, TRUE);
      gtk_widget_set_visible(w, !it.hidden);
      return w;
    }
    case MenuItem::Kind::Submenu: {
      // An underscore in a submenu's text marks its mnemonic letter. The other kinds are built
      // with plain labels, where an underscore is shown as it is.
      GtkWidget* w = gtk_menu_item_new_with_mnemonic(it.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), v.accel);
      for (const auto& c : it.children) {
        if (GtkWidget* cw = build_item(v, c)) gtk_menu_shell_append(GTK_MENU_SHELL(sub), cw);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      gtk_widget_set_sensitive(w, it.enabled);
      return w;
    }
    case MenuItem::Kind::Item:
    case MenuItem::Kind::Check: {
      GtkWidget* w = it.kind == MenuItem::Kind::Check ? gtk_check_menu_item_new_with_label(it.text.c_str())
                                                      : gtk_menu_item_new_with_label(it.text.c_str());
      // Setting the mark activates the item, so it is done before attach connects the handler.
      // Otherwise building a checked item would reach the sink as a user's choice.
      if (it.kind == MenuItem::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
      if (it.accelerator) add_accelerator(w, v.accel, *it.accelerator);
      gtk_widget_set_sensitive(w, it.enabled);
      // Its own visibility: showing the window's widgets leaves a hidden item hidden.
      // A hidden item's accelerator still activates it (GTK 3.24 checks only that the
      // item is sensitive).
      gtk_widget_set_no_show_all(w, TRUE);
      gtk_widget_set_visible(w, !it.hidden);
      attach(w, new ItemRef{&v, it.id, false, StandardItem::About});
      return w;
    }
    case MenuItem::Kind::Standard: {
      // The system services menu has no counterpart here.
      if (it.standard == StandardItem::Services) return nullptr;
      StandardInfo info = standard_info(it.standard);
      GtkWidget* w = gtk_menu_item_new_with_label(it.text.empty() ? info.text : it.text.c_str());
      if (info.accelerator) add_accelerator(w, v.accel, info.accelerator);
      gtk_widget_set_sensitive(w, it.enabled);
      attach(w, new ItemRef{&v, {}, true, it.standard});
      return w;
    }
  }
  return nullptr;
}

// Searches depth first in menu order. With `standard` given, the id is ignored and only standard
// items match; without it, only items with an id of their own do. Separators and submenu titles
// carry no ItemRef, so they are never found themselves, but submenus are searched.
GtkWidget* find_item(GtkWidget* shell, std::string_view id, std::optional<StandardItem> standard) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (auto* ref = static_cast<ItemRef*>(g_object_get_data(G_OBJECT(w), kItemKey))) {
      if (standard ? (ref->standard && ref->item == *standard) : (!ref->standard && ref->id == id)) found = w;
    }
    if (!found && GTK_IS_MENU_ITEM(w)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) found = find_item(sub, id, standard);
    }
  }
  g_list_free(children);
  return found;
}

void on_menu_show(GtkWidget*, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  guarded([&] {
    if (v->st->sink) v->st->sink->menu_will_open();
  });
}

// Same items in the same places: the widgets can be brought up to date in place.
bool same_shape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // These are the parts fixed when a widget is built: its type, the id in its ItemRef and the
    // shortcut in the accelerator group. A difference in text, enabled state, check mark or
    // visibility does not count, because update_widgets can change those.
    if (x.kind != y.kind || x.id != y.id || x.accelerator != y.accelerator) return false;
    if (x.kind == MenuItem::Kind::Standard && x.standard != y.standard) return false;
    if (!same_shape(x.children, y.children)) return false;
  }
  return true;
}

void set_label(GtkWidget* w, const std::string& text) {
  const char* now = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  // Unchanged text is left alone, which spares GTK a new layout of a menu that may be opening
  // right now.
  if (!now || text != now) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
}

// Labels, sensitivity, check marks and visibility of the widgets built from `items`.
void update_widgets(GtkWidget* shell, const std::vector<MenuItem>& items) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* l = children;
  for (const auto& it : items) {
    // Walks items and widgets side by side, so this must skip exactly what build_item did not
    // build. Otherwise every later item would be written to its neighbour's widget.
    if (it.kind == MenuItem::Kind::Standard && it.standard == StandardItem::Services) continue;  // not built
    if (!l) break;
    GtkWidget* w = GTK_WIDGET(l->data);
    l = l->next;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        // Visible equal to hidden means the widget is in the wrong state: shown (1) though hidden
        // is true (1), or not shown (0) though hidden is false (0). Only then is it changed.
        if (gtk_widget_get_visible(w) == static_cast<gboolean>(it.hidden)) gtk_widget_set_visible(w, !it.hidden);
        break;
      case MenuItem::Kind::Submenu:
        set_label(w, it.text);
        gtk_widget_set_sensitive(w, it.enabled);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) update_widgets(sub, it.children);
        break;
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Check:
        set_label(w, it.text);
        gtk_widget_set_sensitive(w, it.enabled);
        if (it.kind == MenuItem::Kind::Check &&
            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != static_cast<gboolean>(it.checked)) {
          // Setting the mark activates the item: that is no choice of the user's.
          auto* ref = g_object_get_data(G_OBJECT(w), kItemKey);
          // The handler is matched by function and data together, so this needs the very pointer
          // attach connected, which is why it is read back from the widget.
          g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(on_item_activate), ref);
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(on_item_activate), ref);
        }
        if (gtk_widget_get_visible(w) == static_cast<gboolean>(it.hidden)) gtk_widget_set_visible(w, !it.hidden);
        break;
      case MenuItem::Kind::Standard:
        set_label(w, it.text.empty() ? standard_info(it.standard).text : it.text);
        gtk_widget_set_sensitive(w, it.enabled);
        break;
    }
  }
  g_list_free(children);
}

}  // namespace

// `installed` must describe the widgets as they stand, since only the two menus are compared, not
// the widgets. On false nothing has been changed, and the new menu needs install_menubar. Updating
// in place keeps a menu that is just opening alive, while a rebuild would destroy it.
bool update_menubar(ViewRecord& v, const Menu& installed, const Menu& m) {
  if (!v.menubar || !same_shape(installed.items, m.items)) return false;
  update_widgets(v.menubar, m.items);
  return true;
}

// Replaces the menu bar and its shortcuts as a whole. With no menu, or an empty one, the old ones
// are still removed and the window is left without either.
void install_menubar(ViewRecord& v, const std::optional<Menu>& m) {
  if (v.menubar) {
    gtk_widget_destroy(v.menubar);
    v.menubar = nullptr;
  }
  if (v.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(v.window), v.accel);
    // The record holds the reference from gtk_accel_group_new and the window one of its own, so
    // both have to be given up for the old group to go.
    g_object_unref(v.accel);
    v.accel = nullptr;
  }
  if (!m || m->items.empty()) return;
  // The group has to exist before the items are built, because build_item registers their
  // shortcuts in v.accel.
  v.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(v.window), v.accel);
  v.menubar = gtk_menu_bar_new();
  for (const auto& it : m->items) {
    GtkWidget* w = build_item(v, it);
    if (!w) continue;
    gtk_menu_shell_append(GTK_MENU_SHELL(v.menubar), w);
    // A menu of the bar opening: the application may bring it up to date first.
    if (GtkWidget* sub = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) : nullptr) {
      // Connected only for the menus directly on the bar, so opening a nested submenu does not
      // call menu_will_open again.
      g_signal_connect(sub, "show", G_CALLBACK(on_menu_show), &v);
    }
  }
  gtk_box_pack_start(GTK_BOX(v.box), v.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(v.menubar);
}

bool activate_item(ViewRecord& v, std::string_view id, std::optional<StandardItem> standard) {
  if (!v.menubar) return false;
  GtkWidget* w = find_item(v.menubar, id, standard);
  // A missing item and a disabled one both give false, and nothing is activated.
  if (!w || !gtk_widget_is_sensitive(w)) return false;
  // The handler runs before this call returns. With CloseWindow it can destroy `v`, so the record
  // must not be used after it.
  gtk_menu_item_activate(GTK_MENU_ITEM(w));
  return true;
}

bool item_shown(ViewRecord& v, std::string_view id) {
  GtkWidget* w = v.menubar ? find_item(v.menubar, id, std::nullopt) : nullptr;
  // Asks for the item's own visible flag, so an item in a closed menu counts as shown as long as
  // it is not hidden.
  return w && gtk_widget_get_visible(w);
}

}  // namespace shell::gtk
