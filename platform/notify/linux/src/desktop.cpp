#include "notify/desktop.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::notify {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

// The GError adapter: the message, and the error released.
std::string take_message(GError* err, std::string_view fallback) {
  if (!err) return std::string(fallback);
  std::string m = err->message ? err->message : std::string(fallback);
  g_error_free(err);
  return m;
}

template <class F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tamo] notifications %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[tamo] notifications %s: unknown failure\n", where);
  }
}

// GLib hands a task to the loop's thread under its main context's lock, a futex that
// ThreadSanitizer does not see; these two tell it of that hand-off, so what the task
// carries is checked like anything else passed between threads under a lock.
void handed_over([[maybe_unused]] void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(task);
#endif
}
void taken_over([[maybe_unused]] void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(task);
#endif
}

}  // namespace

struct DesktopNotifications::Impl : std::enable_shared_from_this<Impl> {
  DesktopOptions options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // The thread's own: the connection, its signal subscriptions and the notifications.
  GPtr<GDBusConnection> conn;
  GPtr<GCancellable> cancel{g_cancellable_new()};
  guint action_sub = 0;
  guint closed_sub = 0;
  guint owner_sub = 0;
  std::map<std::string, guint32> server_ids;  // our id -> the service's id
  struct Shown {
    std::string id;
    std::string target;
  };
  std::map<guint32, Shown> shown;  // kept until the service reports it closed
  // Whether the service reads the body as markup (its capability "body-markup"); asked
  // once per connection.
  std::optional<bool> body_markup;

  std::mutex tap_mu;
  std::function<void(const Tap&)> on_tap;

  // Runs `fn` on the backend's thread.
  void invoke(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    handed_over(boxed);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          taken_over(data);
          guarded("task", [&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) {
          taken_over(data);
          delete static_cast<std::function<void()>*>(data);
        });
  }

  // The connection, made (again) when there is none or it closed; null when the bus
  // cannot be reached.
  GDBusConnection* connection() {
    if (conn && !g_dbus_connection_is_closed(conn.get())) return conn.get();
    drop_connection();
    GError* err = nullptr;
    std::string address;
    if (options.bus_address) {
      address = *options.bus_address;
    } else {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!a) {
        (void)take_message(err, "no session bus");
        return nullptr;
      }
      address = a;
      g_free(a);
    }
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancel.get(), &err);
    if (!c) {
      (void)take_message(err, "cannot connect");
      return nullptr;
    }
    conn.reset(c);
    action_sub = g_dbus_connection_signal_subscribe(c, kName, kInterface, "ActionInvoked", kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    closed_sub = g_dbus_connection_signal_subscribe(c, kName, kInterface, "NotificationClosed", kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    // Another service (or none) takes over: its ids and capabilities are its own.
    owner_sub = g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                   "NameOwnerChanged", "/org/freedesktop/DBus", kName,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    return c;
  }

  void drop_connection() {
    if (!conn) return;
    if (action_sub) g_dbus_connection_signal_unsubscribe(conn.get(), action_sub);
    if (closed_sub) g_dbus_connection_signal_unsubscribe(conn.get(), closed_sub);
    if (owner_sub) g_dbus_connection_signal_unsubscribe(conn.get(), owner_sub);
    action_sub = closed_sub = owner_sub = 0;
    conn.reset();
    forget_service();
  }

  // The notifications and capabilities of a service that is gone.
  void forget_service() {
    body_markup.reset();
    server_ids.clear();
    shown.clear();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guarded("signal", [&] {
      if (g_str_equal(signal, "ActionInvoked") && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 sid = 0;
        const gchar* key = nullptr;
        g_variant_get(params, "(u&s)", &sid, &key);
        self->action_invoked(sid, key);
      } else if (g_str_equal(signal, "NotificationClosed") && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 sid = 0, reason = 0;
        g_variant_get(params, "(uu)", &sid, &reason);
        self->closed(sid);
      } else if (g_str_equal(signal, "NameOwnerChanged")) {
        self->forget_service();
      }
    });
  }

  void action_invoked(guint32 sid, std::string_view key) {
    const auto it = shown.find(sid);
    if (it == shown.end() || it->second.target.empty()) return;
    Tap tap{it->second.target, key == "default" ? std::string() : std::string(key)};
    std::function<void(const Tap&)> f;
    {
      std::lock_guard lk(tap_mu);
      f = on_tap;
    }
    if (f) f(tap);
  }

  void closed(guint32 sid) {
    const auto it = shown.find(sid);
    if (it == shown.end()) return;
    const auto ours = server_ids.find(it->second.id);
    if (ours != server_ids.end() && ours->second == sid) server_ids.erase(ours);
    shown.erase(it);
  }

  // Whether a service answers GetServerInformation; `done` on this thread.
  void probe(std::function<void(bool)> done) {
    GDBusConnection* c = connection();
    if (!c) return done(false);
    auto* box = new std::function<void(bool)>(std::move(done));
    g_dbus_connection_call(
        c, kName, kPath, kInterface, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(options.call_timeout.count()), cancel.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> f(static_cast<std::function<void(bool)>*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          const bool there = reply != nullptr;
          if (reply) g_variant_unref(reply);
          if (err) (void)take_message(err, "");
          guarded("permission", [&] { (*f)(there); });
        },
        box);
  }

  struct NotifyCall {
    std::shared_ptr<Impl> self;
    std::string id;
    std::string target;
    guint32 replaced = 0;
  };

  // Asks the service's capabilities (on this thread, within the call time-out); a
  // service that does not answer is taken to read markup, so text is escaped for it.
  bool reads_markup(GDBusConnection* c) {
    if (body_markup) return *body_markup;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, kName, kPath, kInterface, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(options.call_timeout.count()), cancel.get(), &err);
    if (!reply) {
      (void)take_message(err, "");
      return true;
    }
    GVariant* caps = g_variant_get_child_value(reply, 0);
    bool markup = false;
    for (gsize i = 0; i < g_variant_n_children(caps); ++i) {
      const gchar* cap = nullptr;
      g_variant_get_child(caps, i, "&s", &cap);
      if (cap && g_str_equal(cap, "body-markup")) markup = true;
    }
    g_variant_unref(caps);
    g_variant_unref(reply);
    body_markup = markup;
    return markup;
  }

  void show(const LocalNotification& n) {
    GDBusConnection* c = connection();
    if (!c) return;
    // The body is plain text: a service that reads markup gets it escaped, so text such
    // as a version from the update feed can never become a link or an image there.
    std::string body = n.body;
    if (reads_markup(c)) {
      gchar* escaped = g_markup_escape_text(n.body.c_str(), static_cast<gssize>(n.body.size()));
      body = escaped;
      g_free(escaped);
    }
    const auto known = server_ids.find(n.id);
    const guint32 replaces = known == server_ids.end() ? 0 : known->second;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!n.target.empty()) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "");
    }
    for (const auto& a : n.actions) {
      g_variant_builder_add(&actions, "s", a.id.c_str());
      g_variant_builder_add(&actions, "s", a.title.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options.desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    GVariant* params = g_variant_new("(susssasa{sv}i)", options.app_name.c_str(), replaces, "", n.title.c_str(),
                                     body.c_str(), &actions, &hints, -1);
    auto* call = new NotifyCall{shared_from_this(), n.id, n.target, replaces};
    g_dbus_connection_call(
        c, kName, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(options.call_timeout.count()), cancel.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!reply) {
            (void)take_message(err, "");
            return;
          }
          guint32 sid = 0;
          g_variant_get(reply, "(u)", &sid);
          g_variant_unref(reply);
          guarded("notify", [&] { call->self->posted(call->id, call->target, call->replaced, sid); });
        },
        call);
  }

  void posted(const std::string& id, const std::string& target, guint32 replaced, guint32 sid) {
    if (replaced != 0 && replaced != sid) shown.erase(replaced);
    server_ids[id] = sid;
    shown[sid] = Shown{id, target};
  }
};

DesktopNotifications::DesktopNotifications(DesktopOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "tamo-notify");
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    // Ends what is in flight: cancelled calls report on the next turns.
    g_cancellable_cancel(impl->cancel.get());
    impl->drop_connection();
    while (g_main_context_pending(impl->context)) g_main_context_iteration(impl->context, FALSE);
    g_main_context_pop_thread_default(impl->context);
  });
}

DesktopNotifications::~DesktopNotifications() {
  // Quit from inside the loop: a quit before the thread runs the loop would be lost, and
  // the thread would never end.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Tasks queued since are dropped with the context, never run.
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool DesktopNotifications::has_app_identity() { return true; }

void DesktopNotifications::get_authorization(std::function<void(Authorization)> done) {
  impl_->invoke([self = impl_, done = std::move(done)]() mutable {
    self->probe([done = std::move(done)](bool there) {
      if (done) done(there ? Authorization::authorized : Authorization::not_determined);
    });
  });
}

void DesktopNotifications::request_authorization(std::function<void(bool granted)> done) {
  impl_->invoke([self = impl_, done = std::move(done)]() mutable {
    self->probe([done = std::move(done)](bool there) {
      if (done) done(there);
    });
  });
}

void DesktopNotifications::post(const LocalNotification& n) {
  impl_->invoke([self = impl_, n] { self->show(n); });
}

void DesktopNotifications::set_tap_handler(std::function<void(const Tap&)> on_tap) {
  std::lock_guard lk(impl_->tap_mu);
  impl_->on_tap = std::move(on_tap);
}

}  // namespace platform::notify
