#include "shell/bridge.hpp"

#include <atomic>
#include <cctype>

#include "core.hpp"

namespace shell {

// ---- Responder ---------------------------------------------------------------------------

namespace detail {
struct ResponderState {
  std::function<void(bool, base::json)> deliver;
  std::atomic<bool> done{false};

  void answer(bool ok, base::json v) {
    if (done.exchange(true)) return;
    try {
      if (deliver) deliver(ok, std::move(v));
    } catch (...) {
    }
  }
  ~ResponderState() { answer(false, "command did not answer"); }
};
}  // namespace detail

Responder::Responder(std::function<void(bool ok, base::json value)> deliver)
    : state_(std::make_shared<detail::ResponderState>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(base::json value) const {
  if (state_) state_->answer(true, std::move(value));
}
void Responder::reject(base::json error) const {
  if (state_) state_->answer(false, std::move(error));
}
bool Responder::answered() const { return !state_ || state_->done.load(); }

namespace bridge {

// ---- scripts --------------------------------------------------------------------------------

const std::string& page_api_script() {
  static const std::string s = R"JS((function () {
  'use strict';
  if (window.__TAMO__) return;
  var nextCall = 1;
  var nextHandler = 1;
  var pending = new Map();
  var handlers = new Map();
  document.addEventListener('tamo:reply', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.id !== 'number') return;
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    var r;
    try { r = JSON.parse(m.reply); } catch (_) { p.reject('invalid reply'); return; }
    if (r && Object.prototype.hasOwnProperty.call(r, 'ok')) p.resolve(r.ok);
    else p.reject(r && Object.prototype.hasOwnProperty.call(r, 'err') ? r.err : 'invalid reply');
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var detail;
      try {
        detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject('invalid args');
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('tamo:invoke', { detail: detail }));
    });
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('event|unlisten', { event: String(event), id: id });
  }
  function listen(event, fn) {
    var id = nextHandler++;
    var name = String(event);
    handlers.set(id, { event: name, fn: fn });
    return invoke('event|listen', { event: name, handler: id }).then(function () {
      return function () { return unlisten(name, id); };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }
  function dispatch(m) {
    if (!m || !Array.isArray(m.ids)) return;
    m.ids.forEach(function (id) {
      var h = handlers.get(id);
      if (!h || h.event !== m.event) return;
      try { h.fn({ event: m.event, id: id, payload: m.payload }); }
      catch (err) { setTimeout(function () { throw err; }, 0); }
    });
  }
  Object.defineProperty(window, '__TAMO__', {
    value: Object.freeze({
      invoke: invoke,
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
      __dispatch: dispatch
    }),
    configurable: false, enumerable: false, writable: false
  });
})();
)JS";
  return s;
}

const std::string& relay_script() {
  static const std::string s = R"JS((function () {
  'use strict';
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tamo;
  if (!h || window.__tamoRelay) return;
  window.__tamoRelay = true;
  function answer(id, text) {
    document.dispatchEvent(new CustomEvent('tamo:reply', { detail: JSON.stringify({ id: id, reply: text }) }));
  }
  document.addEventListener('tamo:invoke', function (e) {
    var req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.id !== 'number' || typeof req.cmd !== 'string') return;
    var msg = JSON.stringify({
      cmd: req.cmd,
      args: req.args === undefined ? {} : req.args,
      frame: { url: String(location.href), top: window.top === window }
    });
    Promise.resolve(h.postMessage(msg)).then(function (reply) {
      answer(req.id, typeof reply === 'string' ? reply : JSON.stringify({ err: 'invalid reply' }));
    }, function (err) {
      answer(req.id, JSON.stringify({ err: String(err) }));
    });
  });
})();
)JS";
  return s;
}

// ---- wire form ------------------------------------------------------------------------------

std::string relay_message(std::string_view cmd, const base::json& args, std::string_view frame_url, bool top_frame) {
  base::json m = {{"cmd", std::string(cmd)},
                  {"args", args},
                  {"frame", {{"url", std::string(frame_url)}, {"top", top_frame}}}};
  return base::dump(m);
}

std::expected<PageMessage, Error> parse_message(std::string_view text) {
  auto j = base::parse(text);
  if (!j || !j->is_object()) return std::unexpected(Error{"the message is not a JSON object"});
  auto cmd = j->find("cmd");
  auto frame = j->find("frame");
  if (cmd == j->end() || !cmd->is_string()) return std::unexpected(Error{"the message names no command"});
  if (frame == j->end() || !frame->is_object()) return std::unexpected(Error{"the message has no frame"});
  auto url = frame->find("url");
  auto top = frame->find("top");
  if (url == frame->end() || !url->is_string() || top == frame->end() || !top->is_boolean()) {
    return std::unexpected(Error{"the message's frame is incomplete"});
  }
  PageMessage m;
  m.cmd = cmd->get<std::string>();
  auto args = j->find("args");
  m.args = args == j->end() ? base::json::object() : *args;
  m.frame_url = url->get<std::string>();
  m.top_frame = top->get<bool>();
  return m;
}

std::string reply_text(const Reply& r) {
  base::json j = base::json::object();
  j[r.ok ? "ok" : "err"] = r.value;
  return base::dump(j);
}

std::expected<Reply, Error> parse_reply(std::string_view text) {
  auto j = base::parse(text);
  if (!j || !j->is_object() || j->size() != 1) return std::unexpected(Error{"invalid reply"});
  if (j->contains("ok")) return Reply{true, (*j)["ok"]};
  if (j->contains("err")) return Reply{false, (*j)["err"]};
  return std::unexpected(Error{"invalid reply"});
}

std::string dispatch_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                            const base::json& payload) {
  base::json m = {{"event", std::string(event)}, {"ids", ids}, {"payload", payload}};
  return "window.__TAMO__&&window.__TAMO__.__dispatch(" + base::dump(m) + ")";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

std::string not_allowed_error(std::string_view cmd) { return std::string(cmd) + " not allowed"; }
std::string unknown_command_error(std::string_view cmd) { return "unknown command " + std::string(cmd); }
std::string not_top_frame_error(std::string_view cmd) {
  return std::string(cmd) + " refused: not the top frame";
}

}  // namespace bridge

// ---- the bridge: judging and handing over a page call ---------------------------------------

namespace detail {

namespace {

std::optional<std::string> check_args(const CommandSpec& spec, const std::string& cmd, base::json& args) {
  if (args.is_null()) args = base::json::object();
  if (!args.is_object()) return "invalid args for command " + cmd + ": expected an object";
  for (const auto& a : spec.args) {
    auto it = args.find(a.name);
    if (it == args.end() || it->is_null()) {
      if (a.optional || a.type == JsonType::Null || a.type == JsonType::Any) continue;
      return "missing required key " + a.name + " for command " + cmd;
    }
    if (!json_type_matches(a.type, *it)) {
      return "invalid type for key " + a.name + " of command " + cmd + ": expected " +
             std::string(json_type_name(a.type));
    }
  }
  return std::nullopt;
}

}  // namespace

void handle_page_message(AppCore& core, WindowRecord& rec, std::string_view message,
                         std::function<void(std::string)> reply) {
  auto wcore = core.weak_from_this();
  // Replies go back on the main thread, whichever thread answers.
  auto send = [wcore, reply = std::move(reply)](bool ok, base::json v) {
    auto text = bridge::reply_text(bridge::Reply{ok, std::move(v)});
    auto c = wcore.lock();
    if (!c) return;
    (void)c->post([reply, text] { reply(text); });
  };

  auto msg = bridge::parse_message(message);
  if (!msg) return send(false, msg.error().message);
  const std::string& cmd = msg->cmd;
  if (!msg->top_frame) return send(false, bridge::not_top_frame_error(cmd));

  auto split = acl::split_command_id(cmd);
  if (!split) {
    // Commands of no plugin: the application defines none.
    if (core.authority && core.authority->access.app_command_check) {
      auto j = acl::judge(*core.authority, cmd, rec.label, rec.label, acl::origin_of(msg->frame_url));
      if (!j) return send(false, bridge::not_allowed_error(cmd));
    }
    return send(false, bridge::unknown_command_error(cmd));
  }
  if (!core.authority) return send(false, bridge::not_allowed_error(cmd));
  auto grants = acl::judge(*core.authority, cmd, rec.label, rec.label, acl::origin_of(msg->frame_url));
  if (!grants) return send(false, bridge::not_allowed_error(cmd));

  Plugin* plugin = nullptr;
  for (auto& p : core.plugins) {
    if (p.name == split->first) plugin = &p;
  }
  if (!plugin || !plugin->on_command) return send(false, bridge::unknown_command_error(cmd));
  const CommandSpec* spec = nullptr;
  for (const auto& c : plugin->commands) {
    if (c.name == split->second) spec = &c;
  }
  if (!spec) return send(false, bridge::unknown_command_error(cmd));

  base::json args = std::move(msg->args);
  if (auto bad = check_args(*spec, cmd, args)) return send(false, *bad);

  Invoke call;
  call.plugin = split->first;
  call.command = split->second;
  call.args = std::move(args);
  call.window = rec.handle();
  call.frame_url = msg->frame_url;
  call.reply = Responder(send);

  auto handler = plugin->on_command;
  if (spec->run_on == RunOn::Main) {
    Responder r = call.reply;
    try {
      handler(std::move(call));
    } catch (...) {
      r.reject("command failed");
    }
    return;
  }
  Responder r = call.reply;
  bool spawned = core.runtime->spawn([handler, call = std::move(call)]() mutable {
    Responder rr = call.reply;
    try {
      handler(std::move(call));
    } catch (...) {
      rr.reject("command failed");
    }
  });
  if (!spawned) r.reject("the runtime is shut down");
}

// ---- the event facility ------------------------------------------------------------------------

Plugin event_facility() {
  Plugin p;
  p.name = std::string(bridge::kEventPlugin);
  p.commands = {
      CommandSpec{"listen", {{"event", JsonType::String}, {"handler", JsonType::Unsigned}}, RunOn::Main},
      CommandSpec{"unlisten", {{"event", JsonType::String}, {"id", JsonType::Unsigned}}, RunOn::Main},
  };
  p.on_command = [](Invoke call) {
    auto rec = WindowRecord::of(call.window);
    if (!rec) return call.reply.reject("the window is gone");
    std::string event = call.args["event"].get<std::string>();
    if (!bridge::valid_event_name(event)) return call.reply.reject("invalid event name " + event);
    if (call.command == "listen") {
      auto id = call.args["handler"].get<std::uint64_t>();
      rec->subscriptions[event].insert(id);
      return call.reply.resolve(id);
    }
    auto id = call.args["id"].get<std::uint64_t>();
    if (auto it = rec->subscriptions.find(event); it != rec->subscriptions.end()) {
      it->second.erase(id);
      if (it->second.empty()) rec->subscriptions.erase(it);
    }
    call.reply.resolve(nullptr);
  };
  return p;
}

}  // namespace detail
}  // namespace shell
