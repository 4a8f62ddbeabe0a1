// The meeting service's start-up in a headless application of its own: its
// application-data folder (under the test program's private data folder), what the
// start-up leaves behind (the installed service, the recorder's listeners, the
// service's threads), and recorder events sent as the recorder sends them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>

#include "app/meeting/service.hpp"
#include "app_test_support.hpp"
#include "support/threads.hpp"
#include "tamo_recorder/native.hpp"

namespace meetingtest {

struct HeadlessApp {
  std::unique_ptr<shell::headless::AppThread> thread;
  shell::AppHandle handle;

  explicit HeadlessApp(const std::string& identifier = apptest::unique_identifier()) {
    thread = std::make_unique<shell::headless::AppThread>([] { return shell::Builder{}; },
                                                          apptest::context(identifier));
    EXPECT_TRUE(thread->built());
    handle = thread->handle();
  }
  // Its application-data folder.
  std::filesystem::path data() const {
    auto d = handle.app_data_dir();
    EXPECT_TRUE(d);
    return d.value_or(std::filesystem::path());
  }
};

// What a start-up leaves behind that the process can see.
struct StartUpTrace {
  std::shared_ptr<tamo_app_lib::service::Service> service;
  std::size_t listeners = 0;
  std::size_t sync_threads = 0;
  std::size_t detect_threads = 0;
  friend bool operator==(const StartUpTrace&, const StartUpTrace&) = default;

  static StartUpTrace now() {
    StartUpTrace t;
    t.service = tamo_app_lib::service::SERVICE.load();
    {
      std::lock_guard lk(tamo_recorder::native::LISTENERS.mu);
      t.listeners = tamo_recorder::native::LISTENERS.list.size();
    }
    t.sync_threads = support::threads_named("tamo-mtg-sync");
    t.detect_threads = support::threads_named("tamo-mtg-detect");
    return t;
  }
};

// Every thread of the process, named or not yet (a thread just started may not have
// given itself its name).
// The service's own threads now alive. (Not every thread of the process: the sanitizers'
// and GLib's helpers come and go by themselves.)
inline std::size_t service_threads() {
  return support::threads_named("tamo-mtg-sync") + support::threads_named("tamo-mtg-detect");
}

inline std::ostream& operator<<(std::ostream& os, const StartUpTrace& t) {
  return os << "{service " << t.service.get() << ", " << t.listeners << " listeners, " << t.sync_threads
            << " sync threads, " << t.detect_threads << " detection threads}";
}

}  // namespace meetingtest
