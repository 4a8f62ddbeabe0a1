// The page-side bridge: the global object pages use, the relay that carries their
// calls to the native side, and the wire form between them.
//
// In the page (top frame, main world):
//   window.__TAMO__.invoke("tamo-recorder|state", {...})  -> Promise of the result
//   window.__TAMO__.event.listen("tamo-recorder://state", fn) -> Promise of unlisten()
//   window.__TAMO__.event.unlisten("tamo-recorder://state", id)
// The page object hands each call to the relay as a DOM event on `document`:
//   "tamo:invoke", detail = JSON text {"id": n, "cmd": "...", "args": {...}}
// The relay runs in the isolated world kWorldName of every frame, adds its own frame's
// location.href and whether it is the top frame, and posts the message text to the
// reply-capable handler kMessageHandler:
//   {"cmd": "<plugin>|<command>", "args": {...}, "frame": {"url": "...", "top": true}}
// The native side answers with reply text {"ok": <value>} or {"err": <value>}, which the
// relay hands back as "tamo:reply", detail = JSON text {"id": n, "reply": "<reply text>"}.
// Events reach a page by evaluation in its main world:
//   window.__TAMO__.__dispatch({"event": "...", "ids": [..], "payload": ...})
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/error.hpp"

namespace shell {
class AppHandle;
}

namespace shell::bridge {

inline constexpr std::string_view kWorldName = "tamo-bridge";
inline constexpr std::string_view kMessageHandler = "tamo";
inline constexpr std::string_view kGlobalName = "__TAMO__";
inline constexpr std::string_view kInvokeEvent = "tamo:invoke";
inline constexpr std::string_view kReplyEvent = "tamo:reply";

// The event facility, a plugin of the shell's own.
inline constexpr std::string_view kEventPlugin = "event";
inline constexpr std::string_view kListenCommand = "event|listen";      // {"event": s, "handler": u}
inline constexpr std::string_view kUnlistenCommand = "event|unlisten";  // {"event": s, "id": u}

// The page-side object (top frame, main world, document start).
const std::string& page_api_script();
// The relay (every frame, isolated world kWorldName, document start).
const std::string& relay_script();

struct PageMessage {
  std::string cmd;
  base::json args;  // as sent; the shell checks it is an object
  std::string frame_url;
  bool top_frame = false;
};

// The relay's message text, as the relay forms it (tests use it to stand in for a page).
std::string relay_message(std::string_view cmd, const base::json& args, std::string_view frame_url,
                          bool top_frame);
std::expected<PageMessage, Error> parse_message(std::string_view text);

struct Reply {
  bool ok = false;
  base::json value;
};
std::string reply_text(const Reply& r);
std::expected<Reply, Error> parse_reply(std::string_view text);

// The script that dispatches an event to the page's listeners `ids`.
std::string dispatch_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                            const base::json& payload);

// Event names: non-empty, only ASCII letters, digits and "-", "/", ":", "_", ".".
bool valid_event_name(std::string_view name);

// The shell's own refusals, as the page receives them (the reply's "err" text).
std::string not_allowed_error(std::string_view cmd);       // "<cmd> not allowed"
std::string unknown_command_error(std::string_view cmd);   // "unknown command <cmd>"
std::string not_top_frame_error(std::string_view cmd);     // "<cmd> refused: not the top frame"

}  // namespace shell::bridge
