// The page request bridge: native code calls the web application's API through the
// page in window "main", with the page's fetch and the page's cookies. The request is
// checked, a script is evaluated in the page, and the calling thread waits for the
// script's answer through the command "tamo_api_result" of "tamo-app", or a time-out.
// Meant for worker threads: the answer arrives on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace tamo_app_lib::tamo_api {

enum class BridgeError : std::uint8_t {
  Invalid = 0,
  TooLarge = 1,
  NoWebview = 2,
  NotOnTamo = 3,
  Unauthorized = 4,
  Timeout = 5,
  Network = 6,
};

// "invalid", "too_large", "no_webview", "not_on_tamo", "unauthorized", "timeout", "network".
std::string_view word(BridgeError e);

inline constexpr std::size_t MAX_REQUEST_BODY = 20 * 1024 * 1024;  // 20 MiB
inline constexpr std::size_t MAX_ANSWER = 24 * 1024 * 1024;        // 24 MiB
inline constexpr std::size_t MAX_ERROR_WORD = 32;

// The page's answer to one request.
struct Reply {
  bool ok = false;
  std::uint16_t status = 0;  // ok
  std::string body;          // ok
  std::string error;         // not ok: at most MAX_ERROR_WORD characters
};

struct Answer {
  base::json body;  // null for an empty or non-JSON body
  std::uint16_t status = 0;
};

// The requests waiting for the page's answer.
struct Pending {
  std::mutex mu;
  std::map<std::string, shell::oneshot::Sender<Reply>> waiting;
  std::atomic<std::uint64_t> next{1};

  struct Ticket {
    std::string id;
    shell::oneshot::Receiver<Reply> reply;
  };
  // A fresh id with its channel; an older entry of the same id is dropped.
  Ticket register_request();
  // Waits up to `timeout` for the answer, then forgets the id either way.
  std::optional<Reply> wait(Ticket& ticket, std::chrono::milliseconds timeout);
  void forget(const std::string& id);
  // Hands the answer to the waiting request; false when none waits under the id.
  bool deliver(const std::string& id, Reply reply);
  std::size_t size();
};

// The process-wide registry.
Pending& PENDING();

// "<sequence in hex>-<16 hex digits>-<16 hex digits>"; the two values come from the
// system's random source.
std::string make_id(std::uint64_t sequence);

// A path of the web application's API that the page may fetch: 5 to 2048 bytes, under
// "/api/", printable ASCII only, no "..", "//", backslash or "#", and no dot segment
// written with percent-encoding ("%2e", "%2e%2e", ".%2e", "%2e." in any case), which
// the page's URL parser would resolve as "." or "..".
bool path_ok(std::string_view path);

// The page's time-out: the caller's, less 250 ms, at least 250 ms.
std::chrono::milliseconds page_timeout(std::chrono::milliseconds timeout);

// The script evaluated in the page. `body` is the request body's JSON text, if any.
std::string script(std::string_view id, std::string_view origin, std::string_view path, std::string_view method,
                   const std::optional<std::string>& body, std::chrono::milliseconds page_timeout);

// The result of a request from the page's answer (none: no answer in time).
std::expected<Answer, BridgeError> outcome(const std::optional<Reply>& reply);

// The answer of "tamo_api_result".
void deliver(const std::string& id, std::optional<std::uint16_t> status, std::optional<std::string> body,
             std::optional<std::string> error);

// Sends one request through the page and waits for its answer. Never call it on the
// main thread: the answer could not arrive.
std::expected<Answer, BridgeError> request(const shell::AppHandle& app, std::string_view method, std::string_view path,
                                           const std::optional<base::json>& body, std::chrono::milliseconds timeout);

}  // namespace tamo_app_lib::tamo_api
