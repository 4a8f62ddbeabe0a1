// The browser sign-in as the page sees it: "start" opens the sign-in page with the
// challenge of its verifier, and the callback link, delivered as a deep link (also by a
// second launch), answers it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/nav.hpp"
#include "navigation/deep_link.hpp"
#include "shell/plugins/deep_link.hpp"
#include "tamo_auth/tamo_auth.hpp"
#include "url/url.hpp"
#include "window_fixture.hpp"

// POSIX leaves this declaration to the program; the last test copies it into the environment of
// its child process.
extern char** environ;

namespace {

namespace nav = tamo_navigation;
using namespace std::chrono_literals;

// 22 + 1 + 20 = 43 characters from the base64url alphabet, so the code stands in the link without
// any escaping.
const std::string kCode = "SplxlOBeZQQYbYS6WxSbIA_SplxlOBeZQQYbYS6WxSb";
const std::string kCodeLink = "revuriz://auth-callback?code=" + kCode;

// Read when the application is built, so a test that wants another wait must set it before
// SignIn::SetUp.
std::chrono::milliseconds g_wait = 10s;

void open_in_browser(const shell::AppHandle& app, std::string_view url) { tamo_app_lib::open_external(app, url); }

// The challenge in the state value "app:d:<challenge>" of an opened sign-in address.
std::string challenge_of(const std::string& opened) {
  const auto at = opened.find("state=app%3Ad%3A");
  if (at == std::string::npos) return {};
  // The marker is 16 characters long, and a SHA-256 digest of 32 bytes makes 43 characters of
  // base64url without padding.
  return opened.substr(at + 16, 43);
}

// Runs a headless application for each test, with opened addresses recorded and the wait for the
// callback taken from g_wait. Tests call the sign-in commands as the page in the window "main"
// would and read the replies from futures.
class SignIn : public apptest::MainWindowApp {
 protected:
  void SetUp() override {
    apptest::reset_last_page_cache();
    identifier = apptest::unique_identifier();
    thread = std::make_unique<shell::headless::AppThread>(
        [o = opened] {
          auto b = apptest::with_recording_opener(o);
          // Swaps the sign-in plugin for one with the test's wait; the other plugins stay as they
          // were built.
          for (auto& p : b.plugins)
            if (p.name == "tamo-auth") p = tamo_auth::init(&open_in_browser, {.callback_wait = g_wait});
          return b;
        },
        apptest::context(identifier));
    ASSERT_TRUE(thread->built()) << thread->built().error().message;
    ASSERT_TRUE(be().wait_until_running());
    handle = thread->handle();
    // The page calls name the window "main", so they must not begin before it exists.
    ASSERT_TRUE(apptest::eventually([&] { return be().window("main").has_value(); }));
  }
  void TearDown() override {
    thread.reset();
    // The value outlives the fixture, so a shortened wait would otherwise carry over to the next
    // test.
    g_wait = 10s;
  }

  // The reply comes only when the sign-in ends, so a test keeps the future and delivers a link or
  // cancels before it calls get().
  std::future<shell::bridge::Reply> start(base::json args = base::json::object()) {
    return be().page_call("main", "tamo-auth|start", args, apptest::app_url("/"));
  }
  shell::bridge::Reply cancel() {
    return be().page_call("main", "tamo-auth|cancel", base::json::object(), apptest::app_url("/")).get();
  }
  // Waits until the sign-in page number `n` (from 1) was opened and gives its address.
  std::string opened_url(std::size_t n) {
    EXPECT_TRUE(apptest::eventually([&] { return opened->get().size() >= n; }));
    const auto urls = opened->get();
    // Gives an empty string when the address never came, so the test fails on its expectations and
    // not on an index out of range.
    return urls.size() >= n ? urls[n - 1] : std::string();
  }
  // A failed assertion here ends only this helper; the calling test runs on.
  void deliver(const std::string& link) { ASSERT_TRUE(shell::deep_link::deliver(handle, {link})); }
  std::vector<std::string> requests_since(std::size_t from) { return apptest::tail(requests(), from); }
};

TEST_F(SignIn, CodeLinkAnswersWithTheVerifierWhoseChallengeWasOpened) {
  auto reply = start({{"loginHint", "anna@example.de"}});
  const auto url = opened_url(1);
  EXPECT_TRUE(url.starts_with(apptest::app_url("/auth/microsoft?state=app%3Ad%3A"))) << url;
  EXPECT_NE(url.find("login_hint=anna%40example.de"), std::string::npos) << url;
  // Counted after the sign-in page was opened, so that only the window requests caused by the link
  // are compared.
  const auto before = requests().size();
  deliver(kCodeLink);
  const auto r = reply.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["code"], kCode);
  const std::string verifier = r.value["verifier"];
  EXPECT_TRUE(nav::is_base64url_43(verifier));
  // Ties the reply to the opened page: hashing the returned verifier must give the challenge that
  // was sent out with the address.
  EXPECT_EQ(nav::pkce_challenge(verifier), challenge_of(url));
  EXPECT_EQ(r.value.size(), 2u);
  EXPECT_TRUE(apptest::eventually([&] {
    const auto tail = requests_since(before);
    return tail == std::vector<std::string>{"unminimize", "show", "focus"};
  })) << testing::PrintToString(requests_since(before));
  // Answered: a second code link finds no one waiting.
  EXPECT_FALSE(apptest::on_main(handle, [&] { return tamo_auth::deliver_callback(handle, kCodeLink); }));
}

// The sign-in still opens its page, only without the hint. It is then cancelled so that the
// pending reply is answered without waiting out g_wait.
TEST_F(SignIn, ImplausibleLoginHintIsLeftOut) {
  auto reply = start({{"loginHint", "not an address"}});
  EXPECT_EQ(opened_url(1).find("login_hint"), std::string::npos);
  EXPECT_TRUE(cancel().ok);
  EXPECT_TRUE(reply.get().ok);
}

TEST_F(SignIn, NewerStartCancelsTheOlderAndGetsTheCode) {
  auto first = start();
  // Waiting for the first page makes sure that the first sign-in is under way before the second
  // one displaces it.
  const auto url1 = opened_url(1);
  auto second = start();
  const auto r1 = first.get();
  EXPECT_TRUE(r1.ok);
  EXPECT_EQ(r1.value, (base::json{{"cancelled", true}}));
  const auto url2 = opened_url(2);
  EXPECT_NE(challenge_of(url1), challenge_of(url2));
  deliver(kCodeLink);
  const auto r2 = second.get();
  ASSERT_TRUE(r2.ok) << r2.value.dump();
  // The code must come with the second verifier; the first one would not match the challenge of
  // the page opened last.
  EXPECT_EQ(nav::pkce_challenge(r2.value["verifier"].get<std::string>()), challenge_of(url2));
}

// The value tells whether a sign-in was waiting: false with none, true when one was ended. The
// ended start is answered as a success with the same value, not as an error.
TEST_F(SignIn, CancelWithAndWithoutAWaitingSignIn) {
  EXPECT_EQ(cancel().value, (base::json{{"cancelled", false}}));
  auto reply = start();
  opened_url(1);
  const auto c = cancel();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.value, (base::json{{"cancelled", true}}));
  const auto r = reply.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, (base::json{{"cancelled", true}}));
  // A callback after the cancellation finds no sender.
  EXPECT_FALSE(apptest::on_main(handle, [&] { return tamo_auth::deliver_callback(handle, kCodeLink); }));
}

TEST_F(SignIn, ErrorLinkRejectsWithItsWordAndBringsTheWindowForward) {
  auto reply = start();
  opened_url(1);
  const auto before = requests().size();
  deliver("revuriz://auth-callback?error=access_denied");
  const auto r = reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, (base::json{{"error", "access_denied"}}));
  // Three requests, as many as a code link causes: unminimize, show and focus.
  EXPECT_TRUE(apptest::eventually([&] { return requests_since(before).size() == 3; }));
}

TEST_F(SignIn, CodeLinkWhileNothingWaitsLeavesTheWindowAlone) {
  const auto before = requests().size();
  EXPECT_FALSE(apptest::on_main(handle, [&] { return tamo_auth::deliver_callback(handle, kCodeLink); }));
  // A link for another purpose is refused too, whether or not a sign-in waits.
  EXPECT_FALSE(apptest::on_main(handle, [&] { return tamo_auth::deliver_callback(handle, "revuriz://open?path=%2F"); }));
  deliver(kCodeLink);
  // The deep link went through the application's handler: give it a turn of the loop.
  apptest::on_main(handle, [] {});
  EXPECT_EQ(requests_since(before), std::vector<std::string>{});
}

class SignInShortWait : public SignIn {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, which builds the plugin with this value.
    g_wait = 300ms;
    SignIn::SetUp();
  }
};

// Running out of time looks to the page just like a cancellation: a successful reply with
// cancelled set.
TEST_F(SignInShortWait, NoCallbackInTimeIsCancelled) {
  auto reply = start();
  opened_url(1);
  const auto r = reply.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, (base::json{{"cancelled", true}}));
  // Its sign-in is gone: a late code is dropped.
  EXPECT_FALSE(apptest::on_main(handle, [&] { return tamo_auth::deliver_callback(handle, kCodeLink); }));
}

// A second launch with the callback link (as the browser starts it through the desktop
// file) hands the link to this instance, whose waiting "start" answers.
TEST_F(SignIn, CodeLinkFromASecondProcessReachesTheWaitingStart) {
  auto reply = start();
  opened_url(1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Gives the helper the identifier of this test's application, so that it finds this instance and
  // no other.
  env.push_back("TAMO_HELPER_IDENTIFIER=" + identifier);
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so env must be complete by now: a later push_back
  // could move them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The argument array needs writable characters, hence the local copies of the path and the link.
  std::string helper = TAMO_INSTANCE_HELPER;
  std::string link = kCodeLink;
  char* argv[] = {helper.data(), link.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and 0 means that the child was started.
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the later launch ends inside the guard";
  const auto r = reply.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["code"], kCode);
}

}  // namespace
