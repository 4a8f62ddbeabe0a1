/*
 * Turns a stored meeting into the JSON summary, writing null for absent optional values so that
 * the set of keys stays the same.
 */
#include "app/meeting/api.hpp"

#include <cmath>

namespace tamo_app_lib::api {

namespace {
base::json opt(const std::optional<std::string>& v) { return v ? base::json(*v) : base::json(nullptr); }
}  // namespace

base::json summary(const store::Meeting& m) {
  base::json s = base::json::object();
  s["id"] = m.local_id;
  s["meetingId"] = opt(m.tamo.meeting_id);
  s["titel"] = m.titel;
  s["terminStart"] = m.termin_start;
  s["terminEnde"] = opt(m.termin_ende);
  // JSON has no notation for NaN or infinity, so such a length becomes null.
  s["dauer"] = std::isfinite(m.dauer) ? base::json(m.dauer) : base::json(nullptr);
  s["state"] = store::word(m.state);
  s["error"] = opt(m.error);
  s["teilnehmer"] = store::to_json(m.teilnehmer);
  s["sourceApp"] = m.source_app ? store::to_json(*m.source_app) : base::json(nullptr);
  s["sprache"] = m.sprache;
  s["transcript"] = store::word(m.transcript);
  s["tamoTranscript"] = store::word(m.tamo.transcript);
  s["tamoStatus"] = opt(m.tamo.status);
  // True only while there is a recording whose audio has not been marked as deleted.
  s["audio"] = m.recording.has_value() && !m.retention.audio_deleted_at.has_value();
  // Meeting id "m1" gives "/meetings/m1".
  s["tamoPath"] = m.tamo.meeting_id ? base::json("/meetings/" + *m.tamo.meeting_id) : base::json(nullptr);
  return s;
}

}  // namespace tamo_app_lib::api
