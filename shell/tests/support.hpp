// Helpers shared by the shell's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/headless.hpp"
#include "shell/shell.hpp"

namespace shell::testing {

inline Context basic_context(std::string identifier = "example.tamo.tests") {
  Context c;
  c.config.product_name = "Tamo";
  c.config.version = "2.5.2";
  c.config.identifier = std::move(identifier);
  c.config.global_api = true;
  c.package.name = "Tamo";
  c.package.version = *parse_semver("2.5.2");
  return c;
}

// A thread-safe log of what happened, for order checks.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    // Wakes all waiters, since each may be waiting for a different count.
    cv.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Counts from the start of the log, not from the call: with two lines present, wait_for(2)
  // returns true at once. False means the time ran out first.
  bool wait_for(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return lines.size() >= n; });
  }
};

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so it needs this mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamo-shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports file system errors instead of throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Sets an environment variable for the scope of the object.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // Copied before the change, as setenv may invalidate getenv's pointer. An unset variable
    // leaves old empty, so the destructor unsets it again rather than setting an empty string.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

inline WindowOptions main_window(std::string label = "main") {
  WindowOptions o;
  o.label = std::move(label);
  o.content = WindowContent::app("index.html");
  o.title = "Tamo";
  return o;
}

}  // namespace shell::testing
