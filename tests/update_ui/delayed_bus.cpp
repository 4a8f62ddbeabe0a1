/*
 * Puts its own g_bus_get in front of GIO's and sorts calls by return address. A call from
 * libayatana-appindicator is counted and, while armed, kept in a Held until a main-loop timer
 * starts it; others pass straight on. arm sets how many such calls are held and for how long, and
 * the hook counts them down.
 */
#include "delayed_bus.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> g_armed{0};
std::atomic<int> g_delay_ms{0};
std::atomic<int> g_fetches{0};

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

BusGet real_bus_get() {
  // RTLD_NEXT looks past this program's own g_bus_get, which would otherwise call itself without
  // end.
  static const BusGet real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  return real;
}

bool from_appindicator(void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libayatana-appindicator");
}

struct Held {
  GBusType type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer data;
};

gboolean start_held(gpointer p) {
  auto* h = static_cast<Held*>(p);
  real_bus_get()(h->type, h->cancellable, h->callback, h->data);
  if (h->cancellable) g_object_unref(h->cancellable);
  delete h;
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace delayed_bus {

void arm(int calls, std::chrono::milliseconds delay) {
  // Stored before the count, so a fetch that sees the new count also sees the new delay.
  g_delay_ms = static_cast<int>(delay.count());
  g_armed = calls;
}

int library_fetches() { return g_fetches.load(); }

}  // namespace delayed_bus

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer data) {
  if (from_appindicator(__builtin_return_address(0))) {
    ++g_fetches;
    if (g_armed.load() > 0) {
      --g_armed;
      // Keeps the cancellable alive until start_held has passed it on.
      if (cancellable) g_object_ref(cancellable);
      g_timeout_add(static_cast<guint>(g_delay_ms.load()), start_held, new Held{type, cancellable, callback, data});
      return;
    }
  }
  real_bus_get()(type, cancellable, callback, data);
}
