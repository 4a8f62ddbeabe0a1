/*
 * Turns the state of a pending update into what the main window shows: a capsule, a popover and
 * the matching menu entries. capsule_for, status_text and popover_for compute content from a View,
 * with text sizes supplied through Measure. refresh and show_popover read the current View and
 * hand the results to the window. Clicks come back through on_action, which opens or closes the
 * popover itself and passes the other words to updates::action. The window work belongs on the
 * main thread, so open_popover_soon queues it there for callers on other threads.
 */
#include "app/update_ui.hpp"

#include <cmath>
#include <cstdio>

#include "app/entries.hpp"
#include "app/nav.hpp"
#include "app/services.hpp"
#include "app/statusitem.hpp"
#include "tamo_push/macos.hpp"

namespace tamo_app_lib::update_ui {

namespace {

using updates::UpdateStage;
using Element = shell::PopoverElement;

constexpr std::string_view kFailure =
    "Das Update ließ sich nicht installieren (keine Berechtigung für den Programme-Ordner?). Der Installer von der "
    "Website hilft.";
// A tree that cannot be written cannot replace itself here (nobody asks for a password):
// the popover says so and offers the installer at once.
constexpr std::string_view kNotWritable =
    "In den Ordner von Tamo kann nicht geschrieben werden, darum kann sich Tamo nicht selbst aktualisieren. Der "
    "Installer von der Website hilft.";
constexpr std::string_view kLoading = "Wird im Hintergrund geladen …";

// Main thread only: the stage the capsule last showed.
UpdateStage g_shown = UpdateStage::NoUpdate;
bool g_observing = false;

std::mutex g_app_mu;
std::optional<shell::AppHandle> g_app;

// The first handle stays; later calls change nothing. The lock is needed because refresh calls
// this before its thread check, so it can run on any thread.
void keep(const shell::AppHandle& app) {
  std::lock_guard lk(g_app_mu);
  if (!g_app) g_app = app;
}

// Returns a copy, so the caller holds no lock while using the handle. Empty until observe or
// refresh has run, and on_action ignores clicks until then.
std::optional<shell::AppHandle> kept() {
  std::lock_guard lk(g_app_mu);
  return g_app;
}

Measure toolkit_measure(const shell::AppHandle& app) {
  Measure m;
  // The handle is captured by value, so the Measure does not depend on the caller's reference
  // staying alive.
  m.label_height = [app](const std::string& text, bool bold, double size, double width) {
    return app.label_height(text, bold, size, width);
  };
  m.button_width = [app](const std::string& text) { return app.button_width(text); };
  return m;
}

}  // namespace

shell::Capsule capsule_for(const updates::View& v) {
  shell::Capsule c;
  c.tooltip = "Tamo-Update";
  // The indicator's value follows every update, also while it is hidden.
  c.progress = v.progress.value_or(0);
  switch (v.stage) {
    case UpdateStage::NoUpdate:
      // Leaves before visible is set below, so without an update the capsule is returned with just
      // its tooltip and progress.
      return c;
    case UpdateStage::Available:
      c.label = "Update verfügbar";
      c.icon = "folder-download-symbolic";
      c.progress_visible = true;
      break;
    case UpdateStage::Ready:
      c.label = "Neu starten zum Aktualisieren";
      c.icon = "view-refresh-symbolic";
      break;
    case UpdateStage::Installing:
      c.label = "Wird installiert …";
      c.icon = "view-refresh-symbolic";
      break;
  }
  c.visible = true;
  return c;
}

// The first match wins, so one reason is shown even when several apply: the location, a failed
// installation, a recording, then a folder that cannot be written. Without any of them, a text
// appears only while the package loads; Ready and Installing give an empty string, for which
// popover_for adds no row.
std::string status_text(const updates::View& v) {
  if (v.location_note) return *v.location_note;
  if (v.failed) return std::string(kFailure);
  if (v.recording_note) return *v.recording_note;
  if (v.needs_admin) return std::string(kNotWritable);
  if (v.stage != UpdateStage::Available) return std::string();
  if (v.progress) {
    char pct[16];
    // The share is shown as a whole percent: 0.426 becomes "43". progress_of caps it at 1, so
    // "100" is the longest text from there and fits the buffer.
    std::snprintf(pct, sizeof pct, "%.0f", *v.progress * 100);
    return std::string(kLoading) + " " + pct + " %";
  }
  return std::string(kLoading);
}

// Collects the rows from top to bottom, adds up their heights to get the popover's height, then
// places everything from the bottom edge upwards. It needs no toolkit, since text sizes come from
// the Measure passed in.
shell::Popover popover_for(const updates::View& v, const Measure& m) {
  struct Row {
    Element el;
    double height;
    // Space above the row, not below it; the heading has 0 because the top margin already
    // separates it from the edge.
    double gap;
  };
  auto label = [&](std::string text, bool bold, double size, shell::TextColour colour, double gap) {
    Element e;
    e.kind = Element::Kind::Label;
    e.bold = bold;
    e.size = size;
    e.colour = colour;
    // Measured before the text is moved into the element, and rounded up so that a fraction of a
    // point does not cut the last line.
    const double h = std::ceil(m.label_height(text, bold, size, LABEL_WIDTH));
    e.text = std::move(text);
    return Row{std::move(e), h, gap};
  };
  std::vector<Row> rows;
  const std::string heading =
      "Tamo " + v.version + (v.stage == UpdateStage::Available ? " ist verfügbar" : " ist bereit");
  rows.push_back(label(heading, true, 13, shell::TextColour::Default, 0));
  rows.push_back(label("Installiert: " + v.current + "  →  neu: " + v.version, false, 11, shell::TextColour::Secondary, 2));
  if (!v.notes.empty()) rows.push_back(label(v.notes, false, 12, shell::TextColour::Default, 10));
  if (const auto status = status_text(v); !status.empty()) {
    // Names the same four conditions that status_text tests before the loading text; a new warning
    // there must be added here too, or it appears in the secondary colour.
    const bool warn = v.location_note || v.recording_note || v.failed || v.needs_admin;
    rows.push_back(label(status, false, 11, warn ? shell::TextColour::Warning : shell::TextColour::Secondary, 10));
  }
  Element box;
  box.kind = Element::Kind::Checkbox;
  box.text = "Updates automatisch installieren (beim Beenden)";
  box.size = 12;
  box.checked = v.auto_install;
  box.action = "auto";
  rows.push_back(Row{std::move(box), 18, 12});

  Element later;
  later.kind = Element::Kind::Button;
  later.text = "Später";
  later.action = "later";
  Element primary;
  primary.kind = Element::Kind::Button;
  primary.is_default = true;
  // The location comes first, as in status_text: where the tree cannot be updated at all, neither
  // a restart nor a retry helps, so the button shows the folder.
  if (v.location_note) {
    primary.text = "Im Finder zeigen";
    primary.action = "finder";
  } else if (v.failed || v.needs_admin) {
    primary.text = "Installer laden";
    primary.action = "installer";
  } else {
    primary.text = "Jetzt neu starten";
    primary.action = "restart";
    // The button stays visible but disabled while the package loads, while an installation runs
    // and during a recording.
    primary.enabled = v.stage == UpdateStage::Ready && !v.recording_note;
  }

  // The fixed part is 56 below the rows and 16 above them. With rows adding up to 128 the popover
  // is 200 high, and the loop below ends at y = 184, which leaves the 16 at the top.
  double height = 72;
  for (const auto& r : rows) height += r.height + r.gap;
  shell::Popover p;
  p.width = 340;
  p.height = height;
  // The layout counts y upwards from the bottom edge; frames here count from the top.
  auto place = [&](Element& e, double x, double y_up, double w, double h) { e.frame = {x, height - y_up - h, w, h}; };
  // The buttons grow leftwards from the right edge. With the minimum widths, the primary one spans
  // 220 to 330 and "Später" 132 to 212, so 8 points lie between them.
  const double pw = std::max(m.button_width(primary.text), 110.0);
  const double lw = std::max(m.button_width(later.text), 80.0);
  place(primary, 330 - pw, 12, pw, 28);
  place(later, 322 - pw - lw, 12, lw, 28);
  p.elements.push_back(std::move(later));
  p.elements.push_back(std::move(primary));
  double y = 56;
  // Runs backwards because y grows upwards: the checkbox is placed first and the heading last. The
  // gap is added after the row's own height, which puts it above that row.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    place(it->el, 16, y, LABEL_WIDTH, it->height);
    p.elements.push_back(std::move(it->el));
    y += it->height + it->gap;
  }
  return p;
}

// May be called repeatedly: the handlers are registered once, since a second registration could
// make one event nudge twice.
void observe(const shell::AppHandle& app) {
  keep(app);
  if (g_observing) return;
  g_observing = true;
  if (services().on_did_wake) services().on_did_wake([] { updates::nudge(true); });
  app.on_became_active([] { updates::nudge(false); });
  // The handler outlives this call, so it captures its own copy of the handle instead of the
  // reference.
  shell::AppHandle h = app;
  app.on_popover_action([h](const std::string& action, bool checked) { on_action(h, action, checked); });
}

void on_action(const shell::AppHandle& app, const std::string& action, bool checked) {
  if (!kept()) return;
  // The capsule works as a switch: a click while the popover is shown closes it.
  if (action == "capsule") {
    if (app.popover_shown(MAIN_WINDOW)) {
      app.close_popover(MAIN_WINDOW);
    } else {
      show_popover(app);
    }
  } else if (action == "later") {
    app.close_popover(MAIN_WINDOW);
  } else if (action == "restart" || action == "installer" || action == "finder") {
    updates::action(app, action);
  } else if (action == "auto") {
    updates::action(app, checked ? "auto-on" : "auto-off");
  }
}

void refresh(const shell::AppHandle& app) {
  keep(app);
  if (!app.is_main_thread()) return;
  const updates::View v = updates::view(app);
  // Progress calls this often while a package loads. The capsule follows every call, but the menu
  // and the status item are rebuilt only when the stage differs from the one last shown.
  const bool changed = v.stage != g_shown;
  g_shown = v.stage;
  (void)app.set_capsule(MAIN_WINDOW, capsule_for(v));
  tamo_push::macos::set_update_mark(v.stage == UpdateStage::Ready || v.stage == UpdateStage::Installing);
  if (changed) {
    if (auto m = entries::mac_menu(app)) (void)app.set_menu(std::move(*m));
    if (statusitem::APP()) {
      shell::AppHandle h = app;
      (void)app.run_on_main_thread([h] { statusitem::update(h); });
    }
  }
  // An open popover gets fresh content, so its percentage, warning and button keep up with the
  // state.
  if (app.popover_shown(MAIN_WINDOW)) show_popover(app);
}

void show_popover(const shell::AppHandle& app) {
  if (!app.is_main_thread()) return;
  const updates::View v = updates::view(app);
  // There is nothing to describe without an update, so a late click or a queued call opens no
  // popover.
  if (v.stage == UpdateStage::NoUpdate) return;
  (void)app.show_popover(MAIN_WINDOW, popover_for(v, toolkit_measure(app)));
}

void open_popover_soon(const shell::AppHandle& app) {
  shell::AppHandle h = app;
  (void)app.run_on_main_thread([h] {
    if (auto w = h.get_window(MAIN_WINDOW)) {
      (void)w->unminimize();
      (void)w->show();
      (void)w->set_focus();
    }
    // Runs before the popover so that the capsule and menu already show the same stage.
    refresh(h);
    show_popover(h);
  });
}

}  // namespace tamo_app_lib::update_ui
