// The wire side of the recording service and of the web application's public API:
// addresses, the finalize body, the judgement of answers, the retry delay and the word
// that tells the page why an upload waits. Pure functions; the uploader decides when
// each exchange is made and the HTTP transport carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "recorder_core/manifest.hpp"

namespace recorder_core::upload {

using manifest::Part;

// Every request carries the upload token in this header.
inline constexpr std::string_view TOKEN_HEADER = "X-Upload-Token";
inline constexpr std::string_view OCTET_STREAM = "application/octet-stream";
inline constexpr std::string_view JSON_TYPE = "application/json";

// Address builders. `base` is the server's origin without a trailing slash and is used
// unchanged. The id becomes a URL path segment, so it must have the GUID shape
// (check::is_guid); any other id gives nothing and no address is built.
//
// On the recording service (base: the recording service's base URL):
//   "{base}/jobs/{id}/chunks", "{base}/jobs/{id}/chunks/{segment}/{index}",
//   "{base}/jobs/{id}/finalize".
std::optional<std::string> chunks_url(std::string_view base, std::string_view id);
std::optional<std::string> chunk_url(std::string_view base, std::string_view id, uint32_t segment,
                                     uint32_t index);
std::optional<std::string> finalize_url(std::string_view base, std::string_view id);
// On the web application's public API (base: its origin):
//   "{base}/api/public/notiz-meetings/{id}/lebenszeichen" and ".../upload-token".
std::optional<std::string> heartbeat_url(std::string_view base, std::string_view id);
std::optional<std::string> renew_url(std::string_view base, std::string_view id);

// {"dauer": total seconds rounded to one decimal, "segmente": [{"anzahl", "segment"}...]}
// with one entry per section that has chunks, in section order.
base::json finalize_body(const manifest::Manifest& m);

// The parts of a list of {"segment", "index"} objects; elements that are not such an
// object with two unsigned 32-bit integers are skipped. Nothing when the value is
// absent (nullptr) or not an array.
std::optional<std::vector<Part>> parse_parts(const base::json* value);

// Judgement of a token renewal.
struct Renewed {
  std::string token;
  uint64_t expires_ms = 0;
  friend bool operator==(const Renewed&, const Renewed&) = default;
};
struct Refused {
  friend bool operator==(Refused, Refused) = default;
};
struct Retry {
  friend bool operator==(Retry, Retry) = default;
};
using RenewOutcome = std::variant<Renewed, Refused, Retry>;

// Judgement of a finalize.
struct Finalized {
  friend bool operator==(Finalized, Finalized) = default;
};
struct Missing {
  std::vector<Part> parts;  // never empty
  friend bool operator==(const Missing&, const Missing&) = default;
};
struct Unauthorized {
  friend bool operator==(Unauthorized, Unauthorized) = default;
};
struct Fatal {
  friend bool operator==(Fatal, Fatal) = default;
};
using FinalizeOutcome = std::variant<Finalized, Missing, Unauthorized, Fatal, Retry>;

// status 0 is a request that got no answer; body is the answer read as JSON (null when
// empty or not JSON). A renewed token counts only when it is a well-formed upload
// token for this upload id.
RenewOutcome classify_renew(uint16_t status, const base::json& body, std::string_view id);
FinalizeOutcome classify_finalize(uint16_t status, const base::json& body);

// Delay after n consecutive failures: min(1000 * 2^k, 300000) ms with k = clamp(n, 1, 9).
uint64_t backoff_ms(uint32_t failures);

// Why the upload of a recording waits: "meeting", "token", "network", "wifi", or nothing.
std::optional<std::string_view> waiting_for(const manifest::Manifest& m, bool online, bool wifi,
                                            bool token_refused, bool upload_now);

// Chunk bookkeeping: the parts not yet uploaded, in section and chunk order; marking
// parts uploaded, or not uploaded again after the service reported them missing. Both
// return how many chunks changed; neither touches "updatedMs"; unknown parts are ignored.
std::vector<manifest::Part> pending_parts(const manifest::Manifest& m);
std::size_t mark_uploaded(manifest::Manifest& m, const std::vector<manifest::Part>& parts);
std::size_t mark_missing(manifest::Manifest& m, const std::vector<manifest::Part>& parts);

}  // namespace recorder_core::upload
