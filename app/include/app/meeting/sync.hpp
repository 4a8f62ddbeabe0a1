// The work of the meeting sync thread on one meeting: create it on the server, start it
// there and attach the upload token to its recording, send changed fields, learn when
// the audio is uploaded, hand over or leave the transcript, poll the server's status,
// fetch its transcript, and mark it synced; the failure rule with its back-off; the
// merge of a round's changes into the record on disk; and the retention pass that has
// the recorder delete a synced meeting's audio after its days.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/meeting/store.hpp"
#include "app/meeting/tamo.hpp"

namespace tamo_app_lib::sync {

// The recorder, as far as the sync round and the retention need it. `recording` is the
// recorder's id of a recording: the meeting's local id in lower case.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Links the local recording to the server's meeting and hands it the upload token.
  virtual std::expected<void, std::string> attach(std::string_view recording, std::string_view meeting_id,
                                                  std::string_view worker_url, std::string_view token) = 0;
  // The recorder's state word of a local recording; none when it does not know it.
  virtual std::optional<std::string> state(std::string_view recording) = 0;
  // Deletes a local recording with its audio.
  virtual std::expected<void, std::string> remove(std::string_view recording) = 0;
};

inline constexpr std::uint64_t CONSENT_MAX_AGE_MS = 86'400'000;
inline constexpr std::uint64_t POLL_EVERY_MS = 60'000;
inline constexpr std::uint64_t BACKOFF_BASE_MS = 5'000;
inline constexpr std::uint64_t BACKOFF_MAX_MS = 600'000;
inline constexpr std::uint64_t DAY_MS = 86'400'000;

// a + b, held at the largest value instead of wrapping.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b);
// min(5 s x 2^min(failures, 7), 600 s).
std::uint64_t backoff_ms(std::uint32_t failures);

// The meeting takes part in a round at `now`: an active state, its back-off over, a
// consent, and something left to do (not synced, dirty fields, or a poll due).
bool due(const store::Meeting& m, std::uint64_t now);

// Records a failed server call: a transient one (the bridge's no_webview,
// not_on_tamo, timeout, network; 408, 429, 5xx) backs off; any other keeps a recording
// meeting recording with its error and a long back-off, and sends every other meeting
// to the error state.
void failed(store::Meeting& m, const tamo::Fail& fail, std::uint64_t now);

// What one meeting's work needs besides the record.
struct Round {
  tamo::Api& api;
  Recorder& recorder;
  const store::Store& store;
  const tamo::Caps& caps;
  bool auto_send = false;
};

// The work on one due meeting (the working copy is changed in place).
void run(store::Meeting& m, const Round& round, std::uint64_t now);

// The round's changes on the fresh record from disk: the server block (dirty names
// added there meanwhile kept when its rev moved), and the state fields when nobody
// changed the state meanwhile; updatedAt from the working record; rev as on disk.
store::Meeting merge(store::Meeting fresh, const store::Meeting& working, const store::Meeting& listed);

// The retention pass: the audio of every synced meeting whose days are over is
// removed; the ids of the records it changed.
std::vector<std::string> retention(const store::Store& store, Recorder& recorder, std::uint64_t now);

}  // namespace tamo_app_lib::sync
