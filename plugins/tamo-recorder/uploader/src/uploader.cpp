/*
 * Drives the upload of recorded parts to a server and the clean-up afterwards. Once a second a
 * planner thread looks at the manifests under inner_mu, marks the work it picks as busy and hands
 * each action to a detached thread. That thread does its network exchange without the lock, then
 * takes inner_mu again to record the outcome in the manifest and the upload entry, which the next
 * pass reads. Part uploads differ: the engine is only told to start them, and their result comes
 * back later as an event. Retries are not loops: an outcome changes a time, a flag or the token's
 * expiry, and a later pass plans the work again.
 */
#include "tamo_recorder/uploader.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder_core/check.hpp"
#include "recorder_core/upload.hpp"

namespace uploader {

namespace manifest = recorder_core::manifest;
namespace upload = recorder_core::upload;
using manifest::Manifest;
using manifest::ManifestEvent;
using manifest::Part;
using manifest::State;
using tamo_recorder::Inner;
using upload::mark_missing;
using upload::mark_uploaded;
using upload::pending_parts;

namespace {

// Lies in each recording's own folder: token() reads it, run_renew() replaces it, and
// clean_up_done() removes it even when the audio is kept.
constexpr std::string_view kTokenFile = "upload-token";

// In these states an empty list of pending parts does not mean the end of the recording, so plan()
// must not finalize it.
bool is_active(State s) {
  return s == State::Recording || s == State::Paused || s == State::Interrupted;
}

// A recording of the meeting service that has no server meeting yet.
bool waits_for_meeting(const Manifest& m) { return m.local && !m.remote_id; }

// A failed save is dropped on purpose: the manifest in memory already holds the change, and later
// passes work from that. Call with inner_mu held.
void save_quietly(const Inner& inner, const Manifest& m) {
  if (inner.root) (void)tamo_recorder::save(*inner.root, m);
}

// Linux allows 15 characters plus the terminating zero; a longer name is refused and the refusal
// is not looked at here. "tamo-upload-act" uses all 15.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Without this a line feed at the end of the token file would fail the control-character test in
// token().
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The base address for the chunk list, the parts and the finalize call; renewals and heartbeats go
// to tamo_base() instead.
std::string worker_base() { return base::endpoints().recording_base_url; }
std::string tamo_base() { return base::endpoints().public_api_base; }

// The count stops at its maximum instead of wrapping to 0, which would start the waits afresh.
// next_attempt_ms holds back everything in plan() except heartbeats. Call with inner_mu held.
void fail_backoff(UpRt& rt, std::uint64_t now_ms) {
  if (rt.failures < UINT32_MAX) ++rt.failures;
  rt.next_attempt_ms = now_ms + upload::backoff_ms(rt.failures);
}

// --- planning ---

std::vector<Action> plan(Inner& inner, bool online, bool wifi, std::uint64_t now) {
  // Not a pure query: each action is marked in the upload entry as it is added, so that the next
  // pass does not plan it a second time while it runs. Whoever drops an action must undo its mark,
  // as tick() does. Call with inner_mu held.
  std::vector<Action> actions;
  for (auto& [id, m] : inner.manifests) {
    const State st = m.state;
    const bool eligible = st == State::Recording || st == State::Paused ||
                          st == State::Interrupted || st == State::Stopped || st == State::Uploading;
    if (!eligible || waits_for_meeting(m)) continue;

    const std::vector<Part> pending = pending_parts(m);
    // Creates the entry with its defaults when a recording is first seen here.
    UpRt& rt = inner.uploads[id];

    // Comes before the back-off and token tests below, so a live recording keeps sending
    // heartbeats while its uploads wait. Interrupted recordings send none.
    if (online && (st == State::Recording || st == State::Paused) && !rt.heartbeat_off &&
        !rt.heartbeat_busy && now >= rt.last_heartbeat_ms + HEARTBEAT_EVERY_MS) {
      rt.heartbeat_busy = true;
      actions.emplace_back(Heartbeat{id});
    }

    // A refused token stops all that follows, renewal included.
    if (!online || now < rt.next_attempt_ms || rt.token_refused) continue;

    // An expiry of 0, set by the handlers of a 401, satisfies this at once and so forces a
    // renewal. A manifest without an expiry plans none.
    if (m.token_expires_ms && *m.token_expires_ms <= now + RENEW_BEFORE_MS && !rt.renewing) {
      rt.renewing = true;
      actions.emplace_back(Renew{id});
    }
    // Holds back new requests until the renewal has ended, because they would read the token that
    // is being replaced.
    if (rt.renewing) continue;

    // The server's list of parts must be merged first; otherwise parts it already holds would be
    // sent again. The flag is set on success and on 404, so other answers lead to another try.
    if (!rt.reconciled) {
      if (!rt.reconcile_busy) {
        rt.reconcile_busy = true;
        actions.emplace_back(Reconcile{id});
      }
      continue;
    }

    // Passes true for the online argument because the offline case has already left the loop
    // above.
    if (upload::waiting_for(m, true, wifi, rt.token_refused, rt.wifi_override)) continue;

    // The limit counts per recording, not over all of them. A part stays pending until its result
    // arrives, so those in flight have to be skipped here.
    for (const Part& p : pending) {
      if (rt.in_flight.size() >= MAX_PUTS_IN_FLIGHT) break;
      if (rt.in_flight.contains(p)) continue;
      rt.in_flight.insert(p);
      actions.emplace_back(Put{id, p.first, p.second});
    }
    if (pending.empty()) {
      if (is_active(st)) {
        // The permission to upload without Wi-Fi covers the backlog only: once a live recording
        // has caught up, parts recorded later wait for Wi-Fi again.
        rt.wifi_override = false;
      } else if (rt.in_flight.empty() && !rt.finalizing) {
        // Needs both no pending parts and none in flight: a part can be marked as uploaded by a
        // reconcile while its own transfer is still running.
        rt.finalizing = true;
        actions.emplace_back(Finalize{id, upload::finalize_body(m)});
      }
    }
  }

  // Runs offline too, since it only moves stopped recordings to the uploading state. Coming after
  // the loop, it does not affect the actions just planned, which accept both states.
  if (inner.root) {
    for (auto& [id, m] : inner.manifests) {
      if (m.state != State::Stopped || m.error || waits_for_meeting(m)) continue;
      if (m.apply(ManifestEvent::UploadStarted, now)) {
        save_quietly(inner, m);
        inner.dirty = true;
      }
    }
  }
  return actions;
}

// --- the planner thread ---

std::vector<Action> tick(const App& app) {
  std::vector<Action> actions;
  std::filesystem::path root;
  {
    // Held for planning only. The code below takes the same mutex when a thread cannot be started,
    // and would block on itself if the lock were still held there.
    std::lock_guard lock(app.rec->inner_mu);
    Inner& inner = app.rec->inner;
    if (!inner.root) return actions;
    root = *inner.root;
    const std::uint64_t now = app.clock->now_ms();
    const bool online = inner.online;
    const bool wifi = inner.wifi;
    // waiting() reads these remembered values, so a change has to be stored and flagged even when
    // no action results.
    if (online != inner.last_online || wifi != inner.last_wifi) {
      inner.last_online = online;
      inner.last_wifi = wifi;
      inner.dirty = true;
    }
    actions = plan(inner, online, wifi, now);
  }
  for (const Action& a : actions) {
    // Counted before the thread exists, so that a running action is never missing from the count.
    // The thread takes it off again, or the handler below does when no thread could be started.
    app.control->actions.fetch_add(1);
    try {
      // Captures copies, because the detached thread can outlive this call and its list of
      // actions.
      std::thread([app, root, a] {
        name_thread("tamo-upload-act");
        // An exception leaving a thread's function would end the whole process.
        try {
          run(app, root, a);
        } catch (...) {
          // An action that fails unexpectedly leaves its busy flag set; nothing else.
        }
        app.control->actions.fetch_sub(1);
      }).detach();
    } catch (...) {
      // No thread for this action now: undo its mark so that a later pass plans it.
      app.control->actions.fetch_sub(1);
      std::lock_guard lock(app.rec->inner_mu);
      auto it = app.rec->inner.uploads.find(std::visit([](const auto& x) { return x.meeting_id; }, a));
      // The entry may have been erased since planning, by a finalize that succeeded; then there is
      // no mark left to undo.
      if (it == app.rec->inner.uploads.end()) continue;
      UpRt& rt = it->second;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Reconcile>) rt.reconcile_busy = false;
            if constexpr (std::is_same_v<T, Renew>) rt.renewing = false;
            if constexpr (std::is_same_v<T, Put>) rt.in_flight.erase({x.segment, x.index});
            if constexpr (std::is_same_v<T, Finalize>) rt.finalizing = false;
            if constexpr (std::is_same_v<T, Heartbeat>) rt.heartbeat_busy = false;
          },
          a);
    }
  }
  return actions;
}

// The caller owns the thread and must join it before its std::thread object is destroyed. The stop
// flag is read between the sleep and the pass, so no pass begins once it has been seen, but a join
// may have to wait for the sleep or a running pass to end.
std::thread start(App app) {
  return std::thread([app] {
    name_thread("tamo-uploader");
    for (;;) {
      app.clock->sleep_for(std::chrono::seconds(1));
      if (app.control->stop.load()) return;
      try {
        tick(app);
      } catch (...) {
        // A pass that fails (out of memory) is simply repeated a second later.
      }
    }
  });
}

// --- performing actions ---

std::optional<std::string> upload_id(const App& app, const std::string& meeting_id) {
  // Takes the lock itself, so callers must not hold it, and returns a copy that stays usable after
  // the lock is released.
  std::lock_guard lock(app.rec->inner_mu);
  const auto& ms = app.rec->inner.manifests;
  auto it = ms.find(meeting_id);
  // Without a manifest the meeting id itself serves, provided it passes the check.
  if (it == ms.end()) {
    return recorder_core::check::meeting_id(meeting_id);
  }
  return manifest::upload_id(it->second);
}

// Reads the file anew for each action, so a renewed token is used from the next action on without
// any cache to refresh. An unreadable or unacceptable file gives nothing, which exchange() turns
// into a 401.
std::optional<std::string> token(const std::filesystem::path& root, const std::string& meeting_id) {
  auto dir = tamo_recorder::recording_dir(root, meeting_id);
  if (!dir) return std::nullopt;
  auto text = base::read_file(*dir / std::string(kTokenFile));
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  // The text becomes a header value, where a line break or other control character must not
  // appear.
  if (t.size() > recorder_core::check::MAX_TOKEN_BYTES || base::has_control_char(t) ||
      t.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return t;
}

// Status 0 stands for no usable answer, and a null body for one that is missing or is not JSON. A
// status is kept even when its body cannot be parsed.
std::pair<std::uint16_t, base::json> request(const App& app, std::string_view method,
                                             const std::string& url, const std::string& token,
                                             const std::optional<base::json>& body) {
  base::json headers = {{std::string(upload::TOKEN_HEADER), token}};
  if (body) headers[std::string("Content-Type")] = std::string(upload::JSON_TYPE);
  base::json args = {{"method", std::string(method)},
                     {"url", url},
                     {"headers", headers},
                     {"body", body ? base::json(base::dump(*body)) : base::json(nullptr)}};
  auto answer = app.engine("request", args);
  if (!answer || !answer->is_object()) return {0, nullptr};
  std::uint16_t status = 0;
  if (auto s = answer->find("status"); s != answer->end() && s->is_number_integer()) {
    const auto v = s->get<std::int64_t>();
    // Clamped before narrowing to 16 bits: 65736 would otherwise wrap to 200 and pass for a
    // success, whereas here it becomes 999. A negative value becomes 0.
    status = static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 999));
  }
  base::json parsed = nullptr;
  if (auto b = answer->find("body"); b != answer->end() && b->is_string()) {
    if (auto j = base::parse(b->get_ref<const std::string&>())) parsed = std::move(*j);
  }
  return {status, std::move(parsed)};
}

namespace {

// The request of a non-PUT action: 401 without a token, 0 when no address can be
// built for the id (nothing is sent then).
std::pair<std::uint16_t, base::json> exchange(const App& app, const std::optional<std::string>& tok,
                                              std::string_view method,
                                              const std::optional<std::string>& url,
                                              const std::optional<base::json>& body) {
  // Tested before the address, so a recording lacking both reports 401. For a reconcile or a
  // finalize that leads to a renewal instead of a back-off.
  if (!tok) return {401, nullptr};
  if (!url) return {0, nullptr};
  return request(app, method, *url, *tok, body);
}

// The pointer refers into the map and is valid only while inner_mu is held and the entry is not
// erased.
Manifest* find_manifest(Inner& inner, const std::string& id) {
  auto it = inner.manifests.find(id);
  return it == inner.manifests.end() ? nullptr : &it->second;
}

// Unlike inner.uploads[id] this does not create an entry, so a late answer cannot bring back one
// that a finished upload has erased.
UpRt* find_rt(Inner& inner, const std::string& id) {
  auto it = inner.uploads.find(id);
  return it == inner.uploads.end() ? nullptr : &it->second;
}

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

void run_reconcile(const App& app, const std::filesystem::path&, const std::string& id,
                   const std::optional<std::string>& uid, const std::optional<std::string>& tok) {
  const auto url = uid ? upload::chunks_url(worker_base(), *uid) : std::nullopt;
  auto [status, body] = exchange(app, tok, "GET", url, std::nullopt);
  // Locked only after the exchange, so a slow server does not hold up the recorder or the planner.
  std::lock_guard lock(app.rec->inner_mu);
  Inner& inner = app.rec->inner;
  const std::uint64_t now = app.clock->now_ms();
  Manifest* m = find_manifest(inner, id);
  if (is_2xx(status)) {
    const base::json* chunks = nullptr;
    if (body.is_object()) {
      if (auto it = body.find("chunks"); it != body.end()) chunks = &*it;
    }
    // An absent or unreadable list counts as empty: nothing is marked, and the pending parts are
    // simply sent.
    const auto parts = upload::parse_parts(chunks).value_or(std::vector<Part>{});
    if (m && mark_uploaded(*m, parts) > 0) save_quietly(inner, *m);
    UpRt& rt = inner.uploads[id];
    rt.reconciled = true;
    rt.failures = 0;
  } else if (status == 404) {
    // The server has nothing for this id yet, so there is nothing to merge and uploading can
    // begin.
    inner.uploads[id].reconciled = true;
  } else if (status == 401) {
    // Makes the next pass plan a renewal. The reconciled flag stays unset, so the list is asked
    // for again afterwards.
    if (m) m->token_expires_ms = 0;
  } else if (UpRt* rt = find_rt(inner, id)) {
    fail_backoff(*rt, now);
  }
  if (UpRt* rt = find_rt(inner, id)) rt->reconcile_busy = false;
  inner.dirty = true;
}

void run_renew(const App& app, const std::filesystem::path& root, const std::string& id,
               const std::optional<std::string>& uid, const std::optional<std::string>& tok) {
  const auto url = uid ? upload::renew_url(tamo_base(), *uid) : std::nullopt;
  auto [status, body] = exchange(app, tok, "POST", url, base::json::object());
  std::lock_guard lock(app.rec->inner_mu);
  Inner& inner = app.rec->inner;
  const std::uint64_t now = app.clock->now_ms();
  UpRt& rt = inner.uploads[id];
  rt.renewing = false;
  // Without a usable upload id nothing was sent (status 0): that is a retry.
  const auto outcome = uid ? upload::classify_renew(status, body, *uid)
                           : upload::RenewOutcome{upload::Retry{}};
  // The new token goes to disk before its expiry is recorded. If the write fails, the old expiry
  // stays in the manifest, and a later pass plans another renewal instead of relying on a token
  // that was not stored.
  if (const auto* renewed = std::get_if<upload::Renewed>(&outcome)) {
    rt.token_refused = false;
    rt.failures = 0;
    auto dir = tamo_recorder::recording_dir(root, id);
    base::WriteOptions opts;
    // Readable and writable by the owner alone, as the file holds a credential.
    opts.mode = 0600;
    if (dir && base::write_atomic(*dir / std::string(kTokenFile), renewed->token, opts)) {
      if (Manifest* m = find_manifest(inner, id)) {
        m->token_expires_ms = renewed->expires_ms;
        save_quietly(inner, *m);
      }
    }
  } else if (std::holds_alternative<upload::Refused>(outcome)) {
    // From now on plan() gives this recording no actions other than heartbeats.
    rt.token_refused = true;
  } else {
    fail_backoff(rt, now);
  }
  inner.dirty = true;
}

void run_put(const App& app, const std::filesystem::path& root, const Put& p,
             const std::optional<std::string>& uid, const std::optional<std::string>& tok) {
  const auto url = uid ? upload::chunk_url(worker_base(), *uid, p.segment, p.index) : std::nullopt;
  const auto dir = tamo_recorder::recording_dir(root, p.meeting_id);
  // Nothing can be sent, so the failure is reported as status 0. That frees the part's place in
  // flight and sets a back-off; returning without it would leave the part marked as in flight.
  if (!tok || !url || !dir) {
    on_put_result(app, p.meeting_id, p.segment, p.index, 0);
    return;
  }
  base::json args = {
      {"meetingId", p.meeting_id},
      {"segment", p.segment},
      {"index", p.index},
      {"url", *url},
      {"headers",
       {{std::string(upload::TOKEN_HEADER), *tok}, {"Content-Type", std::string(upload::OCTET_STREAM)}}},
      {"file", (*dir / manifest::chunk_file_name(p.segment, p.index)).string()}};
  // Only starts the transfer. Its outcome reaches on_put_result() through on_upload_event(), so
  // just a failure to start is reported here.
  auto started = app.engine("uploadFile", args);
  if (!started) on_put_result(app, p.meeting_id, p.segment, p.index, 0);
}

void run_finalize(const App& app, const std::filesystem::path& root, const Finalize& f,
                  const std::optional<std::string>& uid, const std::optional<std::string>& tok) {
  const auto url = uid ? upload::finalize_url(worker_base(), *uid) : std::nullopt;
  auto [status, body] = exchange(app, tok, "POST", url, f.body);
  std::lock_guard lock(app.rec->inner_mu);
  Inner& inner = app.rec->inner;
  const std::uint64_t now = app.clock->now_ms();
  const std::string& id = f.meeting_id;
  // Cleared for each outcome, so that a later pass can finalize again where the recording is not
  // done.
  if (UpRt* rt = find_rt(inner, id)) rt->finalizing = false;
  Manifest* m = find_manifest(inner, id);
  const auto outcome = upload::classify_finalize(status, body);
  if (std::holds_alternative<upload::Finalized>(outcome)) {
    bool keep = false;
    if (m) {
      if (m->apply(ManifestEvent::Done, now)) save_quietly(inner, *m);
      keep = m->keep_audio;
    }
    // With no manifest left, keep is false and the audio files are removed.
    clean_up_done(root, id, keep);
    // Comes last: the upload is over, and results that still arrive find no entry to change.
    inner.uploads.erase(id);
  } else if (const auto* missing = std::get_if<upload::Missing>(&outcome)) {
    if (m) {
      // The parts the server lacks are noted in the manifest, so that they are sent again before
      // the next finalize.
      mark_missing(*m, missing->parts);
      save_quietly(inner, *m);
    }
  } else if (std::holds_alternative<upload::Unauthorized>(outcome)) {
    if (m) m->token_expires_ms = 0;
  } else if (std::holds_alternative<upload::Fatal>(outcome)) {
    if (m && m->apply(ManifestEvent::UploadFailed, now)) save_quietly(inner, *m);
  } else {
    fail_backoff(inner.uploads[id], now);
  }
  inner.dirty = true;
}

void run_heartbeat(const App& app, const std::string& id, const std::optional<std::string>& uid,
                   const std::optional<std::string>& tok) {
  const auto url = uid ? upload::heartbeat_url(tamo_base(), *uid) : std::nullopt;
  auto [status, body] = exchange(app, tok, "POST", url, base::json::object());
  std::lock_guard lock(app.rec->inner_mu);
  const std::uint64_t now = app.clock->now_ms();
  UpRt* rt = find_rt(app.rec->inner, id);
  // The entry goes away when the upload is finalized; a heartbeat answered after that has nothing
  // to update.
  if (!rt) return;
  rt->heartbeat_busy = false;
  if (is_2xx(status)) {
    rt->last_heartbeat_ms = now;
  } else if (status == 401) {
    // Ends the heartbeats of this entry without asking for a renewal, unlike a 401 in the other
    // actions.
    rt->heartbeat_off = true;
  } else {
    // Backdates the last heartbeat so that the next falls due after the retry time instead of the
    // full interval. With an interval of 60000, a retry time of 10000 and now at 100000, this
    // stores 50000, and plan() sends again at 110000. The comparison keeps the unsigned
    // subtraction from wrapping when the clock reads less than one interval.
    rt->last_heartbeat_ms = (now > HEARTBEAT_EVERY_MS ? now - HEARTBEAT_EVERY_MS : 0) + HEARTBEAT_RETRY_MS;
  }
}

}  // namespace

// Must be called without inner_mu, which upload_id() and the handlers take themselves. The id is a
// reference into the action, so the action has to outlive the call.
void run(const App& app, const std::filesystem::path& root, const Action& action) {
  const std::string& id = std::visit([](const auto& a) -> const std::string& { return a.meeting_id; }, action);
  const auto uid = upload_id(app, id);
  const auto tok = token(root, id);
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Reconcile>) run_reconcile(app, root, id, uid, tok);
        if constexpr (std::is_same_v<T, Renew>) run_renew(app, root, id, uid, tok);
        if constexpr (std::is_same_v<T, Put>) run_put(app, root, a, uid, tok);
        if constexpr (std::is_same_v<T, Finalize>) run_finalize(app, root, a, uid, tok);
        if constexpr (std::is_same_v<T, Heartbeat>) run_heartbeat(app, id, uid, tok);
      },
      action);
}

void on_put_result(const App& app, const std::string& meeting_id, std::uint32_t segment,
                   std::uint32_t index, std::uint16_t status) {
  std::lock_guard lock(app.rec->inner_mu);
  Inner& inner = app.rec->inner;
  // With no recordings folder open there is nothing this result could belong to.
  if (!inner.root) return;
  const std::uint64_t now = app.clock->now_ms();
  enum class Class { Success, Token, Fatal, Retry };
  // The default covers status 0, server errors and other codes not listed below: the part stays
  // pending and is tried again after the back-off.
  Class c = Class::Retry;
  if (is_2xx(status)) {
    c = Class::Success;
  } else if (status == 401) {
    c = Class::Token;
  } else if (status == 400 || status == 404 || status == 409 || status == 413) {
    c = Class::Fatal;
  }
  if (UpRt* rt = find_rt(inner, meeting_id)) {
    // Done for each class, because a part left in the set would hold one of the limited places and
    // never be planned again.
    rt->in_flight.erase({segment, index});
    if (c == Class::Success) rt->failures = 0;
    if (c == Class::Retry) fail_backoff(*rt, now);
  }
  if (Manifest* m = find_manifest(inner, meeting_id)) {
    switch (c) {
      case Class::Success:
        if (mark_uploaded(*m, {{segment, index}}) > 0) save_quietly(inner, *m);
        break;
      case Class::Token:
        // The part stays pending and goes out again once the renewal this triggers has succeeded.
        m->token_expires_ms = 0;
        break;
      case Class::Fatal:
        // One part refused for good fails the upload of the whole recording, not just that part.
        if (m->apply(ManifestEvent::UploadFailed, now)) save_quietly(inner, *m);
        break;
      case Class::Retry:
        break;
    }
    inner.dirty = true;
  }
}

void on_upload_event(const App& app, const base::json& event) {
  try {
    if (!event.is_object() || event.value("type", std::string()) != "upload") return;
    auto id_it = event.find("meetingId");
    if (id_it == event.end() || !id_it->is_string()) return;
    // The id comes from outside, so it has to pass the check before it is used to look anything
    // up.
    const auto id = recorder_core::check::meeting_id(id_it->get_ref<const std::string&>());
    if (!id) return;
    auto u32 = [&](const char* key) -> std::optional<std::uint32_t> {
      auto it = event.find(key);
      if (it == event.end() || !it->is_number_integer()) return std::nullopt;
      // Rules out negative numbers before the value is read as unsigned, where -1 would turn into
      // a huge part number.
      if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
      return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    };
    const auto segment = u32("segment");
    const auto index = u32("index");
    if (!segment || !index) return;
    // A status that is absent, negative or not an integer stays 0, which on_put_result() treats as
    // a retry.
    std::uint16_t status = 0;
    if (auto it = event.find("status"); it != event.end() && it->is_number_integer() &&
                                        (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      status = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    on_put_result(app, *id, *segment, *index, status);
  } catch (...) {
    // A malformed event is ignored.
  }
}

// --- clean-up ---

void clean_up_done(const std::filesystem::path& root, const std::string& meeting_id, bool keep_audio) {
  auto dir = tamo_recorder::recording_dir(root, meeting_id);
  if (!dir) return;
  std::error_code ec;
  if (keep_audio) {
    // The audio stays, but the token has served its purpose. A failure to remove it is ignored.
    std::filesystem::remove(*dir / std::string(kTokenFile), ec);
    return;
  }
  // Collected first and deleted afterwards, because it is unspecified whether a directory iterator
  // still sees entries removed while it runs.
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    // The manifest stays, so that the finished recording is still known.
    if (entry.path().filename() == manifest::FILE_NAME) continue;
    std::error_code sec;
    // Does not follow links: a link to a folder counts as a plain entry and only the link is
    // removed, while real subfolders are left alone.
    const auto st = entry.symlink_status(sec);
    if (sec || std::filesystem::is_directory(st)) continue;
    doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    // Each removal has its own error code, so one file that cannot be deleted does not keep the
    // others.
    std::error_code rec;
    std::filesystem::remove(p, rec);
  }
}

void remove_expired(const std::filesystem::path& root, std::map<std::string, Manifest>& manifests,
                    std::uint64_t now_ms) {
  // No step in the loop header: erase() already returns the next entry, and a second step would
  // skip it.
  for (auto it = manifests.begin(); it != manifests.end();) {
    const Manifest& m = it->second;
    // An age below zero counts as 0: with done_ms at 1500 and the clock set back to 1000, the
    // plain unsigned subtraction would give a huge age and delete the recording at once. Local
    // recordings do not expire.
    const bool expired = !m.local && m.state == State::Done && m.done_ms &&
                         (now_ms > *m.done_ms ? now_ms - *m.done_ms : 0) >= EXPIRE_AFTER_MS;
    if (!expired) {
      ++it;
      continue;
    }
    if (auto dir = tamo_recorder::recording_dir(root, m.meeting_id)) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
    // The entry goes even if its folder could not be removed. It must come after the last use of
    // m, which refers into it.
    it = manifests.erase(it);
  }
}

// Judges by the connection state of the last planner pass, not the current one, so the answer can
// lag by about a second. A recording without an upload entry counts as neither refused nor
// overridden. Call with inner_mu held.
std::optional<std::string_view> waiting(const Inner& inner, const Manifest& m) {
  bool refused = false;
  bool override_wifi = false;
  if (auto it = inner.uploads.find(m.meeting_id); it != inner.uploads.end()) {
    refused = it->second.token_refused;
    override_wifi = it->second.wifi_override;
  }
  return upload::waiting_for(m, inner.last_online, inner.last_wifi, refused, override_wifi);
}

}  // namespace uploader
