// The single-instance guard and deep-link hand-over, with real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support.hpp"

// Plays both sides of a hand-over under one identifier and checks which launch becomes the
// instance, what a later one passes on and which peers or socket places are turned away. The
// fixture tests run the instance on a headless application thread that records into a Seen. Later
// launches come from helper processes, or from a second build() in this process whose end_process
// is replaced so that the test survives it. Because records arrive from other threads, a test
// waits on a log before it reads the result. The remaining tests check the folder choice, the
// socket path and the message coding directly.
extern char** environ;

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;
using testing::Log;

// The process id separates test programs running side by side and the counter separates calls
// within one, so they don't meet at the same socket. Process 4711 gets
// "example.tamo.instance-4711-1", then "-2".
std::string unique_id() {
  static int n = 0;
  return "example.tamo.instance-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The defaults also mean "not started". Nothing is released automatically: whoever holds a Child
// closes out and reaps pid with wait_exit().
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts the helper with its standard output on a pipe and gives the read end to the caller. A
// failed pipe or spawn yields a default Child, which is why tests check that pid is above 0. cwd
// applies to the child alone.
Child spawn_helper(const std::string& id, const std::vector<std::string>& args, const std::string& cwd,
                   bool stay = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file actions run in the child in the order they are added. Only descriptor 1 is
  // redirected, so the helper's error messages still reach the test's own standard error.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> env;
  // The copy carries the XDG_RUNTIME_DIR set by the fixture, which makes the helper look for the
  // socket in the same folder as the test.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TAMO_HELPER_IDENTIFIER=" + id);
  if (stay) env.push_back("TAMO_HELPER_STAY=1");
  // Pointers are taken only after env has stopped growing: a reallocation would move the strings
  // and leave these pointers dangling. The same order is kept for argv_s and argv below.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program path takes index 0, so the caller's args start at index 1 of what the instance
  // receives.
  std::vector<std::string> argv_s = {TAMO_INSTANCE_HELPER};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, TAMO_INSTANCE_HELPER, &fa, nullptr, argv.data(), envp.data());
  // The write end closed next must not stay open in this process, or read_all() would never see
  // the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno. The read end is closed here
  // because the default Child cannot carry it.
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  c.out = fds[0];
  return c;
}

// Reads one byte at a time so that nothing after the newline is consumed and the next call starts
// at the next line. It blocks until a line arrives; at end of output it returns what it has,
// possibly nothing.
std::string read_line(int fd) {
  std::string s;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
  return s;
}

// Returns only when the last write end is closed, normally at the helper's exit, so it would hang
// on a helper started with stay.
std::string read_all(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Reaps the child and folds both kinds of ending into one number, as a shell does: a normal exit
// gives its code, a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int wait_exit(pid_t pid) {
  int status = 0;
  // A wait interrupted by a signal is simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every test gets its own runtime folder, working folder and identifier. env is declared after
// runtime_dir and is therefore destroyed before it.
class InstanceTest : public ::testing::Test {
 protected:
  testing::TempDir runtime_dir;
  testing::TempDir work_dir;
  std::unique_ptr<testing::ScopedEnv> env;
  std::string id = unique_id();
  // The mode is set before the variable is used because a runtime folder open to others is passed
  // over in favour of the fallback folder, and the tests would then look in the wrong place.
  void SetUp() override {
    ::chmod(runtime_dir.path.c_str(), 0700);
    env = std::make_unique<testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir.path.c_str());
  }
  // Builds a new context per call, since build() and running_instance() take theirs over. All of
  // them carry the same id, so two applications in one test compete for the same socket.
  Context context() {
    auto c = basic_context(id);
    c.config.plugins = {{"deep-link", {{"desktop", {{"schemes", {"revuriz"}}}}}}};
    return c;
  }
};

// mu guards launches and cwds, which the guard's callback fills on another thread; the two logs
// are used without it. The running application holds references to this object, so the tests
// declare it before the application and it is destroyed later.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> launches;
  std::vector<std::string> cwds;
  Log opened;
  Log launched;
};

// The running instance: the guard's callback brings window "main" forward, as the
// application's does; a native listener counts the deep-link announcements.
std::unique_ptr<headless::AppThread> running_instance(Context ctx, Seen& seen,
                                                      single_instance::Options extra = {}) {
  // The builder is made inside the lambda that AppThread is given. extra is copied into it, while
  // seen stays a reference to the test's object.
  auto t = std::make_unique<headless::AppThread>(
      [&seen, extra] {
        Builder b;
        single_instance::Options o = extra;
        // This replaces any on_second_launch in extra; its other options, such as end_process or
        // message_deadline, are kept.
        o.on_second_launch = [&seen](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
          {
            std::lock_guard lk(seen.mu);
            seen.launches.push_back(args);
            seen.cwds.push_back(cwd);
          }
          if (auto w = app.get_window("main")) {
            (void)w->unminimize();
            (void)w->show();
            (void)w->set_focus();
          }
          // Added last, so that a test which has waited for launched finds the arguments and
          // folder stored and the window calls already made.
          seen.launched.add(app.is_main_thread() ? "main thread" : "worker thread");
        };
        b.plugin(single_instance::init(o));
        b.plugin(deep_link::init());
        b.args = std::vector<std::string>{"tamo"};
        b.set_setup([&seen](AppHandle& app) -> std::expected<void, Error> {
          app.listen(std::string(deep_link::kOpenedEvent), [&seen](const std::string& p) { seen.opened.add(p); });
          auto o = testing::main_window();
          // The window starts hidden and minimized so that the callback's unminimize, show and
          // focus each leave a visible change. The minimize below is also the first request the
          // backend records.
          o.visible = false;
          auto w = app.create_window(o);
          if (!w) return std::unexpected(w.error());
          (void)w->minimize();
          return {};
        });
        return b;
      },
      std::move(ctx));
  return t;
}

// Follows one hand-over from end to end: the helper's silent exit, the callback's arguments and
// folder, the window coming forward and the single link announcement.
TEST_F(InstanceTest, ALaterLaunchHandsOverItsLinkAndEndsWithCodeZero) {
  Seen seen;
  auto app = running_instance(context(), seen);
  ASSERT_TRUE(app->built().has_value()) << app->built().error().message;
  ASSERT_TRUE(app->backend().wait_until_running());

  Child c = spawn_helper(id, {"revuriz://open?path=%2Faufgaben", "--other"}, work_dir.path.string());
  ASSERT_GT(c.pid, 0);
  // Reading to the end before waiting means the helper can't block on a full pipe.
  std::string out = read_all(c.out);
  ::close(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0);
  EXPECT_EQ(out, "");  // no plugin after the guard was set up, and it never became the instance

  // The helper's exit doesn't prove that the callback or the announcement has run yet, so each is
  // waited for separately.
  ASSERT_TRUE(seen.launched.wait_for(1));
  ASSERT_TRUE(seen.opened.wait_for(1));
  {
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.launches.size(), 1u);
    // The first element is the helper's own path, which depends on the build, so only what follows
    // it is compared.
    EXPECT_THAT(std::vector<std::string>(seen.launches[0].begin() + 1, seen.launches[0].end()),
                ElementsAre("revuriz://open?path=%2Faufgaben", "--other"));
    // Both sides are resolved because the same folder may be spelled differently when its path
    // goes through a link.
    EXPECT_EQ(std::filesystem::canonical(seen.cwds[0]), std::filesystem::canonical(work_dir.path));
  }
  EXPECT_THAT(seen.launched.get(), ElementsAre("worker thread"));
  // url() is answered on the main thread after the callback's posted requests.
  auto w = app->handle().get_window("main");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->url().has_value());
  auto s = app->backend().window("main");
  // "minimize" comes from the setup in running_instance(); the other three come from the callback,
  // in its order.
  EXPECT_THAT(s->requests, ElementsAre("minimize", "unminimize", "show", "focus"));
  EXPECT_TRUE(s->visible);
  EXPECT_FALSE(s->minimized);
  EXPECT_TRUE(s->focused);
  // The payload is a JSON array in text form. It holds the link alone: "--other" reaches the
  // callback but is not announced.
  EXPECT_THAT(seen.opened.get(), ElementsAre(R"(["revuriz://open?path=%2Faufgaben"])"));

  // A launch without links: the callback again, no announcement.
  Child plain = spawn_helper(id, {}, work_dir.path.string());
  ::close(plain.out);
  EXPECT_EQ(wait_exit(plain.pid), 0);
  // The log counts from the start of the test, so 2 means the first launch plus this one.
  ASSERT_TRUE(seen.launched.wait_for(2));
  ASSERT_TRUE(w->url().has_value());  // flushes the main thread
  EXPECT_EQ(seen.opened.get().size(), 1u);
}

TEST_F(InstanceTest, AnInstanceKilledWithoutCleaningUpDoesNotBlockTheNextStart) {
  Child first = spawn_helper(id, {}, work_dir.path.string(), /*stay=*/true);
  ASSERT_GT(first.pid, 0);
  // The probe plugin comes after the guard, so this line shows that the guard let the start
  // continue. "primary" follows once build() has returned, so the kill below hits an instance that
  // is fully set up.
  EXPECT_EQ(read_line(first.out), "probe set up");
  EXPECT_EQ(read_line(first.out), "primary");
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_exit(first.pid), 128 + SIGKILL);
  ::close(first.out);
  auto path = single_instance::socket_path(id);
  ASSERT_TRUE(path.has_value());
  // SIGKILL leaves no chance to clean up. Without the leftover file the rest of the test would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists(*path));  // left behind

  Seen seen;
  auto app = running_instance(context(), seen);
  ASSERT_TRUE(app->built().has_value()) << app->built().error().message;
  // And it is the instance now: a later launch hands over to it.
  Child later = spawn_helper(id, {"revuriz://open?path=%2Fx"}, work_dir.path.string());
  ::close(later.out);
  EXPECT_EQ(wait_exit(later.pid), 0);
  ASSERT_TRUE(seen.opened.wait_for(1));
}

// Covers the socket file's whole life: a dead one is replaced at the start, the new one takes a
// hand-over, and it is gone after a normal exit.
TEST_F(InstanceTest, AStaleSocketFileIsReplacedAndTheSocketGoesAtExit) {
  auto path = single_instance::socket_path(id);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), runtime_dir.path);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path->c_str());
    // bind() creates the file and closing the descriptor does not remove it, so the path now names
    // a socket that nobody answers.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened, not removed
  }
  std::atomic<bool> handed_over{false};
  Seen seen;
  single_instance::Options o;
  // Takes the place of ending the process, so that a mistaken hand-over by the first application
  // shows up as a flag and does not end the test run.
  o.end_process = [&] { handed_over = true; };
  auto app = running_instance(context(), seen, o);
  ASSERT_TRUE(app->built().has_value()) << app->built().error().message;
  EXPECT_FALSE(handed_over.load());

  // A second application in this process is a later launch: it hands over and stops.
  Builder b;
  single_instance::Options later;
  later.end_process = [&] { handed_over = true; };
  b.plugin(single_instance::init(later));
  Plugin after;
  after.name = "after";
  std::atomic<bool> after_ran{false};
  after.setup = [&](AppHandle&, const base::json&) -> std::expected<void, Error> {
    after_ran = true;
    return {};
  };
  b.plugin(std::move(after));
  b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Fmeetings"};
  auto second = build(std::move(b), context(), headless::make_backend());
  // Since this end_process returns, build() has to stop by itself: it reports an error, and the
  // plugin after the guard is never set up.
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(handed_over.load());
  EXPECT_FALSE(after_ran.load());
  ASSERT_TRUE(seen.opened.wait_for(1));
  EXPECT_THAT(seen.opened.get(), ElementsAre(R"(["revuriz://open?path=%2Fmeetings"])"));

  app->handle().exit(0);
  // The file is checked only after the application has ended, because the socket goes during its
  // exit.
  app->wait_for_exit();
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(InstanceTest, OnlyPeersOfTheSameUserMayHandOver) {
  // The fields of ucred are process, user and group. Only the user differs between same and other,
  // so the user id decides here.
  ucred same{123, ::geteuid(), ::getegid()};
  ucred other{123, ::geteuid() + 1, ::getegid()};
  ucred root{1, 0, 0};
  EXPECT_TRUE(single_instance::peer_allowed(same, ::geteuid()));
  EXPECT_FALSE(single_instance::peer_allowed(other, ::geteuid()));
  // Root gets no exception: it may hand over only to an instance that itself runs as root.
  EXPECT_EQ(single_instance::peer_allowed(root, ::geteuid()), ::geteuid() == 0);
  EXPECT_FALSE(single_instance::peer_allowed(same, ::geteuid() + 7));
}

TEST_F(InstanceTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Seen seen;
  auto app = running_instance(context(), seen);
  ASSERT_TRUE(app->built().has_value());
  auto path = *single_instance::socket_path(id);
  // Let the other user reach the socket at all, so only the credential check stands.
  ::chmod(runtime_dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  // Encoded before the fork, so the child, which has only the forking thread of a process with
  // several, need not allocate memory.
  std::string body = single_instance::encode_handover({"tamo", "revuriz://open?path=%2Fevil"}, "/");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because after giving up root the process could no longer change
    // it. The child leaves through _exit so that it runs none of the test program's own exit work,
    // and codes 10 and 11 mark a failed preparation.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The guard may close the connection before the writes below: that is a refusal
    // too, not a reason for the signal to end this process.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // A message starts with its length in four bytes, highest first. The upper two are fixed at
    // zero, so this form fits bodies below 65536 bytes: a body of 300 would give 0, 0, 1, 44.
    unsigned char len[4] = {0, 0, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    (void)!::write(fd, len, 4);
    (void)!::write(fd, body.data(), body.size());
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 1 : 0);  // 0: refused without an acknowledgement
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  ::chmod(runtime_dir.path.c_str(), 0700);  // private again, or later launches look elsewhere
  // A launch of this user afterwards is heard; the refused one never was.
  Child c = spawn_helper(id, {"revuriz://open?path=%2Fok"}, work_dir.path.string());
  ::close(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ASSERT_TRUE(seen.opened.wait_for(1));
  EXPECT_THAT(seen.opened.get(), ElementsAre(R"(["revuriz://open?path=%2Fok"])"));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.launches.size(), 1u);
}

// A socket of this process listening on `path` (as a stand-in for some other listener).
int listen_on(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // Nobody calls accept() on this socket; a connection would stay in the queue, where readable()
  // can find it. The caller closes the returned descriptor, and -1 means that bind or listen
  // failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// On a listening socket this means that a connection is waiting to be accepted. With ms at 0 it
// only looks; a timeout or a failed poll counts as not readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Plants something other than a socket at the path in each round and expects the instance to start
// in its place, leaving link targets untouched.
TEST_F(InstanceTest, AnythingButASocketInTheSocketsPlaceIsReplaced) {
  auto path = *single_instance::socket_path(id);
  // A link must not lead the later launch to a listener elsewhere: it is removed, not followed.
  auto decoy_path = work_dir.path / "decoy.sock";
  int decoy = listen_on(decoy_path);
  ASSERT_GE(decoy, 0);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a file", [&] { std::ofstream(path) << "x"; }},
      {"a link to a listener", [&] { std::filesystem::create_symlink(decoy_path, path); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(work_dir.path / "none", path); }},
      {"an empty folder", [&] { std::filesystem::create_directory(path); }},
      {"a folder with things in it",
       [&] {
         std::filesystem::create_directories(path / "inner");
         std::ofstream(path / "inner" / "file") << "x";
         std::filesystem::create_symlink(work_dir.path, path / "link");  // removed, not followed
       }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    // The path is free at this point, because each round ends by checking that its instance has
    // taken the socket away.
    plant();
    Seen seen;
    std::atomic<bool> handed_over{false};
    single_instance::Options o;
    o.end_process = [&] { handed_over = true; };
    auto app = running_instance(context(), seen, o);
    ASSERT_TRUE(app->built().has_value()) << app->built().error().message;
    EXPECT_FALSE(handed_over.load());
    struct stat st {};
    // lstat looks at the path itself; stat would follow a remaining link and report the decoy's
    // socket.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    app->handle().exit(0);
    app->wait_for_exit();
    // symlink_status is needed here because a plain exists() follows links and would call a
    // dangling one absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
  EXPECT_FALSE(readable(decoy, 0));  // nobody ever connected to it
  ::close(decoy);
  // Replacing the link must remove the link only, never the socket it pointed to.
  EXPECT_TRUE(std::filesystem::exists(work_dir.path / "decoy.sock"));
}

// Without a private $XDG_RUNTIME_DIR the fallback folder is used only when it is ours: one
// of ours that is too open is narrowed; anything else in its place (a squatter's folder, a
// link, a file) is never used, and the application runs on its own, saying so.
TEST(InstanceFolder, ASquattedFallbackNeitherStopsTheStartNorIsUsed) {
  testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  testing::TempDir d;
  ::chmod(d.path.c_str(), 0755);  // others may look in, as under /tmp
  const auto fallback = d.path / "tamo-fallback";
  // used tells whether the guard is expected to place its socket in the folder. The application
  // must start in either case.
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool used;
  };
  auto elsewhere = d.path / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  std::vector<Case> cases = {
      {"missing", [] {}, true},
      {"a folder of ours left 0755", [&] { std::filesystem::create_directory(fallback); ::chmod(fallback.c_str(), 0755); },
       true},
      {"a link to a private folder of ours", [&] { std::filesystem::create_directory_symlink(elsewhere, fallback); },
       false},
      {"a file", [&] { std::ofstream(fallback) << "x"; }, false},
  };
  // Only root can give a folder to another user, so this case is left out of ordinary runs.
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user",
                     [&] {
                       std::filesystem::create_directory(fallback);
                       ::chmod(fallback.c_str(), 0700);
                       ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  // The case before's listener may still be taking its own socket away while the folder
  // goes: a removal that met it is tried again.
  const auto clear = [&] {
    std::error_code ec;
    // Tries for about a second, 200 times 5 ms. A missing folder is no error, so the first round
    // passes at once, and a link is removed without touching the folder it points to.
    for (int i = 0; i < 200; ++i) {
      std::filesystem::remove_all(fallback, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "cannot remove " << fallback << ": " << ec.message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    c.plant();
    // A new identifier per case keeps a socket left over from one case from being taken for the
    // next one's.
    const std::string id = unique_id();
    single_instance::Options o;
    o.fallback_folder = fallback;
    std::atomic<bool> handed_over{false};
    o.end_process = [&] { handed_over = true; };
    Builder b;
    b.plugin(single_instance::init(o));
    b.args = std::vector<std::string>{"tamo"};
    ::testing::internal::CaptureStderr();
    auto app = build(std::move(b), basic_context(id), headless::make_backend());
    // Only the messages written during build() are captured, which is where the guard decides
    // whether it can use the folder.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app.has_value()) << app.error().message;
    EXPECT_FALSE(handed_over.load());
    const auto socket = fallback / (id + ".instance");
    struct stat st {};
    if (c.used) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // For the folder planted as 0755 this shows that it was narrowed, not just accepted.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
    } else {
      EXPECT_THAT(err, HasSubstr("[tamo] single instance: "));
      EXPECT_THAT(err, HasSubstr("running without hand-over"));
      // No socket may appear in the planted place, nor, in the next check, in the private folder
      // that the link points to.
      EXPECT_NE(::lstat(socket.c_str(), &st), 0);
      EXPECT_NE(::lstat((elsewhere / (id + ".instance")).c_str(), &st), 0);
    }
  }
  clear();
}

TEST_F(InstanceTest, APeerTricklingItsBytesDoesNotHoldTheListenerFromARealLaunch) {
  // The deadline counts the whole message from the connection, not the quiet between two
  // bytes: every byte comes well inside it, the message as a whole far after it.
  constexpr auto kDeadline = std::chrono::milliseconds(500);
  constexpr auto kEveryByte = std::chrono::milliseconds(50);
  Seen seen;
  single_instance::Options o;
  o.message_deadline = kDeadline;
  auto app = running_instance(context(), seen, o);
  ASSERT_TRUE(app->built().has_value()) << app->built().error().message;
  auto path = *single_instance::socket_path(id);
  // A valid hand-over of 204 bytes: over 10 s for the whole of it, twice the time a later
  // launch waits for its acknowledgement.
  std::string body = single_instance::encode_handover({"tamo", "revuriz://open?path=%2Fslow"}, "/");
  // The added spaces follow the JSON text, so the message stays valid while growing to a known
  // length that fits in one byte.
  body.resize(200, ' ');
  // The length 3 is given explicitly because a string made from the literal alone would end at its
  // first zero byte. Three zeros, the byte 200 and the body make the 204 bytes; at 50 ms each they
  // take about 10.2 s.
  std::string frame = std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body;
  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // Taken before connect(), so the listener's own clock can only start later and the lower bounds
  // checked at the end hold.
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::promise<std::chrono::steady_clock::time_point> cut;
  auto cut_off = cut.get_future();
  std::thread trickle([&] {
    for (char c : frame) {
      // MSG_NOSIGNAL turns a closed connection into a failed send, where SIGPIPE would end the
      // whole test program.
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
        cut.set_value(std::chrono::steady_clock::now());
        return;
      }
      std::this_thread::sleep_for(kEveryByte);
    }
    cut.set_value(std::chrono::steady_clock::time_point::max());  // never cut off
  });

  // A later launch (a second application in this process) queues behind the trickling
  // peer, which the listener took first, and waits for its acknowledgement.
  Builder b;
  std::atomic<bool> handed_over{false};
  single_instance::Options later;
  later.end_process = [&] { handed_over = true; };
  b.plugin(single_instance::init(later));
  b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Fquick"};
  auto second = build(std::move(b), context(), headless::make_backend());
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(handed_over.load());
  // Heard within the later launch's own patience, not after the trickle's 10 s.
  EXPECT_TRUE(seen.opened.wait_for(1, std::chrono::seconds(5)));
  EXPECT_LT(answered - connected, std::chrono::seconds(5));
  EXPECT_THAT(seen.opened.get(), ElementsAre(R"(["revuriz://open?path=%2Fquick"])"));

  // The listener gave up on the trickling peer at its deadline (the peer learns of it at
  // its next byte), and the later launch waited for that.
  const auto when = cut_off.get();
  // Joined before the assertion below, which may leave the test early: destroying a thread that is
  // still joinable ends the program.
  trickle.join();
  ::close(slow);
  ASSERT_NE(when, std::chrono::steady_clock::time_point::max()) << "the trickling peer was never cut off";
  EXPECT_GE(when - connected, kDeadline);
  // An earlier answer would mean that the later launch did not queue behind the trickling peer,
  // and the test would not have tested the deadline.
  EXPECT_GE(answered - connected, kDeadline);
}

TEST_F(InstanceTest, ALaterLaunchHandsNothingToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto path = *single_instance::socket_path(id);
  // The child writes to this pipe once it is listening, so that the launch below can't run before
  // there is a listener to find.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Bound in our folder, then listening as another user: the credentials a client sees
    // are those of the listen() call.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(10);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(11);
    if (::listen(fd, 4) != 0) ::_exit(12);
    (void)!::write(ready[1], "r", 1);
    if (!readable(fd, 10000)) ::_exit(13);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    // Waits up to two seconds for data. A connection closed without a word also becomes readable,
    // but then read() returns 0, which counts as told nothing.
    ssize_t n = readable(c, 2000) ? ::read(c, buf, sizeof buf) : 0;
    ::_exit(n > 0 ? 1 : 0);  // 0: connected to, and told nothing
  }
  ASSERT_GT(pid, 0);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  Builder b;
  std::atomic<bool> handed_over{false};
  single_instance::Options later;
  later.end_process = [&] { handed_over = true; };
  b.plugin(single_instance::init(later));
  b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Fsecret"};
  auto second = build(std::move(b), context(), headless::make_backend());
  // The launch neither becomes the instance nor reports a hand-over: build() fails with an error
  // of its own and end_process is not called.
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message, HasSubstr("another user"));
  EXPECT_FALSE(handed_over.load());
  EXPECT_EQ(wait_exit(pid), 0);
}

// Each pair holds a value for XDG_RUNTIME_DIR and the folder expected from it. Mode 0711, which
// lets others only pass through, is already too open, and a link is turned down even though its
// target is accepted.
TEST(InstanceFolder, XdgRuntimeDirIsUsedOnlyWhenItIsAPrivateFolderOfOurs) {
  testing::TempDir d;
  const auto fallback = std::filesystem::path("/tmp/tamo-" + std::to_string(::geteuid()));
  auto own = d.path / "own";
  std::filesystem::create_directory(own);
  ::chmod(own.c_str(), 0700);
  auto open = d.path / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0711);
  auto link = d.path / "link";
  std::filesystem::create_directory_symlink(own, link);
  auto file = d.path / "file";
  std::ofstream(file) << "x";
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases = {
      {own, own},
      {open, fallback},
      {link, fallback},
      {file, fallback},
      {d.path / "missing", fallback},
  };
  for (const auto& [runtime, want] : cases) {
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    auto path = single_instance::socket_path("example.tamo.folder-test");
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(path->parent_path(), want) << runtime;
  }
}

TEST(InstanceFolder, WithoutXdgRuntimeDirAPrivateFolderUnderTmpIsUsed) {
  testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto path = single_instance::socket_path("example.tamo.folder-test");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(path->parent_path(), "/tmp/tamo-" + std::to_string(::geteuid()));
  EXPECT_EQ(path->filename(), "example.tamo.folder-test.instance");
  struct stat st {};
  // By the time socket_path() returns, the folder must exist, be private and belong to this user.
  ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  testing::TempDir d;
  auto open = d.path / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // The check itself only reports: a folder that is too open is refused here, not narrowed, and
  // passes once its mode is changed.
  EXPECT_FALSE(single_instance::check_private_folder(open).has_value());
  ::chmod(open.c_str(), 0700);
  EXPECT_TRUE(single_instance::check_private_folder(open).has_value());
  auto link = d.path / "link";
  std::filesystem::create_directory_symlink(open, link);
  EXPECT_FALSE(single_instance::check_private_folder(link).has_value());
  // The identifier becomes a file name, so it may be neither empty nor contain a slash. The 200
  // characters fail because a Unix socket address has room for only 108 bytes of path on Linux.
  EXPECT_FALSE(single_instance::socket_path("").has_value());
  EXPECT_FALSE(single_instance::socket_path("a/b").has_value());
  EXPECT_FALSE(single_instance::socket_path(std::string(200, 'x')).has_value());
}

TEST(InstanceHandover, MessagesRoundTripAndMalformedOnesAreRefused) {
  auto h = single_instance::decode_handover(single_instance::encode_handover({"tamo", "revuriz://x"}, "/home/u"));
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(h->args, ElementsAre("tamo", "revuriz://x"));
  EXPECT_EQ(h->cwd, "/home/u");
  // In turn: no JSON at all, not an object, cwd missing, args not an array, and an argument that
  // is not a string.
  for (const char* bad : {"", "[]", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})"}) {
    EXPECT_FALSE(single_instance::decode_handover(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace shell
