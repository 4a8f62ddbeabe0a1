// A sound check for tests and benchmarks that play known sounds and read a recording
// back (see support/recording_pcm.hpp for the chunk files decoded to PCM).
//
// Per channel, `check_tone` follows one expected tone through the recording and reports
// its level, the peak, silent stretches, and where the tone's phase or level broke:
//
//   auto pcm = support::decode_recording(dir);                 // segment 0, joined
//   ASSERT_TRUE(pcm) << pcm.error();
//   auto right = support::check_tone(pcm->channels[1], pcm->rate, {.hz = 1000, .skip_ms = 50});
//   EXPECT_TRUE(right.discontinuities.empty()) << support::describe(right);
//   EXPECT_LT(right.longest_silence_ms, 2.0);
//   EXPECT_NEAR(right.tone_dbfs, -6.02, 1.0);                  // played at amplitude 0.5
//   EXPECT_LE(right.peak_dbfs, 0.0);
//
// and `channel_offset` gives how far one channel lags another that carries the same sound:
//
//   auto o = support::channel_offset(pcm->channels[0], pcm->channels[1], pcm->rate);
//   ASSERT_TRUE(o);
//   EXPECT_LT(std::abs(o->ms), 5.0);                            // right lags left by o->ms
//
// How the tone is followed: the channel is cut into windows of `window_ms` (5 ms); in
// each, a Hann-windowed Goertzel at `hz` gives the tone's amplitude and its phase against
// the recording's own sample clock. A clean tone keeps one phase from window to window (a
// steady drift, a sound server's clock a little off, is measured and taken out). At each
// window boundary the median phase and level of up to four windows after it (20 ms) are
// compared with those of up to four before; where the move passes its bound and is the
// largest within four windows, there is an event:
//   - the phase moved by more than `phase_tolerance`: a discontinuity. Samples inserted
//     (or zeros added) move the phase back, dropped samples forward; the move gives the
//     number of samples, known only modulo the tone's period (48 samples for 1 kHz at
//     48 kHz), reported in (-period/2, period/2];
//   - the level moved by more than `step_db`: a step;
//   - away from those, a window that leaves both its neighbours (by twice the phase
//     tolerance or by `step_db`: a spike, a burst of noise): a click; neighbouring such
//     windows are one click.
// A move must last: the windows 20 to 60 ms after it still moved the same way, so a
// wobble that comes back within 20 ms (an encoder's, within one of its 21 ms frames) is
// no event. Faults closer than 20 ms apart count as one. Windows without the tone (silence, before
// the first and after the last sound) are stepped over: a silence that replaces sound is
// only a silence, one that moves the phase (zeros added) is also a discontinuity.
// An AAC coder can leave wobbles of its own on a pure tone: libavcodec's default two-loop
// quantiser search at 128 kbit/s stereo breaks a steady tone by a sample or so and a few
// dB wherever the other channel starts or changes. The recording's coder uses the fast
// search, which leaves such tones clean at the default tolerance.
//
// Silence: samples whose magnitude is at or below `silence_dbfs`. Silent stretches are
// counted only between the channel's first and last sound (the leading part is the start
// delay, which callers measure with a marker; the trailing part is the encoder's end).
//
// Levels are in dBFS with a full-scale sine at 0 dBFS: a tone of amplitude 0.5 is
// -6.02 dBFS, and a peak above 0 dBFS clips on playback.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace support {

struct ToneCheck {
  double hz = 1000;               // the tone the channel should carry
  double window_ms = 5;           // the phase track's window (windows do not overlap)
  double phase_tolerance = 0.04;  // radians: one sample at 1 kHz / 48 kHz is 0.13, at 440 Hz 0.058
  double step_db = 1.0;           // a level change (20 ms after against 20 ms before) beyond this is a step
  double silence_dbfs = -60;      // a sample at or below this magnitude is silent
  double min_silence_ms = 2;      // silent stretches this long or longer are listed
  double skip_ms = 0;             // left out at the start (the decoder's priming, a fade-in)
};

// Positions are sample indices into the channel as given (skip_ms included); `seconds`
// is the same position in time.
struct Silence {
  std::size_t at = 0;
  std::size_t length = 0;  // samples
  double ms = 0;
};

struct Discontinuity {
  std::size_t at = 0;  // the window boundary where the phase moved most
  double seconds = 0;
  double phase_jump = 0;  // radians, in (-pi, pi]
  double samples = 0;     // > 0 inserted, < 0 dropped (modulo the tone's period)
};

struct Step {
  std::size_t at = 0;
  double seconds = 0;
  double db = 0;  // the level after minus the level before
};

struct Click {
  std::size_t at = 0;
  double seconds = 0;
  std::size_t windows = 0;  // disturbed windows
};

struct ToneReport {
  double tone_dbfs = 0;  // the tone's median level over the windows that carry it (-inf: none)
  double peak_dbfs = 0;  // the largest sample magnitude (-inf: all zero)
  double drift = 0;      // the steady phase drift taken out, radians per window
  std::size_t windows = 0;       // windows looked at
  std::size_t tone_windows = 0;  // windows that carry the tone (within 20 dB of its median level)
  std::optional<std::size_t> first_sound;  // first sample above the silence level
  std::optional<std::size_t> last_sound;
  double longest_silence_ms = 0;   // the longest silent stretch between first and last sound
  std::vector<Silence> silences;   // those of min_silence_ms or more, in order
  std::vector<Discontinuity> discontinuities;
  std::vector<Step> steps;
  std::vector<Click> clicks;
};

ToneReport check_tone(std::span<const float> channel, int rate, const ToneCheck& check = {});

// One line per figure and event, for a test's failure message or a benchmark's output.
std::string describe(const ToneReport& r);

struct Offset {
  double ms = 0;           // > 0: `b` carries the sound this much later than `a`
  double correlation = 0;  // the normalised correlation at that lag, 1 for a copy
};

// The lag of `b` against `a` within ±`max_ms`, by cross-correlating the loudest excerpt of
// `excerpt_ms` in `a` with `b` (refined between samples). The sound must not repeat within
// `max_ms`: a steady tone matches every period; use noise, speech, a chirp or a marker.
// Nothing when the channels are too short for the excerpt and the lags, or silent.
std::optional<Offset> channel_offset(std::span<const float> a, std::span<const float> b, int rate,
                                     double max_ms = 100, double excerpt_ms = 500);

// Magnitude as dBFS (-inf for 0).
double to_dbfs(double magnitude);

}  // namespace support
