// The recorder's HTTP transport: the engine commands "request", "uploadFile" and
// "cancelUploads". It knows nothing of the recording service: URLs, headers and bodies
// come ready-made from the uploader, answers go back as a status number and a text.
//
// All transfers run on one thread ("tamo-http") that drives a libcurl multi handle;
// every completion (the hand-off of a request, the upload event of a chunk PUT) runs on
// that thread, one after the other. TLS certificates are verified, redirects are not
// followed (a 3xx is an answer), no cookies are kept, no proxy is used and only http
// and https URLs are accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace macos {

// Longest answer text handed back, in Unicode scalar values.
inline constexpr std::size_t MAX_BODY_CHARS = 65'536;
// A transfer that makes no progress for this long fails (status 0); also the limit
// for establishing the connection.
inline constexpr std::chrono::seconds REQUEST_INTERVAL{30};
// How long "request" waits for its answer before giving the empty answer.
inline constexpr std::chrono::seconds CALLER_WAIT{40};

// Receives the upload events {"type":"upload","meetingId","segment","index","status"}.
// Called on the transport's thread; it must not throw (a throw is swallowed).
using UploadSink = std::function<void(const base::json& event)>;

// Installs the sink for upload events, replacing the one before; an empty function
// removes it. Events that complete while no sink is installed are dropped. The engine's
// event sink is wired here until the engine owns its own.
void set_upload_sink(UploadSink sink);

// "request": {"method", "url", "headers", "body"} -> {"status": 0..999, "body": text}.
// Blocks for at most CALLER_WAIT. Never fails: a request that cannot be built (URL not
// parsable or not http/https, a method that is not a token, a header name that is not a
// token or a header value with a control character such as a line break) gives the
// empty answer {"status":0,"body":""} without any connection.
base::json request(const base::json& args);

// "uploadFile": {"url", "file", "meetingId", "segment", "index", "headers"} ->
// {"ok":true} once the PUT has been queued; its outcome arrives later as exactly one
// upload event (status 0 when the file cannot be opened or no answer came).
// "unavailable" when the description is incomplete or the request cannot be built
// (the same rules as for "request"); nothing is started then.
std::expected<base::json, std::string> upload_file(const base::json& args);

// "cancelUploads": {"ok":true}. Uploads already started run on and report their event.
base::json cancel_uploads(const base::json& args);

// The bytes decoded as UTF-8, each invalid sequence (maximal subpart) replaced by
// U+FFFD, cut to its first `max_chars` scalar values.
std::string lossy_utf8(std::string_view bytes, std::size_t max_chars);

// For tests only: replaces CALLER_WAIT (a zero or negative value restores it).
void set_caller_wait_for_tests(std::chrono::milliseconds wait);

}  // namespace macos
