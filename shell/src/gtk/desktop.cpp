// The GTK backend's desktop pieces: the header bar with its capsule and popover, label
// measuring, the About dialog and the application's activation. The status items are in
// status_item.cpp.
#include <cmath>

#include "state.hpp"

namespace shell::gtk {

namespace {

// Names the object data that ties a popover widget to its action. element_widget stores a copy of
// the action under it on checkboxes and buttons, and the click handlers and click_popover read it
// back. Labels carry none, so a search by action passes over them.
constexpr const char* kActionKey = "tamo-popover-action";
constexpr const char* kCss =
    ".tamo-warning { color: @warning_color; }\n"
    ".tamo-capsule { padding: 0 6px; min-height: 24px; font-weight: 500; font-size: 11pt; }\n";

// The provider is added to the whole screen, so one call serves the windows made later too. The
// static flag keeps further header bars from stacking the same rules again.
void ensure_css() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider from here on, so only the creating one is
  // dropped.
  g_object_unref(p);
}

// The 16 px progress ring left of the capsule's button.
gboolean draw_ring(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  const double size = 16;
  const double cx = size / 2;
  const double cy = gtk_widget_get_allocated_height(w) / 2.0;
  GdkRGBA fg;
  gtk_style_context_get_color(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), &fg);
  cairo_set_line_width(cr, 2);
  cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, 0.25);
  // Radius 6.5 plus half of the 2 px line reaches 7.5 px from the centre, which stays inside the 8
  // px that half the area offers. This full circle at a quarter of the opacity is the track under
  // the progress arc.
  cairo_arc(cr, cx, cy, 6.5, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, fg.red, fg.green, fg.blue, 1);
  // Cairo's angle 0 points right and angles grow clockwise on screen, so starting at -π/2 puts the
  // beginning at the top. A value of 0.25 ends at angle 0, a quarter turn to the right. The clamp
  // keeps values outside 0 to 1 from drawing past one turn or backwards.
  cairo_arc(cr, cx, cy, 6.5, -M_PI / 2, -M_PI / 2 + 2 * M_PI * std::clamp(v->ring_value, 0.0, 1.0));
  cairo_stroke(cr);
  return FALSE;
}

// A click is handed on from an idle callback: the handler may rebuild the popover's
// content, and the clicked widget must not go while its own signal runs.
struct PendingAction {
  // Shared with the view record, so the flag can still be read after the record itself is gone. It
  // has to be tested before `st` is touched.
  std::shared_ptr<bool> alive;
  Backend::State* st;
  std::string action;
  bool checked;
};

// Takes the action by value, because the string kept on the widget is freed with the widget,
// perhaps before the idle callback runs. The PendingAction belongs to the idle source, whose
// destroy notify deletes it whether or not the callback ran.
void hand_on(ViewRecord& v, std::string action, bool checked) {
  auto* p = new PendingAction{v.alive, v.st, std::move(action), checked};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingAction*>(data);
        guarded([&] {
          if (*p->alive && p->st->sink) p->st->sink->popover_action(p->action, p->checked);
        });
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<PendingAction*>(data); });
}

void on_capsule_clicked(GtkButton*, gpointer data) { hand_on(*static_cast<ViewRecord*>(data), "capsule", false); }

void on_popover_button(GtkButton* b, gpointer data) {
  const char* action = static_cast<const char*>(g_object_get_data(G_OBJECT(b), kActionKey));
  if (action) hand_on(*static_cast<ViewRecord*>(data), action, false);
}

void on_popover_toggle(GtkToggleButton* b, gpointer data) {
  const char* action = static_cast<const char*>(g_object_get_data(G_OBJECT(b), kActionKey));
  if (action) hand_on(*static_cast<ViewRecord*>(data), action, gtk_toggle_button_get_active(b));
}

// Return activates the primary button.
gboolean on_popover_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
  // Returning TRUE stops the key here. Without a default button, or with a disabled one, the key
  // goes on to GTK's normal handling.
  auto* v = static_cast<ViewRecord*>(data);
  if ((ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter) && v->popover_default &&
      gtk_widget_is_sensitive(v->popover_default)) {
    gtk_widget_activate(v->popover_default);
    return TRUE;
  }
  return FALSE;
}

void on_popover_closed(GtkPopover* p, gpointer data) {
  auto* v = static_cast<ViewRecord*>(data);
  // The record is cleared before the widget is destroyed, so a "closed" signal sent again during
  // the destruction finds no match and does nothing. The comparison also leaves a popover alone
  // that the record no longer points to.
  if (v->popover == GTK_WIDGET(p)) {
    v->popover = nullptr;
    v->popover_default = nullptr;
    gtk_widget_destroy(GTK_WIDGET(p));
  }
}

void set_label_font(GtkWidget* label, bool bold, double size) {
  // An absolute size is counted in Pango units of a pixel and does not follow the screen's font
  // resolution: size 11 becomes 11 * 1024 = 11264 units. The label takes its own reference to the
  // list, hence the unref at the end.
  PangoAttrList* attrs = pango_attr_list_new();
  // Sizes are in points of the layout, which are pixels here.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(static_cast<int>(size * PANGO_SCALE)));
  if (bold) pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

// The text's layout in the label's font, wrapped at `width`.
PangoLayout* wrapped_layout(GtkWidget* label, const std::string& text, double width) {
  // The attributes have to be copied over from the label, since a layout made from the widget only
  // knows the style's font. set_label_font must therefore have run on the label before. The caller
  // owns the returned layout.
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text.c_str());
  pango_layout_set_attributes(layout, gtk_label_get_attributes(GTK_LABEL(label)));
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  return layout;
}

// A label of fixed width whose lines are broken where the layout wraps them, so its
// height does not depend on the width GTK asks about.
GtkWidget* wrapping_label(const std::string& text, bool bold, double size, double width = 0) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_yalign(GTK_LABEL(l), 0);
  gtk_label_set_selectable(GTK_LABEL(l), FALSE);
  set_label_font(l, bold, size);
  if (width > 0) {
    PangoLayout* layout = wrapped_layout(l, text, width);
    std::string broken;
    for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
      const auto* pl = static_cast<PangoLayoutLine*>(line->data);
      // Pango gives a line's start and length in bytes, which is what substr counts in, so text
      // with multi-byte characters is cut at the right places.
      std::string part = text.substr(static_cast<std::size_t>(pl->start_index), static_cast<std::size_t>(pl->length));
      while (!part.empty() && (part.back() == ' ' || part.back() == '\n')) part.pop_back();
      if (!broken.empty()) broken += '\n';
      broken += part;
    }
    g_object_unref(layout);
    gtk_label_set_text(GTK_LABEL(l), broken.c_str());
  }
  return l;
}

GtkWidget* element_widget(ViewRecord& v, const PopoverElement& e) {
  GtkWidget* w = nullptr;
  switch (e.kind) {
    case PopoverElement::Kind::Label: {
      w = wrapping_label(e.text, e.bold, e.size, e.frame.width);
      GtkStyleContext* sc = gtk_widget_get_style_context(w);
      if (e.colour == TextColour::Secondary) gtk_style_context_add_class(sc, "dim-label");
      if (e.colour == TextColour::Warning) gtk_style_context_add_class(sc, "tamo-warning");
      break;
    }
    case PopoverElement::Kind::Checkbox: {
      w = gtk_check_button_new_with_label(e.text.c_str());
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) set_label_font(child, false, e.size);
      // The state is set before "toggled" is connected. In the other order, building a checkbox
      // that starts out checked would be reported as a choice of the user's.
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), e.checked);
      g_object_set_data_full(G_OBJECT(w), kActionKey, g_strdup(e.action.c_str()), g_free);
      g_signal_connect(w, "toggled", G_CALLBACK(on_popover_toggle), &v);
      break;
    }
    case PopoverElement::Kind::Button: {
      w = gtk_button_new_with_label(e.text.c_str());
      g_object_set_data_full(G_OBJECT(w), kActionKey, g_strdup(e.action.c_str()), g_free);
      g_signal_connect(w, "clicked", G_CALLBACK(on_popover_button), &v);
      if (e.is_default) {
        gtk_style_context_add_class(gtk_widget_get_style_context(w), "suggested-action");
        // Kept for on_popover_key. It is a plain pointer without a reference, so whatever destroys
        // the content must also reset it.
        v.popover_default = w;
      }
      break;
    }
  }
  gtk_widget_set_sensitive(w, e.enabled);
  // The request is a minimum: GTK may still give the widget more room if its content needs it.
  // Fractions are cut off, so a width of 120.8 asks for 120.
  gtk_widget_set_size_request(w, static_cast<int>(e.frame.width), static_cast<int>(e.frame.height));
  return w;
}

GtkWidget* popover_content(ViewRecord& v, const Popover& p) {
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, static_cast<int>(p.width), static_cast<int>(p.height));
  // The previous content may already be destroyed, and the new one need not have a default button.
  // Resetting first keeps Return from reaching a widget that is gone.
  v.popover_default = nullptr;
  for (const auto& e : p.elements) {
    gtk_fixed_put(GTK_FIXED(fixed), element_widget(v, e), static_cast<int>(e.frame.x), static_cast<int>(e.frame.y));
  }
  gtk_widget_show_all(fixed);
  return fixed;
}

}  // namespace

// The record's address becomes the data of the draw and click handlers, so it must stay where it
// is for as long as these widgets live. The capsule is built once here, starts hidden, and is
// filled and shown by set_capsule.
void build_header_bar(ViewRecord& v, const std::string& title) {
  ensure_css();
  v.header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(v.header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(v.header), title.c_str());
  v.capsule = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  v.ring = gtk_drawing_area_new();
  gtk_widget_set_size_request(v.ring, 16, 16);
  g_signal_connect(v.ring, "draw", G_CALLBACK(draw_ring), &v);
  v.capsule_button = gtk_button_new();
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  v.capsule_image = gtk_image_new();
  v.capsule_label = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(inner), v.capsule_image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(inner), v.capsule_label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(v.capsule_button), inner);
  gtk_style_context_add_class(gtk_widget_get_style_context(v.capsule_button), "tamo-capsule");
  gtk_style_context_add_class(gtk_widget_get_style_context(v.capsule_button), "suggested-action");
  gtk_widget_set_valign(v.capsule_button, GTK_ALIGN_CENTER);
  g_signal_connect(v.capsule_button, "clicked", G_CALLBACK(on_capsule_clicked), &v);
  gtk_box_pack_start(GTK_BOX(v.capsule), v.ring, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(v.capsule), v.capsule_button, FALSE, FALSE, 0);
  // The order matters: show_all has to reach the capsule's children before no_show_all is set,
  // since it skips a widget with that flag. Afterwards a show_all on the window leaves the capsule
  // hidden until set_capsule shows it.
  gtk_widget_show_all(v.capsule);
  gtk_widget_set_no_show_all(v.capsule, TRUE);
  gtk_widget_hide(v.capsule);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(v.header), v.capsule);
  gtk_widget_show(v.header);
  gtk_window_set_titlebar(GTK_WINDOW(v.window), v.header);
}

std::expected<void, Error> set_capsule(ViewRecord& v, const Capsule& c) {
  if (!v.header) return std::unexpected(Error{"this window has no header bar"});
  if (!c.visible) {
    // The popover points at the capsule's button, so it goes before the button disappears. The
    // other fields of `c` are ignored when hiding, and the old label stays in the widget.
    close_popover(v);
    gtk_widget_hide(v.capsule);
    return {};
  }
  gtk_label_set_text(GTK_LABEL(v.capsule_label), c.label.c_str());
  gtk_image_set_from_icon_name(GTK_IMAGE(v.capsule_image), c.icon.c_str(), GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(v.capsule_button, c.tooltip.c_str());
  // draw_ring reads this value only when GTK draws, so the queue_draw below is what makes a new
  // value visible.
  v.ring_value = c.progress;
  gtk_widget_set_visible(v.ring, c.progress_visible);
  gtk_widget_queue_draw(v.ring);
  gtk_widget_show(v.capsule);
  return {};
}

std::expected<void, Error> show_popover(ViewRecord& v, const Popover& p) {
  if (!v.header || !gtk_widget_get_visible(v.capsule)) {
    return std::unexpected(Error{"no capsule to show the popover at"});
  }
  if (v.popover) {
    // Shown: the content is replaced in place.
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(v.popover))) gtk_widget_destroy(old);
    gtk_container_add(GTK_CONTAINER(v.popover), popover_content(v, p));
    return {};
  }
  v.popover = gtk_popover_new(v.capsule_button);
  gtk_popover_set_position(GTK_POPOVER(v.popover), GTK_POS_BOTTOM);
  gtk_popover_set_modal(GTK_POPOVER(v.popover), TRUE);  // transient: a click elsewhere closes it
  gtk_container_add(GTK_CONTAINER(v.popover), popover_content(v, p));
  g_signal_connect(v.popover, "closed", G_CALLBACK(on_popover_closed), &v);
  g_signal_connect(v.popover, "key-press-event", G_CALLBACK(on_popover_key), &v);
  GtkAllocation a;
  gtk_widget_get_allocation(v.capsule_button, &a);
  // GTK gives a widget a 1 by 1 allocation until its first layout, so a width of 1 means the
  // button has no real position yet, even if it is mapped.
  if (gtk_widget_get_mapped(v.capsule_button) && a.width > 1) {
    gtk_popover_popup(GTK_POPOVER(v.popover));
    return {};
  }
  // A capsule shown just now has no place yet: the popover opens once it is laid out.
  struct Later {
    std::shared_ptr<bool> alive;
    ViewRecord* v;
    GtkWidget* popover;
  };
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        // The record may be gone by now, so the flag is tested before it is read. If the popover
        // was closed in the meantime, the record no longer points to it and nothing pops up.
        if (*l->alive && l->v->popover == l->popover) gtk_popover_popup(GTK_POPOVER(l->popover));
        return G_SOURCE_REMOVE;
      },
      new Later{v.alive, &v, v.popover}, [](gpointer data) { delete static_cast<Later*>(data); });
  return {};
}

void close_popover(ViewRecord& v) {
  if (!v.popover) return;
  GtkWidget* p = v.popover;
  v.popover = nullptr;
  v.popover_default = nullptr;
  // With the handlers off and the record already cleared, destroying the popover cannot run
  // on_popover_closed for it a second time.
  g_signal_handlers_disconnect_by_data(p, &v);
  gtk_widget_destroy(p);
}

// The sink hears became_active only on the step from inactive to active. When focus moves from one
// window to another, the first one's loss merely queues a check, the second one's gain finds
// app_active still true and returns, and the check then sees an active window. The move is not
// reported as a new activation.
void focus_noted(Backend::State& st, bool in) {
  if (in) {
    if (st.app_active) return;
    st.app_active = true;
    guarded([&] {
      if (st.sink) st.sink->became_active();
    });
    return;
  }
  // After the focus moved: inactive when none of the windows has it any more.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Backend::State*>(p);
        bool any = false;
        for (auto* v : s->views) any = any || gtk_window_is_active(GTK_WINDOW(v->window));
        if (!any) s->app_active = false;
        return G_SOURCE_REMOVE;
      },
      &st);
}

double Backend::label_height(const std::string& text, bool bold, double size, double width) {
  // The label's own layout: its font, wrapped at the width.
  GtkWidget* l = wrapping_label(text, bold, size);
  // A new widget has a floating reference that a container would normally take over. This one
  // never enters a container, so the reference is claimed here and released below.
  g_object_ref_sink(l);
  PangoLayout* layout = wrapped_layout(l, text, width);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  g_object_unref(l);
  return std::ceil(static_cast<double>(h));
}

double Backend::button_width(const std::string& text) {
  // A button as the popover makes it, asked before it has a size of its own.
  GtkWidget* b = gtk_button_new_with_label(text.c_str());
  g_object_ref_sink(b);
  gtk_widget_show(b);  // a hidden widget asks for no room at all
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_width(b, &minimum, &natural);
  gtk_widget_destroy(b);
  g_object_unref(b);
  return static_cast<double>(natural);
}

void Backend::show_about(const AboutInfo& info) {
  // The arguments are pairs of property name and value. A null title is the value of its pair and
  // does not end the list; only a null in the place of a name does.
  gtk_show_about_dialog(st_->dialog_parent(), "program-name", info.product_name.c_str(), "version",
                        info.version.c_str(), "title", info.title.empty() ? nullptr : info.title.c_str(),
                        "logo-icon-name", "tamo", nullptr);
}

std::optional<std::string> Backend::capsule_label(std::string_view label) const {
  ViewRecord* v = st_->find(label);
  if (!v || !v->capsule || !gtk_widget_get_visible(v->capsule)) return std::nullopt;
  return std::string(gtk_label_get_text(GTK_LABEL(v->capsule_label)));
}

bool Backend::popover_open(std::string_view label) const {
  ViewRecord* v = st_->find(label);
  // True from the moment show_popover has built the popover, even while it still waits for the
  // capsule to be laid out.
  return v && v->popover;
}

bool Backend::click_popover(std::string_view label, std::string_view action) {
  ViewRecord* v = st_->find(label);
  if (!v || !v->popover) return false;
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(v->popover));
  if (!fixed) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
  bool done = false;
  for (GList* l = children; l && !done; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* a = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kActionKey));
    // Disabled elements do not match, so asking for one gives false, as a user's click would do
    // nothing. If several elements share the action, the first enabled one is taken.
    if (a && action == a && gtk_widget_is_sensitive(w)) {
      if (GTK_IS_TOGGLE_BUTTON(w)) {
        // Changing the state emits "toggled", so this takes the same way as a real click. The sink
        // hears of it from the idle callback, after this function has returned.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)));
      } else {
        gtk_button_clicked(GTK_BUTTON(w));
      }
      done = true;
    }
  }
  g_list_free(children);
  return done;
}

}  // namespace shell::gtk
