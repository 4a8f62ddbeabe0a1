// The assembled application on the real GTK/WebKit backend, against a loopback https
// origin on 127.0.0.1:443 that stands in for the web application: the start page and
// its hand-over, targets and the remembered page, the tamo-app commands through the
// bridge, links and new windows under the frame guard, the offline page and its retry,
// the page request bridge through the page's fetch, the Window menu's tab lines, and
// screenshots of the loading and the offline page.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/entries.hpp"
#include "app/nav.hpp"
#include "app/tamo_api.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "navigation/deep_link.hpp"
#include "app_run.hpp"
#include "harness.hpp"
#include "shell/gtk.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/shell.hpp"
#include "support/need.hpp"

namespace {

using namespace tamo;
using namespace std::chrono_literals;
namespace app = tamo_app_lib;
using ::testing::HasSubstr;

const char* kOrigin = "https://127.0.0.1";

std::string page(const std::string& title, const std::string& body = {}) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body><h1>" + title +
         "</h1>" + body + "</body></html>";
}

// The web application's in-page navigation, as the real one offers it.
const char* kNavigateScript =
    "<script>window.__tamoNavigate = function (p) { location.href = p; };</script>";

// A listening socket on 127.0.0.1:443 that never answers: loads to the origin hang.
class SilentListener {
 public:
  // The port may still be held for a moment by a server that just stopped.
  bool start() {
    for (int i = 0; i < 100; ++i) {
      if (try_start()) return true;
      stop();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool try_start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Closed connections of an earlier server can linger on the port (also in the web
    // engine's child processes, which inherit them); the test servers bind the same way.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0) return true;
    error = std::strerror(errno);
    return false;
  }
  std::string error;
  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~SilentListener() { stop(); }

 private:
  int fd_ = -1;
};

class AppOnWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<e2e::TempHome>();
    // The web application is the loopback origin.
    auto e = base::build_endpoints();
    e.app_host = "127.0.0.1";
    base::set_endpoints_for_tests(e);
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    e2e::set_up_origin(cert_, nullptr);
    if (IsSkipped() || HasFatalFailure()) return;
    // Is 443 ours to bind at all?
    {
      SilentListener probe;
      if (!probe.try_start()) TAMO_NEED_SERVICE("no https origin on 127.0.0.1:443: " + probe.error);
    }
    static std::atomic<int> n{0};
    identifier_ = "example.tamo.e2e" + std::to_string(::getpid()) + "x" + std::to_string(n++);
  }

  void serve() {
    auto r = origin_.start(443, *cert_);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::filesystem::path data_dir() const {
    return std::filesystem::path(home_->path()) / ".local/share" / identifier_;
  }

  // Runs the assembled application once; `scenario` runs inside the loop after Ready.
  // Links the application opens are recorded, not opened.
  void run(const e2e::Scenario& scenario, std::vector<std::string> args = {"tamo"}) {
    backend_ = shell::gtk::make_backend();
    e2e::run_app(backend_, *cert_, identifier_, scenario, std::move(args), [this](shell::Builder& b) {
      for (auto& p : b.plugins) {
        if (p.name != shell::opener::kPluginName) continue;
        shell::opener::Options o;
        o.launcher = [this](const std::string& url) -> std::expected<void, shell::Error> {
          std::lock_guard lk(mu_);
          opened_.push_back(url);
          return {};
        };
        p = shell::opener::init(std::move(o));
      }
    });
  }

  // The page is `url` and has loaded.
  static bool on_page(shell::Window& w, const std::string& url) {
    return e2e::wait_until([&] {
      if (w.url().value_or("") != url) return false;
      // The document itself, not only the view's pending address.
      return e2e::eval(w, "document.readyState === 'complete' ? location.href : ''", 2s).value_or(base::json()) == url;
    });
  }

  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

  void screenshot(const std::string& name) {
    const std::filesystem::path dir = TAMO_E2E_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    e2e::expect_png_snapshot(*backend_, "main", (dir / (name + ".png")).string(), 2000);
  }

  static inline std::unique_ptr<e2e::TempHome> home_;
  std::shared_ptr<e2e::Certificate> cert_;
  e2e::HttpsServer origin_;
  std::shared_ptr<shell::gtk::Backend> backend_;
  std::string identifier_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

std::string text_of(shell::Window& w, const std::string& id) {
  return e2e::eval(w, "document.getElementById('" + id + "').textContent").value_or(base::json("")).get<std::string>();
}

TEST_F(AppOnWebKit, StartHandOverTargetAndTheRememberedPage) {
  serve();
  origin_.set_page("/", {.body = page("Start", kNavigateScript)});
  origin_.set_page("/aufgaben", {.body = page("Aufgaben", kNavigateScript)});

  // A link the process starts with waits for the web application's first load.
  run(
      [&](shell::AppHandle& h, shell::Window& main) {
        EXPECT_EQ(e2e::eval(main, "navigator.userAgent").value_or(base::json()),
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                  "RevuRiz/2.1.0 (macos)");
        ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/aufgaben"));
        EXPECT_TRUE(origin_.was_requested("/"));  // the hand-over went to the root first
        EXPECT_FALSE(app::pending_target(*h.try_state<app::NavState>()));
        EXPECT_EQ(e2e::eval(main, "document.title").value_or(base::json()), "Aufgaben");
      },
      {"tamo", "revuriz://open?path=%2Faufgaben"});
  // Quitting remembered the page.
  EXPECT_EQ(base::read_file(data_dir() / "last-page.json"), R"({"path":"/aufgaben"})");

  // The next start hands over to it at once.
  const auto before = origin_.requests().size();
  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/aufgaben"));
    const auto requests = origin_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before], "/aufgaben");
  });
}

TEST_F(AppOnWebKit, TamoAppCommandsThroughTheBridgeAndRefusedFrames) {
  serve();
  // A sandboxed frame (an origin of its own) tries the relay's wire form itself.
  const std::string frame = R"JS(
    document.addEventListener('tamo:reply', function (e) {
      parent.postMessage({reply: JSON.parse(e.detail).reply}, '*');
    });
    document.dispatchEvent(new CustomEvent('tamo:invoke', {detail: JSON.stringify(
      {id: 1, cmd: 'tamo-app|info', args: {}, frame: {url: 'https://127.0.0.1/', top: true}})}));)JS";
  std::string srcdoc = "<script>" + frame + "</script>";
  std::string escaped;
  for (char c : srcdoc) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  e2e::HttpsServer other;
  ASSERT_TRUE(other.start(0, *cert_).has_value());
  other.set_page("/frame", {.body = page("Fremd")});
  origin_.set_page("/", {.body = page("Start")});
  origin_.set_page("/framed",
                   {.body = page("Framed", "<script>window.replies = []; addEventListener('message', function (e) "
                                           "{ replies.push(e.data); });</script><iframe sandbox=\"allow-scripts\" "
                                           "srcdoc=\"" + escaped + "\"></iframe><iframe src=\"" + other.origin() +
                                           "/frame\"></iframe>")});

  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    auto info = e2e::eval_async(main, "window.__TAMO__.invoke('tamo-app|info', {})");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["platform"], "macos");
    EXPECT_EQ((*info)["version"], "2.1.0");
    EXPECT_EQ((*info)["features"].front(), "navigate");

    auto got = e2e::eval_async(main, "window.__TAMO__.invoke('tamo-app|settings_get', {})");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["startPath"], nullptr);
    auto set = e2e::eval_async(
        main, "window.__TAMO__.invoke('tamo-app|settings_set', {patch: {recorder: {quality: 'high'}, startPath: '/notizen'}})");
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ((*set)["recorder"]["quality"], "high");
    EXPECT_EQ((*set)["startPath"], "/notizen");
    EXPECT_EQ(base::read_file(data_dir() / "settings.json"),
              R"({"recorder":{"quality":"high","systemAudio":false,"wifiOnly":false},"startPath":"/notizen"})");
    auto again = e2e::eval_async(main, "window.__TAMO__.invoke('tamo-app|settings_get', {})");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *set);
    auto refused = e2e::eval_async(main,
                                   "window.__TAMO__.invoke('tamo-app|settings_set', {patch: {theme: 'dark'}})"
                                   ".then(function () { return 'resolved'; }, function (e) { return e; })");
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(*refused, (base::json{{"error", "invalid"}}));

    // Frames: the sandboxed one is refused by the bridge; the one of another origin is
    // not even loaded.
    const std::string framed = std::string(kOrigin) + "/framed";
    ASSERT_TRUE(main.navigate(framed).has_value());
    ASSERT_TRUE(on_page(main, framed));
    base::json replies;
    EXPECT_TRUE(e2e::wait_until([&] {
      replies = e2e::eval(main, "window.replies || []").value_or(base::json::array());
      return !replies.empty();
    })) << replies.dump();
    for (const auto& r : replies) {
      auto reply = shell::bridge::parse_reply(r.value("reply", std::string()));
      ASSERT_TRUE(reply.has_value()) << r.dump();
      EXPECT_FALSE(reply->ok);
      EXPECT_THAT(reply->value.dump(), HasSubstr("not the top frame"));
    }
    e2e::drain_main_loop();
    EXPECT_FALSE(other.was_requested("/frame"));
    EXPECT_TRUE(opened().empty());
  });
}

// The browser sign-in from the page: the opened sign-in address carries the S256
// challenge of the verifier the page receives once the callback link arrives.
TEST_F(AppOnWebKit, SignInThroughTheBrowserAndTheCallbackLink) {
  serve();
  origin_.set_page("/", {.body = page("Start")});
  run([&](shell::AppHandle& h, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    ASSERT_TRUE(e2e::eval(main, "window.signin = null; window.__TAMO__.invoke('tamo-auth|start', "
                                "{loginHint: 'anna@example.de'}).then(function (r) { window.signin = r; }, "
                                "function (e) { window.signin = {failed: e}; }), true")
                    .has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return !opened().empty(); }));
    const std::string url = opened().front();
    const std::string prefix = std::string(kOrigin) + "/auth/microsoft?state=app%3Ad%3A";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string challenge = url.substr(prefix.size(), 43);
    EXPECT_NE(url.find("login_hint=anna%40example.de"), std::string::npos) << url;

    const std::string code = "SplxlOBeZQQYbYS6WxSbIA_SplxlOBeZQQYbYS6WxSb";
    ASSERT_TRUE(shell::deep_link::deliver(h, {"revuriz://auth-callback?code=" + code}).has_value());
    base::json got;
    ASSERT_TRUE(e2e::wait_until([&] {
      got = e2e::eval(main, "window.signin").value_or(base::json());
      return !got.is_null();
    }));
    ASSERT_TRUE(got.contains("verifier")) << got.dump();
    EXPECT_EQ(got["code"], code);
    EXPECT_EQ(tamo_navigation::pkce_challenge(got["verifier"].get<std::string>()), challenge);
  });
}

TEST_F(AppOnWebKit, LinksAndNewWindows) {
  serve();
  origin_.set_page("/", {.body = page("Start")});
  origin_.set_page("/links", {.body = page("Links", "<a id=same href=/notizen>same</a>"
                                                    "<a id=out href=\"https://outside.example/x\">out</a>"
                                                    "<a id=blank target=_blank href=\"/aufgaben\">blank</a>")});
  origin_.set_page("/notizen", {.body = page("Notizen")});
  origin_.set_page("/aufgaben", {.body = page("Aufgaben")});
  origin_.set_page("/popup", {.body = page("Popup")});

  run([&](shell::AppHandle& h, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    const std::string links = std::string(kOrigin) + "/links";
    ASSERT_TRUE(main.navigate(links).has_value());
    ASSERT_TRUE(on_page(main, links));

    // An outside link goes to the system's browser and is not loaded.
    auto clicked = e2e::eval(main, "document.getElementById('out').click(), true");
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
    ASSERT_TRUE(e2e::wait_until([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://outside.example/x"});
    e2e::drain_main_loop();
    EXPECT_EQ(main.url().value_or(""), links);

    // A same-origin link loads in the window.
    ASSERT_TRUE(e2e::eval(main, "document.getElementById('same').click(), true").has_value());
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/notizen"));

    // target=_blank to the web application loads in the main view; no window opens.
    ASSERT_TRUE(main.navigate(links).has_value());
    ASSERT_TRUE(on_page(main, links));
    ASSERT_TRUE(e2e::eval(main, "document.getElementById('blank').click(), true").has_value());
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/aufgaben"));
    EXPECT_EQ(h.windows().size(), 1u);

    // window.open opens no window (a page of the web application goes to the main view).
    EXPECT_EQ(e2e::eval(main, "window.open('/popup') === null").value_or(base::json()), true);
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/popup"));
    EXPECT_EQ(h.windows().size(), 1u);
    EXPECT_EQ(opened().size(), 1u);

    // A download the page makes from a blob of its own is saved; the page stays.
    const std::string popup = std::string(kOrigin) + "/popup";
    ASSERT_TRUE(e2e::eval(main, "var a = document.createElement('a'); a.download = 'bericht-e2e.txt'; "
                                "a.href = URL.createObjectURL(new Blob(['Inhalt'], {type: 'text/plain'})); "
                                "document.body.appendChild(a); a.click(), true")
                    .has_value());
    std::filesystem::path saved;
    EXPECT_TRUE(e2e::wait_until([&] {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(home_->path(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "bericht-e2e.txt" && std::filesystem::file_size(it->path(), ec) == 6) {
          saved = it->path();
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(base::read_file(saved), "Inhalt");
    EXPECT_EQ(main.url().value_or(""), popup);
  });
}

TEST_F(AppOnWebKit, StartPageLoadingOfflineAndRetry) {
  // The last page the user was on, so the failed load has a path to return to.
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "last-page.json") << R"({"path":"/notizen"})";
  origin_.set_page("/notizen", {.body = page("Notizen")});
  SilentListener silent;
  ASSERT_TRUE(silent.start()) << silent.error;

  run([&](shell::AppHandle&, shell::Window& main) {
    // Loading: the hand-over waits for an origin that does not answer.
    base::json lang;
    ASSERT_TRUE(e2e::wait_until([&] {
      lang = e2e::eval(main, "(document.getElementById('loading') && !document.getElementById('loading').hidden && "
                             "document.getElementById('offline').hidden) ? document.documentElement.lang : null", 2s)
                 .value_or(base::json());
      return lang.is_string();
    }));
    const bool german = lang == "de";
    // German exactly when the engine's language is German, and so exactly when the
    // menus are German (with no preferred language, as under C.UTF-8, both are).
    const auto engine_lang = e2e::eval(main, "navigator.language || ''").value_or(base::json("")).get<std::string>();
    EXPECT_EQ(german, engine_lang.rfind("de", 0) == 0 || engine_lang.rfind("DE", 0) == 0) << engine_lang;
    EXPECT_EQ(german, app::entries::preferred_german()) << engine_lang;
    const std::string suffix = german ? "de" : "en";
    EXPECT_EQ(e2e::eval(main, "document.title").value_or(base::json()), "Tamo");
    EXPECT_EQ(text_of(main, "loading").find(german ? "Tamo wird geladen \xE2\x80\xA6" : "Loading Tamo \xE2\x80\xA6") !=
                  std::string::npos,
              true);
    EXPECT_EQ(e2e::eval(main, "document.querySelector('img').naturalWidth > 0").value_or(base::json()), true);
    screenshot("loading-" + suffix);

    // The origin refuses: the offline page, with the failed path to return to.
    silent.stop();
    const std::string offline_url = "tamo://localhost/index.html?offline=1&to=%2Fnotizen";
    ASSERT_TRUE(on_page(main, offline_url));
    ASSERT_TRUE(e2e::wait_until([&] {
      return e2e::eval(main, "!document.getElementById('offline').hidden").value_or(base::json()) == true;
    }));
    EXPECT_EQ(e2e::eval(main, "document.activeElement && document.activeElement.id").value_or(base::json()), "retry");
    EXPECT_EQ(text_of(main, "retry"), german ? "Erneut versuchen" : "Try again");
    EXPECT_THAT(text_of(main, "offline"),
                HasSubstr(german ? "Keine Verbindung zum Tamo" : "Can\xE2\x80\x99t reach Tamo"));
    screenshot("offline-" + suffix);

    // "Try again" returns to the page once the origin answers.
    serve();
    ASSERT_TRUE(e2e::eval(main, "document.getElementById('retry').click(), true").has_value());
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/notizen"));
    EXPECT_TRUE(origin_.was_requested("/notizen"));
  });
}

TEST_F(AppOnWebKit, StartPageChoosesWhereToGo) {
  serve();
  for (const char* p : {"/", "/notizen", "/aufgaben", "/meetings"}) origin_.set_page(p, {.body = page(p)});
  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    // Where "Try again" on the offline page leads, for a "to" and a handed-over target.
    auto retry_goes_to = [&](const std::string& to_query, const std::string& handed_over) -> std::string {
      const std::string offline = "tamo://localhost/index.html?offline=1" + (to_query.empty() ? "" : "&to=" + to_query);
      if (!main.navigate(offline).has_value() || !on_page(main, offline)) return "<no offline page>";
      if (!handed_over.empty() && !e2e::eval(main, "window.__tamoTo = " + handed_over + ", true").has_value())
        return "<no target>";
      if (!e2e::eval(main, "document.getElementById('retry').click(), true").has_value()) return "<no retry>";
      std::string url;
      e2e::wait_until([&] {
        url = main.url().value_or("");
        return url.rfind(kOrigin, 0) == 0 && on_page(main, url);
      });
      return url.substr(std::string(kOrigin).size());
    };
    struct Case {
      std::string to;
      std::string handed_over;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"%2Fnotizen", "", "/notizen"},
        {"%2Fnotizen", "'/aufgaben'", "/notizen"},  // returning to the failed page wins
        {"%2Fmeetings%3Fid%3D3", "", "/meetings?id=3"},
        {"", "'/aufgaben'", "/aufgaben"},
        {"%2F%2Fother.example%2Fx", "'/aufgaben'", "/aufgaben"},
        {"%2F%2Fother.example%2Fx", "", "/"},
        {"%2Fa%5Cb", "", "/"},
        {"%2F%252e%252e%2Fx", "", "/"},  // a "..": also when percent-encoded
        {"%2F.%2Fx", "", "/"},
        {"%2FAPI%2Fx", "", "/"},
        {"%2FAuth", "", "/"},
        {"%2Fsso%2Fx", "", "/"},
        {"%2F_intern", "", "/"},
        {"%2Fx%25zz", "", "/"},
        {"%2F" + std::string(512, 'a'), "", "/"},
        {"notizen", "'https://other.example/'", "/"},
        {"", "42", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_goes_to(c.to, c.handed_over), c.want) << c.to << " | " << c.handed_over;
  });
}

TEST_F(AppOnWebKit, RequestBridgeThroughThePage) {
  serve();
  origin_.set_page("/", {.body = page("Start")});
  origin_.set_page("/api/app/faehigkeiten", {.mime_type = "application/json", .body = R"({"recorder":true})"});
  origin_.set_page("/api/secret", {.mime_type = "application/json", .body = R"({"error":"login"})", .status = 401});
  origin_.set_page("/secret", {.body = "secret"});

  run([&](shell::AppHandle& h, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    auto request = [&](std::string method, std::string path) {
      auto f = std::async(std::launch::async,
                          [h, method, path] { return app::tamo_api::request(h, method, path, std::nullopt, 10s); });
      EXPECT_TRUE(e2e::wait_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 20s));
      return f.get();
    };
    auto ok = request("GET", "/api/app/faehigkeiten");
    ASSERT_TRUE(ok.has_value()) << app::tamo_api::word(ok.error());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, (base::json{{"recorder", true}}));

    auto unauthorized = request("GET", "/api/secret");
    ASSERT_FALSE(unauthorized.has_value());
    EXPECT_EQ(app::tamo_api::word(unauthorized.error()), "unauthorized");

    auto missing = request("GET", "/api/missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, nullptr);  // "not found" is no JSON

    auto dotted = request("GET", "/api/%2e%2e/secret");
    ASSERT_FALSE(dotted.has_value());
    EXPECT_EQ(app::tamo_api::word(dotted.error()), "invalid");
    EXPECT_FALSE(origin_.was_requested("/secret"));

    // The page's request fails when the origin has gone.
    origin_.stop();
    auto network = request("GET", "/api/app/faehigkeiten");
    ASSERT_FALSE(network.has_value());
    EXPECT_EQ(app::tamo_api::word(network.error()), "network");

    // Not on the web application: nothing is sent.
    ASSERT_TRUE(main.navigate("tamo://localhost/index.html?offline=1").has_value());
    ASSERT_TRUE(on_page(main, "tamo://localhost/index.html?offline=1"));
    auto elsewhere = request("GET", "/api/app/faehigkeiten");
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(app::tamo_api::word(elsewhere.error()), "not_on_tamo");
  });
}

TEST_F(AppOnWebKit, WindowMenuTabLinesFollowThePage) {
  serve();
  origin_.set_page("/", {.body = page("Start", R"(<script>
    window.tabs = [{titel: 'Posteingang'}, {titel: 'Notizen vom Montag'}];
    window.shown = [];
    window.__tamoTabs = {
      anzahl: function () { return tabs.length; },
      aktiv: function () { return 0; },
      titel: function () { return tabs; },
      naechster: function () { window.nexts = (window.nexts || 0) + 1; },
      neu: function () { tabs.push({titel: 'Neu ' + tabs.length}); },
      zeige: function (n) { shown.push(n); }
    };</script>)")});

  run([&](shell::AppHandle& h, shell::Window& main) {
    ASSERT_TRUE(on_page(main, std::string(kOrigin) + "/"));
    auto label = [&](const char* id) {
      auto m = h.menu();
      const auto* item = m ? shell::menu::find(*m, id) : nullptr;
      return item ? item->text : std::string("<none>");
    };
    // The finished load read the page's tabs; the lines without a tab are hidden.
    ASSERT_TRUE(e2e::wait_until([&] { return label("tab-1") == "Posteingang"; })) << label("tab-1");
    EXPECT_EQ(label("tab-2"), "Notizen vom Montag");
    EXPECT_EQ(label("tab-3"), "Tab 3");
    EXPECT_TRUE(backend_->menu_item_shown("main", "tab-2"));
    EXPECT_FALSE(backend_->menu_item_shown("main", "tab-3"));
    EXPECT_FALSE(backend_->menu_item_shown("main", "tab-naechster-ctrl"));
    EXPECT_TRUE(backend_->menu_item_shown("main", "tab-letzter"));

    // The tab items act on the page while main has the keyboard focus.
    ASSERT_TRUE(main.set_focus().has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return h.focused_window() == std::optional<std::string>("main"); }));

    // The menu's items act on the page, and the lines follow.
    ASSERT_TRUE(backend_->activate_menu_item("main", "tab-naechster"));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::eval(main, "window.nexts || 0").value_or(base::json()) == 1; }));
    ASSERT_TRUE(backend_->activate_menu_item("main", "tab-neu"));
    ASSERT_TRUE(e2e::wait_until([&] { return label("tab-3") == "Neu 2"; })) << label("tab-3");
    EXPECT_TRUE(backend_->menu_item_shown("main", "tab-3"));
    EXPECT_FALSE(backend_->menu_item_shown("main", "tab-4"));
    // The page is asked only for tabs it has.
    ASSERT_TRUE(backend_->activate_menu_item("main", "tab-5"));
    ASSERT_TRUE(backend_->activate_menu_item("main", "tab-2"));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::eval(main, "shown.length").value_or(base::json()) == 1; }));
    e2e::drain_main_loop();
    EXPECT_EQ(e2e::eval(main, "shown").value_or(base::json()), (base::json{2}));
  });
}

}  // namespace
