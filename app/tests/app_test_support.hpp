// Shared helpers of the application's tests: a private environment (data and runtime
// folders in a temporary folder), a fresh identifier per application, the built-in
// context for it, main-thread calls and awaiting conditions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/assets.hpp"
#include "app/services.hpp"
#include "navigation/settings.hpp"
#include "shell/headless.hpp"

namespace apptest {

// Gives the test program its own home, data and runtime folders before any thread runs.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-app-test-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    for (const char* sub : {"home", "data", "run", "tmp"}) std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

inline std::string unique_identifier() {
  static std::atomic<int> n{0};
  return "example.tamo.test" + std::to_string(::getpid()) + "x" + std::to_string(n++);
}

inline shell::Context context(const std::string& identifier) {
  auto ctx = tamo_app_lib::config::context_routine(tamo_app_lib::assets::resolver());
  EXPECT_TRUE(ctx);
  ctx->config.identifier = identifier;
  return std::move(*ctx);
}

// Awaits a condition (polling with a deadline).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Runs fn on the application's main thread and waits for it.
template <class F>
auto on_main(const shell::AppHandle& app, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  auto posted = app.run_on_main_thread([p, fn]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  EXPECT_TRUE(posted);
  return f.get();
}

// Puts the neighbour services back after a test that replaced some of them.
struct ServicesGuard {
  ServicesGuard() { tamo_app_lib::services() = tamo_app_lib::default_services(); }
  ~ServicesGuard() { tamo_app_lib::services() = tamo_app_lib::default_services(); }
};

// Forgets what the process last stored as the last page, so each test starts clean.
inline void reset_last_page_cache() {
  std::lock_guard lk(tamo_navigation::settings::SAVED.mu);
  tamo_navigation::settings::SAVED.stored.reset();
}

}  // namespace apptest
