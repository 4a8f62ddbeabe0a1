/*
 * Brings a meeting to the server in rounds and tidies up its audio afterwards. A call of run
 * creates the meeting, starts it and attaches the recording, patches changed fields, checks the
 * audio, settles the transcript and polls, and a step that cannot go on ends the round. Progress
 * is kept in m.tamo, so the next round skips what is done. Failures either set next_try_ms, which
 * due reads, or move the meeting out of the states that due accepts. merge then folds the worked
 * copy into a newer record.
 */
#include "app/meeting/sync.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "app/meeting/zeit.hpp"
#include "base/text.hpp"

namespace tamo_app_lib::sync {

namespace {

using store::Meeting;
using store::State;

// Tells failures that waiting may cure from lasting ones: 503 is retried, 404 is not. A Fail that
// is neither bridge nor status counts as lasting.
bool transient(const tamo::Fail& f) {
  if (const auto* b = f.as_bridge()) {
    return b->error == tamo::BridgeError::NoWebview || b->error == tamo::BridgeError::NotOnTamo ||
           b->error == tamo::BridgeError::Timeout || b->error == tamo::BridgeError::Network;
  }
  if (const auto* s = f.as_status()) return s->status == 408 || s->status == 429 || s->status >= 500;
  return false;
}

// The wait is taken from the count before it is raised, so the first failure waits backoff_ms(0).
// The count stops at its maximum, since wrapping to 0 would shorten the waits again.
void back_off(Meeting& m, std::uint64_t now) {
  m.tamo.next_try_ms = add_sat(now, backoff_ms(m.tamo.failures));
  if (m.tamo.failures < std::numeric_limits<std::uint32_t>::max()) ++m.tamo.failures;
}

void succeeded(Meeting& m) {
  m.tamo.failures = 0;
  m.tamo.next_try_ms = 0;
}

// A renewed consent has no age limit. Otherwise the confirmation time must parse; a time ahead of
// now counts as age 0, and an age of exactly CONSENT_MAX_AGE_MS still passes.
bool consent_valid(const Meeting& m, std::uint64_t now) {
  if (!m.consent) return false;
  if (m.consent->renewed) return true;
  const auto at = zeit::parse_iso(m.consent->confirmed_at);
  if (!at) return false;
  const std::uint64_t age = now > *at ? now - *at : 0;
  return age <= CONSENT_MAX_AGE_MS;
}

void remove_names(std::vector<std::string>& dirty, const std::vector<std::string>& names) {
  const std::set<std::string> gone(names.begin(), names.end());
  std::erase_if(dirty, [&](const std::string& n) { return gone.contains(n); });
}

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Step: the server id. False when the meeting's work ends here for this round.
bool ensure_created(Meeting& m, const Round& r, std::uint64_t now) {
  if (m.tamo.meeting_id) return true;
  // After a create with unknown outcome the meeting may already exist, so it is looked up before a
  // second one is made. With the offline capability the create body carries the local id instead
  // and the lookup is skipped.
  if (!r.caps.offline && m.tamo.create_unclear) {
    auto found = tamo::find_created(r.api, m);
    if (!found) {
      failed(m, found.error(), now);
      return false;
    }
    // A lookup that went through settles the doubt either way; a failed one leaves the flag set
    // for the next round. When the meeting is found, dirty stays as it is and the patch step sends
    // those fields.
    m.tamo.create_unclear = false;
    if (*found) {
      m.tamo.meeting_id = std::move(**found);
      return true;
    }
  }
  auto created = tamo::create(r.api, m, r.caps);
  if (!created) {
    const auto* b = created.error().as_bridge();
    // Only a timeout or network error leaves open whether the server acted on the request. Any
    // other failure clears the flag.
    m.tamo.create_unclear =
        b && (b->error == tamo::BridgeError::Timeout || b->error == tamo::BridgeError::Network);
    failed(m, created.error(), now);
    return false;
  }
  m.tamo.meeting_id = std::move(*created);
  m.tamo.create_unclear = false;
  // The create body has just carried these two fields, so they need no patch.
  remove_names(m.tamo.dirty, {"teilnehmer", "titel"});
  succeeded(m);
  return true;
}

// Step: the start on the server and the attach. False when the work ends here.
bool ensure_started(Meeting& m, const Round& r, const std::string& recording, std::uint64_t now) {
  if (m.tamo.started) return true;
  // start_body states the consent as given, so this check has to come before the request.
  if (!consent_valid(m, now)) {
    m.detour(State::NeedsConsent, std::nullopt, now);
    return false;
  }
  const std::string& id = *m.tamo.meeting_id;
  auto grant = tamo::start(r.api, id, tamo::start_body(m, r.caps, false));
  bool second = false;
  if (!grant) {
    // A 409 is answered once with the same start plus fortsetzen. After a failed attach the start
    // is sent again too, because started is set only further down.
    if (const auto* s = grant.error().as_status(); s && s->status == 409) {
      grant = tamo::start(r.api, id, tamo::start_body(m, r.caps, true));
      second = true;
    }
  }
  if (!grant) {
    const auto* s = grant.error().as_status();
    if (s && s->status == 422) {
      // A recording meeting cannot be moved aside: it backs off like any failed call,
      // so the start is not sent again with every state event of the capture.
      if (m.state == State::Recording) failed(m, grant.error(), now);
      else m.detour(State::NeedsConsent, std::nullopt, now);
    } else if (s && s->status == 409 && second) {
      failed(m, tamo::Fail::status(409, "start"), now);
    } else {
      failed(m, grant.error(), now);
    }
    return false;
  }
  auto attached = r.recorder.attach(recording, id, grant->worker_url, grant->upload_token);
  if (!attached) {
    if (m.state != State::Recording) {
      m.detour(State::Error, attached.error() == "invalid" ? std::string("recording_missing") : attached.error(), now);
    }
    return false;
  }
  m.tamo.started = true;
  // Fixed at the start, because start_body told the server who supplies the transcript. Later
  // rounds go by this value, not by the capabilities of the day.
  m.tamo.client_transcript = r.caps.client_transkript;
  m.error.reset();
  succeeded(m);
  return true;
}

// Step: the transcript, in state syncing. False when the work ends here.
bool settle_transcript(Meeting& m, const Round& r, std::uint64_t now) {
  // Without a client transcript there is nothing to upload, and only the undecided value None is
  // changed.
  if (!m.tamo.client_transcript) {
    if (m.tamo.transcript == store::TamoTranscript::None) m.tamo.transcript = store::TamoTranscript::NotExpected;
  } else if (m.tamo.transcript == store::TamoTranscript::None) {
    if (holds(m.tamo.dirty, "sprecher")) return false;  // the speakers go first
    if (m.transcript == store::LocalTranscript::Final) {
      // Loading, normalising and building the body must all succeed. normalisieren comes first
      // because upload_body sends the segments as they stand.
      auto body = [&]() -> std::optional<base::json> {
        auto t = r.store.load_transcript(m.local_id, false);
        if (!t || !t->normalisieren()) return std::nullopt;
        auto b = t->upload_body();
        if (!b) return std::nullopt;
        return std::move(*b);
      }();
      if (!body) {
        m.detour(State::Error, std::string("transcript_invalid"), now);
        return false;
      }
      auto put = tamo::put_transcript(r.api, *m.tamo.meeting_id, *body);
      if (!put) {
        failed(m, put.error(), now);
        return false;
      }
      switch (*put) {
        case tamo::PutOutcome::Accepted:
          m.tamo.transcript = store::TamoTranscript::Accepted;
          succeeded(m);
          break;
        case tamo::PutOutcome::AlreadyTaken:
          m.tamo.transcript = store::TamoTranscript::Server;
          succeeded(m);
          // Zero makes the poll at the end of this round due at once, so the server's transcript
          // need not wait out the interval.
          m.tamo.polled_ms = 0;
          break;
        case tamo::PutOutcome::NotExpected:
          m.tamo.transcript = store::TamoTranscript::NotExpected;
          succeeded(m);
          break;
        case tamo::PutOutcome::NotStarted:
          // The transcript stays None, so a later round sends it again.
          back_off(m, now);
          return false;
      }
    } else {
      // No final local transcript exists, so the server's is used; this value also lets poll fetch
      // it.
      m.tamo.transcript = store::TamoTranscript::Server;
    }
  }
  // If audio or changed fields are still outstanding, the meeting stays in Syncing, but true is
  // returned so that the round still polls.
  if (m.tamo.audio_done && m.tamo.dirty.empty() && m.state == State::Syncing) {
    m.state = State::Synced;
    m.state_before.reset();
    m.error.reset();
    m.updated_at = zeit::iso(now);
    // Only the first sync sets the time, so syncing again does not restart the retention period.
    if (!m.retention.synced_at) m.retention.synced_at = m.updated_at;
  }
  return true;
}

void poll(Meeting& m, const Round& r, const std::string& recording_id, std::uint64_t now) {
  if (m.state == State::Recording) return;
  if (m.tamo.status && *m.tamo.status == "fertig") return;
  if (now < add_sat(m.tamo.polled_ms, POLL_EVERY_MS)) return;
  // Noted before the request, so a failed poll also waits the full interval. It does not count
  // towards the back-off.
  m.tamo.polled_ms = now;
  auto answer = tamo::get(r.api, *m.tamo.meeting_id);
  if (!answer) return;
  m.tamo.status.reset();
  if (answer->is_object()) {
    if (auto it = answer->find("status"); it != answer->end() && it->is_string()) m.tamo.status = it->get<std::string>();
  }
  // Only a JSON true counts. The object test comes first because value() throws on other types.
  const bool has_transcript = answer->is_object() && answer->value("hatTranskript", base::json(false)) == true;
  if (!has_transcript) return;
  // An accepted upload is the client's own transcript and is not fetched back.
  if (m.tamo.transcript != store::TamoTranscript::Server && m.tamo.transcript != store::TamoTranscript::NotExpected) {
    return;
  }
  if (r.store.load_transcript(recording_id, true)) return;
  auto t = tamo::transcript(r.api, *m.tamo.meeting_id);
  if (t && *t) (void)r.store.save_transcript(recording_id, true, **t);
}

}  // namespace

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // The test is made before adding, since the sum itself would wrap: with a five below the maximum
  // and b = 10 the result is the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t backoff_ms(std::uint32_t failures) {
  // Three failures give 8 times the base. The cap at 7 limits the factor to 128 and keeps the
  // shift within the width of the type.
  const std::uint32_t e = std::min<std::uint32_t>(failures, 7);
  return std::min<std::uint64_t>(BACKOFF_BASE_MS << e, BACKOFF_MAX_MS);
}

bool due(const Meeting& m, std::uint64_t now) {
  switch (m.state) {
    case State::Recording:
    case State::Processing:
    case State::Ready:
    case State::AwaitingSend:
    case State::Syncing:
    case State::Synced:
      break;
    default:
      return false;
  }
  if (now < m.tamo.next_try_ms) return false;
  if (!m.consent) return false;
  // Before Synced there is work in each round; a synced meeting is due only for changed fields or
  // for a poll.
  if (m.state != State::Synced || !m.tamo.dirty.empty()) return true;
  const bool finished = m.tamo.status && *m.tamo.status == "fertig";
  return !finished && now >= add_sat(m.tamo.polled_ms, POLL_EVERY_MS);
}

void failed(Meeting& m, const tamo::Fail& fail, std::uint64_t now) {
  if (transient(fail)) {
    back_off(m, now);
    return;
  }
  if (m.state == State::Recording) {
    m.error = fail.word();
    // A lasting failure must not interrupt the capture, so the state stays Recording. Raising the
    // count to 6 makes the next wait at least 64 times the base, up to the maximum.
    m.tamo.failures = std::max<std::uint32_t>(m.tamo.failures, 6);
    back_off(m, now);
    return;
  }
  m.detour(State::Error, fail.word(), now);
}

void run(Meeting& m, const Round& r, std::uint64_t now) {
  // The recorder keys the meeting's recording by the lower-case local id.
  const std::string recording = base::ascii_lower(m.local_id);
  if (!ensure_created(m, r, now)) return;
  if (!ensure_started(m, r, recording, now)) return;

  if (m.state == State::Ready) {
    // This comes before the steps below, so a meeting that moves to Syncing here sends its
    // speakers and transcript in the same round.
    m.go(m.tamo.client_transcript && !r.auto_send ? State::AwaitingSend : State::Syncing, now);
  }

  std::vector<std::string> names;
  const bool speakers_now = m.state == State::Syncing || m.state == State::Synced;
  for (const auto& n : m.tamo.dirty) {
    // Speaker changes are held back in dirty until Syncing; the other fields go out even during
    // the recording.
    if (n != "sprecher" || speakers_now) names.push_back(n);
  }
  if (auto body = tamo::patch_body(m, names)) {
    auto patched = tamo::patch(r.api, *m.tamo.meeting_id, *body);
    if (!patched) {
      failed(m, patched.error(), now);
      return;
    }
    remove_names(m.tamo.dirty, names);
    succeeded(m);
  } else {
    // These names yield nothing to send. Left in dirty, they would keep the meeting from becoming
    // Synced.
    remove_names(m.tamo.dirty, names);
  }

  if (m.state != State::Recording && !m.tamo.audio_done) {
    const auto st = r.recorder.state(recording);
    if (st && *st == "done") {
      m.tamo.audio_done = true;
    } else if (st && *st == "error") {
      m.detour(State::Error, std::string("upload"), now);
      return;
    }
  }

  if (m.state == State::Syncing && !settle_transcript(m, r, now)) return;
  poll(m, r, recording, now);
}

Meeting merge(Meeting fresh, const Meeting& working, const Meeting& listed) {
  std::vector<std::string> dirty = working.tamo.dirty;
  // A changed rev means the record was saved during the round. Its dirty names are all kept,
  // because a field just sent may have been edited again: a second patch is harmless to the order
  // of work, a lost edit is not.
  if (fresh.rev != listed.rev) {
    for (const auto& n : fresh.tamo.dirty) {
      if (!holds(dirty, n)) dirty.push_back(n);
    }
  }
  fresh.tamo = working.tamo;
  fresh.tamo.dirty = std::move(dirty);
  // The round's state counts only if nobody else changed the state meanwhile; otherwise the fresh
  // state keeps its own error and state_before.
  if (fresh.state == listed.state) {
    fresh.state = working.state;
    fresh.state_before = working.state_before;
    fresh.error = working.error;
    fresh.retention.synced_at = working.retention.synced_at;
  }
  fresh.updated_at = working.updated_at;
  return fresh;
}

std::vector<std::string> retention(const store::Store& st, Recorder& recorder, std::uint64_t now) {
  std::vector<std::string> changed;
  for (auto& m : st.list()) {
    if (m.state != State::Synced || !m.recording || !m.retention.synced_at || m.retention.audio_deleted_at) continue;
    const auto synced = zeit::parse_iso(*m.retention.synced_at);
    if (!synced) continue;
    // Widened before multiplying, so the product is formed in 64 bits.
    const std::uint64_t keep = static_cast<std::uint64_t>(m.retention.days) * DAY_MS;
    if (now < add_sat(*synced, keep)) continue;
    const std::string recording = base::ascii_lower(m.local_id);
    (void)recorder.remove(recording);
    // The recorder's state decides, not the result of remove, so audio that was already gone is
    // marked as deleted too.
    if (recorder.state(recording)) continue;  // still there: tried again next time
    m.retention.audio_deleted_at = zeit::iso(now);
    m.updated_at = *m.retention.audio_deleted_at;
    // Only saved records are reported. After a failed save the stored record has no mark, and the
    // next pass takes it up again.
    if (st.save(m)) changed.push_back(m.local_id);
  }
  return changed;
}

}  // namespace tamo_app_lib::sync
