// The page request bridge: the request checks (path_ok with the percent-encoded dot
// segments), the script handed to the page, the answer matched by its id, time-outs,
// the classification of answers, and the registry of waiting requests.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/tamo_api.hpp"
#include "url/url.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;
namespace api = tamo_app_lib::tamo_api;
using apptest::app_url;
using api::BridgeError;
using namespace std::chrono_literals;

namespace {

// Turns a result into one word, so that a table can hold successes and errors in the same column.
std::string err_word(const std::expected<api::Answer, BridgeError>& r) {
  return r ? std::string("ok") : std::string(api::word(r.error()));
}

TEST(PathOk, Table) {
  // The prefix has 5 characters, and 5 + 2043 = 2048 is the longest path accepted. The same path
  // with one more character stands among the refused ones.
  const std::string long_ok = "/api/" + std::string(2043, 'a');
  ASSERT_EQ(long_ok.size(), 2048u);
  struct Case {
    std::string path;
    bool ok;
  };
  // The dot-segment rule stops at the question mark: "/api/x?p=%2e%2e/y" passes, while
  // "/api/x/%2e%2e?y=1" is refused because the segment stands before the query. The prefix must
  // match exactly, in lower case and with its closing slash.
  const std::vector<Case> cases = {
      {"/api/", true},
      {"/api/app/faehigkeiten", true},
      {"/api/notiz-meetings/0b1c/transkript", true},
      {"/api/notiz-meetings?since=2024-01-01T00:00:00Z&x=a%20b", true},
      {"/api/a.b/c.json", true},
      {"/api/files/a%2Ejson", true},  // an encoded dot inside a name is no dot segment
      {"/api/x?p=%2e%2e/y", true},    // the query is not resolved
      {long_ok, true},
      {"/api", false},
      {long_ok + "a", false},
      {"/apix/y", false},
      {"/API/x", false},
      {"api/x", false},
      {"//api/x", false},
      {"/api/../x", false},
      {"/api/x/..", false},
      {"/api//x", false},
      {"/api/a\\b", false},
      {"/api/a#b", false},
      {"/api/a b", false},
      {"/api/a\tb", false},
      {"/api/\xC3\xA4", false},
      {"/api/a\x7f", false},
      // Dot segments written with percent-encoding, in either case, alone or beside a dot.
      {"/api/%2e%2e/x", false},
      {"/api/%2E%2E/x", false},
      {"/api/%2e%2E/x", false},
      {"/api/.%2e/x", false},
      {"/api/%2e./x", false},
      {"/api/.%2E", false},
      {"/api/x/%2e%2e", false},
      {"/api/x/%2e%2e?y=1", false},
      {"/api/%2e/x", false},
      {"/api/%2E", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::path_ok(c.path), c.ok) << c.path;
}

// Ties the refusals to their reason. A plain search for ".." would miss these spellings, yet the
// URL parser treats %2e as a dot, so "/api/%2e%2e/secret" becomes "/secret", outside the prefix
// that path_ok demands.
TEST(PathOk, TheRefusedEncodedDotSegmentsWouldLeaveTheApi) {
  // What the page's fetch would make of them: the URL parser resolves them like dots.
  for (const char* path : {"/api/%2e%2e/secret", "/api/%2E%2E/secret", "/api/.%2e/secret", "/api/%2e./secret"}) {
    const auto u = url::parse(std::string("https://app.tamo.example") + path);
    ASSERT_TRUE(u) << path;
    EXPECT_EQ(u->pathname(), "/secret") << path;
    EXPECT_FALSE(api::path_ok(path)) << path;
  }
}

// The page gets the caller's time less 250 ms, but at least 250 ms. From 500 ms upwards it gives
// up first and its own answer still has time to arrive: 10 s leaves it 9750 ms. Below 500 ms that
// margin shrinks, and at 0 ms the caller's wait ends before the page does.
TEST(TamoApiPure, PageTimeout) {
  EXPECT_EQ(api::page_timeout(10s), 9750ms);
  EXPECT_EQ(api::page_timeout(400ms), 250ms);
  EXPECT_EQ(api::page_timeout(500ms), 250ms);
  EXPECT_EQ(api::page_timeout(501ms), 251ms);
  EXPECT_EQ(api::page_timeout(0ms), 250ms);
}

TEST(TamoApiPure, Ids) {
  // An id is the request counter in hex, followed by two groups of 16 hex digits.
  const std::regex shape("^[0-9a-f]+-[0-9a-f]{16}-[0-9a-f]{16}$");
  EXPECT_TRUE(std::regex_match(api::make_id(1), shape));
  EXPECT_EQ(api::make_id(1).substr(0, 2), "1-");
  EXPECT_EQ(api::make_id(255).substr(0, 3), "ff-");
  EXPECT_EQ(api::make_id(0x1234abcd).substr(0, 9), "1234abcd-");
  // Cutting two characters removes "7-". The rest must differ although the counter is the same, so
  // an id cannot be worked out from the counter alone.
  EXPECT_NE(api::make_id(7).substr(2), api::make_id(7).substr(2));
}

// outcome is the one place where a reply becomes an answer or an error word. These cases fix the
// order of its checks without needing a page.
TEST(TamoApiPure, Outcome) {
  auto ok = [](std::uint16_t status, std::string body) {
    api::Reply r;
    r.ok = true;
    r.status = status;
    r.body = std::move(body);
    return std::optional<api::Reply>(r);
  };
  // The reply keeps ok at its default, false, which is what makes outcome look at the error word.
  auto err = [](std::string word) {
    api::Reply r;
    r.error = std::move(word);
    return std::optional<api::Reply>(r);
  };
  // An empty optional is what a wait returns when its time runs out, so it reads the same as a
  // time-out reported by the page.
  EXPECT_EQ(err_word(api::outcome(std::nullopt)), "timeout");
  EXPECT_EQ(err_word(api::outcome(err("timeout"))), "timeout");
  EXPECT_EQ(err_word(api::outcome(err("too_large"))), "too_large");
  EXPECT_EQ(err_word(api::outcome(err("not_on_tamo"))), "not_on_tamo");
  // Words from the page are taken over from a short list, compared exactly. Anything else becomes
  // "network", even "unauthorized", which is derived from status 401 and not from what the page
  // claims.
  for (const char* w : {"network", "invalid", "no_webview", "unauthorized", "", "TIMEOUT"})
    EXPECT_EQ(err_word(api::outcome(err(w))), "network") << w;
  EXPECT_EQ(err_word(api::outcome(ok(401, R"({"error":"login"})"))), "unauthorized");
  // One byte above the limit is refused. The next case has MAX_ANSWER - 2 blanks plus "[]",
  // exactly the limit, and is still parsed as an empty array.
  EXPECT_EQ(err_word(api::outcome(ok(200, std::string(api::MAX_ANSWER + 1, ' ')))), "too_large");

  auto r = api::outcome(ok(200, std::string(api::MAX_ANSWER - 2, ' ') + "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, base::json::array());
  r = api::outcome(ok(204, ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, nullptr);
  // A server error is still an answer: status and body reach the caller, who has to look at the
  // status. White space around the JSON does no harm.
  r = api::outcome(ok(500, " \n{\"error\":\"boom\"}\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, (base::json{{"error", "boom"}}));
  // A body that is not JSON does not make the request fail. It reads as null, just like the empty
  // body of the 204 above.
  r = api::outcome(ok(200, "<html>not json</html>"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, nullptr);
}

// A request is registered first, then delivered to, then waited for. The answers here arrive
// before the wait begins, so the registry has to keep them until someone asks.
TEST(TamoApiPure, DeliverMatchesByIdOnce) {
  auto& pending = api::PENDING();
  auto t = pending.register_request();
  api::deliver("1-ffffffffffffffff-ffffffffffffffff", 200, "{}", std::nullopt);  // nobody waits there
  // An error word is cut to 32 characters before it is stored: 40 go in and 32 come out below.
  api::deliver(t.id, std::nullopt, std::nullopt, std::string(40, 'x'));
  api::deliver(t.id, 200, "{}", std::nullopt);  // a second answer is dropped
  const auto got = pending.wait(t, 1s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->error, std::string(32, 'x'));
  // A finished wait takes its entry out of the registry, so the size returns to zero and nothing
  // piles up over many requests.
  EXPECT_EQ(pending.size(), 0u);

  auto t2 = pending.register_request();
  api::deliver(t2.id, 201, std::nullopt, "timeout");  // the error word wins
  EXPECT_EQ(pending.wait(t2, 1s)->error, "timeout");
  auto t3 = pending.register_request();
  // A status without a body counts as a success with an empty text. Status and error word decide
  // between success and failure, not the body.
  api::deliver(t3.id, 201, std::nullopt, std::nullopt);
  const auto a3 = pending.wait(t3, 1s);
  EXPECT_TRUE(a3->ok);
  EXPECT_EQ(a3->status, 201);
  EXPECT_EQ(a3->body, "");
  // After its wait has ended, an answer finds nobody.
  auto t4 = pending.register_request();
  // A wait that runs out also removes its entry. That is why the deliver after it returns false
  // instead of storing a reply nobody would fetch.
  EXPECT_FALSE(pending.wait(t4, 1ms));
  EXPECT_FALSE(pending.deliver(t4.id, api::Reply{}));
}

TEST(TamoApiPure, Script) {
  // Values go into the script as quoted and escaped literals. The body {"a":"b\"c"} is therefore
  // escaped a second time, and a quote inside it cannot end the literal early.
  const std::string s = api::script("1-00000000000000aa-00000000000000bb", "https://app.tamo.example",
                                    "/api/notiz-meetings?x=1", "POST", std::string(R"({"a":"b\"c"})"), 9750ms);
  // Each fragment is searched for on its own, so this shows that it is present but not where. A
  // change to the wording or spacing of the script has to be repeated here.
  for (const char* want : {
           "var id = \"1-00000000000000aa-00000000000000bb\";", "var origin = \"https://app.tamo.example\";",
           "var path = \"/api/notiz-meetings?x=1\";", "var method = \"POST\";", R"(var body = "{\"a\":\"b\\\"c\"}";)",
           "window.__TAMO__.invoke('tamo-app|tamo_api_result', a)", "if (location.origin !== origin) { answer({ error: 'not_on_tamo' }); return; }",
           "setTimeout(function () { ctl.abort(); }, 9750)", "credentials: 'include'", "cache: 'no-store'",
           "redirect: 'error'", "signal: ctl.signal", "accept: 'application/json'",
           "headers['content-type'] = 'application/json'", "new URL(path, location.origin)",
           "> 25165824) { answer({ error: 'too_large' }); return; }", "answer({ status: res.status, body: text });",
           "answer({ error: ctl.signal.aborted ? 'timeout' : 'network' });", "finally { clearTimeout(timer); }"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want;
  }
  // Without a body the script must say undefined, so that fetch sends none. A null or an empty
  // string would be a different request.
  const std::string g = api::script("2-a-b", "https://app.tamo.example", "/api/x", "GET", std::nullopt, 250ms);
  EXPECT_NE(g.find("var body = undefined;"), std::string::npos);
}

// ---- through the page of window "main" ------------------------------------------------------

class TamoApi : public apptest::MainWindowApp {
 protected:
  using Result = std::expected<api::Answer, BridgeError>;
  // request blocks until the page has answered, and in these tests the test thread plays the page,
  // so the call needs a thread of its own. The future waits for that thread when it is destroyed:
  // a test that stops early can hang on for the full timeout.
  std::future<Result> send(std::string method, std::string path, std::optional<base::json> body = std::nullopt,
                           std::chrono::milliseconds timeout = 10s) {
    return std::async(std::launch::async, [h = handle, method, path, body, timeout] {
      return api::request(h, method, path, body, timeout);
    });
  }
  // The id in the script evaluated as the n-th script.
  std::string id_of(std::size_t n) {
    // The id differs from run to run, so it is read back from the line "var id" of the recorded
    // script, up to the closing quote.
    const std::string s = be().scripts("main").at(n).script;
    const std::string key = "var id = \"";
    const auto at = s.find(key) + key.size();
    return s.substr(at, s.find('"', at) - at);
  }
  // The page's answer, as the script hands it back through the bridge.
  void answer(const base::json& args) {
    // The answer takes the real route through the bridge command, from an address of the web
    // application. The check says that the command was accepted, not that a request was waiting
    // for it.
    const auto r = be().page_call("main", "tamo-app|tamo_api_result", args, app_url("/notizen")).get();
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  void on_tamo() { be().set_url("main", app_url("/notizen")); }
};

TEST_F(TamoApi, TheAnswerIsMatchedByItsId) {
  on_tamo();
  const auto s0 = be().scripts("main").size();
  auto first = send("GET", "/api/app/faehigkeiten");
  // Waiting for the first script before sending the second request fixes which index belongs to
  // which. Two requests sent at once could be evaluated in either order.
  ASSERT_TRUE(be().wait_for_scripts("main", s0 + 1));
  auto second = send("POST", "/api/notiz-meetings", base::json{{"titel", "Weekly"}});
  ASSERT_TRUE(be().wait_for_scripts("main", s0 + 2));
  const std::string id1 = id_of(s0), id2 = id_of(s0 + 1);
  EXPECT_NE(id1, id2);
  const std::string script2 = be().scripts("main").at(s0 + 1).script;
  EXPECT_NE(script2.find(R"(var body = "{\"titel\":\"Weekly\"}";)"), std::string::npos);
  EXPECT_NE(script2.find("var origin = \"https://" + base::endpoints().app_host + "\";"), std::string::npos);
  // Answered in the other order.
  answer({{"id", id2}, {"status", 201}, {"body", R"({"id":"m1"})"}});
  answer({{"id", id1}, {"status", 200}, {"body", R"({"recorder":true})"}});
  const auto r1 = first.get();
  const auto r2 = second.get();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, (base::json{{"recorder", true}}));
  EXPECT_EQ(r2->status, 201);
  EXPECT_EQ(r2->body, (base::json{{"id", "m1"}}));
  EXPECT_EQ(api::PENDING().size(), 0u);
}

TEST_F(TamoApi, AnswersAreClassified) {
  on_tamo();
  struct Case {
    base::json answer;
    std::string want;  // "ok" or the error word
    base::json body;
    int status;
  };
  // For an error word, body and status are fillers that are not compared. The last case sends
  // nothing but the id, with neither status nor error, and counts as "network".
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", R"({"x":1})"}}, "unauthorized", nullptr, 0},
      {{{"status", 204}, {"body", ""}}, "ok", nullptr, 204},
      {{{"status", 500}, {"body", R"({"error":"boom"})"}}, "ok", {{"error", "boom"}}, 500},
      {{{"error", "too_large"}}, "too_large", nullptr, 0},
      {{{"error", "timeout"}}, "timeout", nullptr, 0},
      {{{"error", "not_on_tamo"}}, "not_on_tamo", nullptr, 0},
      {{{"error", "network"}}, "network", nullptr, 0},
      {{{"error", "no_webview"}}, "network", nullptr, 0},
      {base::json::object(), "network", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto n = be().scripts("main").size();
    auto f = send("GET", "/api/x");
    ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
    base::json args = c.answer;
    // The table cannot hold the id because a new one is made for each request, so it is added once
    // the script is known.
    args["id"] = id_of(n);
    answer(args);
    const auto r = f.get();
    EXPECT_EQ(err_word(r), c.want) << c.answer.dump();
    if (r) {
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->status, c.status);
    }
  }
}

TEST_F(TamoApi, NoAnswerInTimeIsTimeoutAndALateAnswerIsDropped) {
  on_tamo();
  const auto n = be().scripts("main").size();
  auto f = send("GET", "/api/x", std::nullopt, 300ms);
  ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
  // The caller allows 300 ms. Less 250 that would be 50 ms, so the minimum of 250 ms ends up in
  // the script.
  EXPECT_NE(be().scripts("main").at(n).script.find("ctl.abort(); }, 250)"), std::string::npos);
  EXPECT_EQ(err_word(f.get()), "timeout");
  EXPECT_EQ(api::PENDING().size(), 0u);
  // The recorded script still gives the id after the request is over. The command must succeed all
  // the same and must not put a new entry into the registry.
  answer({{"id", id_of(n)}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(api::PENDING().size(), 0u);
}

TEST_F(TamoApi, RequestsThatAreRefusedBeforeThePage) {
  on_tamo();
  const auto n = be().scripts("main").size();
  struct Case {
    std::string method;
    std::string path;
    std::optional<base::json> body;
    std::string want;
  };
  // Methods are matched in upper case and from a fixed set. A GET with a body is refused even when
  // that body is JSON null, since null is still a body. The last text has MAX - 1 characters, and
  // its two quotes bring it to one byte over the limit.
  const std::vector<Case> cases = {
      {"get", "/api/x", std::nullopt, "invalid"},
      {"HEAD", "/api/x", std::nullopt, "invalid"},
      {"OPTIONS", "/api/x", std::nullopt, "invalid"},
      {"GET", "/api/%2e%2e/admin", std::nullopt, "invalid"},
      {"GET", "/notizen", std::nullopt, "invalid"},
      {"GET", "/api/x", base::json(nullptr), "invalid"},
      {"POST", "/api/x", base::json(std::string(api::MAX_REQUEST_BODY - 1, 'a')), "too_large"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_word(send(c.method, c.path, c.body).get()), c.want) << c.method << c.path;
  // The error words alone would not show where a request was stopped. The unchanged count does: no
  // script was evaluated for any of them.
  EXPECT_EQ(be().scripts("main").size(), n);
}

TEST_F(TamoApi, ABodyOfExactlyTheLimitIsSent) {
  on_tamo();
  const auto n = be().scripts("main").size();
  // A JSON string of MAX - 2 characters is MAX bytes with its quotes.
  auto f = send("DELETE", "/api/x", base::json(std::string(api::MAX_REQUEST_BODY - 2, 'a')), 300ms);
  ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
  // Nobody answers, so "timeout" is the proof that the size check let the body through. The 300 ms
  // are there to keep the test short.
  EXPECT_EQ(err_word(f.get()), "timeout");
}

TEST_F(TamoApi, ThePageMustBeOnTheWebApplication) {
  const auto n = be().scripts("main").size();
  // The start page.
  EXPECT_EQ(err_word(send("GET", "/api/x").get()), "not_on_tamo");
  // The three addresses miss on host, port and scheme in turn. The whole origin has to match, not
  // just the host name.
  for (const std::string& url : {std::string("https://other.example/"), "https://" + base::endpoints().app_host + ":8443/",
                                "http://" + base::endpoints().app_host + "/"}) {
    be().set_url("main", url);
    EXPECT_EQ(err_word(send("GET", "/api/x").get()), "not_on_tamo") << url;
  }
  EXPECT_EQ(be().scripts("main").size(), n);
  // An explicit default port counts as none.
  be().set_url("main", "https://" + base::endpoints().app_host + ":443/notizen");
  auto f = send("GET", "/api/x", std::nullopt, 300ms);
  ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
  EXPECT_EQ(err_word(f.get()), "timeout");
}

TEST_F(TamoApi, WithoutWindowMainThereIsNoWebview) {
  // destroy and not hide: a hidden window "main" would still have a page that can be asked.
  apptest::on_main(handle, [h = handle] { (void)h.get_window("main")->destroy(); });
  EXPECT_EQ(err_word(send("GET", "/api/x").get()), "no_webview");
}

}  // namespace
