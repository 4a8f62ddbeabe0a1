#include "drift.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::audio::pulse {

namespace {

constexpr int kTaps = 2 * DriftResampler::half;  // input frames i-half+1 … i+half around floor(pos)
constexpr int kPhases = 512;                     // the filter's fractional positions, interpolated between

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Kaiser-windowed sinc at the input's Nyquist frequency: at a whole position it is one
// tap of 1 and zeros, so an integer step copies the input. Each phase sums to 1.
struct Table {
  std::array<std::array<float, kTaps>, kPhases + 1> h{};
  Table() {
    constexpr double beta = 7.0;
    const double norm = bessel_i0(beta);
    for (int ph = 0; ph <= kPhases; ++ph) {
      const double frac = double(ph) / kPhases;
      double sum = 0;
      std::array<double, kTaps> c{};
      for (int k = 0; k < kTaps; ++k) {
        const double t = double(k - (DriftResampler::half - 1)) - frac;  // tap's distance from pos
        const double x = M_PI * t;
        const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double w = t / DriftResampler::half;
        const double win = std::abs(w) >= 1 ? 0.0 : bessel_i0(beta * std::sqrt(1 - w * w)) / norm;
        c[size_t(k)] = sinc * win;
        sum += c[size_t(k)];
      }
      for (int k = 0; k < kTaps; ++k) h[size_t(ph)][size_t(k)] = float(c[size_t(k)] / sum);
    }
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

void DriftResampler::reset() {
  hist_.clear();
  pos_ = 0;
  step_ = 1;
  engaged_ = false;
}

void DriftResampler::engage() {
  if (engaged_) return;
  engaged_ = true;
  // Too little has passed for the left taps: what came before is silence.
  const auto want = double(half - 1);
  if (pos_ < want) {
    const auto pad = size_t(want - pos_);
    hist_.insert(hist_.begin(), pad * 2, 0.0f);
    pos_ += double(pad);
  }
}

double DriftResampler::pending() const { return engaged_ ? double(hist_.size() / 2) - pos_ : 0.0; }

void DriftResampler::push(const float* in, size_t n, std::vector<float>& out) {
  hist_.insert(hist_.end(), in, in + n * 2);
  size_t frames = hist_.size() / 2;
  if (!engaged_) {
    out.insert(out.end(), in, in + n * 2);
    // Keep the left context an engaged start needs; the next output is the next input.
    const size_t keep = size_t(kTaps);
    if (frames > keep) {
      hist_.erase(hist_.begin(), hist_.end() - long(keep * 2));
      frames = keep;
    }
    pos_ = double(frames);
    return;
  }
  const Table& t = table();
  while (true) {
    const double fl = std::floor(pos_);
    const auto i = size_t(fl);
    if (i + size_t(half) >= frames) break;  // look-ahead not yet there
    const double frac = pos_ - fl;
    float l = 0, r = 0;
    if (frac == 0) {
      l = hist_[i * 2];
      r = hist_[i * 2 + 1];
    } else {
      const double p = frac * kPhases;
      const auto ph = size_t(p);
      const float a = float(p - double(ph));
      const auto& h0 = t.h[ph];
      const auto& h1 = t.h[ph + 1];
      const float* x = hist_.data() + (i + 1 - size_t(half)) * 2;
      for (size_t k = 0; k < size_t(kTaps); ++k) {
        const float c = h0[k] + a * (h1[k] - h0[k]);
        l += c * x[k * 2];
        r += c * x[k * 2 + 1];
      }
    }
    out.push_back(l);
    out.push_back(r);
    pos_ += step_;
  }
  // Drop what no later output reaches.
  const double fl = std::floor(pos_);
  if (fl >= double(half)) {
    const size_t drop = std::min(size_t(fl) + 1 - size_t(half), frames);
    hist_.erase(hist_.begin(), hist_.begin() + long(drop * 2));
    pos_ -= double(drop);
  }
}

double DriftFollower::update(double error, double dt_s, DriftResampler& r) {
  // Loop gains for a critically damped loop at 0.02 rad/s: the carried place moves by
  // 48 000 frames per second for each unit of (1 − step).
  constexpr double wn = 0.02, rate = 48000;
  constexpr double kp = 2 * wn / rate, ki = wn * wn / rate;
  constexpr double max_u = max_ppm * 1e-6;
  if (!anchored_) {
    anchored_ = true;
    anchor_ = error;
    integral_ = r.engaged() ? (1 - r.step()) / ki : 0;  // go on from the present step
    return r.step();
  }
  const double e = error - anchor_;
  if (!r.engaged()) {
    if (std::abs(e) < engage_frames) return 1;
    r.engage();
  }
  dt_s = std::clamp(dt_s, 0.0, 1.0);
  integral_ += e * dt_s;
  const double was = 1 - r.step();
  const double slew = max_ppm_per_s * 1e-6 * dt_s;
  const double want = kp * e + ki * integral_;
  const double u = std::clamp(std::clamp(want, was - slew, was + slew), -max_u, max_u);
  if (u != want) integral_ -= e * dt_s;  // no wind-up while held back
  r.set_step(1 - u);
  return r.step();
}

}  // namespace platform::audio::pulse
