/*
 * Opens a URL with the launcher kept in managed state, which is the caller's own or, by default,
 * one that runs xdg-open as a separate process. Success from the default launcher means only that
 * the process started, since its exit status is collected in the background and discarded.
 */
#include "shell/plugins/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace shell::opener {

namespace {
struct OpenerState {
  Launcher launcher;
};
}  // namespace

std::vector<std::string> xdg_open_argv(const std::string& url) { return {"xdg-open", url}; }

std::expected<void, Error> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(Error{"nothing to start"});
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  // posix_spawnp wants mutable, null-terminated strings, so the pointers go into this local copy,
  // which must not change or go away before the call returns.
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads nothing and its standard output is discarded; standard error is still
  // inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets translated.
  if (rc != 0) return std::unexpected(Error{"cannot start " + argv[0] + ": " + std::strerror(rc)});
  try {
    // Someone must wait for the child, or it stays a zombie after it exits; a detached thread does
    // so without holding up the caller.
    std::thread([pid] {
      set_thread_name("tamo-opener");
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is left to be reaped at exit.
  }
  return {};
}

std::expected<void, Error> launch_with_xdg_open(const std::string& url) { return spawn_detached(xdg_open_argv(url)); }

Plugin init(Options options) {
  Plugin p;
  p.name = std::string(kPluginName);
  auto launcher = options.launcher ? options.launcher : Launcher(&launch_with_xdg_open);
  p.setup = [launcher](AppHandle& app, const base::json&) -> std::expected<void, Error> {
    app.manage(std::make_shared<OpenerState>(OpenerState{launcher}));
    return {};
  };
  return p;
}

std::expected<void, Error> open_url(const AppHandle& app, const std::string& url) {
  auto st = app.try_state<OpenerState>();
  if (!st) return std::unexpected(Error{"the system opener is not registered"});
  try {
    return st->launcher(url);
  } catch (...) {
    return std::unexpected(Error{"the launcher failed"});
  }
}

}  // namespace shell::opener
