// An assembled application on the headless backend whose system opener records what it
// would hand to the system, for the tests of window "main", its frame guard, the
// tamo-app plugin, the page request bridge and the tab driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "shell/headless.hpp"
#include "shell/plugins/opener.hpp"

namespace apptest {

inline std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

struct Opened {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return urls;
  }
};

inline shell::Builder with_recording_opener(std::shared_ptr<Opened> opened) {
  shell::Builder b = tamo_app_lib::assemble();
  for (auto& p : b.plugins) {
    if (p.name != shell::opener::kPluginName) continue;
    shell::opener::Options o;
    o.launcher = [opened](const std::string& url) -> std::expected<void, shell::Error> {
      std::lock_guard lk(opened->mu);
      opened->urls.push_back(url);
      return {};
    };
    p = shell::opener::init(std::move(o));
  }
  return b;
}

class MainWindowApp : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_last_page_cache();
    identifier = unique_identifier();
    start();
  }
  void TearDown() override { thread.reset(); }

  // Starts the application; tests that prepare files first call stop() and start().
  void start() {
    thread = std::make_unique<shell::headless::AppThread>([o = opened] { return with_recording_opener(o); },
                                                          context(identifier));
    ASSERT_TRUE(thread->built()) << thread->built().error().message;
    ASSERT_TRUE(be().wait_until_running());
    handle = thread->handle();
    ASSERT_TRUE(eventually([&] { return be().window("main").has_value(); }));
  }
  void stop() { thread.reset(); }

  shell::headless::Backend& be() { return thread->backend(); }
  shell::headless::WindowState main() { return *be().window("main"); }
  std::vector<std::string> requests() { return main().requests; }
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& s : be().scripts("main")) out.push_back(s.script);
    return out;
  }

  std::string identifier;
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  std::unique_ptr<shell::headless::AppThread> thread;
  shell::AppHandle handle;
};

template <class T>
std::vector<T> tail(const std::vector<T>& v, std::size_t from) {
  return from >= v.size() ? std::vector<T>{} : std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
}

}  // namespace apptest
