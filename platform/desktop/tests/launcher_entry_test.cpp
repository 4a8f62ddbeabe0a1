// The launcher entry update as a dock on the bus sees it: the count for a number, no
// count for the mark or no label.
#include "desktop/launcher_entry.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/dbus_mock.hpp"
#include "support/need.hpp"

namespace platform::desktop {
namespace {

// One received signal, copied out of GLib's memory so that it can be checked after the callback
// returns.
struct Seen {
  std::string sender_path, app_uri;
  std::optional<long long> count;
  bool visible = false;
};

void on_update(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  Seen s;
  s.sender_path = path;
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  // The uri is borrowed from params, while props is a new reference that is released below.
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  s.app_uri = uri;
  gint64 count = 0;
  // The count stays empty when the key is missing or is not a 64-bit integer.
  if (g_variant_lookup(props, "count", "x", &count)) s.count = count;
  // A gboolean is an int, wider than bool, so the lookup needs a variable of its own.
  gboolean visible = FALSE;
  g_variant_lookup(props, "count-visible", "b", &visible);
  s.visible = visible;
  g_variant_unref(props);
  static_cast<std::vector<Seen>*>(data)->push_back(std::move(s));
}

TEST(LauncherEntry, UpdateSignalCarriesTheCountOrHidesIt) {
  auto bus = support::DbusMock::start();
  if (!bus) TAMO_NEED_SERVICE(bus.error());
  GMainContext* ctx = g_main_context_new();
  // Must come before the subscription: GLib delivers signals to the context that was the thread's
  // default when subscribing.
  g_main_context_push_thread_default(ctx);
  std::vector<Seen> seen;
  GDBusConnection* c = (*bus)->connection();
  // No sender and no path are given, so the signal is accepted from anyone and the path is left
  // for the test to check.
  const guint sub = g_dbus_connection_signal_subscribe(c, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_update, &seen,
                                                       nullptr);
  // The bus has the match rule once a later call of the same connection is answered.
  auto id = (*bus)->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
  ASSERT_TRUE(id) << id.error();
  g_variant_unref(*id);

  LauncherEntry entry((*bus)->address());
  // A number comes first and last, which shows that the count can be hidden and then return.
  const std::optional<std::string> labels[] = {"99999", "\u2022", std::nullopt, "3"};
  for (const auto& l : labels) ASSERT_TRUE(entry.set_badge_label(l)) << l.value_or("none");

  // The callback runs inside the loop below, on this thread, so seen needs no lock. The deadline
  // keeps a lost signal from hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 4 && std::chrono::steady_clock::now() < end) g_main_context_iteration(ctx, FALSE);
  // Ends the subscription while seen, which the callback writes to, still exists.
  g_dbus_connection_signal_unsubscribe(c, sub);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);

  // Fatal, because the checks below index all four entries.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.app_uri, "application://tamo.desktop");
    EXPECT_EQ(s.sender_path, kLauncherPath);
  }
  EXPECT_EQ(seen[0].count, 99999);
  EXPECT_TRUE(seen[0].visible);
  EXPECT_FALSE(seen[1].visible);
  EXPECT_FALSE(seen[2].visible);
  EXPECT_EQ(seen[3].count, 3);
  EXPECT_TRUE(seen[3].visible);
}

// The constructor does not connect, so the bad address shows only when the first label is set.
TEST(LauncherEntry, NoBusIsAnError) {
  LauncherEntry entry("unix:path=/nonexistent/tamo-no-bus");
  EXPECT_FALSE(entry.set_badge_label("1"));
}

TEST(Dock, BadgeCount) {
  // Zero is a count like any other and differs from having none.
  EXPECT_EQ(badge_count("0"), 0);
  EXPECT_EQ(badge_count("99999"), 99999);
  EXPECT_EQ(badge_count("\u2022"), std::nullopt);
  EXPECT_EQ(badge_count(""), std::nullopt);
  EXPECT_EQ(badge_count(std::nullopt), std::nullopt);
  EXPECT_EQ(badge_count("12a"), std::nullopt);
  // A sign is not a digit, so negative numbers show no count.
  EXPECT_EQ(badge_count("-1"), std::nullopt);
}

}  // namespace
}  // namespace platform::desktop
