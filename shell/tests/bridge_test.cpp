// The page-side bridge: judged calls, the shell's refusals, argument checks, replies
// from tasks, and events to the pages that listen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;

// The two origins that authority() grants: a page under the remote pattern and a page of the
// application's own assets.
constexpr const char* kApp = "https://app.tamo.example/meetings";
constexpr const char* kLocal = "tamo://localhost/index.html";

// Record of the calls that reached the plugin. Commands run on the main thread or on a task while
// the test reads from its own thread, so both methods take the lock.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can go through it while further calls
  // arrive.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A plugin with one command of every kind the tests need.
Plugin probe(Calls& calls) {
  Plugin p;
  p.name = "tamo-probe";
  // The third value on "n" marks the key as optional: it may be left out or null. Keys without it
  // are required.
  p.commands = {
      CommandSpec{"echo", {{"text", JsonType::String}, {"n", JsonType::Integer, true}}, RunOn::Main},
      CommandSpec{"typed",
                  {{"b", JsonType::Bool},
                   {"u", JsonType::Unsigned},
                   {"num", JsonType::Number},
                   {"arr", JsonType::Array},
                   {"obj", JsonType::Object}},
                  RunOn::Main},
      CommandSpec{"slow", {}, RunOn::Task},
      CommandSpec{"silent", {}, RunOn::Main},
      CommandSpec{"fails", {}, RunOn::Main},
      CommandSpec{"throws", {}, RunOn::Main},
      CommandSpec{"undeclared_in_acl", {}, RunOn::Main},
  };
  p.on_command = [&calls](Invoke call) {
    // Recorded before any answer is given, so an empty record proves that the shell turned a call
    // away before the plugin saw it.
    calls.add(call.command + " " + call.window.label() + " " + call.frame_url);
    if (call.command == "echo") return call.reply.resolve(call.args);
    if (call.command == "typed") return call.reply.resolve(true);
    if (call.command == "slow") {
      bool main = call.window.app().is_main_thread();
      // The thread that ran the command is sent back as the answer, and the page side of the test
      // can check it.
      return call.reply.resolve(main ? "main" : "task");
    }
    if (call.command == "fails") return call.reply.reject(base::json{{"error", "busy"}});
    if (call.command == "throws") throw std::runtime_error("bad");
    // "silent" never answers.
  };
  return p;
}

std::shared_ptr<acl::Authority> authority() {
  // "tamo-probe|missing" and "tamo-ghost|x" are granted although no plugin has them. Without the
  // grant they would be refused as not allowed and the unknown-command answer could not be tested.
  // All the grants are for window "main" only.
  acl::AccessList a;
  for (const char* c : {"tamo-probe|echo", "tamo-probe|typed", "tamo-probe|slow", "tamo-probe|silent",
                        "tamo-probe|fails", "tamo-probe|throws", "tamo-probe|missing", "tamo-ghost|x", "event|listen",
                        "event|unlisten"}) {
    a.allowed_commands[c] = {*acl::local_grant({"main"}), *acl::remote_grant("https://app.tamo.example/*", {"main"})};
  }
  return acl::make_authority(acl::shell_manifests(), std::move(a));
}

// Runs a complete application on its own thread for each test and calls it as a page would,
// through the headless backend. The judge, the argument check, the plugin and the reply are thus
// tested together.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = basic_context();
    // Set before the context is moved into the AppThread, which owns it from then on.
    ctx.authority = authority();
    app_ = std::make_unique<headless::AppThread>(
        [this] {
          Builder b;
          b.plugin(probe(calls_));
          b.set_setup([](AppHandle& app) -> std::expected<void, Error> {
            // Both windows exist, so a refusal for "other" comes from the access list and not from
            // a missing window.
            for (const char* l : {"main", "other"}) {
              if (auto w = app.create_window(testing::main_window(l)); !w) return std::unexpected(w.error());
            }
            return {};
          });
          return b;
        },
        std::move(ctx));
    ASSERT_TRUE(app_->built().has_value());
    ASSERT_TRUE(backend().wait_until_running());
  }
  headless::Backend& backend() { return app_->backend(); }
  // The defaults describe a call that passes: remote origin, top frame, window "main". A test
  // changes only what it is about. The call blocks until the reply is there, so each command needs
  // an answer from someone, even one whose plugin gives none.
  bridge::Reply call(const std::string& cmd, const base::json& args = base::json::object(),
                     const std::string& url = kApp, bool top = true, const std::string& window = "main") {
    auto f = backend().page_call(window, cmd, args, url, top);
    return f.get();
  }
  // Declared before app_, so it is destroyed after it: the plugin holds a reference to this record
  // for as long as the application's thread lives.
  Calls calls_;
  std::unique_ptr<headless::AppThread> app_;
};

TEST_F(BridgeTest, AdmittedCallsReachThePluginWithTheirArguments) {
  // "extra" is not declared and the call still passes: the check looks at declared keys only.
  auto r = call("tamo-probe|echo", {{"text", "hi"}, {"n", 3}, {"extra", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["text"], "hi");
  EXPECT_EQ(r.value["n"], 3);
  auto local = call("tamo-probe|echo", {{"text", "x"}}, kLocal);
  EXPECT_TRUE(local.ok) << local.value;
  // The plugin is told the URL of the calling frame, so it can tell the two origins apart.
  EXPECT_THAT(calls_.get(), ElementsAre(std::string("echo main ") + kApp, std::string("echo main ") + kLocal));
}

TEST_F(BridgeTest, RefusedCallsNeverReachThePlugin) {
  struct Case {
    const char* cmd;
    const char* url;
    bool top;
    const char* window;
    const char* error;
  };
  // Each row departs in one respect from a call that would pass: origin, scheme, window, frame or
  // command. The frame has a refusal text of its own; all the others read "not allowed", so a page
  // does not learn from it whether the command exists.
  std::vector<Case> cases = {
      {"tamo-probe|echo", "https://evil.example/", true, "main", "tamo-probe|echo not allowed"},
      {"tamo-probe|echo", "http://app.tamo.example/", true, "main", "tamo-probe|echo not allowed"},
      {"tamo-probe|echo", kApp, true, "other", "tamo-probe|echo not allowed"},
      {"tamo-probe|echo", kApp, false, "main", "tamo-probe|echo refused: not the top frame"},
      {"tamo-probe|ech", kApp, true, "main", "tamo-probe|ech not allowed"},  // misspelt: not allowed first
      {"tamo-files|x", kLocal, true, "main", "tamo-files|x not allowed"},
      {"event|emit", kApp, true, "main", "event|emit not allowed"},
  };
  for (auto& c : cases) {
    auto r = call(c.cmd, {{"text", "x"}}, c.url, c.top, c.window);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.url;
    EXPECT_EQ(r.value, c.error) << c.cmd << " " << c.url;
  }
  // Seven refused calls and no record: the refusal happens in the shell, and a plugin need not
  // repeat the check.
  EXPECT_TRUE(calls_.get().empty());
}

TEST_F(BridgeTest, UnknownCommandsAreAnsweredApartFromRefusals) {
  // Allowed by the access list, but no such command or plugin.
  auto missing = call("tamo-probe|missing");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "unknown command tamo-probe|missing");
  auto ghost = call("tamo-ghost|x");
  EXPECT_EQ(ghost.value, "unknown command tamo-ghost|x");
  // A command of no plugin: the application has none.
  auto plain = call("greet");
  // An id without a bar belongs to no plugin. "greet" is not in the access list either, yet the
  // answer is "unknown command" and not "not allowed".
  EXPECT_EQ(plain.value, "unknown command greet");
  EXPECT_TRUE(calls_.get().empty());
}

TEST_F(BridgeTest, ArgumentsAreCheckedAgainstTheDeclarationBeforeTheCommandRuns) {
  base::json good = {{"b", true}, {"u", 3}, {"num", 1.5}, {"arr", base::json::array()}, {"obj", base::json::object()}};
  // The unchanged arguments must pass first; each failure below then comes from the one key that
  // its row changes.
  ASSERT_TRUE(call("tamo-probe|typed", good).ok);
  struct Case {
    const char* key;
    base::json value;  // null: remove the key
    const char* error;
  };
  // The kind of the JSON value decides, not what it could be converted to: "true" is no boolean,
  // "1" is no number, and 1.0 is refused as an unsigned integer although it is whole.
  std::vector<Case> cases = {
      {"b", nullptr, "missing required key b for command tamo-probe|typed"},
      {"b", "true", "invalid type for key b of command tamo-probe|typed: expected a boolean"},
      {"u", -1, "invalid type for key u of command tamo-probe|typed: expected an unsigned integer"},
      {"u", 1.0, "invalid type for key u of command tamo-probe|typed: expected an unsigned integer"},
      {"num", "1", "invalid type for key num of command tamo-probe|typed: expected a number"},
      {"arr", base::json::object(), "invalid type for key arr of command tamo-probe|typed: expected an array"},
      {"obj", base::json::array(), "invalid type for key obj of command tamo-probe|typed: expected an object"},
  };
  for (auto& c : cases) {
    // A fresh copy for each row, so that the change of one row does not carry over into the next.
    base::json args = good;
    if (c.value.is_null()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    auto r = call("tamo-probe|typed", args);
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.value, c.error) << c.key;
  }
  auto not_object = call("tamo-probe|echo", base::json::array({1}));
  // Arguments that are no object at all are refused as a whole, before any key is looked at.
  EXPECT_EQ(not_object.value, "invalid args for command tamo-probe|echo: expected an object");
  auto null_optional = call("tamo-probe|echo", {{"text", "x"}, {"n", nullptr}});
  EXPECT_TRUE(null_optional.ok);
  // Optional covers a missing or null value only; a value that is given must still have the
  // declared type.
  auto wrong_optional = call("tamo-probe|echo", {{"text", "x"}, {"n", "3"}});
  EXPECT_FALSE(wrong_optional.ok);
  // Eleven calls were made: the good one, seven rows and three for echo. Nine were turned away
  // before the plugin.
  EXPECT_EQ(calls_.get().size(), 2u);  // the good typed call and the null optional
}

TEST_F(BridgeTest, TaskCommandsRunOffTheMainThreadAndAnswerLater) {
  auto r = call("tamo-probe|slow");
  ASSERT_TRUE(r.ok);
  // "slow" is declared with RunOn::Task and answers with the thread it found itself on, so "main"
  // here would mean that it had held up the event loop.
  EXPECT_EQ(r.value, "task");
}

TEST_F(BridgeTest, FailuresThrowsAndDroppedAnswersReachThePage) {
  auto f = call("tamo-probe|fails");
  EXPECT_FALSE(f.ok);
  // The object given to reject reaches the page unchanged, so a plugin can send structured errors.
  EXPECT_EQ(f.value["error"], "busy");
  auto t = call("tamo-probe|throws");
  EXPECT_FALSE(t.ok);
  // The text of the exception, "bad", is not passed on; the page gets a fixed message.
  EXPECT_EQ(t.value, "command failed");
  // The handler returns without using its reply. The shell has to answer in its place, or this
  // call would wait for ever.
  auto s = call("tamo-probe|silent");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "command did not answer");
}

TEST_F(BridgeTest, MalformedMessagesAreAnsweredWithAnError) {
  // In order: no text, no object, a cmd that is not a string, no frame, and a frame without its
  // top flag. The last two name a granted command, so only the incomplete frame can be the reason
  // for the error.
  for (const char* m : {"", "[]", "{\"cmd\":1}", "{\"cmd\":\"tamo-probe|echo\"}",
                        "{\"cmd\":\"tamo-probe|echo\",\"frame\":{\"url\":\"x\"}}"}) {
    // page_message takes raw text, so these reach the reader as they stand. The answer must still
    // be a well-formed reply, because the page waits for one.
    auto text = backend().page_message("main", m).get();
    auto r = bridge::parse_reply(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->ok) << m;
  }
  EXPECT_TRUE(calls_.get().empty());
}

TEST_F(BridgeTest, EventsReachOnlyThePagesThatListen) {
  AppHandle h = app_->handle();
  auto l1 = call("event|listen", {{"event", "tamo-recorder://state"}, {"handler", 1}});
  ASSERT_TRUE(l1.ok) << l1.value;
  // The page chooses the handler number and the shell answers with it; the same number serves as
  // the id in later events and in unlisten.
  EXPECT_EQ(l1.value, 1);
  ASSERT_TRUE(call("event|listen", {{"event", "tamo-recorder://state"}, {"handler", 2}}).ok);
  ASSERT_TRUE(call("event|listen", {{"event", "tamo-recorder://monitor"}, {"handler", 3}}).ok);
  // Window "other" may not listen at all.
  EXPECT_FALSE(call("event|listen", {{"event", "tamo-recorder://state"}, {"handler", 9}}, kApp, true, "other").ok);
  // The call itself is granted; it fails because of the space and the exclamation mark in the
  // event name.
  EXPECT_FALSE(call("event|listen", {{"event", "bad name!"}, {"handler", 4}}).ok);

  // Two handlers of the page listen to this event and one to another. A single script goes to the
  // page and carries both ids.
  ASSERT_TRUE(h.emit("tamo-recorder://state", {{"recording", true}}).has_value());
  ASSERT_TRUE(h.emit("nobody-listens", 1).has_value());
  ASSERT_TRUE(backend().wait_for_scripts("main", 1));
  std::promise<void> flushed;  // the emits above are handled before this closure
  ASSERT_TRUE(h.run_on_main_thread([&] { flushed.set_value(); }).has_value());
  flushed.get_future().get();
  auto events = backend().page_events("main");
  // Two events were emitted and one arrived: an event that nobody listens to is not sent to the
  // page at all.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tamo-recorder://state");
  EXPECT_THAT(events[0].ids, ElementsAre(1u, 2u));
  EXPECT_EQ(events[0].payload["recording"], true);
  EXPECT_TRUE(backend().page_events("other").empty());

  ASSERT_TRUE(call("event|unlisten", {{"event", "tamo-recorder://state"}, {"id", 1}}).ok);
  ASSERT_TRUE(h.emit("tamo-recorder://state", 2).has_value());
  // The count runs from the start of the test, hence 2 for the second event and index 1 on the
  // next line.
  ASSERT_TRUE(backend().wait_for_scripts("main", 2));
  EXPECT_THAT(backend().page_events("main").at(1).ids, ElementsAre(2u));

  // A new document listens to nothing.
  backend().start_load("main", "https://app.tamo.example/other");
  ASSERT_TRUE(h.emit("tamo-recorder://state", 3).has_value());
  ASSERT_TRUE(h.emit("tamo-recorder://monitor", 3).has_value());
  std::promise<void> flushed2;
  ASSERT_TRUE(h.run_on_main_thread([&] { flushed2.set_value(); }).has_value());
  flushed2.get_future().get();
  // Still the two events from before the load. The closure above was waited for first, so a late
  // script could not be missed.
  EXPECT_EQ(backend().page_events("main").size(), 2u);
}

TEST_F(BridgeTest, NativeListenersGetThePayloadTextOnTheMainThread) {
  AppHandle h = app_->handle();
  std::promise<std::pair<bool, std::string>> got;
  std::atomic<int> count{0};
  ListenerId id = h.listen("deep-link://opened", [&](const std::string& payload) {
    // A promise can be set once only; a second set_value would throw. The count is kept apart so
    // that an event delivered after unlisten would show up in it.
    if (count++ == 0) got.set_value({h.is_main_thread(), payload});
  });
  // Emitted from a foreign thread on purpose: the listener must still be called on the main
  // thread.
  std::thread other([&] { ASSERT_TRUE(h.emit("deep-link://opened", base::json::array({"revuriz://open?path=/x"}))); });
  other.join();
  auto [on_main, payload] = got.get_future().get();
  EXPECT_TRUE(on_main);
  // A native listener gets the payload as JSON text, here an array with one string, and has to
  // parse it itself.
  EXPECT_EQ(payload, "[\"revuriz://open?path=/x\"]");
  h.unlisten(id);
  ASSERT_TRUE(h.emit("deep-link://opened", base::json::array()).has_value());
  std::promise<void> flushed;
  ASSERT_TRUE(h.run_on_main_thread([&] { flushed.set_value(); }).has_value());
  flushed.get_future().get();
  // The closure above was posted after the second emit and has run, so a delivery to the removed
  // listener would have been counted by now.
  EXPECT_EQ(count.load(), 1);
  // Native code is held to the same rule for event names as a page.
  EXPECT_FALSE(h.emit("bad name", 1).has_value());
}

TEST(BridgeWire, ArgumentsNestedWithoutBoundAreRefusedNotCopied) {
  // Once this crashed the reader: the parsed arguments were copied recursively.
  const std::string deep = std::string(130000, '[') + std::string(130000, ']');
  // Apart from its depth this message is complete and valid, so only the nesting of 130000 arrays
  // can be the reason for the refusal.
  const std::string text = R"({"cmd":"a|b","args":)" + deep + R"(,"frame":{"url":"u","top":true}})";
  EXPECT_FALSE(bridge::parse_message(text).has_value());
  EXPECT_FALSE(bridge::parse_reply(R"({"ok":)" + deep + "}").has_value());
  // The deep value sits under "x", beside the args and cwd fields. The bound therefore applies to
  // the whole text and not just to the fields that are used.
  EXPECT_FALSE(single_instance::decode_handover(R"({"args":[],"cwd":"/","x":)" + deep + "}").has_value());
}

TEST(BridgeWire, MessagesAndRepliesRoundTrip) {
  auto m = bridge::parse_message(bridge::relay_message("a|b", {{"k", 1}}, "https://x.example/", false));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd, "a|b");
  EXPECT_EQ(m->args["k"], 1);
  EXPECT_EQ(m->frame_url, "https://x.example/");
  // The reader keeps the frame flag as it was sent and does not judge it; the refusal of calls
  // outside the top frame comes later.
  EXPECT_FALSE(m->top_frame);
  auto no_args = bridge::parse_message(R"({"cmd":"a|b","frame":{"url":"u","top":true}})");
  ASSERT_TRUE(no_args.has_value());
  // Missing args are read as an empty object, so the argument check finds an object to look into.
  EXPECT_TRUE(no_args->args.is_object());
  // A success without a value still writes its "ok" key, with null; the key that is present tells
  // success from failure.
  EXPECT_EQ(bridge::reply_text({true, nullptr}), R"({"ok":null})");
  EXPECT_EQ(bridge::reply_text({false, "x"}), R"({"err":"x"})");
  // A reply with both keys would be success and failure at once and is refused.
  EXPECT_FALSE(bridge::parse_reply(R"({"ok":1,"err":2})").has_value());
  // The script starts with a test for window.__TAMO__, so in a document without the page object it
  // does nothing instead of raising an error.
  EXPECT_EQ(bridge::dispatch_script("e", {1, 2}, {{"a", 1}}),
            R"(window.__TAMO__&&window.__TAMO__.__dispatch({"event":"e","ids":[1,2],"payload":{"a":1}}))");
  for (const char* ok : {"tamo-recorder://state", "meeting.live", "deep-link://opened", "a_b-c:d/e"}) {
    EXPECT_TRUE(bridge::valid_event_name(ok)) << ok;
  }
  // Spaces, quotes, semicolons and bytes outside ASCII are refused; the last entry is one umlaut
  // in UTF-8.
  for (const char* bad : {"", "a b", "a\"b", "x;y", "\xc3\xa4"}) EXPECT_FALSE(bridge::valid_event_name(bad)) << bad;
}

// The page-side scripts, run in node against a minimal document with two worlds sharing
// its events: the page object in one, the relay in the other with its message handler.
TEST(BridgeScripts, PageObjectAndRelayCarryCallsRepliesAndEvents) {
  // A machine without node skips the test instead of failing it.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path / name) << text;
  };
  // The scripts are written out just as the shell produces them, and run.js loads them from its
  // own directory.
  write("page.js", bridge::page_api_script());
  write("relay.js", bridge::relay_script());
  // Two vm contexts stand for the two worlds. They share nothing but the document, so calls and
  // replies have to cross as events on it. The relay's message handler is replaced by one that
  // records each message and answers by command: "p|fail" gives an error, and most others echo
  // their arguments. Results are pushed in a fixed order and printed as one JSON array.
  write("run.js", R"JS(
const fs = require('fs');
const vm = require('vm');
const listeners = {};
const document = {
  addEventListener(t, f) { (listeners[t] = listeners[t] || []).push(f); },
  dispatchEvent(e) { (listeners[e.type] || []).forEach(f => f(e)); return true; }
};
class CustomEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } }
const posted = [];
function world(extra) {
  const w = { document, CustomEvent, JSON, Promise, Map, Object, Array, String, setTimeout };
  w.window = w; w.top = w;
  Object.assign(w, extra);
  return vm.createContext(w);
}
const page = world({});
const relay = world({
  location: { href: 'https://app.tamo.example/meetings' },
  webkit: { messageHandlers: { tamo: { postMessage(text) {
    const m = JSON.parse(text);
    posted.push(m);
    if (m.cmd === 'event|listen') return Promise.resolve(JSON.stringify({ ok: m.args.handler }));
    if (m.cmd === 'event|unlisten') return Promise.resolve(JSON.stringify({ ok: null }));
    if (m.cmd === 'p|fail') return Promise.resolve(JSON.stringify({ err: { error: 'busy' } }));
    return Promise.resolve(JSON.stringify({ ok: { echo: m.args } }));
  } } } }
});
vm.runInContext(fs.readFileSync(__dirname + '/relay.js', 'utf8'), relay);
vm.runInContext(fs.readFileSync(__dirname + '/page.js', 'utf8'), page);
vm.runInContext(fs.readFileSync(__dirname + '/page.js', 'utf8'), page);  // twice: no second object
const T = page.window.__TAMO__;
const out = [];
(async () => {
  out.push(await T.invoke('p|echo', { a: 1 }));
  try { await T.invoke('p|fail'); } catch (e) { out.push({ rejected: e }); }
  const got = [];
  const un = await T.event.listen('tamo-recorder://state', e => got.push([e.event, e.id, e.payload]));
  T.__dispatch({ event: 'tamo-recorder://state', ids: [1], payload: { x: 2 } });
  T.__dispatch({ event: 'other', ids: [1], payload: 0 });
  await un();
  T.__dispatch({ event: 'tamo-recorder://state', ids: [1], payload: { x: 3 } });
  out.push(got);
  out.push(posted);
  console.log(JSON.stringify(out));
})();
)JS");
  std::string cmd = "node " + (dir.path / "run.js").string() + " > " + (dir.path / "out.json").string();
  // Node ends with a non-zero code on an uncaught error, so a script that does not load already
  // fails here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir.path / "out.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = base::parse(text);
  ASSERT_TRUE(j.has_value()) << text;
  // Elements follow the order of the pushes: the echo answer, the rejection, the delivered events
  // and the posted messages.
  EXPECT_EQ((*j)[0], base::json({{"echo", {{"a", 1}}}}));
  EXPECT_EQ((*j)[1]["rejected"]["error"], "busy");
  // Three events were dispatched and one was delivered: "other" has no listener, and the last came
  // after un() had removed the handler.
  EXPECT_EQ((*j)[2], base::json::array({base::json::array({"tamo-recorder://state", 1, {{"x", 2}}})}));
  const auto& posted = (*j)[3];
  // Two invokes, one listen and one unlisten. Dispatching an event posts nothing back, and loading
  // page.js twice does not double the messages.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0]["cmd"], "p|echo");
  // The page passes only a command and arguments; the relay adds the frame's URL and top flag from
  // its own world, where the page's script cannot set them.
  EXPECT_EQ(posted[0]["frame"]["url"], "https://app.tamo.example/meetings");
  EXPECT_EQ(posted[0]["frame"]["top"], true);
  // invoke was called without arguments here, and an empty object is sent in their place.
  EXPECT_EQ(posted[1]["args"], base::json::object());
  EXPECT_EQ(posted[2]["cmd"], "event|listen");
  // The page object numbers its handlers itself, and the first one gets 1.
  EXPECT_EQ(posted[2]["args"], base::json({{"event", "tamo-recorder://state"}, {"handler", 1}}));
  EXPECT_EQ(posted[3]["cmd"], "event|unlisten");
  // Every message the relay posts is one the native side reads.
  for (const auto& p : posted) EXPECT_TRUE(bridge::parse_message(base::dump(p)).has_value());
}

}  // namespace
}  // namespace shell
