// A loopback stand-in for the recording service and the web application's public API,
// for tests. Two HTTP servers on 127.0.0.1 with ports chosen by the system: the
// recording service ("/jobs/{id}/chunks", "/jobs/{id}/chunks/{segment}/{index}",
// "/jobs/{id}/finalize") and the public API ("/api/public/notiz-meetings/{id}/
// lebenszeichen" and ".../upload-token"). Each answers only its own paths, so a request
// sent to the wrong base gets a 404.
//
// Every request must carry a token that was allowed for its id in "X-Upload-Token",
// else 401. Jobs keep the bytes of the chunks they received; the finalize answers 409
// with the missing parts ("fehlend") when the body names chunks the job does not hold.
// A renewal mints a new token for the id (the old one stops being valid). Scripted
// answers replace the default handling for matching exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace support {

using Part = std::pair<std::uint32_t, std::uint32_t>;  // (segment, index)

enum class Route { Chunks, Put, Finalize, Heartbeat, Renew, Other };

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
};

// Answers the next `times` exchanges that match route, id (empty: any) and part.
struct Script {
  Route route = Route::Other;
  std::string id;
  std::optional<Part> part;
  Answer answer;
  int times = 1;
};

struct LoggedRequest {
  std::string server;  // "recording" or "api"
  Route route = Route::Other;
  std::string id;             // the {id} of the path, when the route has one
  std::optional<Part> part;   // for a chunk PUT
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;           // the request body (for a PUT only its size is kept)
  std::size_t body_bytes = 0;
  std::uint64_t at_ms = 0;    // arrival, steady milliseconds since the service started
  std::uint64_t wall_ms = 0;  // arrival, milliseconds since the epoch
  std::uint64_t answered_ms = 0;  // steady milliseconds, when the answer was ready
  int status = 0;             // the answer's status (0 until answered)

  // The first value of a header (name in any case), or empty.
  std::string header(std::string_view name) const;
};

struct Job {
  std::map<Part, std::string> chunks;      // received bytes per part
  std::vector<base::json> finalize_bodies;  // every finalize body received, in order
  bool finalized = false;
  int puts_now = 0;        // PUTs of this job being handled at this moment
  int max_puts_at_once = 0;
};

class RecordingService {
 public:
  RecordingService();
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // "http://127.0.0.1:{port}", without a trailing slash.
  std::string recording_base() const;
  std::string api_base() const;

  // Forgets jobs, tokens, scripts and the log; settings return to their defaults.
  void reset();

  void allow_token(const std::string& id, const std::string& token);
  void revoke_token(const std::string& id, const std::string& token);
  // A well-formed upload token for the id that expires at `expiry_ms`.
  static std::string make_token(const std::string& id, std::uint64_t expiry_ms,
                                const std::string& signature = "c2lnbmF0dXJl");
  // Lifetime of the tokens minted by a renewal (default two hours), counted from the
  // wall clock of the renewal.
  void set_renewal_lifetime(std::chrono::milliseconds lifetime);
  // Tokens that a renewal handed out so far, oldest first.
  std::vector<std::string> renewed_tokens(const std::string& id) const;

  void script(Script s);
  // Every chunk PUT is held this long before its answer (makes overlapping PUTs visible).
  void set_put_delay(std::chrono::milliseconds delay);
  // The job holds this chunk already (as after an earlier run).
  void seed_chunk(const std::string& id, Part part, std::string bytes);

  std::optional<Job> job(const std::string& id) const;
  std::vector<LoggedRequest> log() const;
  std::vector<LoggedRequest> log(Route route) const;
  std::size_t count(Route route) const;

  // Calls `pred` (without the service's lock held) after every change until it holds or
  // the time runs out; returns its last value.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
