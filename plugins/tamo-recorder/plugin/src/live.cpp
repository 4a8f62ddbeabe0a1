// The live state: the page's list, the meeting service's entries and level events, and
// the emitter's pass that sends both when something changed.
#include <algorithm>

#include "base/text.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace source = recorder_core::source;
using manifest::State;

namespace {

// Compared with `>`, so a finished recording is still listed at an age of 86,399,999 ms and gone
// at 86,400,000, a full day.
constexpr std::uint64_t kListedAfterDoneMs = 86'399'999;
// Compared with `<=`: a notice is sent at ages 0 to 14,999 ms and is null from 15,000 ms on.
constexpr std::uint64_t kNoticeShownMs = 14'999;

bool is_live(const Inner& in, const Manifest& m) { return in.live_id && *in.live_id == m.meeting_id; }

// Clamps before rounding, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
double level2(double v) { return base::round2(std::clamp(v, 0.0, 1.0)); }

// The live fields of Inner describe one recording, the one named by live_id; every other entry
// gets zeros and empty values, so they cannot show under the wrong meeting. The caller holds
// inner_mu.
base::json page_entry(const Inner& in, const Manifest& m) {
  const auto waiting = uploader::waiting(in, m);
  if (!is_live(in, m)) return m.state_entry(waiting, std::nullopt, 0.0, 0.0, std::nullopt);
  std::optional<std::string_view> word;
  if (in.system_audio_state) word = *in.system_audio_state;
  return m.state_entry(waiting, word, in.live_seconds, in.level,
                       manifest::InputInfo{in.input_name, in.input_fallback});
}

// Newest "createdMs" first; equal times keep the map's order.
std::vector<const Manifest*> newest_first(std::vector<const Manifest*> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Manifest* a, const Manifest* b) { return a->created_ms > b->created_ms; });
  return list;
}

}  // namespace

base::json state_value(const Inner& inner) {
  const std::uint64_t now = now_ms();
  std::vector<const Manifest*> listed;
  for (const auto& [id, m] : inner.manifests) {
    if (m.local) continue;
    // A Done recording without a done time has no age to test and stays listed.
    if (m.state == State::Done && m.done_ms) {
      // A done time ahead of the clock counts as age 0; the plain unsigned subtraction would wrap
      // to a huge age and hide the recording.
      const std::uint64_t age = now > *m.done_ms ? now - *m.done_ms : 0;
      if (age > kListedAfterDoneMs) continue;
    }
    listed.push_back(&m);
  }
  base::json list = base::json::array();
  for (const Manifest* m : newest_first(std::move(listed))) list.push_back(page_entry(inner, *m));
  return base::json{{"recordings", std::move(list)}};
}

bool emit_pass(const shell::AppHandle& app) {
  auto r = rec(app);
  if (!r) return false;
  base::json page;
  base::json local;
  {
    std::lock_guard lock(r->inner_mu);
    if (!r->inner.dirty) return false;
    // Cleared under the same lock that takes both snapshots: a change made after this sets the
    // flag again and goes out with the next pass. The sends come after the lock is released, so
    // they do not hold up users of Inner.
    r->inner.dirty = false;
    page = state_value(r->inner);
    local = native::state_value(r->inner);
  }
  (void)app.emit("tamo-recorder://state", page);
  native::notify(base::json{{"type", "state"}, {"recordings", std::move(local)}});
  return true;
}

namespace native {

base::json entry(const Inner& inner, const Manifest& m) {
  const bool live = is_live(inner, m);
  base::json e = page_entry(inner, m);
  e.erase("meetingId");
  e["id"] = m.meeting_id;
  e["remoteId"] = m.remote_id ? base::json(*m.remote_id) : base::json(nullptr);
  e["tracks"] = source::to_json(m.tracks);
  e["source"] = source::to_json(m.source);
  // Needs both conditions: a live recording that is paused reports 0.0 here.
  e["levelSystem"] = live && m.state == State::Recording ? level2(inner.level_system) : 0.0;
  e["sourceMode"] = live && inner.source_mode ? base::json(*inner.source_mode) : base::json(nullptr);
  e["route"] = live && inner.route ? *inner.route : base::json(nullptr);
  base::json notice = nullptr;
  if (live && inner.notice_kind) {
    const std::uint64_t now = now_ms();
    const std::uint64_t age = now > inner.notice_at ? now - inner.notice_at : 0;
    if (age <= kNoticeShownMs) notice = base::json{{"kind", *inner.notice_kind}, {"at", inner.notice_at}};
  }
  e["notice"] = std::move(notice);
  e["audioKept"] = std::any_of(m.sections.begin(), m.sections.end(), [](const auto& s) { return !s.chunks.empty(); });
  return e;
}

// Unlike the page's list, this has no age limit for finished recordings, and it returns the bare
// array, which emit_pass puts under "recordings".
base::json state_value(const Inner& inner) {
  std::vector<const Manifest*> local;
  for (const auto& [id, m] : inner.manifests) {
    if (m.local) local.push_back(&m);
  }
  base::json list = base::json::array();
  for (const Manifest* m : newest_first(std::move(local))) list.push_back(entry(inner, *m));
  return list;
}

// Gives nothing unless the live recording is known and local. The seconds add the running part to
// the manifest's own: 60.0 and 2.53 give 62.5.
std::optional<base::json> level_event(const Inner& inner) {
  if (!inner.live_id) return std::nullopt;
  auto it = inner.manifests.find(*inner.live_id);
  if (it == inner.manifests.end() || !it->second.local) return std::nullopt;
  return base::json{{"type", "level"},
                    {"id", *inner.live_id},
                    {"level", level2(inner.level)},
                    {"levelSystem", level2(inner.level_system)},
                    {"seconds", base::round1(it->second.seconds() + inner.live_seconds)}};
}

}  // namespace native

}  // namespace tamo_recorder
