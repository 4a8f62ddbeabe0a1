// Drift of a sound card against the host clock, corrected without inserting or dropping
// samples. A monitor feed is carried sample for sample while its sound stays where its
// stream's clock says it was played; once it has wandered off by more than
// `DriftFollower::engage_frames`, the follower steers a `DriftResampler` a few hundred
// parts per million faster or slower until it is back, and keeps following from then on.
#pragma once

#include <cstddef>
#include <vector>

namespace platform::audio::pulse {

// A variable-ratio interpolator for interleaved stereo (windowed sinc, 16 taps). Until it
// is engaged it copies its input through; engaged, it reads the input at steps of
// `step` frames (1 = the input rate), holding back the `half` frames of look-ahead it needs.
// Engaging at step 1 continues the copy exactly.
class DriftResampler {
 public:
  static constexpr int half = 8;  // taps on each side

  // Appends to `out` what `n` new input frames give.
  void push(const float* in, size_t n, std::vector<float>& out);
  void engage();
  bool engaged() const { return engaged_; }
  void set_step(double step) { step_ = step; }
  double step() const { return step_; }
  // Input frames taken in but not yet reflected in the output (fractional when engaged).
  double pending() const;
  void reset();

 private:
  std::vector<float> hist_;  // interleaved input: left context, then what is still ahead
  double pos_ = 0;           // input position (frames into hist_) of the next output frame
  double step_ = 1;
  bool engaged_ = false;
};

// Steers a feed's step from how far its sound is from where its clock places it: `error`
// is (clock's place − carried place) in frames, > 0 when the sound is carried too early
// (a slow card: it needs stretching). A PI loop (time constant about 50 s) with a dead
// band until first engaged; the step stays within ±max_ppm of 1 and moves by at most
// max_ppm_per_s, so the pitch never audibly wanders. The dead band is a quarter of the
// tap's jitter allowance: wide against what a stream's clock estimate moves on its own on
// a busy host (seen up to 15 ms in half a minute), so a feed in step is carried bit for
// bit, and narrow enough that a drifting one is brought back long before it would be
// left behind.
class DriftFollower {
 public:
  static constexpr double engage_frames = 2400;  // 50 ms at 48 kHz
  static constexpr double max_ppm = 1000;
  static constexpr double max_ppm_per_s = 20;

  // Returns the input frames per output frame to use from now; engages `r` when due.
  double update(double error, double dt_s, DriftResampler& r);
  // Starts again from the present error (a feed placed anew, a clock restarted).
  void reset() { anchored_ = false; integral_ = 0; }

 private:
  bool anchored_ = false;
  double anchor_ = 0;  // the error when following began: the placement's rounding
  double integral_ = 0;
};

}  // namespace platform::audio::pulse
