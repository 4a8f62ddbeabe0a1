/*
 * Runs the end-to-end tests' surroundings: a throwaway home, an openssl-made certificate, an https
 * server and helpers that drive one application run. Control stays on the test's thread. run_once
 * enters the application's loop, the scenario runs inside its Ready event, and eval, eval_async
 * and expect_png_snapshot wait through wait_until, which turns the GLib loop so their callbacks
 * can arrive. The server answers on httplib worker threads and shares its pages, handler and
 * request log with the test under one mutex. set_up_origin has to come first, since it takes the
 * port lock before the server binds.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/runtime.hpp"
#include "support/need.hpp"

extern char** environ;

namespace tamo::e2e {

std::optional<std::string> display_missing() {
  // An empty DISPLAY counts as unset, because X clients cannot connect with either.
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return std::string("DISPLAY is not set: these tests need an X server (scripts/test starts Xvfb)");
  return std::nullopt;
}

namespace {

// mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated buffer
// rather than the string's own constant text. An empty result means that the folder could not be
// made.
std::string make_temp_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::string(buf.data());
}

}  // namespace

// ---- temporary home ---------------------------------------------------------------------

TempHome::TempHome() : dir_(make_temp_dir("tamo-e2e-home-")) {
  auto set = [&](const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // An empty optional records that the variable did not exist, so the destructor removes it
    // again instead of leaving it set to an empty string.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name, value.c_str(), 1);
  };
  // The folders exist before the variables point at them. GLib keeps the XDG folders from their
  // first lookup, so a TempHome has to be made before anything asks GLib for them.
  std::filesystem::create_directories(dir_ + "/.local/share");
  std::filesystem::create_directories(dir_ + "/.cache");
  std::filesystem::create_directories(dir_ + "/.config");
  set("HOME", dir_);
  set("XDG_DATA_HOME", dir_ + "/.local/share");
  set("XDG_CACHE_HOME", dir_ + "/.cache");
  set("XDG_CONFIG_HOME", dir_ + "/.config");
  // A runtime folder that is already set is kept, as sockets of the running session may live
  // there. A new one gets owner-only access, which the XDG rules demand.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    set("XDG_RUNTIME_DIR", dir_ + "/run");
  }
}

TempHome::~TempHome() {
  // The environment is restored before the folder goes, so no variable is left naming a deleted
  // path.
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor; what
  // cannot be deleted stays behind.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- certificate ------------------------------------------------------------------------

std::expected<std::shared_ptr<Certificate>, std::string> Certificate::make() {
  // The value is created before any step that can fail, so each early return below drops the last
  // reference and the destructor removes the folder with whatever openssl had written.
  auto c = std::make_shared<Certificate>();
  c->dir = make_temp_dir("tamo-e2e-cert-");
  if (c->dir.empty()) return std::unexpected(std::string("cannot create a temporary folder"));
  c->cert_pem = c->dir + "/cert.pem";
  c->key_pem = c->dir + "/key.pem";
  std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-keyout", c->key_pem, "-out", c->cert_pem, "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"};
  // argv holds pointers into the strings of args, so args must not be changed or destroyed before
  // the spawn. The closing null pointer marks the end of the list. No shell is involved, so the
  // paths need no quoting.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 are sent to /dev/null so that openssl's progress output does not mix with
  // the test log.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno, hence the test
  // of rc.
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(std::string("cannot run openssl"));
  int status = 0;
  // status is read only once waitpid has succeeded. An openssl ended by a signal counts as a
  // failure too, since WIFEXITED is then false.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::string("openssl could not make the certificate"));
  }
  return c;
}

Certificate::~Certificate() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// ---- https server -----------------------------------------------------------------------

struct HttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Guards pages, handler and requests, which worker threads use while the test changes or reads
  // them. server and thread are outside it: start and stop are to be called from one thread.
  mutable std::mutex mu;
  std::map<std::string, Page> pages;
  std::function<std::optional<Page>(const Request&)> handler;
  std::vector<std::string> requests;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {}
HttpsServer::~HttpsServer() { stop(); }

std::expected<void, std::string> HttpsServer::start(int port, const Certificate& cert) {
  // stop clears the server pointer, so a stopped server can be started again; its pages, handler
  // and request log carry over.
  if (impl_->server) return std::unexpected(std::string("already started"));
  auto server = std::make_unique<httplib::SSLServer>(cert.cert_pem.c_str(), cert.key_pem.c_str());
  if (!server->is_valid()) return std::unexpected(std::string("the TLS server could not load its certificate"));
  // Stopping waits for idle keep-alive connections: keep that wait short.
  server->set_keep_alive_timeout(1);
  // The web engine opens several connections at once: a worker for each and a long
  // listen queue, so none is reset or kept waiting. The listening socket is not handed
  // to the web engine's child processes (they would keep the port after the test).
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  int listen_sock = -1;
  server->set_socket_options([&listen_sock](socket_t sock) {
    // Setting own socket options replaces httplib's defaults, so they are applied here by hand.
    // The callback runs during the bind below, which is how listen_sock gets its value.
    httplib::default_socket_options(sock);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    listen_sock = sock;
  });
  Impl* impl = impl_.get();
  const auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    std::string target = req.path;
    if (!req.params.empty()) {
      std::string q;
      // The query is put together from the decoded parameters and not encoded again, so the log
      // can differ from what was sent: a value sent as a%20b is logged with a space.
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      target += "?" + q;
    }
    std::optional<Page> page;
    std::function<std::optional<Page>(const Request&)> handler;
    {
      std::lock_guard lk(impl->mu);
      impl->requests.push_back(target);
      // The handler is copied under the lock and called after its release. It may therefore block,
      // or call set_page or requests on this server, without a deadlock on the mutex.
      handler = impl->handler;
    }
    if (handler) page = handler(Request{req.method, req.path, req.body});
    if (!page && req.method == "GET") {
      std::lock_guard lk(impl->mu);
      if (auto it = impl->pages.find(req.path); it != impl->pages.end()) page = it->second;
    }
    if (!page) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = page->status;
    if (!page->hold) {
      res.set_content(page->body, page->mime_type.c_str());
      return;
    }
    // With an 11-byte body, half is 5: the first call writes bytes 0 to 4, the next comes with
    // offset 5, waits in hold and writes the other 6. With a 1-byte body half is 0, so hold runs
    // before any of the body is sent. The lambda owns copies of body and hold because page is gone
    // by the time it is called.
    const std::size_t half = page->body.size() / 2;
    res.set_content_provider(page->body.size(), page->mime_type,
                             [body = page->body, hold = page->hold, half](std::size_t offset, std::size_t,
                                                                          httplib::DataSink& sink) {
                               if (offset == 0 && half > 0) return sink.write(body.data(), half);
                               hold();
                               return sink.write(body.data() + offset, body.size() - offset);
                             });
  };
  server->Get(".*", serve);
  server->Post(".*", serve);
  server->Put(".*", serve);
  server->Patch(".*", serve);
  server->Delete(".*", serve);
  int bound = 0;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(std::string("cannot bind a free port on 127.0.0.1"));
  } else {
    if (!server->bind_to_port("127.0.0.1", port)) {
      return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port) +
                             (port < 1024 ? " (a privileged port; the tests run as root in CI)" : ""));
    }
    bound = port;
  }
  // httplib already listens after binding, with a short queue. Calling listen again on the same
  // socket only raises the queue length.
  if (listen_sock >= 0) ::listen(listen_sock, SOMAXCONN);
  port_ = bound;
  // Stored only after the bind has succeeded, so a failed start leaves the object stopped and a
  // later start can try again.
  impl_->server = std::move(server);
  httplib::SSLServer* s = impl_->server.get();
  impl_->thread = std::thread([s] {
    shell::set_thread_name("tamo-e2e-https");
    s->listen_after_bind();
  });
  // Waits up to about a second (500 turns of 2 ms) for the accept loop. httplib's stop has no
  // effect on a server that is not running yet, and the join in stop would then have nothing to
  // end it.
  for (int i = 0; i < 500 && !s->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void HttpsServer::stop() {
  if (!impl_->server) return;
  // The order matters: stop ends listen_after_bind, the join waits for the thread that still uses
  // the raw server pointer, and only then is the server destroyed.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string HttpsServer::origin() const {
  // 443 is the default https port, and browsers leave it out of an origin, so a comparison with a
  // page's origin needs the short form.
  return port_ == 443 ? std::string("https://127.0.0.1") : "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::set_page(const std::string& path, Page page) {
  std::lock_guard lk(impl_->mu);
  impl_->pages[path] = std::move(page);
}

void HttpsServer::set_handler(std::function<std::optional<Page>(const Request&)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool HttpsServer::was_requested(const std::string& path) const {
  // Works on the copy that requests returns. For "/a", both "/a" and "/a?x=1" match, but "/ab"
  // does not.
  for (const auto& r : requests()) {
    if (r == path || r.rfind(path + "?", 0) == 0) return true;
  }
  return false;
}

// ---- loopback port ---------------------------------------------------------------------

int closed_port() {
  // Port 0 lets the kernel choose a free port and getsockname tells which one. listen is not
  // called on it. The result is 0 when any step fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- main loop --------------------------------------------------------------------------

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* ctx = g_main_context_default();
  while (true) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout, and one that became true in the last turn still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A wake-up source bounds each turn, so the deadline is checked even when nothing
    // else happens.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    // When another event ended the turn, the tick is still attached; without this, unused ticks
    // would pile up in the context. Destroying one that has already fired does no harm. The unref
    // then drops the reference from its creation.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
}

void drain_main_loop() {
  GMainContext* ctx = g_main_context_default();
  // Stops at the first turn that dispatches nothing. The limit of 1000 turns keeps a source that
  // is ready again each time from holding the loop here forever.
  for (int i = 0; i < 1000 && g_main_context_iteration(ctx, FALSE); ++i) {
  }
}

// ---- fixtures ---------------------------------------------------------------------------

namespace {

// Test runs of other checkouts on the same machine, or a second ctest, serve
// 127.0.0.1:443 too, and the test servers bind with SO_REUSEPORT: two of them would both
// listen, and the kernel would hand each new connection to either, so a page loads from
// the other run's server, with a certificate this run does not trust. A lock on one file
// of the machine keeps the port to one test program at a time: taken before the program
// first binds the port, held until it ends (the descriptor is not inherited, so the web
// engine's child processes do not keep it). Among the tests of one ctest run, the
// RESOURCE_LOCK does the same. Nothing, or why the port stays taken.
constexpr const char* kPortLock = "/tmp/tamo-loopback-443.lock";
constexpr auto kPortWait = std::chrono::seconds(120);

std::optional<std::string> hold_port_443() {
  static std::mutex mu;
  // The descriptor that holds the lock, or -1. Once it is set, later calls return at once; a
  // failed attempt leaves it at -1, so the next call tries again.
  static int held = -1;
  std::lock_guard lock(mu);
  if (held >= 0) return std::nullopt;
  const int fd = ::open(kPortLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("cannot open ") + kPortLock + ": " + std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + kPortWait;
  // The lock is polled without blocking, as a blocking flock could not keep to the deadline. A
  // held lock or an interrupting signal leads to another try after 50 ms; any other error ends the
  // wait immediately.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close and the string building below may overwrite errno.
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return err == EWOULDBLOCK ? "another test run kept 127.0.0.1:443 (" + std::string(kPortLock) + ") for " +
                                      std::to_string(kPortWait.count()) + " s"
                                : std::string("cannot lock ") + kPortLock + ": " + std::strerror(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  held = fd;  // for the rest of the program
  return std::nullopt;
}

}  // namespace

void set_up_origin(std::shared_ptr<Certificate>& cert, HttpsServer* origin) {
  if (auto why = display_missing()) TAMO_NEED_SERVICE(*why);
  if (auto why = hold_port_443()) TAMO_NEED_SERVICE(*why);
  auto made = Certificate::make();
  ASSERT_TRUE(made.has_value()) << made.error();
  // Handed out before the origin is looked at, so a caller that passes no origin still gets the
  // certificate and the port lock.
  cert = *made;
  if (!origin) return;
  if (auto r = origin->start(443, *cert); !r) TAMO_NEED_SERVICE("no https origin on 127.0.0.1:443: " + r.error());
}

void run_once(const std::shared_ptr<shell::gtk::Backend>& backend, const Certificate& cert, shell::Builder builder,
              shell::Context context, const Scenario& scenario, const shell::RunEventHandler& on_event) {
  ASSERT_TRUE(backend->allow_tls_certificate("127.0.0.1", cert.cert_pem).has_value());
  auto built = shell::build(std::move(builder), std::move(context), backend);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // ran is set before the scenario starts, so a further Ready cannot start it twice. The scenario
  // turns the loop itself, so this callback can be entered again while it runs; an ExitRequested
  // seen that way sets exiting, and the exit call after the scenario is left out.
  bool ran = false;
  bool exiting = false;
  auto result = built->run([&](shell::AppHandle& h, const shell::RunEvent& ev) {
    if (on_event) on_event(h, ev);
    if (std::holds_alternative<shell::ExitRequested>(ev.kind)) exiting = true;
    if (!std::holds_alternative<shell::Ready>(ev.kind) || ran) return;
    ran = true;
    if (auto main = h.get_window("main")) {
      scenario(h, *main);
    } else {
      // A non-fatal failure on purpose: a fatal one would return from the callback before h.exit,
      // and the loop would go on running.
      ADD_FAILURE() << "no window main";
    }
    if (!exiting) h.exit(0);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(result.code, 0);
}

void expect_png_snapshot(shell::gtk::Backend& backend, const std::string& window, const std::string& png,
                         std::uintmax_t min_bytes) {
  // Two layers: an empty optional means that the callback has not come yet, while a filled one
  // holds success or the snapshot's error.
  std::optional<std::expected<void, shell::Error>> shot;
  backend.snapshot_png(window, png, [&](std::expected<void, shell::Error> r) { shot = std::move(r); });
  ASSERT_TRUE(wait_until([&] { return shot.has_value(); }));
  ASSERT_TRUE(shot->has_value()) << shot->error().message;
  std::ifstream in(png, std::ios::binary);
  // The zeroed buffer makes a file shorter than 8 bytes fail the signature comparison instead of
  // comparing leftover memory.
  char sig[8] = {};
  in.read(sig, 8);
  EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(std::filesystem::file_size(png), min_bytes);
}

// ---- page scripts -----------------------------------------------------------------------

std::expected<base::json, std::string> eval(const shell::Window& window, const std::string& script,
                                            std::chrono::milliseconds timeout) {
  // Shared with the callback, because the answer may come after a timeout, when this function has
  // already returned; the callback then still writes to live memory.
  auto result = std::make_shared<std::optional<std::expected<base::json, shell::Error>>>();
  auto posted = window.eval(script, [result](std::expected<base::json, shell::Error> r) { *result = std::move(r); });
  if (!posted) return std::unexpected("eval not posted: " + posted.error().message);
  if (!wait_until([&] { return result->has_value(); }, timeout)) return std::unexpected(std::string("eval timed out"));
  // Two stars reach the expected inside the optional, and a third reaches its JSON value.
  if (!**result) return std::unexpected((**result).error().message);
  return ***result;
}

std::expected<base::json, std::string> eval_async(const shell::Window& window, const std::string& expression,
                                                  std::chrono::milliseconds timeout) {
  static int next = 1;
  // Each call gets its own slot in the page's window.__e2e, so overlapping calls do not read each
  // other's results.
  const std::string key = std::to_string(next++);
  // The expression is evaluated inside a then callback, so an exception it throws directly becomes
  // a rejection like any other. It stands in "return (...)", so it must be an expression, not
  // statements. undefined is stored as null, because JSON would drop the ok key otherwise. The
  // script itself returns true at once, without waiting for the promise.
  std::string start = "(function(){ window.__e2e = window.__e2e || {}; var k = '" + key +
                      "'; Promise.resolve().then(function(){ return (" + expression +
                      "); }).then(function(v){ window.__e2e[k] = {ok: v === undefined ? null : v}; },"
                      " function(e){ window.__e2e[k] = {err: String(e)}; }); return true; })()";
  if (auto r = eval(window, start, timeout); !r) return std::unexpected(r.error());
  // The timeout applies to the start, to this polling loop and to each probe separately, so a call
  // can take longer than timeout in total.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Gives null until the promise settles. A page that navigates away loses its slot, so the probe
  // keeps giving null and the call ends with the timeout error.
  const std::string probe = "(window.__e2e && window.__e2e['" + key + "']) || null";
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = eval(window, probe, timeout);
    if (!r) return std::unexpected(r.error());
    if (r->is_object()) {
      if (r->contains("ok")) return (*r)["ok"];
      return std::unexpected((*r)["err"].is_string() ? (*r)["err"].get<std::string>() : r->dump());
    }
    // A condition that never holds makes this a pause of about 20 ms that still turns the main
    // loop, which a plain sleep would block.
    wait_until([] { return false; }, 20ms);
  }
  return std::unexpected(std::string("promise did not settle in time"));
}

}  // namespace tamo::e2e
