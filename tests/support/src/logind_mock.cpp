/*
 * Puts dbusmock's logind template on a private bus and talks to it through DbusMock::call: one
 * helper reads the list of inhibitors, the other has the mock emit a signal through dbusmock's own
 * control interface.
 */
#include "support/logind_mock.hpp"

namespace support::logind {

namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

std::expected<std::unique_ptr<DbusMock>, std::string> start() {
  auto bus = DbusMock::start();
  if (!bus) return std::unexpected(bus.error());
  if (auto t = (*bus)->add_template("logind", kName); !t) return std::unexpected("logind mock: " + t.error());
  return bus;
}

std::vector<Inhibitor> inhibitors(DbusMock& bus) {
  std::vector<Inhibitor> out;
  auto r = bus.call(kName, kPath, kManager, "ListInhibitors", nullptr);
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(*r, "(a(ssssuu))", &it);
  const char *what, *who, *why, *mode;
  guint32 uid, pid;
  // "&s" borrows the strings from the reply, so they are copied into `out` before the unref below.
  // uid and pid are read only because the format must match the whole tuple.
  while (g_variant_iter_loop(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode});
  g_variant_iter_free(it);
  g_variant_unref(*r);
  return out;
}

std::expected<void, std::string> prepare_for_sleep(DbusMock& bus, bool sleeping) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_boolean(sleeping));
  auto r = bus.call(kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                    g_variant_new("(sssav)", kManager, "PrepareForSleep", "b", &args));
  if (!r) return std::unexpected(r.error());
  g_variant_unref(*r);
  return {};
}

}  // namespace support::logind
