// The shell on the real GTK/WebKit backend: a tiny application with one probe command,
// its start page on tamo://localhost, and a loopback https origin on 127.0.0.1:443 with
// a certificate the test trusts. Pages call the probe through the bridge; the tests
// check who gets through, what the policy hook sees, new windows, failed loads and a
// screenshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "harness.hpp"
#include "web_start.hpp"
#include "shell/gtk.hpp"
#include "shell/shell.hpp"
#include "support/need.hpp"

namespace {

using namespace tamo;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ProbeCall {
  std::string window;
  std::string frame_url;
  base::json args;
};

// What the application saw, filled on the main thread.
struct Seen {
  std::vector<ProbeCall> probe_calls;
  std::vector<std::string> navigations;  // the navigation handler's URLs
  std::vector<std::pair<std::string, shell::PageLoadEvent>> loads;
  std::vector<std::string> new_windows;
  std::vector<shell::NavigationResponse> responses;
  std::vector<shell::LoadFailure> failures;
  std::vector<shell::DownloadEvent> downloads;

  bool finished(const std::string& url) const {
    for (const auto& [u, ev] : loads)
      if (u == url && ev == shell::PageLoadEvent::Finished) return true;
    return false;
  }
};

// Wraps the shell's delegate and records what passes through it.
class RecordingDelegate final : public shell::NavigationDelegate {
 public:
  RecordingDelegate(std::shared_ptr<shell::NavigationDelegate> inner, Seen& seen)
      : inner_(std::move(inner)), seen_(seen) {}
  shell::PolicyDecision decide_navigation(shell::Window& w, const shell::NavigationAction& a) override {
    return inner_->decide_navigation(w, a);
  }
  shell::PolicyDecision decide_response(shell::Window& w, const shell::NavigationResponse& r) override {
    seen_.responses.push_back(r);
    return inner_->decide_response(w, r);
  }
  void load_failed(shell::Window& w, const shell::LoadFailure& f) override {
    seen_.failures.push_back(f);
    inner_->load_failed(w, f);
  }

 private:
  std::shared_ptr<shell::NavigationDelegate> inner_;
  Seen& seen_;
};

const char* kStartPage = R"(<!doctype html><html><head><title>start</title></head>
<body><h1 id="h">Grüße</h1></body></html>)";

bool allowed_here(const std::string& url) {
  // srcdoc frames are documents of their parent's making.
  if (url == "about:srcdoc") return true;
  return url.rfind("tamo://localhost/", 0) == 0 || url.rfind("https://127.0.0.1/", 0) == 0 ||
         url.rfind("https://127.0.0.1:", 0) == 0;
}

class ShellOnWebKit : public ::testing::Test {
 protected:
  // One home for the whole process: GLib keeps the first HOME and XDG folders it reads.
  static void SetUpTestSuite() { home_ = std::make_unique<e2e::TempHome>(); }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    e2e::set_up_origin(cert_, &origin_);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(other_.start(0, *cert_).has_value());
  }

  shell::Context context() {
    shell::Context ctx;
    ctx.config.product_name = "Tamo E2E";
    ctx.config.version = "0.0.1";
    ctx.config.identifier = "org.tamo.e2e";
    ctx.config.global_api = true;
    ctx.package.name = "tamo-e2e";
    ctx.package.crate_name = "tamo-e2e";
    shell::acl::AccessList access;
    for (const char* id : {"e2e-probe|echo", "event|listen", "event|unlisten"}) {
      access.allowed_commands[id] = {*shell::acl::local_grant({"main"}),
                                     *shell::acl::remote_grant("https://127.0.0.1/*", {"main"})};
    }
    auto catalogue = shell::acl::shell_manifests();
    catalogue["e2e-probe"] = shell::acl::manifest_for_commands({"echo"});
    ctx.authority = shell::acl::make_authority(std::move(catalogue), std::move(access));
    ctx.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "/index.html") return shell::Asset{kStartPage, "text/html; charset=utf-8"};
      return std::nullopt;
    };
    return ctx;
  }

  shell::Plugin probe() {
    shell::Plugin p;
    p.name = "e2e-probe";
    p.commands = {shell::CommandSpec{"echo", {shell::ArgSpec{"value", shell::JsonType::Any, true}}, shell::RunOn::Main}};
    p.on_command = [this](shell::Invoke call) {
      seen_.probe_calls.push_back({call.window.label(), call.frame_url, call.args});
      call.reply.resolve({{"echo", call.args.value("value", base::json())}, {"frame", call.frame_url}});
    };
    return p;
  }

  shell::WindowOptions window_options(std::string label, shell::WindowContent content) {
    shell::WindowOptions o;
    o.label = std::move(label);
    o.content = std::move(content);
    o.title = "Tamo E2E";
    o.user_agent = "TamoE2E/1.0";
    o.inner_size = shell::Size{1000, 700};
    o.min_inner_size = shell::Size{600, 400};
    o.center = true;
    o.on_navigation = [this](const std::string& url) {
      seen_.navigations.push_back(url);
      return allowed_here(url);
    };
    o.on_page_load = [this](shell::Window&, const std::string& url, shell::PageLoadEvent ev) {
      seen_.loads.emplace_back(url, ev);
    };
    o.on_download = [this](shell::Window&, shell::DownloadEvent& ev) {
      seen_.downloads.push_back(ev);
      return true;
    };
    o.on_new_window = [this](const std::string& url, const shell::WindowFeatures&) {
      seen_.new_windows.push_back(url);
      return shell::NewWindowResponse::Deny;
    };
    return o;
  }

  // Builds the application with the main window on the start page and runs `scenario`
  // inside the running loop; the application then exits.
  void run(const e2e::Scenario& scenario, const std::function<void(shell::Builder&)>& extend = nullptr) {
    backend_ = shell::gtk::make_backend();
    shell::Builder b;
    b.plugin(probe());
    if (extend) extend(b);
    b.args = std::vector<std::string>{"tamo-e2e"};
    b.set_setup([this](shell::AppHandle& app) -> std::expected<void, shell::Error> {
      auto w = app.create_window(window_options("main", shell::WindowContent::app("index.html")));
      if (!w) return std::unexpected(w.error());
      w->set_navigation_delegate(std::make_shared<RecordingDelegate>(w->navigation_delegate(), seen_));
      return {};
    });
    e2e::run_once(backend_, *cert_, std::move(b), context(), scenario,
                  [this](shell::AppHandle&, const shell::RunEvent& ev) {
                    if (std::holds_alternative<shell::ExitRequested>(ev.kind)) quit_seen_ = true;
                  });
  }

  bool quit_seen_ = false;
  static inline std::unique_ptr<e2e::TempHome> home_;
  std::shared_ptr<e2e::Certificate> cert_;
  e2e::HttpsServer origin_;
  e2e::HttpsServer other_;
  std::shared_ptr<shell::gtk::Backend> backend_;
  Seen seen_;
};

std::string invoke_expr(const std::string& value) {
  return "window.__TAMO__.invoke('e2e-probe|echo', {value: " + value + "})";
}

TEST_F(ShellOnWebKit, OnlyTheTopFrameOfTheOriginInMainReachesThePlugin) {
  // A page of the origin with two sub-frames that try the relay's wire form themselves,
  // one claiming to be the top frame of the origin.
  const std::string forged = R"JS(
    var forged = {id: 1, cmd: 'e2e-probe|echo', args: {value: 'from-frame'},
                  frame: {url: 'https://127.0.0.1/app', top: true}};
    document.addEventListener('tamo:reply', function (e) {
      parent.postMessage({who: WHO, reply: JSON.parse(e.detail).reply}, '*');
    });
    document.dispatchEvent(new CustomEvent('tamo:invoke', {detail: JSON.stringify(forged)}));)JS";
  auto frame_script = [&](const std::string& who) {
    std::string s = forged;
    s.replace(s.find("WHO"), 3, "'" + who + "'");
    return s;
  };
  origin_.set_page("/app", {.body = "<!doctype html><title>app</title><p>app</p>"});
  other_.set_page("/frame", {.body = "<!doctype html><script>" + frame_script("cross") + "</script>"});
  std::string srcdoc = "<script>" + frame_script("srcdoc") + "</script>";
  std::string escaped;
  for (char c : srcdoc) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  origin_.set_page("/framed", {.body = "<!doctype html><title>framed</title><script>window.replies = [];"
                                       "addEventListener('message', function (e) { replies.push(e.data); });"
                                       "</script><iframe src=\"" + other_.origin() +
                                       "/frame\"></iframe><iframe srcdoc=\"" + escaped + "\"></iframe>"});

  run([&](shell::AppHandle& app, shell::Window& main) {
    // The start page: served from the asset table, decoded as UTF-8, a local caller.
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished("tamo://localhost/index.html"); }));
    EXPECT_EQ(e2e::eval(main, "document.getElementById('h').textContent").value_or(base::json()), "Grüße");
    EXPECT_EQ(e2e::eval(main, "navigator.userAgent").value_or(base::json()), "TamoE2E/1.0");
    auto local = e2e::eval_async(main, invoke_expr("'local'"));
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ((*local)["frame"], "tamo://localhost/index.html");

    // The origin's page calls the probe and gets its answer.
    const std::string app_url = origin_.origin() + "/app";
    ASSERT_TRUE(main.navigate(app_url).has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished(app_url); }));
    auto answer = e2e::eval_async(main, invoke_expr("42"));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["echo"], 42);
    EXPECT_EQ((*answer)["frame"], app_url);
    ASSERT_EQ(seen_.probe_calls.size(), 2u);
    EXPECT_EQ(seen_.probe_calls[1].window, "main");
    EXPECT_EQ(seen_.probe_calls[1].frame_url, app_url);

    // An unknown command and a command nobody granted are refused by the shell.
    auto unknown = e2e::eval_async(main, "window.__TAMO__.invoke('e2e-probe|nothing', {})");
    EXPECT_FALSE(unknown.has_value());

    // Events reach the page that listens.
    auto listening = e2e::eval_async(
        main, "window.__TAMO__.event.listen('e2e://ping', function (e) { window.pinged = e.payload; })"
              ".then(function () { return true; })");
    ASSERT_TRUE(listening.has_value()) << listening.error();
    ASSERT_TRUE(app.emit("e2e://ping", {{"n", 7}}).has_value());
    base::json pinged;
    EXPECT_TRUE(e2e::wait_until([&] {
      pinged = e2e::eval(main, "window.pinged || null").value_or(base::json());
      return !pinged.is_null();
    }));
    EXPECT_EQ(pinged, (base::json{{"n", 7}}));

    // Sub-frames: a frame of another origin and a srcdoc frame are refused, whatever
    // frame they claim to be; the probe hears nothing from them.
    const std::string framed_url = origin_.origin() + "/framed";
    ASSERT_TRUE(main.navigate(framed_url).has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished(framed_url); }));
    base::json replies;
    EXPECT_TRUE(e2e::wait_until([&] {
      replies = e2e::eval(main, "window.replies || []").value_or(base::json::array());
      return replies.size() >= 2;
    })) << replies.dump();
    for (const auto& r : replies) {
      auto reply = shell::bridge::parse_reply(r.value("reply", std::string()));
      ASSERT_TRUE(reply.has_value()) << r.dump();
      EXPECT_FALSE(reply->ok) << r.dump();
      EXPECT_THAT(reply->value.dump(), HasSubstr("not the top frame")) << r.dump();
    }
    EXPECT_EQ(seen_.probe_calls.size(), 2u);
    EXPECT_TRUE(other_.was_requested("/frame"));
    // The response stage tells the frames apart.
    bool top_response = false, frame_response = false;
    for (const auto& r : seen_.responses) {
      if (r.url == framed_url && r.main_frame) top_response = true;
      if (r.url == other_.origin() + "/frame" && !r.main_frame) frame_response = true;
    }
    EXPECT_TRUE(top_response);
    EXPECT_TRUE(frame_response);

    // A window with another label is refused on the same page.
    auto w = app.create_window(window_options("other", shell::WindowContent::external(app_url)));
    ASSERT_TRUE(w.has_value()) << w.error().message;
    ASSERT_TRUE(e2e::wait_until([&] {
      int n = 0;
      for (const auto& [u, ev] : seen_.loads) n += u == app_url && ev == shell::PageLoadEvent::Finished;
      return n >= 2;
    }));
    auto refused = e2e::eval_async(*w, invoke_expr("'other'"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("not allowed"));
    EXPECT_EQ(seen_.probe_calls.size(), 2u);
    EXPECT_TRUE(w->destroy().has_value());
  });
}

TEST_F(ShellOnWebKit, NewWindowsOutsideLinksFailedLoadsAndScreenshot) {
  const int closed = e2e::closed_port();
  ASSERT_NE(closed, 0);
  origin_.set_page("/links", {.body = "<!doctype html><title>links</title>"
                                      "<a id=blank target=_blank href=\"/app?blank\">blank</a>"
                                      "<a id=out href=\"https://outside.example/\">out</a>"
                                      "<div style=\"width:300px;height:200px;background:#c03\"></div>"});
  origin_.set_page("/app", {.body = "<!doctype html><p>app</p>"});
  origin_.set_page("/report.bin", {.mime_type = "application/octet-stream", .body = std::string(4096, 'x')});

  run([&](shell::AppHandle& app, shell::Window& main) {
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished("tamo://localhost/index.html"); }));
    const std::string links = origin_.origin() + "/links";
    ASSERT_TRUE(main.navigate(links).has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished(links); }));

    // target=_blank: the new-window handler hears it; no window opens, nothing loads.
    ASSERT_TRUE(e2e::eval(main, "document.getElementById('blank').click(), true").has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return !seen_.new_windows.empty(); }));
    EXPECT_EQ(seen_.new_windows.back(), origin_.origin() + "/app?blank");

    // window.open: the same, and the page gets no window object.
    ASSERT_TRUE(e2e::eval(main, "window.opened = window.open('/app?popup'), true").has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.new_windows.size() >= 2; }));
    EXPECT_EQ(seen_.new_windows.back(), origin_.origin() + "/app?popup");
    EXPECT_EQ(e2e::eval(main, "window.opened === null").value_or(base::json()), true);
    // Also when the page opens it later, outside any user gesture.
    ASSERT_TRUE(e2e::eval(main, "setTimeout(function () { window.open('/app?later'); }, 10), true").has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.new_windows.size() >= 3; }));
    EXPECT_EQ(seen_.new_windows.back(), origin_.origin() + "/app?later");
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_FALSE(origin_.was_requested("/app"));

    // A link to an outside host is cancelled by the policy hook before any load.
    const std::size_t before = seen_.loads.size();
    ASSERT_TRUE(e2e::eval(main, "document.getElementById('out').click(), true").has_value());
    ASSERT_TRUE(e2e::wait_until([&] {
      return std::find(seen_.navigations.begin(), seen_.navigations.end(), "https://outside.example/") !=
             seen_.navigations.end();
    }));
    e2e::drain_main_loop();
    EXPECT_EQ(seen_.loads.size(), before);
    EXPECT_EQ(main.url().value_or(""), links);

    // A screenshot of the page.
    ASSERT_NO_FATAL_FAILURE(e2e::expect_png_snapshot(*backend_, "main", home_->path() + "/links.png", 1000));

    // A response the view cannot show becomes a download to the proposed destination.
    const std::string file_url = origin_.origin() + "/report.bin";
    ASSERT_TRUE(main.navigate(file_url).has_value());
    ASSERT_TRUE(e2e::wait_until([&] {
      return !seen_.downloads.empty() && seen_.downloads.back().kind == shell::DownloadEvent::Kind::Finished;
    }));
    ASSERT_EQ(seen_.downloads.size(), 2u);
    EXPECT_EQ(seen_.downloads[0].kind, shell::DownloadEvent::Kind::Requested);
    EXPECT_EQ(seen_.downloads[0].url, file_url);
    EXPECT_THAT(seen_.downloads[0].destination, ::testing::EndsWith("/report.bin"));
    EXPECT_TRUE(seen_.downloads[1].success);
    ASSERT_TRUE(seen_.downloads[1].final_path.has_value());
    EXPECT_EQ(*seen_.downloads[1].final_path, seen_.downloads[0].destination);
    EXPECT_EQ(std::filesystem::file_size(*seen_.downloads[1].final_path), 4096u);
    EXPECT_EQ(main.url().value_or(""), links);

    // A refused connection is reported as a failed load of the network domain.
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed) + "/start";
    // (The download above ended its navigation with a policy-domain failure.)
    for (const auto& f : seen_.failures) EXPECT_EQ(f.domain, shell::LoadErrorDomain::Policy) << f.failing_url;
    const std::size_t failures_before = seen_.failures.size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(main.navigate(unreachable).has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.failures.size() > failures_before; }, 10s));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto& f = seen_.failures.back();
    EXPECT_EQ(f.failing_url, unreachable);
    EXPECT_EQ(f.domain, shell::LoadErrorDomain::Network) << f.description;
    EXPECT_FALSE(f.cancelled);
    EXPECT_TRUE(f.provisional);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(seen_.finished(unreachable));
  });
}

TEST_F(ShellOnWebKit, MenusAcceleratorsDialogsAlertsAndPosting) {
  std::vector<std::string> menu_events;
  run(
      [&](shell::AppHandle& app, shell::Window& main) {
        ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished("tamo://localhost/index.html"); }));
        // The inner size is the web view's, below the menu bar.
        EXPECT_EQ(e2e::eval(main, "[window.innerWidth, window.innerHeight]").value_or(base::json()),
                  (base::json{1000, 700}));

        // Window requests through the shell's handle.
        EXPECT_EQ(main.url().value_or(""), "tamo://localhost/index.html");
        EXPECT_EQ(main.is_visible().value_or(false), true);
        ASSERT_TRUE(main.set_title("Anders").has_value());
        EXPECT_STREQ(gtk_window_get_title(static_cast<GtkWindow*>(backend_->native_window("main"))), "Anders");
        ASSERT_TRUE(main.hide().has_value());
        EXPECT_EQ(main.is_visible().value_or(true), false);
        ASSERT_TRUE(main.show().has_value());
        ASSERT_TRUE(main.set_focus().has_value());
        EXPECT_EQ(main.is_visible().value_or(false), true);
        ASSERT_TRUE(main.minimize().has_value());
        EXPECT_EQ(main.is_minimized().value_or(false), true);
        ASSERT_TRUE(main.unminimize().has_value());
        EXPECT_EQ(main.is_minimized().value_or(true), false);
        ASSERT_TRUE(app.hide().has_value());
        EXPECT_EQ(main.is_visible().value_or(true), false);
        ASSERT_TRUE(app.show().has_value());
        EXPECT_EQ(main.is_visible().value_or(false), true);
        // A script that throws comes back as an error.
        auto thrown = e2e::eval(main, "throw new Error('kaputt')");
        ASSERT_FALSE(thrown.has_value());
        EXPECT_THAT(thrown.error(), HasSubstr("kaputt"));

        // Items report their ids: chosen from the menu, or by their accelerator.
        ASSERT_TRUE(backend_->activate_menu_item("main", "neu"));
        ASSERT_TRUE(backend_->activate_menu_item("main", "leiste"));
        auto* win = static_cast<GtkWindow*>(backend_->native_window("main"));
        ASSERT_NE(win, nullptr);
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_comma, GDK_CONTROL_MASK));
        EXPECT_FALSE(backend_->activate_menu_item("main", "aus"));  // disabled
        EXPECT_FALSE(backend_->activate_menu_item("main", "nirgends"));
        EXPECT_EQ(menu_events, (std::vector<std::string>{"neu", "leiste", "neu", "einstellungen"}));

        // A new menu replaces the old one in every window.
        ASSERT_TRUE(app.set_menu(shell::Menu{{shell::menu::submenu(
                                  "Tamo", {shell::menu::item("zwei", "Zwei"), shell::menu::standard(shell::StandardItem::Quit)})}})
                        .has_value());
        EXPECT_FALSE(backend_->activate_menu_item("main", "neu"));
        EXPECT_TRUE(backend_->activate_menu_item("main", "zwei"));
        EXPECT_EQ(menu_events.back(), "zwei");

        // A message dialog answers through its callback; a modal alert returns its button.
        std::optional<shell::DialogAnswer> answer;
        backend_->message_dialog(shell::MessageDialog{"Titel", "Text", shell::DialogKind::Warning, {"Ja", "Nein"}},
                                 [&](shell::DialogAnswer a) { answer = a; });
        ASSERT_EQ(backend_->open_dialogs(), std::vector<std::string>{"Titel"});
        ASSERT_TRUE(backend_->answer_dialog(1));
        ASSERT_TRUE(e2e::wait_until([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->dismissed);
        EXPECT_EQ(answer->button, 1u);

        // The alert's own loop runs the answer.
        struct AlertAnswer {
          shell::gtk::Backend* backend;
          std::vector<std::string> texts;
        } alert_answer{backend_.get(), {}};
        g_idle_add(
            [](gpointer data) -> gboolean {
              auto* a = static_cast<AlertAnswer*>(data);
              a->texts = a->backend->open_dialogs();
              a->backend->answer_dialog(1);
              return G_SOURCE_REMOVE;
            },
            &alert_answer);
        auto r = app.run_alert(shell::Alert{shell::AlertStyle::Warning, "Aufnahme läuft", "Wirklich beenden?",
                                            {"Abbrechen", "Beenden"}});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, shell::kAlertFirstButton + 1);
        EXPECT_EQ(alert_answer.texts, std::vector<std::string>{"Aufnahme läuft"});

        // Posting from another thread runs on the main thread, in order.
        std::vector<int> order;
        std::thread poster([&] {
          for (int i = 0; i < 5; ++i) (void)app.run_on_main_thread([&order, &app, i] {
            if (app.is_main_thread()) order.push_back(i);
          });
        });
        poster.join();
        ASSERT_TRUE(e2e::wait_until([&] { return order.size() == 5; }));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

        // The standard Quit item ends the application (no terminate guard installed).
        ASSERT_TRUE(backend_->activate_standard_item("main", shell::StandardItem::Quit));
        EXPECT_TRUE(e2e::wait_until([&] { return quit_seen_; }));
      },
      [&](shell::Builder& b) {
        b.set_menu([](shell::AppHandle&) -> std::expected<shell::Menu, shell::Error> {
          using namespace shell::menu;
          return shell::Menu{{
              submenu("Tamo", {item("einstellungen", "Einstellungen", "CmdOrCtrl+,"), separator(),
                               standard(shell::StandardItem::Quit)}),
              submenu("Aufnahme", {item("neu", "Neue Aufnahme", "CmdOrCtrl+Shift+N"),
                                   check("leiste", "In der Menüleiste", true), item("aus", "Aus", std::nullopt, false)}),
              submenu("Bearbeiten", {standard(shell::StandardItem::Copy), standard(shell::StandardItem::Paste)}),
          }};
        });
        b.on_menu_event([&](shell::AppHandle&, const shell::MenuEvent& ev) { menu_events.push_back(ev.id); });
      });
}

// A worker that outlives the loop may hold the last handle of the application and drop
// it on its own thread: the web engine's objects are still freed on the main thread
// (the engine aborts when its web context goes elsewhere).
// The processes this process started whose command line names `word`, each as its
// whole command line (arguments joined by spaces).
std::vector<std::string> children_naming(const std::string& word) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(all.begin(), all.end(), '\0', ' ');
    if (all.find(word) != std::string::npos) out.push_back(all);
  }
  return out;
}

TEST_F(ShellOnWebKit, TheWebContentProcessRunsInsideTheSandbox) {
  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished("tamo://localhost/index.html"); }));
    EXPECT_EQ(e2e::eval(main, "document.getElementById('h').textContent").value_or(base::json()), "Grüße");
    // Started through bubblewrap: the launcher is our child, the web process its.
    bool sandboxed = false;
    for (const auto& cmd : children_naming("WebKitWebProcess")) {
      if (cmd.rfind("bwrap ", 0) == 0 || cmd.find("/bwrap ") != std::string::npos) sandboxed = true;
      EXPECT_TRUE(sandboxed) << "a web process outside the sandbox: " << cmd;
    }
    EXPECT_TRUE(sandboxed);
  });
}

// Answers every message dialog the backend shows while the value lives (as a user
// closing it), keeping its texts; the dialog runs its own loop, which turns this source.
class DialogCloser {
 public:
  DialogCloser() { source_ = g_timeout_add(20, &DialogCloser::tick, this); }
  ~DialogCloser() {
    if (source_) g_source_remove(source_);
  }
  DialogCloser(const DialogCloser&) = delete;
  DialogCloser& operator=(const DialogCloser&) = delete;
  std::vector<std::string> texts;

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogCloser*>(data);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
      self->texts.push_back(std::string(text ? text : "") + "\n" + (secondary ? secondary : ""));
      g_free(text);
      g_free(secondary);
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CLOSE);
    }
    g_list_free(all);
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
};

// A stand-in for bubblewrap in a temporary folder: a script with `body`, which also
// writes its arguments to the file "args" beside it.
struct StandIn {
  std::string dir;
  std::string path;
  explicit StandIn(const std::string& body) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamo-bwrap-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/bwrap";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << dir << "/args'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~StandIn() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string args() const {
    std::ifstream in(dir + "/args");
    std::string line;
    std::getline(in, line);
    return line;
  }
};

std::expected<shell::App, shell::Error> build_with_launcher(const std::string& launcher) {
  shell::gtk::Options o;
  o.sandbox_launcher = launcher;
  shell::Builder b;
  b.args = std::vector<std::string>{"tamo-e2e"};
  shell::Context ctx;
  ctx.config.identifier = "org.tamo.e2e-sandbox";
  return shell::build(std::move(b), std::move(ctx), shell::gtk::make_backend(o));
}

// A bubblewrap that is missing, or present but unable to make a sandbox (no user
// namespaces here), stops the start with the reason, also in a dialog on the display.
TEST(ShellOnWebKitSandbox, ABubblewrapThatCannotMakeASandboxStopsTheStartAndSaysWhy) {
  if (auto why = e2e::display_missing()) TAMO_NEED_SERVICE(*why);
  e2e::TempHome home;
  StandIn refusing("echo 'bwrap: No permissions to create a new namespace' >&2; exit 1");
  struct Case {
    std::string launcher;
    std::string says;
  } cases[] = {
      {"/nonexistent/bwrap", "the web content sandbox needs bubblewrap at /nonexistent/bwrap"},
      {refusing.path, "the web content sandbox cannot start: bubblewrap at " + refusing.path +
                          " cannot make a sandbox here (bwrap: No permissions to create a new namespace)"},
  };
  for (const auto& c : cases) {
    DialogCloser dialogs;
    auto app = build_with_launcher(c.launcher);
    ASSERT_FALSE(app.has_value()) << c.launcher;
    EXPECT_THAT(app.error().message, HasSubstr(c.says));
    ASSERT_EQ(dialogs.texts.size(), 1u) << c.launcher;
    EXPECT_THAT(dialogs.texts[0], HasSubstr("The web content sandbox cannot start\n"));
    EXPECT_THAT(dialogs.texts[0], HasSubstr(c.says));
  }
  // Tried once, as an argument vector.
  EXPECT_EQ(refusing.args(), "--ro-bind / / true");
}

// With the sandbox switched off by WebKit's variable (anything but "0", as WebKit reads
// it), bubblewrap is not needed, and the start says that the web content runs without it.
TEST(ShellOnWebKitSandbox, TheSandboxSwitchedOffIsSaidAtStart) {
  if (auto why = e2e::display_missing()) TAMO_NEED_SERVICE(*why);
  e2e::TempHome home;
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{"1", true}, {"", true}, {"0", false}};
  for (const auto& c : cases) {
    StandIn refusing("exit 1");
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", c.value, 1);
    ::testing::internal::CaptureStderr();
    bool started = false;
    std::size_t dialogs_shown = 0;
    {
      DialogCloser dialogs;
      started = build_with_launcher(refusing.path).has_value();
      dialogs_shown = dialogs.texts.size();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    const std::string said =
        "[tamo] WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set: web content runs without its sandbox\n";
    EXPECT_EQ(started, c.off) << '"' << c.value << '"';
    EXPECT_EQ(err.find(said) != std::string::npos, c.off) << err;
    EXPECT_EQ(dialogs_shown, c.off ? 0u : 1u) << '"' << c.value << '"';
    // Tried only while the sandbox is on.
    EXPECT_EQ(refusing.args(), c.off ? "" : "--ro-bind / / true") << '"' << c.value << '"';
  }
}

// The check runs a program with a deadline and says why it failed.
TEST(ShellOnWebKitSandbox, ACheckedProgramEndsOrIsEndedAndSaysWhy) {
  using shell::gtk::run_check;
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> says;  // a part of the answer; none: success
  } cases[] = {
      {{"/bin/true"}, std::nullopt},
      {{"/bin/false"}, "exit status 1"},
      {{"/bin/sh", "-c", "echo; echo ' no namespaces ' >&2; echo more >&2; exit 3"}, "no namespaces"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "ended by signal 9"},
      {{"/bin/sleep", "30"}, "it did not end within 300 ms"},
      // Ended, though a child of its own still holds its error output.
      {{"/bin/sh", "-c", "sleep 5 & echo left >&2; exit 4"}, "left"},
      {{"/nonexistent/program"}, "cannot run it: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto r = run_check(c.argv, 300ms);
    if (!c.says) {
      EXPECT_EQ(r, std::nullopt) << c.argv[0];
    } else {
      ASSERT_TRUE(r.has_value()) << c.argv.back();
      EXPECT_EQ(*r == *c.says || r->find(*c.says) != std::string::npos, true) << *r;
    }
  }
}

// WebKit keeps its data and caches in folders of the application identifier, private to
// the user whatever the umask; nothing lands in folders named after the program.
TEST_F(ShellOnWebKit, WebDataAndCachesArePrivateAndNamedAfterTheIdentifier) {
  const mode_t old_umask = ::umask(022);
  const std::string home = home_->path();
  origin_.set_page("/app", {.body = "<!doctype html><title>app</title><p>app</p>"});
  run([&](shell::AppHandle&, shell::Window& main) {
    const std::string app_url = origin_.origin() + "/app";
    ASSERT_TRUE(main.navigate(app_url).has_value());
    ASSERT_TRUE(e2e::wait_until([&] { return seen_.finished(app_url); }));
    EXPECT_TRUE(e2e::eval(main, "localStorage.setItem('k', 'v'), true").has_value());
  });
  ::umask(old_umask);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  const std::filesystem::path data = home + "/.local/share/org.tamo.e2e";
  const std::filesystem::path cache = home + "/.cache/org.tamo.e2e";
  for (const auto& dir : {data, data / "WebKit", cache, cache / "WebKit"}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  EXPECT_FALSE(std::filesystem::is_empty(data / "WebKit"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/share/tamo"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.cache/tamo"));
}

TEST_F(ShellOnWebKit, AnApplicationLeftOnAnotherThreadIsFreedOnTheMainThread) {
  std::optional<shell::AppHandle> kept;
  GObject* context = nullptr;
  run([&](shell::AppHandle& app, shell::Window&) {
    kept = app;
    auto* view = static_cast<GObject*>(backend_->native_web_view("main"));
    ASSERT_NE(view, nullptr);
    g_object_get(view, "web-context", &context, nullptr);
  });
  ASSERT_NE(context, nullptr);
  struct Freed {
    bool done = false;
    std::thread::id on;
  } freed;
  g_object_weak_ref(
      context,
      [](gpointer data, GObject*) {
        auto* f = static_cast<Freed*>(data);
        f->done = true;
        f->on = std::this_thread::get_id();
      },
      &freed);
  g_object_unref(context);
  backend_.reset();
  std::thread([h = std::move(kept)]() mutable { h.reset(); }).join();
  EXPECT_FALSE(freed.done);
  // The main thread's next turn of the main context frees it.
  ASSERT_TRUE(e2e::wait_until([&] { return freed.done; }));
  EXPECT_EQ(freed.on, std::this_thread::get_id());
}


// A download still running when its application ends (the server holds it open) finishes
// after the backend has gone: it reports to nobody and touches nothing of the backend's.
TEST_F(ShellOnWebKit, ADownloadThatOutlivesItsApplicationReportsToNobody) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  origin_.set_page("/held.bin", {.mime_type = "application/octet-stream",
                                 .body = std::string(8192, 'x'),
                                 .hold = [gate] {
                                   std::unique_lock l(gate->m);
                                   gate->held = true;
                                   gate->cv.wait(l, [&] { return gate->open; });
                                 }});
  auto let_go = [gate] {
    {
      std::lock_guard l(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  // The server's worker is let go whatever happens below.
  std::shared_ptr<void> release(nullptr, [&](void*) { let_go(); });
  run([&](shell::AppHandle&, shell::Window& main) {
    ASSERT_TRUE(main.navigate(origin_.origin() + "/held.bin").has_value());
    ASSERT_TRUE(e2e::wait_until([&] {
      std::lock_guard l(gate->m);
      return gate->held && !seen_.downloads.empty();
    }));
    EXPECT_EQ(seen_.downloads[0].kind, shell::DownloadEvent::Kind::Requested);
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t reported = seen_.downloads.size();
  std::weak_ptr<shell::gtk::Backend> gone = backend_;
  backend_.reset();
  ASSERT_TRUE(gone.expired());

  // Every download's "finished", seen before its handlers run.
  const guint finished_signal = g_signal_lookup("finished", g_type_from_name("WebKitDownload"));
  ASSERT_NE(finished_signal, 0u);
  bool finished = false;
  const gulong hook = g_signal_add_emission_hook(
      finished_signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return TRUE;
      },
      &finished, nullptr);
  let_go();
  const bool ended = e2e::wait_until([&] { return finished; });
  g_signal_remove_emission_hook(finished_signal, hook);
  ASSERT_TRUE(ended);
  e2e::drain_main_loop();
  EXPECT_EQ(seen_.downloads.size(), reported);
}

}  // namespace
