/*
 * Makes the decisions around an upload and leaves the sending to its callers: it builds addresses
 * and the closing body, sorts responses into outcomes, and sets the wait after failures. A chunk
 * is named by its segment and index. pending_parts lists the chunks not yet uploaded,
 * mark_uploaded ticks them off, and mark_missing opens them again, as when a 409 response to
 * finalize names chunks the server lacks.
 */
#include "recorder_core/upload.hpp"

#include <limits>
#include <set>

#include "base/text.hpp"
#include "recorder_core/check.hpp"

namespace recorder_core::upload {

namespace {

constexpr uint64_t kMaxBackoffMs = 300'000;
constexpr uint32_t kMaxBackoffExponent = 9;

std::optional<std::string> build(std::string_view base, std::string_view prefix,
                                 std::string_view id, std::string_view suffix) {
  // An id that fails the check gives no address at all, so callers must handle an empty result
  // before sending.
  if (!check::is_guid(id)) return std::nullopt;
  std::string url;
  url.reserve(base.size() + prefix.size() + id.size() + suffix.size());
  url.append(base).append(prefix).append(id).append(suffix);
  return url;
}

std::optional<uint32_t> as_u32(const base::json& v) {
  // Unsigned comes first because the integer test below also accepts unsigned values. Numbers
  // stored as floating point, such as 3.0, are refused, and so is anything negative or above
  // 4294967295.
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<uint32_t>::max())
      return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> chunks_url(std::string_view base, std::string_view id) {
  return build(base, "/jobs/", id, "/chunks");
}

std::optional<std::string> chunk_url(std::string_view base, std::string_view id, uint32_t segment,
                                     uint32_t index) {
  return build(base, "/jobs/", id,
               "/chunks/" + std::to_string(segment) + "/" + std::to_string(index));
}

std::optional<std::string> finalize_url(std::string_view base, std::string_view id) {
  return build(base, "/jobs/", id, "/finalize");
}

std::optional<std::string> heartbeat_url(std::string_view base, std::string_view id) {
  return build(base, "/api/public/notiz-meetings/", id, "/lebenszeichen");
}

std::optional<std::string> renew_url(std::string_view base, std::string_view id) {
  return build(base, "/api/public/notiz-meetings/", id, "/upload-token");
}

base::json finalize_body(const manifest::Manifest& m) {
  base::json segmente = base::json::array();
  for (const auto& s : m.sections) {
    // Sections without chunks are left out, so the list can be shorter than m.sections.
    if (!s.chunks.empty())
      segmente.push_back(base::json{{"anzahl", static_cast<uint64_t>(s.chunks.size())},
                                    {"segment", s.segment}});
  }
  // Always a number with a fraction, so written as 120.0 and never as 120.
  const double dauer = base::round1(m.seconds());
  base::json body = base::json::object();
  body["dauer"] = dauer;
  body["segmente"] = std::move(segmente);
  return body;
}

std::optional<std::vector<Part>> parse_parts(const base::json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<Part> parts;
  for (const auto& e : *value) {
    // One malformed element is skipped and does not spoil the rest, so the result can be an empty
    // list. Only a value that is no array gives nullopt.
    if (!e.is_object()) continue;
    auto seg = e.find("segment");
    auto idx = e.find("index");
    if (seg == e.end() || idx == e.end()) continue;
    auto s = as_u32(*seg);
    auto i = as_u32(*idx);
    if (s && i) parts.emplace_back(*s, *i);
  }
  return parts;
}

RenewOutcome classify_renew(uint16_t status, const base::json& body, std::string_view id) {
  if (status < 200 || status > 299) {
    // These two alone end the attempt to renew; other failures, including a 2xx response without a
    // usable token, are worth another try.
    if (status == 401 || status == 403) return Refused{};
    return Retry{};
  }
  if (!body.is_object()) return Retry{};
  auto t = body.find("uploadToken");
  if (t == body.end() || !t->is_string()) return Retry{};
  const auto& token = t->get_ref<const std::string&>();
  // The token is accepted only if an expiry can be read from it for this id.
  auto expiry = check::token_expiry_ms(token, id);
  if (!expiry) return Retry{};
  return Renewed{token, *expiry};
}

FinalizeOutcome classify_finalize(uint16_t status, const base::json& body) {
  if (status >= 200 && status <= 299) return Finalized{};
  switch (status) {
    case 400:
    case 404:
    case 413:
      return Fatal{};
    case 401:
      return Unauthorized{};
    case 409: {
      if (!body.is_object()) return Retry{};
      auto f = body.find("fehlend");
      if (f == body.end()) return Retry{};
      auto parts = parse_parts(&*f);
      // A 409 that names no readable chunk gives nothing to send again, so it is treated as a
      // passing failure.
      if (!parts || parts->empty()) return Retry{};
      return Missing{std::move(*parts)};
    }
    default:
      return Retry{};
  }
}

uint64_t backoff_ms(uint32_t failures) {
  uint32_t k = failures == 0 ? 1 : failures;
  // Bounds the shift, which would be undefined from 64 on. One failure waits 2000 ms, three wait
  // 8000, eight wait 256000; nine would give 512000 and are cut to 300000. Zero failures count as
  // one.
  if (k > kMaxBackoffExponent) k = kMaxBackoffExponent;
  const uint64_t delay = uint64_t{1000} << k;
  return delay < kMaxBackoffMs ? delay : kMaxBackoffMs;
}

std::optional<std::string_view> waiting_for(const manifest::Manifest& m, bool online, bool wifi,
                                            bool token_refused, bool upload_now) {
  using manifest::State;
  // The tests run in order and the first obstacle found is the one reported. An empty result means
  // either that there is nothing to wait for or that nothing stands in the way, so callers cannot
  // tell the two apart from it.
  const uint64_t pending = m.pending_chunks();
  // With all chunks uploaded, Stopped and Uploading can still be held up, so they go on to the
  // tests below.
  if (pending == 0 && m.state != State::Stopped && m.state != State::Uploading) return std::nullopt;
  if (pending > 0 && (m.state == State::Done || m.state == State::Error)) return std::nullopt;
  if (m.local && !m.remote_id) return "meeting";
  if (token_refused) return "token";
  if (!online) return "network";
  // upload_now lifts the wifi restriction only; the missing network above still blocks.
  if (m.wifi_only && !wifi && !upload_now) return "wifi";
  return std::nullopt;
}

std::vector<manifest::Part> pending_parts(const manifest::Manifest& m) {
  std::vector<manifest::Part> out;
  for (const auto& s : m.sections) {
    for (const auto& c : s.chunks) {
      if (!c.uploaded) out.emplace_back(s.segment, c.index);
    }
  }
  return out;
}

std::size_t mark_uploaded(manifest::Manifest& m, const std::vector<manifest::Part>& parts) {
  const std::set<manifest::Part> wanted(parts.begin(), parts.end());
  std::size_t changed = 0;
  for (auto& s : m.sections) {
    for (auto& c : s.chunks) {
      // Counts real changes only: a second call with the same parts returns 0, and parts the
      // manifest does not hold are ignored.
      if (!c.uploaded && wanted.contains({s.segment, c.index})) {
        c.uploaded = true;
        ++changed;
      }
    }
  }
  return changed;
}

std::size_t mark_missing(manifest::Manifest& m, const std::vector<manifest::Part>& parts) {
  const std::set<manifest::Part> wanted(parts.begin(), parts.end());
  std::size_t changed = 0;
  for (auto& s : m.sections) {
    for (auto& c : s.chunks) {
      // The reverse of mark_uploaded: a cleared flag makes pending_parts list the chunk again.
      if (c.uploaded && wanted.contains({s.segment, c.index})) {
        c.uploaded = false;
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace recorder_core::upload
