// The client of the web application's meeting API. Every request goes through the
// meeting service's API object (tamo::Api; the application's one hands it to the page
// request bridge, so it runs with the user's own session). The module holds no state;
// every operation blocks its thread until the answer arrives or its time-out passes.
//
// A server meeting id goes into a path only when it is a GUID, and in lower case; any
// other id is refused as Fail::Bridge "invalid" without a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/meeting/store.hpp"
#include "app/meeting/transkript.hpp"
#include "app/tamo_api.hpp"
#include "base/json.hpp"

namespace tamo_app_lib::tamo {

using tamo_api::BridgeError;

// The web application's server, as the meeting service reaches it.
class Api {
 public:
  virtual ~Api() = default;
  // One request: the answer's JSON (null when empty or not JSON) with its status, or
  // the bridge's failure (401 arrives as Unauthorized).
  virtual std::expected<tamo_api::Answer, BridgeError> request(std::string_view method, std::string_view path,
                                                               const std::optional<base::json>& body,
                                                               std::chrono::milliseconds timeout) = 0;
};

// What the server says it supports.
struct Caps {
  bool known = false;
  std::optional<bool> intern;
  bool stereo = false;
  bool client_transkript = false;
  bool offline = false;
  friend bool operator==(const Caps&, const Caps&) = default;
  // {"clientTranskript", "intern" (null when absent), "known", "offline", "stereo"}.
  base::json to_json() const;
};

struct Fail {
  struct Bridge {
    BridgeError error;
    friend bool operator==(const Bridge&, const Bridge&) = default;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string message;  // at most 200 characters
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Unexpected {
    friend bool operator==(const Unexpected&, const Unexpected&) = default;
  };
  std::variant<Bridge, Status, Unexpected> kind;

  static Fail bridge(BridgeError e) { return Fail{Bridge{e}}; }
  static Fail status(std::uint16_t s, std::string message = {}) { return Fail{Status{s, std::move(message)}}; }
  static Fail unexpected() { return Fail{Unexpected{}}; }

  const Bridge* as_bridge() const { return std::get_if<Bridge>(&kind); }
  const Status* as_status() const { return std::get_if<Status>(&kind); }
  // The meeting's error text: the bridge's word, "forbidden" (403), "tamo_not_found"
  // (404), "tamo_" and the status, or "tamo_unexpected".
  std::string word() const;
  friend bool operator==(const Fail&, const Fail&) = default;
};

struct StartGrant {
  std::string upload_token;
  std::string worker_url;
  friend bool operator==(const StartGrant&, const StartGrant&) = default;
};

enum class PutOutcome : std::uint8_t { Accepted, AlreadyTaken, NotExpected, NotStarted };

inline constexpr std::chrono::seconds SHORT_TIMEOUT{20};
inline constexpr std::chrono::seconds LONG_TIMEOUT{60};
inline constexpr std::size_t MAX_MESSAGE_CHARS = 200;
inline constexpr std::size_t MAX_MARKS = 500;

// The one step every operation uses: 2xx gives the answer, another status Fail::Status
// with "statusMessage" (else "message") cut to 200 characters.
std::expected<base::json, Fail> call(Api& api, std::string_view method, std::string_view path,
                                     const std::optional<base::json>& body, std::chrono::seconds timeout);

// GET /api/app/faehigkeiten; a 404 is an unknown server, not a failure.
std::expected<Caps, Fail> capabilities(Api& api);
// The server meeting an earlier create made although its answer was lost.
std::expected<std::optional<std::string>, Fail> find_created(Api& api, const store::Meeting& m);
// POST /api/notiz-meetings: the new server meeting id, in lower case.
std::expected<std::string, Fail> create(Api& api, const store::Meeting& m, const Caps& caps);
base::json create_body(const store::Meeting& m, const Caps& caps);
base::json start_body(const store::Meeting& m, const Caps& caps, bool fortsetzen);
std::expected<StartGrant, Fail> start(Api& api, std::string_view id, const base::json& body);
std::expected<base::json, Fail> get(Api& api, std::string_view id);
// The PATCH body for the changed field names; nothing when there is nothing to send.
std::optional<base::json> patch_body(const store::Meeting& m, const std::vector<std::string>& names);
std::expected<base::json, Fail> patch(Api& api, std::string_view id, const base::json& body);
std::expected<std::optional<transkript::TranskriptDatei>, Fail> transcript(Api& api, std::string_view id);
std::expected<PutOutcome, Fail> put_transcript(Api& api, std::string_view id, const base::json& body);

// The marks as sent: finite and not negative, rounded (halves away from zero), sorted,
// without repeats, at most the 500 smallest.
std::vector<std::uint64_t> markierungen(const std::vector<double>& marks);

}  // namespace tamo_app_lib::tamo
