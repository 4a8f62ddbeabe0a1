// Harness of the end-to-end tests on the real GTK/WebKit backend under Xvfb: a loopback
// https origin with a self-signed certificate made at test start, a temporary home for
// WebKit's data, a closed loopback port, and waits that turn the main loop until a
// condition holds (never fixed sleeps).
//
// Typical use: the fixture's SetUp makes the certificate and the origin
// (set_up_origin); the test runs the application once (run_once), and its scenario,
// which runs inside the application's Ready event (the test's thread is the main thread
// and runs the loop), waits on the page:
//   e2e::set_up_origin(cert_, &origin_);                      // https://127.0.0.1
//   ...
//   e2e::run_once(backend, *cert_, std::move(builder), std::move(context),
//                 [&](shell::AppHandle&, shell::Window& main) { e2e::wait_until(...); });
//
// A test binary that serves on 127.0.0.1:443 sets the ctest property
// RESOURCE_LOCK tamo-loopback-443 (see CMakeLists.txt here), so the tests of one ctest
// run never race for the port; set_up_origin also holds a lock file of the machine
// (/tmp/tamo-loopback-443.lock) until the program ends, so that test runs of other
// checkouts wait for the port instead of sharing it. Where the port cannot be had,
// tests skip with why (and fail under CI=true).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "shell/gtk.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace tamo::e2e {

using namespace std::chrono_literals;

// Why a test that needs a display cannot run here (DISPLAY unset), or nothing.
std::optional<std::string> display_missing();

// Points HOME and the XDG data, cache, config (and, when unset, runtime) folders at a
// fresh temporary folder for the life of the value; restores them afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A self-signed certificate for 127.0.0.1 (subjectAltName IP:127.0.0.1), made with the
// openssl tool in a temporary folder; the folder goes with the value.
struct Certificate {
  std::string dir;
  std::string cert_pem;
  std::string key_pem;
  static std::expected<std::shared_ptr<Certificate>, std::string> make();
  ~Certificate();
};

struct Page {
  std::string mime_type = "text/html; charset=utf-8";
  std::string body;
  int status = 200;
  // When set, the first half of the body goes out, then the server's worker calls this
  // and sends the rest when it returns: a response held open for as long as a test wants.
  std::function<void()> hold;
};

// One request as a handler sees it.
struct Request {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;    // without the query
  std::string body;
};

// An https server on 127.0.0.1 serving fixed pages, on a thread "tamo-e2e-https". Every
// request's path is logged. A handler, when set, answers first, for any method; what it
// passes on (nothing) goes to the fixed pages for GET. Unknown paths answer 404.
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts serving. The error text says why
  // the port could not be bound (443 needs root).
  std::expected<void, std::string> start(int port, const Certificate& cert);
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1" on port 443, else "https://127.0.0.1:<port>".
  std::string origin() const;

  void set_page(const std::string& path, Page page);
  // Called on the server's worker threads.
  void set_handler(std::function<std::optional<Page>(const Request&)> handler);
  // Paths requested so far (with their query), in order.
  std::vector<std::string> requests() const;
  bool was_requested(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed): connections are refused
// at once. Not one of WebKit's blocked ports.
int closed_port();

// Turns the default main context until `done()` holds or `timeout` passes; true when it
// held. Call on the main thread (inside the running application).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s);

// Lets the main loop run for what is pending now, without waiting for anything.
void drain_main_loop();

// The first steps of an end-to-end fixture's SetUp: the display is there, `cert` is a
// fresh certificate for 127.0.0.1 and, when `origin` is given, it serves on
// 127.0.0.1:443; from here on the port is this program's (see above; a program that binds
// it itself calls this first). A missing display or port skips the test (fails it under CI=true), a
// certificate that cannot be made fails it; either way the caller returns next:
//   e2e::set_up_origin(cert_, &origin_);
//   if (IsSkipped() || HasFatalFailure()) return;
void set_up_origin(std::shared_ptr<Certificate>& cert, HttpsServer* origin);

// What a test does inside the running application, with its main window.
using Scenario = std::function<void(shell::AppHandle&, shell::Window&)>;

// Builds the application on `backend`, which trusts `cert` for 127.0.0.1, and runs it
// once: after Ready, `scenario` runs with the main window inside the loop, then the
// application exits (unless it is exiting already). `on_event`, when given, sees every
// run event first. Fails the test when the application cannot be built, never becomes
// ready or exits with another code than 0.
void run_once(const std::shared_ptr<shell::gtk::Backend>& backend, const Certificate& cert, shell::Builder builder,
              shell::Context context, const Scenario& scenario, const shell::RunEventHandler& on_event = nullptr);

// Takes a snapshot of the window into the file `png` and checks that it is a PNG image
// of more than `min_bytes` bytes. Call on the main thread; a failed snapshot is a fatal
// failure (ASSERT_NO_FATAL_FAILURE around the call returns on it).
void expect_png_snapshot(shell::gtk::Backend& backend, const std::string& window, const std::string& png,
                         std::uintmax_t min_bytes);

// Evaluates `script` in the window's page and waits for the result.
std::expected<base::json, std::string> eval(const shell::Window& window, const std::string& script,
                                            std::chrono::milliseconds timeout = 15s);

// Evaluates `expression` (which may give a promise) and waits until it settles: its
// value, or the rejection's text as the error.
std::expected<base::json, std::string> eval_async(const shell::Window& window, const std::string& expression,
                                                  std::chrono::milliseconds timeout = 15s);

}  // namespace tamo::e2e
