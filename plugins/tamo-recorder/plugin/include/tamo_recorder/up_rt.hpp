// The upload runtime of one recording: what the uploader keeps in memory about a
// recording's upload between its planning passes. Lives in the recorder's state.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

namespace uploader {

struct UpRt {
  // Chunks whose PUT has been started and whose result has not arrived.
  std::set<std::pair<std::uint32_t, std::uint32_t>> in_flight;
  // No renewal, reconcile, PUT or finalize is planned before this time (ms).
  std::uint64_t next_attempt_ms = 0;
  // Time of the last successful heartbeat (or what makes the next one due 30 s after
  // a failure).
  std::uint64_t last_heartbeat_ms = 0;
  // Consecutive failed attempts; sets the backoff.
  std::uint32_t failures = 0;
  // The web application refused to renew the token: only heartbeats until a new token.
  bool token_refused = false;
  bool renewing = false;
  bool finalizing = false;
  // A heartbeat was answered 401: no more heartbeats.
  bool heartbeat_off = false;
  bool heartbeat_busy = false;
  // The user asked to upload now: lifts the Wi-Fi-only wait.
  bool wifi_override = false;
  // The parts the recording service holds are known, so PUTs may be planned.
  bool reconciled = false;
  bool reconcile_busy = false;

  // For a recording that starts now: nothing to reconcile.
  static UpRt fresh() {
    UpRt rt;
    rt.reconciled = true;
    return rt;
  }
};

}  // namespace uploader
