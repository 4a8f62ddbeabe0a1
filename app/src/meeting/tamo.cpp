/*
 * Talks to the server's meeting endpoints and turns their JSON answers into typed results. Each
 * request goes through call, which yields the body of a 2xx answer and otherwise a Fail that keeps
 * bridge errors and HTTP statuses apart, so the sync can choose between waiting and giving up.
 * Functions that take an id build their path with meeting_path and refuse a malformed id before
 * anything is sent. Some refusals are ordinary outcomes here: a 404 for the capabilities, and
 * certain 404 and 409 answers to a transcript upload. No state is kept between calls.
 */
#include "app/meeting/tamo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/meeting/zeit.hpp"
#include "base/text.hpp"
#include "meeting/unicode.hpp"
#include "recorder_core/check.hpp"

namespace tamo_app_lib::tamo {

namespace {

using base::json;

constexpr std::string_view kMeetings = "/api/notiz-meetings";

// "/api/notiz-meetings/<lower-case id><rest>", or nothing for an id that is not a GUID:
// an id from a server answer or a stored record never steers a request elsewhere.
std::optional<std::string> meeting_path(std::string_view id, std::string_view rest = {}) {
  const auto mid = recorder_core::check::meeting_id(id);
  if (!mid) return std::nullopt;
  return std::string(kMeetings) + "/" + *mid + std::string(rest);
}

// A member that is absent or not a boolean reads as false, so a capability counts only when the
// server states it outright.
bool flag(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Absent and wrongly typed members both give nothing; the type test keeps get from throwing.
std::optional<std::string> text_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string message_of(const json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("statusMessage");
  // message is consulted only when statusMessage is absent; a statusMessage that is not a string
  // gives an empty text. put_transcript searches this shortened text, so its phrases have to lie
  // within MAX_MESSAGE_CHARS.
  if (it == answer.end()) it = answer.find("message");
  if (it == answer.end() || !it->is_string()) return {};
  return base::lossy_utf8(it->get<std::string>(), MAX_MESSAGE_CHARS);
}

// Reported like a bridge error although no request was made. The sync does not count Invalid as
// transient, so it is not retried on a timer outside a recording.
Fail invalid_id() { return Fail::bridge(BridgeError::Invalid); }

}  // namespace

json Caps::to_json() const {
  json o = json::object();
  o["known"] = known;
  // Three values: null means the server did not say.
  o["intern"] = intern ? json(*intern) : json(nullptr);
  o["stereo"] = stereo;
  o["clientTranskript"] = client_transkript;
  o["offline"] = offline;
  return o;
}

// These words end up in the meeting's error field. Apart from 403 and 404 the status number is
// part of the word, so a 409 becomes "tamo_409".
std::string Fail::word() const {
  if (const auto* b = as_bridge()) return std::string(tamo_api::word(b->error));
  if (const auto* s = as_status()) {
    if (s->status == 403) return "forbidden";
    if (s->status == 404) return "tamo_not_found";
    return "tamo_" + std::to_string(s->status);
  }
  return "tamo_unexpected";
}

std::expected<json, Fail> call(Api& api, std::string_view method, std::string_view path,
                               const std::optional<json>& body, std::chrono::seconds timeout) {
  auto r = api.request(method, path, body, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!r) return std::unexpected(Fail::bridge(r.error()));
  if (r->status >= 200 && r->status <= 299) return std::move(r->body);
  return std::unexpected(Fail::status(r->status, message_of(r->body)));
}

std::expected<Caps, Fail> capabilities(Api& api) {
  auto r = call(api, "GET", "/api/app/faehigkeiten", std::nullopt, SHORT_TIMEOUT);
  if (!r) {
    // A server without this endpoint is a valid answer: default capabilities, with known not set
    // here. Other failures are passed on, so an outage is not mistaken for a lack of features.
    if (const auto* s = r.error().as_status(); s && s->status == 404) return Caps{};
    return std::unexpected(r.error());
  }
  Caps c;
  c.known = true;
  if (r->is_object()) {
    // Members of the wrong type are passed over and leave the default in place.
    if (auto it = r->find("intern"); it != r->end() && it->is_boolean()) c.intern = it->get<bool>();
    if (auto it = r->find("meeting"); it != r->end() && it->is_object()) {
      c.stereo = flag(*it, "stereo");
      c.client_transkript = flag(*it, "clientTranskript");
      c.offline = flag(*it, "offline");
    }
  }
  return c;
}

std::expected<std::optional<std::string>, Fail> find_created(Api& api, const store::Meeting& m) {
  // If the meeting's own start does not parse, no entry can match and the result is empty.
  const auto own_start = zeit::parse_iso(m.termin_start);
  auto r = call(api, "GET", kMeetings, std::nullopt, SHORT_TIMEOUT);
  if (!r) return std::unexpected(r.error());
  // An answer of another shape counts as "not found", not as a failure, so ensure_created goes on
  // to create the meeting.
  if (!r->is_object()) return std::optional<std::string>{};
  auto items = r->find("items");
  if (items == r->end() || !items->is_array()) return std::optional<std::string>{};
  for (const auto& e : *items) {
    if (!e.is_object()) continue;
    const auto titel = text_member(e, "titel");
    if (!titel || *titel != m.titel) continue;
    const auto start = text_member(e, "terminStart");
    if (!start || !own_start) continue;
    const auto at = zeit::parse_iso(*start);
    // Starts are compared as parsed times, not as text, so a different notation does not prevent a
    // match.
    if (!at || *at != *own_start) continue;
    const auto status = text_member(e, "status");
    if (!status || *status != "bereit") continue;
    // Only an explicit false rules the entry out; an absent or non-boolean member passes. The
    // first entry that passes all tests is taken.
    if (auto it = e.find("ohneNotiz"); it != e.end() && it->is_boolean() && !it->get<bool>()) continue;
    const auto id = text_member(e, "id");
    if (!id) continue;
    // Only an id that can stand in a path is taken.
    if (!recorder_core::check::is_guid(*id)) continue;
    return std::optional<std::string>(meeting_text::lower(*id));
  }
  return std::optional<std::string>{};
}

json create_body(const store::Meeting& m, const Caps& caps) {
  json b = json::object();
  // ensure_created strikes titel and teilnehmer from the dirty names because they are sent here;
  // the two places must stay in step.
  b["titel"] = m.titel;
  b["terminStart"] = m.termin_start;
  b["teilnehmer"] = store::to_json(m.teilnehmer);
  b["sprache"] = m.sprache;
  // Left out when there is none, whereas patch_body sends null to clear an end that was set
  // before.
  if (m.termin_ende) b["terminEnde"] = *m.termin_ende;
  // The local id lets a repeated create be tied to the same meeting; ensure_created relies on it
  // when it skips the lookup.
  if (caps.offline) b["clientSchluessel"] = m.local_id;
  return b;
}

std::expected<std::string, Fail> create(Api& api, const store::Meeting& m, const Caps& caps) {
  auto r = call(api, "POST", kMeetings, create_body(m, caps), LONG_TIMEOUT);
  if (!r) return std::unexpected(r.error());
  const auto id = text_member(*r, "meetingId");
  // A 2xx answer without a usable id is a failure, since all later paths are built from it.
  if (!id || !recorder_core::check::is_guid(*id)) return std::unexpected(Fail::unexpected());
  return base::ascii_lower(*id);
}

json start_body(const store::Meeting& m, const Caps& caps, bool fortsetzen) {
  json b = json::object();
  // Set without looking at m.consent: the caller must have checked the consent, as ensure_started
  // does.
  b["einwilligung"] = true;
  b["quelle"] = "app";
  b["mimeType"] = "audio/aac";
  b["sprache"] = m.sprache;
  if (caps.client_transkript) b["transkript"] = "client";
  // A renewed consent is sent without its time.
  if (caps.offline && m.consent && !m.consent->renewed) b["einwilligungAm"] = m.consent->confirmed_at;
  if (fortsetzen) b["fortsetzen"] = true;
  return b;
}

std::expected<StartGrant, Fail> start(Api& api, std::string_view id, const json& body) {
  const auto path = meeting_path(id, "/start");
  if (!path) return std::unexpected(invalid_id());
  auto r = call(api, "POST", *path, body, LONG_TIMEOUT);
  if (!r) return std::unexpected(r.error());
  auto token = text_member(*r, "uploadToken");
  auto url = text_member(*r, "workerUrl");
  // The recorder needs both values to attach, so one alone is refused.
  if (!token || !url) return std::unexpected(Fail::unexpected());
  return StartGrant{std::move(*token), std::move(*url)};
}

std::expected<json, Fail> get(Api& api, std::string_view id) {
  const auto path = meeting_path(id);
  if (!path) return std::unexpected(invalid_id());
  // The body is returned unchecked; the caller has to test its shape.
  return call(api, "GET", *path, std::nullopt, SHORT_TIMEOUT);
}

std::vector<std::uint64_t> markierungen(const std::vector<double>& marks) {
  std::vector<std::uint64_t> out;
  for (double v : marks) {
    // Tested before rounding, so -0.4 is dropped and does not become 0. Together with the steps
    // below, {2.5, 3.2, -1, 2.4} becomes {2, 3}.
    if (!std::isfinite(v) || v < 0.0) continue;
    const double r = std::round(v);  // halves away from zero
    // 2^64 as a double; anything at or above it is the largest value.
    constexpr double kLimit = 18446744073709551616.0;
    // Casting a double beyond the range of uint64_t is undefined behaviour, so the limit is tested
    // first.
    out.push_back(r >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r));
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring equals, hence the sort before it. Cutting comes last, so the
  // smallest MAX_MARKS distinct marks remain.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > MAX_MARKS) out.resize(MAX_MARKS);
  return out;
}

std::optional<json> patch_body(const store::Meeting& m, const std::vector<std::string>& names) {
  json b = json::object();
  // The names choose the fields, the values come from m as it is now, so several edits of one
  // field go out as one. Unknown names add nothing, and an empty result means there is no request
  // to make.
  for (const auto& n : names) {
    if (n == "titel") {
      b["titel"] = m.titel;
    } else if (n == "termin") {
      b["terminEnde"] = m.termin_ende ? json(*m.termin_ende) : json(nullptr);
    } else if (n == "sprecher") {
      b["sprecher"] = store::to_json(m.sprecher);
    } else if (n == "zuordnung") {
      // With a project only projektId is sent. Without one the project is cleared, and the
      // customer is set or cleared alongside it.
      if (m.projekt_id) {
        b["projektId"] = *m.projekt_id;
      } else {
        b["projektId"] = nullptr;
        b["kundeId"] = m.kunde_id ? json(*m.kunde_id) : json(nullptr);
      }
    } else if (n == "teilnehmer") {
      b["teilnehmer"] = store::to_json(m.teilnehmer);
    } else if (n == "markierungen") {
      b["markierungen"] = markierungen(m.marks);
    }
  }
  if (b.empty()) return std::nullopt;
  return b;
}

std::expected<json, Fail> patch(Api& api, std::string_view id, const json& body) {
  const auto path = meeting_path(id);
  if (!path) return std::unexpected(invalid_id());
  return call(api, "PATCH", *path, body, SHORT_TIMEOUT);
}

std::expected<std::optional<transkript::TranskriptDatei>, Fail> transcript(Api& api, std::string_view id) {
  const auto path = meeting_path(id, "/transkript");
  if (!path) return std::unexpected(invalid_id());
  auto r = call(api, "GET", *path, std::nullopt, LONG_TIMEOUT);
  if (!r) return std::unexpected(r.error());
  // Success with an empty value means the server answered but has no usable transcript, for
  // instance because bereit is false.
  return transkript::TranskriptDatei::from_tamo(*r);
}

std::expected<PutOutcome, Fail> put_transcript(Api& api, std::string_view id, const json& body) {
  const auto path = meeting_path(id, "/transkript");
  if (!path) return std::unexpected(invalid_id());
  auto r = call(api, "PUT", *path, body, LONG_TIMEOUT);
  if (r) return PutOutcome::Accepted;
  const auto* s = r.error().as_status();
  if (!s) return std::unexpected(r.error());
  // Treated as "not yet", so the sync waits and sends the transcript again.
  if (s->status == 404) return PutOutcome::NotStarted;
  if (s->status != 409) return std::unexpected(r.error());
  // A 409 has several causes that only the message tells apart. It is compared in lower case and
  // with both spellings of the umlauts, so "Bereits übernommen" gives AlreadyTaken.
  const std::string msg = meeting_text::lower(s->message);
  const auto has = [&](std::string_view t) { return msg.find(t) != std::string::npos; };
  if (has("bereits übernommen") || has("bereits uebernommen")) return PutOutcome::AlreadyTaken;
  if (has("erwartet kein") || has("nur für aufnahmen") || has("nur fuer aufnahmen")) return PutOutcome::NotExpected;
  if (has("noch nicht gestartet")) return PutOutcome::NotStarted;
  // A 409 with an unknown text stays a failure and is not guessed at.
  return std::unexpected(r.error());
}

}  // namespace tamo_app_lib::tamo
