// One update check: asks the feed, records a newer version, downloads and verifies its
// package in the background and announces it once per version.
#include <cmath>

#include "app/entries.hpp"
#include "app/services.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "base/text.hpp"

namespace tamo_app_lib::updates {

namespace {

constexpr std::uint64_t kRefreshEveryMs = 250;
constexpr std::string_view kDefaultBody = "Mit einem Klick aktualisieren.";

// Without a recording service this counts as not recording.
bool is_recording() { return services().is_recording && services().is_recording(); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends.
std::string trim(std::string_view s) {
  // A start equal to the size means that no visible character has been seen yet. For " a b " the
  // loop ends with start 1 and end 4, which gives "a b"; white space alone keeps start at the size
  // and returns an empty string.
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white_space(base::next_scalar(s, i))) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  if (start == s.size()) return {};
  return std::string(s.substr(start, end - start));
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text searched for must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Blocks until the transfer ends, then stores the result and announces it. The lock is held just
// for the short state changes, never across the transfer or a refresh, so the popover can read the
// state meanwhile.
void download(const shell::AppHandle& app, const shell::updater::Update& u) {
  std::uint64_t received = 0;
  std::uint64_t last_refresh = clock().steady_ms();
  auto result = shell::updater::download(app, u, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    received += chunk;
    {
      std::lock_guard lk(ST.mu);
      ST.st.progress = progress_of(received, total);
    }
    const std::uint64_t now = clock().steady_ms();
    // Chunks can arrive far faster than the window needs them: the progress is stored for each
    // one, but the window is refreshed only after more than 250 ms have passed.
    if (now - last_refresh > kRefreshEveryMs) {
      last_refresh = now;
      refresh_ui(app);
    }
  });
  bool ready = false;
  {
    std::lock_guard lk(ST.mu);
    ready = take_download(ST.st, u, std::move(result));
  }
  refresh_ui(app);
  if (ready) notify_once(app);
}

}  // namespace

// An unknown total gives no value, so the popover shows the loading text without a percentage. 50
// of 200 bytes give 0.25; a total of 0 is raised to 1 to avoid dividing by zero, and a total
// announced too small is capped at 1.0.
std::optional<double> progress_of(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  return std::min(static_cast<double>(received) / static_cast<double>(std::max<std::uint64_t>(*total, 1)), 1.0);
}

// Keeps the text up to the first end mark, then drops trailing full stops: "Schneller Start. Mehr
// Farben." becomes "Schneller Start", while "Neu!" keeps its mark. Notes that are empty or hold
// nothing but a full stop give the default body.
std::string first_sentence(std::string_view notes) {
  std::size_t cut = notes.size();
  for (std::size_t i = 0; i < notes.size();) {
    const char32_t c = base::next_scalar(notes, i);
    if (c == U'.' || c == U'!' || c == U'?') {
      cut = i;
      break;
    }
  }
  std::string s = trim(notes.substr(0, cut));
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) return std::string(kDefaultBody);
  return s;
}

DialogText up_to_date_text(bool german, std::string_view current) {
  DialogText t = german ? DialogText{"Tamo ist aktuell", "Tamo {current} ist die neueste Version."}
                        : DialogText{"Tamo is up to date", "Tamo {current} is the latest version."};
  t.title = replace_all(t.title, "{current}", current);
  t.message = replace_all(t.message, "{current}", current);
  return t;
}

DialogText no_connection_text(bool german) {
  if (german) {
    return {"Keine Verbindung", "Die Suche nach Updates ist fehlgeschlagen. Bitte später erneut versuchen."};
  }
  return {"No connection", "Checking for updates failed. Please try again later."};
}

// The caller holds the lock. A version not seen before resets the notes, progress, package and
// failure mark; the same version again keeps them, so a repeated check does not throw away
// progress. Returns whether a download was already running, in which case the caller must not
// start another.
bool take_offer(St& st, const shell::updater::Update& u) {
  if (st.stage == UpdateStage::NoUpdate || st.version != u.version) {
    st.stage = UpdateStage::Available;
    st.version = u.version;
    st.notes = trim(u.notes.value_or(""));
    st.progress = 0.0;
    st.bytes.reset();
    st.failed = false;
  }
  st.update = u;
  const bool was = st.downloading;
  st.downloading = true;
  return was;
}

// The caller holds the lock. Returns true only when the package became ready. After a failed
// download the stage stays Available and the downloading mark is cleared, so the next check
// fetches again.
bool take_download(St& st, const shell::updater::Update& u, std::expected<std::string, shell::Error> result) {
  st.downloading = false;
  if (!result) {
    st.progress.reset();
    return false;
  }
  // A check during the download may have recorded a newer version. The finished package then
  // belongs to the old one and is dropped.
  if (st.version != u.version || st.stage != UpdateStage::Available) return false;
  // The bytes are stored together with the update they were downloaded for, so the later
  // verification uses the matching signature even if a newer answer has replaced the update in the
  // state.
  st.bytes = std::make_shared<const Verified>(Verified{std::move(*result), u});
  st.stage = UpdateStage::Ready;
  st.progress = 1.0;
  return true;
}

// Runs the whole path from the feed to the ready package and returns only when it ends. A manual
// check reports its outcome in a dialog or the popover; an automatic one stays silent on failure
// and when nothing is new.
void check(shell::AppHandle app, bool manual) {
  keep_app(app);
  const bool german = entries::preferred_german();
  const std::string current = app.config().version;
  UpdateStage stage;
  {
    std::lock_guard lk(ST.mu);
    ST.st.last_check = clock().steady_ms();
    stage = ST.st.stage;
  }
  if (stage == UpdateStage::Ready || stage == UpdateStage::Installing) {
    // An installation runs: the feed is not asked, so nothing marks a second copy ready.
    if (manual) update_ui::open_popover_soon(app);
    // Tries the announcement again, since an earlier attempt may have been held back by a
    // recording or may not have been posted.
    if (stage == UpdateStage::Ready) notify_once(app);
    return;
  }
  // A second check during the request returns at once. The mark covers the request alone; the
  // downloading flag from take_offer guards the longer download.
  if (CHECKING.exchange(true)) return;
  auto answer = shell::updater::check(app);
  CHECKING = false;
  if (!answer) {
    if (manual) {
      const auto t = no_connection_text(german);
      info(app, t.title, t.message, 1);
    }
    return;
  }
  if (!*answer) {
    if (manual) {
      const auto t = up_to_date_text(german, current);
      info(app, t.title, t.message, 0);
    }
    return;
  }
  const shell::updater::Update u = **answer;
  bool running = false;
  {
    std::lock_guard lk(ST.mu);
    running = take_offer(ST.st, u);
  }
  refresh_ui(app);
  if (manual) update_ui::open_popover_soon(app);
  if (running) return;
  download(app, u);
}

// Leaves without remembering anything while a recording runs or no notification service exists, so
// a later check can still announce the version.
void notify_once(const shell::AppHandle& app) {
  const auto v = ready_version();
  if (!v) return;
  if (is_recording()) return;
  const auto p = prefs(app);
  if (p.is_object()) {
    if (const auto it = p.find("benachrichtigt"); it != p.end() && it->is_string() && it->get<std::string>() == *v) return;
  }
  std::string notes;
  {
    std::lock_guard lk(ST.mu);
    notes = ST.st.notes;
  }
  if (!services().post_local) return;
  shell::AppHandle h = app;
  const std::string version = *v;
  services().post_local(app, "tamo-update-" + version, "Tamo " + version + " ist da", first_sentence(notes),
                        "revuriz://update", [h, version](bool posted) {
                          // Remembered only after the notification was really posted; otherwise a
                          // failed post would silence this version for good.
                          if (posted) set_pref(h, "benachrichtigt", version);
                        });
}

}  // namespace tamo_app_lib::updates
