// Settled before the web context exists: the sandbox check, WebKit's private data and
// cache folders, and the languages pages are told.
#include "web_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fs.hpp"
#include "shell/app.hpp"

// Decides how web content may start. check_sandbox() tests bubblewrap through run_check(), which
// spawns a program and condenses its outcome into one line of text; show_start_failure() puts a
// message on screen before any main loop runs. website_data_manager() picks between private
// folders on disk and an in-memory manager, and apply_web_languages() passes on the language list.
// The functions share no state of their own; they read the process environment and the file
// system.
extern char** environ;

namespace shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// A check that hits this limit is reported by run_check() as "it did not end within 10000 ms",
// since the seconds are converted to its millisecond parameter.
constexpr std::chrono::seconds kSandboxCheckLimit{10};
constexpr const char* kSandboxOff = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Leading blank lines and spaces go first, so "\n  bad option\r\nusage" gives "bad option". Text
// without a newline is kept whole up to its trailing blanks, and text of blanks alone gives an
// empty string, which run_check() replaces with the exit status.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// A descriptor of our own, closed when the value goes.
struct Fd {
  int fd = -1;
  // Explicit and not copyable, so a descriptor has one owner and is closed once; -1 means there is
  // nothing to close.
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::optional<std::string> run_check(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return "nothing to run";
  int err[2];
  // Both ends are close-on-exec so the child does not inherit them. The duplicate made onto
  // descriptor 2 below lacks that flag and is the child's one way to write to the pipe.
  if (::pipe2(err, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  Fd err_read(err[0]);
  Fd err_write(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which outlive the spawn call; the list must end in
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (spawned != 0) return "cannot run it: " + std::string(std::strerror(spawned));
  ::close(err_write.fd);
  // The parent's write end has to be closed before reading, or the pipe would never report its
  // end. Setting -1 keeps the destructor from closing the same number a second time.
  err_write.fd = -1;

  // The process's end is seen on its descriptor; its error text is read meanwhile, so a
  // full pipe never holds it up.
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string text;
  bool exited = false;
  bool text_done = false;
  const auto deadline = Clock::now() + limit;
  while (!exited || !text_done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!exited && left <= 0) break;
    // poll() skips entries with a negative descriptor, so a finished source drops out of the wait
    // without changing the array's layout.
    pollfd fds[2] = {{text_done ? -1 : err_read.fd, POLLIN, 0}, {exited ? -1 : ended.fd, POLLIN, 0}};
    // Once it has ended, only what it wrote is read: a child it left behind holding the
    // pipe is not waited for.
    const int n = ::poll(fds, 2, exited ? 0 : static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && exited) break;
    if (fds[0].revents) {
      char buf[512];
      const ssize_t got = ::read(err_read.fd, buf, sizeof buf);
      // Reading goes on after the cap but the bytes are thrown away, so the child can still write.
      // With 4095 bytes kept, one more read of 512 may be added, which makes 4607 the most that is
      // held.
      if (got > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) text_done = true;
    }
    if (fds[1].revents) exited = true;
    // Without a process descriptor (an old kernel) the end of its error output stands
    // for its end.
    if (ended.fd < 0 && text_done) exited = true;
  }
  int status = 0;
  if (!exited) {
    ::kill(pid, SIGKILL);
    // The killed child is still waited for, so that it does not stay behind as a zombie. Its
    // status is not used, as the time-out is the answer.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "it did not end within " + std::to_string(limit.count()) + " ms";
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("cannot wait for it: ") + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  // The child's own words say more than a number, so status_text() is used just when it wrote
  // nothing readable.
  const auto line = first_line(text);
  return line.empty() ? status_text(status) : line;
}

std::expected<void, Error> check_sandbox(const std::string& launcher) {
  // WebKit's own rule: set to anything but "0", the variable switches the sandbox off.
  if (const char* off = std::getenv(kSandboxOff); off && std::strcmp(off, "0") != 0) {
    std::fprintf(stderr, "[tamo] %s is set: web content runs without its sandbox\n", kSandboxOff);
    return {};
  }
  if (::access(launcher.c_str(), X_OK) != 0) {
    return std::unexpected(
        Error{"the web content sandbox needs bubblewrap at " + launcher + " (Debian package bubblewrap)"});
  }
  // A returned text means failure and an empty optional means success, so the branch is entered
  // when the trial sandbox did not work.
  if (auto why = run_check({launcher, "--ro-bind", "/", "/", "true"}, kSandboxCheckLimit)) {
    return std::unexpected(Error{"the web content sandbox cannot start: bubblewrap at " + launcher +
                                 " cannot make a sandbox here (" + *why +
                                 "); it needs user namespaces the kernel allows"});
  }
  return {};
}

void show_start_failure(const std::string& message) {
  // The texts go through "%s" so that a percent sign in a message is not taken for a format.
  // gtk_dialog_run() turns its own loop, and the events left after the destroy are worked off so
  // the dialog leaves the screen.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "The web content sandbox cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

WebKitWebsiteDataManager* website_data_manager(std::string_view identifier) {
  const auto data = data_dir_for(identifier);
  const auto cache = cache_dir_for(identifier);
  if (data && cache) {
    const auto web_data = *data / "WebKit";
    const auto web_cache = *cache / "WebKit";
    bool ok = true;
    // Each application folder comes before its WebKit subfolder. The first failure turns `ok`
    // false and the rest are skipped, so a folder that cannot be made private leads to the
    // ephemeral manager.
    for (const auto& dir : {*data, web_data, *cache, web_cache}) {
      ok = ok && base::ensure_private_dir(dir).has_value() && base::narrow_to_private(dir).has_value();
    }
    if (ok) {
      return webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                             web_cache.c_str(), nullptr);
    }
  }
  return webkit_website_data_manager_new_ephemeral();
}

void apply_web_languages(WebKitWebContext* context, const std::vector<std::string>& languages) {
  // An empty list leaves the context's present setting untouched.
  if (languages.empty()) return;
  std::vector<const gchar*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace shell::gtk
