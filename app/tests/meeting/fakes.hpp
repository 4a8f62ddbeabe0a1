// Test doubles of the meeting service: a scripted server behind tamo::Api that holds
// every request to the page bridge's contract (method, path, body, 401, non-JSON
// answers, each operation's time-out), logs what it was asked and fails the test on a
// request it did not expect or on an expected one that never came; a model of the
// meeting API that can answer instead of a script; and a recorder whose answers the
// test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/meeting/service.hpp"
#include "app/meeting/tamo.hpp"
#include "app/tamo_api.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace meetingtest {

using base::json;
using tamo_app_lib::tamo_api::BridgeError;

// What the server (or the bridge) answers one request.
struct Reply {
  std::uint16_t status = 200;
  std::string body;                      // the answer's text; not JSON reaches the client as null
  // Looked at before the status, so a reply with an error never yields an answer, whatever else it
  // holds.
  std::optional<BridgeError> error;      // the bridge fails instead

  static Reply ok(const json& j, std::uint16_t status = 200) { return Reply{status, j.dump(), std::nullopt}; }
  static Reply text(std::uint16_t status, std::string body) { return Reply{status, std::move(body), std::nullopt}; }
  static Reply fail(BridgeError e) { return Reply{0, {}, e}; }
};

struct Request {
  std::string method;
  std::string path;
  // Empty when the request carries no body, which is different from a body that is JSON null.
  std::optional<json> body;
  std::chrono::milliseconds timeout{0};
};

// The time-out each operation of the meeting API is sent with.
inline std::chrono::milliseconds expected_timeout(const std::string& method, const std::string& path) {
  using namespace std::chrono_literals;
  // The suffix alone is 11 characters, so something must stand before it. A PUT or GET of
  // /api/notiz-meetings/x/transkript gets 60 s, as does each POST; a PATCH of
  // /api/notiz-meetings/x gets 20 s.
  const bool transcript = path.size() > 11 && path.ends_with("/transkript");
  if (method == "POST" || transcript) return 60s;
  return 20s;
}

// Each request is logged, checked against the bridge's rules and then answered by the front script
// line or, once the script is empty, by the model. Script lines are used strictly in order, and
// one mutex guards script, model and log because the service may ask from its own thread.
class ScriptedApi final : public tamo_app_lib::tamo::Api {
 public:
  struct Expect {
    std::string method;
    std::string path;
    Reply reply;
    // When empty, the body is not checked.
    std::function<void(const std::optional<json>&)> check_body;
  };

  // A test that forgets to call verify still fails on leftover script lines, at the latest when
  // the service owning this object is destroyed.
  ~ScriptedApi() override { verify(); }

  // The next request must be this one.
  ScriptedApi& expect(std::string method, std::string path, Reply reply,
                      std::function<void(const std::optional<json>&)> check_body = {}) {
    std::lock_guard lk(mu_);
    script_.push_back(Expect{std::move(method), std::move(path), std::move(reply), std::move(check_body)});
    return *this;
  }
  // Answers every request that no script line takes.
  void serve(std::function<Reply(const Request&)> model) {
    std::lock_guard lk(mu_);
    model_ = std::move(model);
  }

  std::vector<Request> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Refused and unexpected requests count too, since logging comes before the checks.
  std::size_t count() {
    std::lock_guard lk(mu_);
    return log_.size();
  }
  void clear_log() {
    std::lock_guard lk(mu_);
    log_.clear();
  }
  // Every scripted request has come.
  void verify() {
    std::lock_guard lk(mu_);
    for (const auto& e : script_) ADD_FAILURE() << "expected request never came: " << e.method << " " << e.path;
    // Emptied so that the destructor does not report the same lines a second time.
    script_.clear();
  }

  std::expected<tamo_app_lib::tamo_api::Answer, BridgeError> request(std::string_view method, std::string_view path,
                                                                     const std::optional<json>& body,
                                                                     std::chrono::milliseconds timeout) override {
    // Owned copies, because the log keeps the request after the caller's string views may have
    // ended.
    Request req{std::string(method), std::string(path), body, timeout};
    Reply reply;
    std::function<void(const std::optional<json>&)> check;
    {
      std::lock_guard lk(mu_);
      log_.push_back(req);
      // The bridge's own refusals come first, as in the page bridge.
      static const std::vector<std::string> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
      // The comparison is exact, so a lower-case "get" is refused as well.
      if (std::find(kMethods.begin(), kMethods.end(), req.method) == kMethods.end() ||
          !tamo_app_lib::tamo_api::path_ok(path)) {
        ADD_FAILURE() << "request the bridge refuses: " << method << " " << path;
        return std::unexpected(BridgeError::Invalid);
      }
      if (req.method == "GET" && body) {
        ADD_FAILURE() << "GET with a body: " << path;
        return std::unexpected(BridgeError::Invalid);
      }
      // Measured on the serialised text; a body of exactly the maximum size passes. This refusal
      // does not fail the test, and it leaves the script untouched, so a test can provoke it
      // without scripting a line.
      if (body && base::dump(*body).size() > tamo_app_lib::tamo_api::MAX_REQUEST_BODY) {
        return std::unexpected(BridgeError::TooLarge);
      }
      // A wrong time-out fails the test, but the request is still answered.
      EXPECT_EQ(timeout, expected_timeout(req.method, req.path)) << method << " " << path;
      if (!script_.empty()) {
        Expect e = std::move(script_.front());
        // Taken off before it is compared, so a mismatch uses the line up. With A and B scripted,
        // a stray X consumes A, and a following A is then compared with B and fails too.
        script_.pop_front();
        if (e.method != req.method || e.path != req.path) {
          ADD_FAILURE() << "unexpected request " << method << " " << path << "; expected " << e.method << " "
                        << e.path;
          return std::unexpected(BridgeError::Network);
        }
        reply = std::move(e.reply);
        check = std::move(e.check_body);
      } else if (model_) {
        // The model runs with mu_ held and must not call back into this object: log() or count()
        // would lock the same mutex again.
        reply = model_(req);
      } else {
        ADD_FAILURE() << "unexpected request " << method << " " << path;
        return std::unexpected(BridgeError::Network);
      }
    }
    // Run after the lock is released, so a body check may itself read the log or add script lines.
    if (check) check(body);
    if (reply.error) return std::unexpected(*reply.error);
    // 401 never reaches the client as a status.
    if (reply.status == 401) return std::unexpected(BridgeError::Unauthorized);
    tamo_app_lib::tamo_api::Answer a;
    a.status = reply.status;
    a.body = base::parse(reply.body).value_or(json(nullptr));
    return a;
  }

 private:
  std::mutex mu_;
  std::deque<Expect> script_;
  std::function<Reply(const Request&)> model_;
  std::vector<Request> log_;
};

// A small model of the web application's meeting API: capabilities, creating,
// starting, reading and patching meetings, and their transcripts.
struct MeetingModel {
  struct Meeting {
    json fields = json::object();  // titel, terminStart, ...
    bool started = false;
    std::string status = "bereit";
    bool has_transcript = false;
    std::optional<json> client_transcript;  // what a PUT delivered
  };
  // Held for the whole of handle. A test that touches the fields while a service thread may be
  // asking has to take it too.
  std::mutex mu;
  json caps = json{{"intern", true}, {"meeting", {{"clientTranskript", true}}}};
  // Keyed by the lower-case id.
  std::map<std::string, Meeting> meetings;
  // Kept in the upper-case form the client was given, so an entry needs lower-casing before it is
  // looked up in meetings.
  std::vector<std::string> ids;       // ids handed out by POST, in order
  std::string worker_url;
  // Called with mu held and given the id as it stands in the request path; when empty, a default
  // token is made.
  std::function<std::string(const std::string& id)> token_for;
  // The answer to a transcript PUT: empty means 204 accepted.
  std::optional<Reply> put_reply;
  json server_transcript = json{{"segmente", json::array({{{"start", 0.0}, {"end", 1.5}, {"speaker", "SPEAKER_00"}, {"text", "Hallo"}}})},
                                {"sprache", "de"},
                                {"dauer", 1.5}};
  int next = 1;

  std::string new_id() {
    char buf[64];
    // The first id is ABCD0001-0000-4000-8000-000000000001. The upper-case letters matter: a
    // client that puts the id into a path without lower-casing it gets 404, because meetings are
    // found by the lower-case key.
    std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012d", 0xabcd0000 + next, next);
    ++next;
    return buf;
  }

  Reply handle(const Request& r) {
    std::lock_guard lk(mu);
    const std::string base = "/api/notiz-meetings";
    if (r.method == "GET" && r.path == "/api/app/faehigkeiten") return Reply::ok(caps);
    if (r.path == base && r.method == "POST") {
      const std::string id = new_id();
      ids.push_back(id);
      // The local string named base does not get in the way here: a name before :: is looked up
      // only among namespaces and types.
      meetings[base::ascii_lower(id)].fields = r.body.value_or(json::object());
      return Reply::ok(json{{"meetingId", id}}, 201);
    }
    if (r.path == base && r.method == "GET") {
      json items = json::array();
      // Listed in order of id, not of creation. The id and status are written last and replace
      // fields of the same name that a client sent.
      for (const auto& [id, m] : meetings) {
        json e = m.fields;
        e["id"] = id;
        e["status"] = m.status;
        items.push_back(e);
      }
      return Reply::ok(json{{"items", items}});
    }
    if (!r.path.starts_with(base + "/")) return Reply::text(404, "");
    std::string rest = r.path.substr(base.size() + 1);
    std::string sub;
    // Splits at the first slash: "abc/start" becomes the id "abc" and the operation "/start",
    // while "abc" alone leaves the operation empty.
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      sub = rest.substr(slash);
      rest = rest.substr(0, slash);
    }
    auto it = meetings.find(rest);
    if (it == meetings.end()) return Reply::text(404, "");
    auto& m = it->second;
    if (sub == "/start" && r.method == "POST") {
      m.started = true;
      m.status = "aufnahme";
      return Reply::ok(json{{"uploadToken", token_for ? token_for(rest) : rest + ".99999999999.sig"},
                            {"workerUrl", worker_url}});
    }
    if (sub.empty() && r.method == "PATCH") {
      // A merge one level deep: a key that is sent replaces the old value whole, the others stay,
      // and a null is stored as null. The request must have a body.
      for (auto& [k, v] : r.body->items()) m.fields[k] = v;
      return Reply::ok(json::object());
    }
    if (sub.empty() && r.method == "GET") {
      // No request changes has_transcript, not even a transcript PUT; the test sets it when the
      // server is to have one.
      return Reply::ok(json{{"status", m.status}, {"hatTranskript", m.has_transcript}});
    }
    if (sub == "/transkript" && r.method == "PUT") {
      // Stored before put_reply is considered, so a test can see the body of a PUT that was
      // answered with an error. A later PUT replaces it.
      m.client_transcript = r.body;
      if (put_reply) return *put_reply;
      return Reply::text(204, "");
    }
    // The same transcript for every known meeting, whatever has_transcript says.
    if (sub == "/transkript" && r.method == "GET") return Reply::ok(server_transcript);
    return Reply::text(405, "");
  }
};

// The recorder, as the test sets it up.
class FakeEngine final : public tamo_app_lib::service::Engine {
 public:
  struct Attach {
    std::string recording, meeting_id, worker_url, token;
  };
  // Guards the fields below, which the test sets while the service may call from its own threads.
  std::mutex mu;
  std::vector<Attach> attached;
  // Stays in force until the test resets it, so every attach in between fails with this word.
  std::optional<std::string> attach_error;
  std::map<std::string, std::string> states;  // recording -> state word
  std::vector<std::string> removed;
  // When false, remove still reports success but the recording's state stays, as if the recorder
  // had not let go of it.
  bool remove_forgets = true;
  std::vector<std::string> mics;
  int mic_calls = 0;

  std::expected<void, std::string> attach(std::string_view recording, std::string_view meeting_id,
                                          std::string_view worker_url, std::string_view token) override {
    std::lock_guard lk(mu);
    // Noted before the error is returned, so failed attempts are in the list as well.
    attached.push_back({std::string(recording), std::string(meeting_id), std::string(worker_url), std::string(token)});
    if (attach_error) return std::unexpected(*attach_error);
    return {};
  }
  std::optional<std::string> state(std::string_view recording) override {
    std::lock_guard lk(mu);
    auto it = states.find(std::string(recording));
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> remove(std::string_view recording) override {
    std::lock_guard lk(mu);
    removed.emplace_back(recording);
    if (remove_forgets) states.erase(std::string(recording));
    return {};
  }
  // This and the other recording controls give a fixed refusal and note nothing; the double is
  // scripted only through attach, state, remove and mic_users.
  std::expected<json, std::string> start(const tamo_recorder::native::Start&) override {
    return std::unexpected("unavailable");
  }
  std::expected<void, std::string> pause(std::string_view) override { return std::unexpected("unavailable"); }
  std::expected<void, std::string> resume(std::string_view) override { return std::unexpected("unavailable"); }
  std::expected<void, std::string> continue_recording(std::string_view) override {
    return std::unexpected("unavailable");
  }
  std::expected<void, std::string> stop(std::string_view) override { return std::unexpected("unavailable"); }
  std::expected<double, std::string> mark(std::string_view) override { return std::unexpected("unavailable"); }
  std::optional<double> position(std::string_view) override { return std::nullopt; }
  std::optional<json> status(std::string_view) override { return std::nullopt; }
  json inputs() override { return json{{"inputs", json::array()}, {"lastId", nullptr}}; }
  json route() override { return json::object(); }
  std::vector<std::string> mic_users() override {
    std::lock_guard lk(mu);
    // Lets a test tell that detection did not ask at all, which an empty list could not show.
    ++mic_calls;
    return mics;
  }
  std::optional<recorder_core::manifest::Manifest> recording(std::string_view) override { return std::nullopt; }
};

// A temporary meetings folder.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/tamo-meeting-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Collects the meeting events while it lives (registered at the end of the list).
struct EventLog {
  // Shared with the registered listener, which holds its own references to the mutex and the list
  // and so does not depend on this object's address.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<json>> events = std::make_shared<std::vector<json>>();
  std::size_t slot;
  EventLog() {
    std::lock_guard lk(tamo_app_lib::service::LISTENERS.mu);
    slot = tamo_app_lib::service::LISTENERS.list.size();
    auto m = mu;
    auto e = events;
    tamo_app_lib::service::LISTENERS.list.push_back([m, e](const json& ev) {
      std::lock_guard l(*m);
      e->push_back(ev);
    });
  }
  ~EventLog() {
    std::lock_guard lk(tamo_app_lib::service::LISTENERS.mu);
    // Emptied, not erased: erasing would shift later entries and make the slot numbers of other
    // logs wrong. Code that walks the list has to pass over empty entries.
    tamo_app_lib::service::LISTENERS.list[slot] = nullptr;
  }
  std::vector<json> of(const std::string& ev) {
    std::lock_guard l(*mu);
    std::vector<json> out;
    for (const auto& e : *events) {
      // An event without "ev" counts as the empty name and is not matched by a real one. The
      // copies keep the order of arrival.
      if (e.value("ev", "") == ev) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard l(*mu);
    events->clear();
  }
};

}  // namespace meetingtest
