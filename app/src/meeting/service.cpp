/*
 * Holds the settings, the feature switch and the server's capabilities, relays recorder events to
 * the listeners and brings stored meetings to the server. State events and a changed flag call
 * wake, which ends the sync thread's wait early; the thread then runs sync_pass. A round works on
 * copies and merges each result into the stored record under store_lock_ before it emits the
 * change. A second thread runs the detection. Settings, capabilities, the last route and the wake
 * flag each have a lock of their own.
 */
#include "app/meeting/service.hpp"

#include <pthread.h>

#include <set>
#include <system_error>

#include "app/meeting/api.hpp"
#include "app/meeting/detect.hpp"
#include "app/meeting/zeit.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder_core/source.hpp"

namespace tamo_app_lib::service {

// The listeners outlive the service: a service thread may still emit while the
// service is torn down.
Listeners LISTENERS;
std::atomic<bool> INTERNAL_EARLY{false};
std::atomic<std::shared_ptr<Service>> SERVICE;

namespace {

using base::json;
using store::Meeting;

// Compared after duplicates are dropped: 60 entries with 50 different ids pass.
constexpr std::size_t kMaxMuted = 50;

// Reads the settings object; nothing when any key is unknown or invalid.
std::optional<Settings> settings_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  // Keys that are absent keep the defaults of Settings.
  Settings s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json& val = it.value();
    if (key == "defaultSource") {
      if (!val.is_string()) return std::nullopt;
      const auto w = val.get<std::string>();
      if (w != "all" && w != "app" && w != "room") return std::nullopt;
      s.default_source = w;
    } else if (key == "detectMuted") {
      if (!val.is_array()) return std::nullopt;
      std::set<std::string> seen;
      std::vector<std::string> list;
      for (const auto& e : val) {
        if (!e.is_string() || !recorder_core::source::is_bundle_id(e.get<std::string>())) return std::nullopt;
        const auto id = e.get<std::string>();
        // Ids that differ only in ASCII case count as one, and the first spelling is kept.
        if (!seen.insert(base::ascii_lower(id)).second) continue;
        list.push_back(id);
      }
      if (list.size() > kMaxMuted) return std::nullopt;
      s.detect_muted = std::move(list);
    } else if (key == "retentionDays") {
      // A fraction such as 30.0 is refused as well, since the JSON library does not count it as an
      // integer.
      if (!val.is_number_integer() || (!val.is_number_unsigned() && val.get<std::int64_t>() < 0)) return std::nullopt;
      const auto d = val.get<std::uint64_t>();
      if (d < 1 || d > 365) return std::nullopt;
      s.retention_days = static_cast<std::uint32_t>(d);
    } else if (key == "detect" || key == "autoSend" || key == "wifiOnly" || key == "kalenderErinnerung") {
      if (!val.is_boolean()) return std::nullopt;
      const bool b = val.get<bool>();
      if (key == "detect") s.detect = b;
      else if (key == "autoSend") s.auto_send = b;
      else if (key == "wifiOnly") s.wifi_only = b;
      else s.kalender_erinnerung = b;
    } else if (key == "quality") {
      if (!val.is_string()) return std::nullopt;
      const auto w = val.get<std::string>();
      if (w != "voice" && w != "high") return std::nullopt;
      s.quality = w;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// Linux takes at most 15 characters for a thread name. tamo-mtg-detect has exactly 15; a longer
// name would be refused, and the result is ignored here.
void name_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace

// Falls back as a whole: a single bad key gives the defaults for all settings, not just for that
// one.
Settings read_settings(const std::filesystem::path& file) {
  const auto bytes = base::read_file(file);
  if (!bytes) return {};
  const auto v = base::parse(*bytes);
  if (!v) return {};
  return settings_of(*v).value_or(Settings{});
}

// Listeners run while LISTENERS.mu is held, so events from different threads reach them one at a
// time and a slow listener holds up the other senders.
void emit(const json& event) {
  std::lock_guard lk(LISTENERS.mu);
  for (const auto& l : LISTENERS.list) {
    if (!l) continue;
    try {
      l(event);
    } catch (...) {
      // One listener's failure does not keep the event from the others.
    }
  }
}

// The first caller wins, because the exchange succeeds only against a null pointer. Callers must
// go on with the returned service, not with their argument.
std::shared_ptr<Service> install(std::shared_ptr<Service> service) {
  std::shared_ptr<Service> empty;
  if (SERVICE.compare_exchange_strong(empty, service)) return service;
  return empty;  // holds the one installed before
}

Service::Service(std::filesystem::path folder, std::unique_ptr<tamo::Api> api, std::unique_ptr<Engine> engine,
                 base::Clock& clock)
    : store_{folder}, api_(std::move(api)), engine_(std::move(engine)), clock_(clock) {
  settings_ = read_settings(folder / "settings.json");
}

// Both threads use this object, so they are told to stop and joined before its members go. The
// last reference must not be dropped on either thread, since a thread cannot join itself.
Service::~Service() {
  stop();
  if (sync_thread_.joinable()) sync_thread_.join();
  if (detect_thread_.joinable()) detect_thread_.join();
}

Settings Service::settings() const {
  std::lock_guard lk(settings_mu_);
  return settings_;
}

// The server's answer outranks the flag from set_internal, which counts only while caps_.intern is
// empty.
bool Service::enabled() const {
  std::optional<bool> intern;
  {
    std::lock_guard lk(caps_mu_);
    intern = caps_.intern;
  }
  return intern ? *intern : internal_.load();
}

std::pair<tamo::Caps, std::uint64_t> Service::caps() const {
  std::lock_guard lk(caps_mu_);
  return {caps_, caps_fetched_};
}

// A report that the user is internal resets the misses. The first report that the
// user is not, without force, after one that said so is ignored: the page may report
// before it knows the user. The flag's change forgets the capabilities' age, so the
// next round asks the server again.
void Service::set_internal(bool internal, bool force) {
  if (internal) misses_.store(0);
  if (!internal && !force && internal_.load()) {
    // fetch_add returns the count before the call: the first such report sees 0 and is dropped,
    // the second sees 1 and goes through.
    if (misses_.fetch_add(1) == 0) return;
  }
  // exchange returns the former value, so a report that changes nothing ends here without an
  // event.
  if (internal_.exchange(internal) == internal) return;
  std::optional<bool> intern;
  {
    std::lock_guard lk(caps_mu_);
    caps_fetched_ = 0;
    intern = caps_.intern;
  }
  // As in enabled, a known server answer goes before the flag, so the event can say true although
  // the flag has just turned false.
  emit(json{{"ev", "meeting.enabled"}, {"enabled", intern ? *intern : internal}});
  wake();
}

// The flag keeps a wake that comes while nobody waits until the next wait_wake. Several in a row
// become one round.
void Service::wake() {
  {
    std::lock_guard lk(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

// Returns true when woken or stopping, false on timeout. Clearing wake_ uses up the request; one
// that comes during the round that follows sets it again, and the next wait returns at once.
bool Service::wait_wake(std::chrono::milliseconds timeout) {
  std::unique_lock lk(wake_mu_);
  const bool woken = wake_cv_.wait_for(lk, timeout, [&] { return wake_ || stopping_.load(); });
  wake_ = false;
  return woken;
}

// note_route and sync_round call this with store_lock_ held, so the listeners run under that lock
// too.
void Service::changed(const Meeting& m) {
  emit(json{{"ev", "meeting.changed"}, {"id", m.local_id}, {"meeting", api::summary(m)}});
}

// Carries the recorder's echo risk into the stored meeting, using the recording's id as the
// meeting's id. Checks that need no file come first, so that repeated state events with the same
// risk do not load the record.
void Service::note_route(std::string_view recording, const json& entry) {
  if (!entry.is_object()) return;
  const auto st = entry.find("state");
  if (st == entry.end() || !st->is_string()) return;
  const auto state = st->get<std::string>();
  if (state != "recording" && state != "paused" && state != "interrupted") return;
  const auto route = entry.find("route");
  if (route == entry.end() || !route->is_object()) return;
  // A missing risk becomes null, which note_echo counts as unknown.
  const json risk = route->value("echoRisk", json(nullptr));
  {
    std::lock_guard lk(route_mu_);
    // Just the latest pair is remembered. Two recordings that take turns pass this test every
    // time, and the comparison with the loaded record then prevents needless saves.
    if (route_ && route_->first == recording && route_->second == risk) return;
    route_ = std::make_pair(std::string(recording), risk);
  }
  std::lock_guard lk(store_lock_);
  auto loaded = store_.load(recording);
  if (!loaded) return;
  Meeting copy = *loaded;
  if (copy.state == store::State::Recording) copy.note_echo(risk);
  // note_echo only raises the value, so often nothing differs; rev and updated_at must then stay
  // as they are.
  if (copy == *loaded) return;
  copy.rev += 1;
  copy.updated_at = zeit::iso(clock_.now_ms());
  if (store_.save(copy)) changed(copy);
}

void Service::on_recorder_event(const json& event) {
  if (!event.is_object()) return;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  const auto t = type->get<std::string>();
  // Gives null for a missing member, so the live event has the same keys in every case.
  const auto copy = [&](const char* key) { return event.value(key, json(nullptr)); };
  if (t == "level") {
    emit(json{{"ev", "meeting.live"},
              {"id", copy("id")},
              {"level", copy("level")},
              {"levelSystem", copy("levelSystem")},
              {"seconds", copy("seconds")}});
    return;
  }
  if (t != "state") return;
  const auto recs = event.find("recordings");
  if (recs != event.end() && recs->is_array()) {
    for (const auto& e : *recs) {
      const json id = e.is_object() ? e.value("id", json(nullptr)) : json(nullptr);
      emit(json{{"ev", "meeting.recorder"}, {"id", id}, {"recorder", e}});
      if (id.is_string()) note_route(id.get<std::string>(), e);
    }
  }
  // Lets the sync thread look at once instead of after SYNC_WAIT. Level events return before this
  // and wake nobody.
  wake();
}

tamo::Caps Service::refresh_caps(std::uint64_t now) {
  // Asked before the lock is taken, so that enabled and caps need not wait for the answer.
  auto fresh = tamo::capabilities(*api_);
  bool news = false;
  {
    std::lock_guard lk(caps_mu_);
    if (!fresh) return caps_;  // the fetched time stays: the next round asks again
    // A fetched time of 0, as set_internal leaves it, counts as news even when the capabilities
    // are the same.
    news = caps_fetched_ == 0 || !(*fresh == caps_);
    caps_ = *fresh;
    caps_fetched_ = now;
  }
  // Emitted without the capabilities' lock: a listener may read the feature switch.
  if (news) {
    emit(json{{"ev", "meeting.caps"},
              {"caps", fresh->to_json()},
              {"enabled", fresh->intern ? *fresh->intern : internal_.load()}});
  }
  return *fresh;
}

std::size_t Service::sync_round() {
  auto stale = [&](std::uint64_t fetched, std::uint64_t now) {
    // A clock that was set back gives age 0 instead of a huge unsigned number.
    const std::uint64_t age = now > fetched ? now - fetched : 0;
    return fetched == 0 || age >= CAPS_LIFE_MS;
  };
  // The feature switch. A server that said "not internal" is asked again once its
  // answer is stale, before the switch is read: the user may have become internal.
  auto [current, fetched] = caps();
  if (current.intern && !*current.intern && stale(fetched, clock_.now_ms())) {
    current = refresh_caps(clock_.now_ms());
  }
  const bool on = current.intern ? *current.intern : internal_.load();
  if (!on) return 0;

  std::vector<Meeting> due;
  {
    const std::uint64_t now = clock_.now_ms();
    // Listed without store_lock_, which is why each record is loaded again under the lock before
    // it is saved.
    for (auto& m : store_.list()) {
      if (sync::due(m, now)) due.push_back(std::move(m));
    }
  }
  if (due.empty()) return 0;

  {
    const std::uint64_t now2 = clock_.now_ms();
    // Read again because refresh_caps returns no fetched time: with the old one, capabilities
    // renewed above would look stale and be asked for twice.
    std::tie(current, fetched) = caps();
    if (stale(fetched, now2)) current = refresh_caps(now2);
  }
  const bool auto_send = settings().auto_send;
  const sync::Round round{*api_, *engine_, store_, current, auto_send};

  std::size_t saved = 0;
  for (const auto& listed : due) {
    const std::uint64_t now = clock_.now_ms();
    if (!sync::due(listed, now)) continue;
    Meeting working = listed;
    // Called without store_lock_, so the stored record may change meanwhile. The merge therefore
    // gets three states: the stored one, the worked one and the one the work began with.
    sync::run(working, round, now);
    if (working == listed) continue;
    working.updated_at = zeit::iso(now);
    std::lock_guard lk(store_lock_);
    auto fresh = store_.load(listed.local_id);
    // When the record can no longer be loaded, for example because it was removed, the result is
    // dropped instead of bringing it back.
    if (!fresh) continue;
    Meeting merged = sync::merge(std::move(*fresh), working, listed);
    if (store_.save(merged)) {
      changed(merged);
      ++saved;
    }
  }
  return saved;
}

void Service::sync_pass() {
  (void)sync_round();
  const std::uint64_t now = clock_.now_ms();
  const std::uint64_t since = now > last_retention_ ? now - last_retention_ : 0;
  if (since < RETENTION_EVERY_MS) return;
  for (const auto& id : sync::retention(store_, *engine_, now)) {
    if (auto m = store_.load(id)) changed(*m);
  }
  // Set after the loop, so an exception on the way leaves the retention due for the next pass.
  last_retention_ = now;
}

// A thread that has ended after stop stays joinable until the destructor joins it, so a later call
// returns true without starting another.
bool Service::start_sync_thread() {
  if (sync_thread_.joinable()) return true;
  try {
    sync_thread_ = std::thread([this] {
      name_thread("tamo-mtg-sync");
      while (!stopping_.load()) {
        (void)wait_wake(SYNC_WAIT);
        if (stopping_.load()) break;
        try {
          sync_pass();
        } catch (...) {
          // A failed round changes nothing; the next one starts afresh from the files.
        }
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool Service::start_detect_thread() {
  if (detect_thread_.joinable()) return true;
  try {
    detect_thread_ = std::thread([this] {
      name_thread("tamo-mtg-detect");
      detect::run(*this, stopping_);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Only asks the threads to end; the destructor joins them. The detect thread does not wait on
// wake_cv_ and sees the flag after its one-second sleep.
void Service::stop() {
  {
    std::lock_guard lk(wake_mu_);
    // Set under wake_mu_: otherwise the notice could fall between the waiter's test and its sleep
    // and be lost, and the thread would end only after the timeout.
    stopping_.store(true);
  }
  wake_cv_.notify_all();
}

}  // namespace tamo_app_lib::service
