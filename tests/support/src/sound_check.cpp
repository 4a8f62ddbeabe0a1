#include "support/sound_check.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>

namespace support {
namespace {

constexpr double kPi = std::numbers::pi;

// An angle brought into (-pi, pi].
double wrap(double a) {
  a = std::remainder(a, 2 * kPi);
  return a <= -kPi ? a + 2 * kPi : a;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + long(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

double db(double ratio) { return 20 * std::log10(ratio); }

std::size_t samples_of(double ms, int rate) { return std::size_t(std::lround(std::max(ms, 0.0) * rate / 1000)); }

// The tone in each window: amplitude and phase against the channel's sample index.
struct Track {
  std::vector<double> amp, phase;
};

Track follow(std::span<const float> x, std::size_t origin, std::size_t n, double w) {
  std::vector<double> hann(n);
  std::vector<std::complex<double>> basis(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    hann[i] = 0.5 - 0.5 * std::cos(2 * kPi * (double(i) + 0.5) / double(n));
    basis[i] = std::polar(hann[i], -w * double(i));
    sum += hann[i];
  }
  Track t;
  for (std::size_t start = 0; start + n <= x.size(); start += n) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc += basis[i] * double(x[start + i]);
    acc *= std::polar(1.0, -w * double(origin + start));
    t.amp.push_back(2 * std::abs(acc) / sum);
    t.phase.push_back(std::arg(acc));
  }
  return t;
}

}  // namespace

double to_dbfs(double magnitude) {
  return magnitude > 0 ? db(magnitude) : -std::numeric_limits<double>::infinity();
}

ToneReport check_tone(std::span<const float> channel, int rate, const ToneCheck& check) {
  ToneReport r;
  const std::size_t skip = std::min(channel.size(), samples_of(check.skip_ms, rate));
  const auto x = channel.subspan(skip);
  const double quiet = std::pow(10.0, check.silence_dbfs / 20);
  const auto seconds = [rate](std::size_t at) { return double(at) / rate; };

  double peak = 0;
  for (float v : x) peak = std::max(peak, double(std::fabs(v)));
  r.peak_dbfs = to_dbfs(peak);

  // Silence, between the first and the last sound.
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > quiet) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first < x.size()) {
    r.first_sound = skip + first;
    r.last_sound = skip + last;
    const std::size_t listed = samples_of(check.min_silence_ms, rate);
    std::size_t longest = 0;
    for (std::size_t i = first; i <= last;) {
      if (std::fabs(x[i]) > quiet) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j <= last && std::fabs(x[j]) <= quiet) ++j;
      longest = std::max(longest, j - i);
      if (j - i >= std::max<std::size_t>(listed, 1))
        r.silences.push_back({skip + i, j - i, double(j - i) * 1000 / rate});
      i = j;
    }
    r.longest_silence_ms = double(longest) * 1000 / rate;
  }

  // The tone's phase track.
  const std::size_t n = std::max<std::size_t>(8, samples_of(check.window_ms, rate));
  const double w = 2 * kPi * check.hz / rate;
  const Track t = follow(x, skip, n, w);
  r.windows = t.amp.size();
  std::vector<double> carrying;
  for (double a : t.amp)
    if (a > quiet) carrying.push_back(a);
  if (carrying.empty()) {
    r.tone_dbfs = -std::numeric_limits<double>::infinity();
    return r;
  }
  const double level = median(carrying);
  r.tone_dbfs = db(level);
  const double floor = std::max(quiet, level / 10);
  std::vector<bool> present(t.amp.size());
  for (std::size_t k = 0; k < t.amp.size(); ++k) {
    present[k] = t.amp[k] >= floor;
    r.tone_windows += present[k];
  }
  // Windows that hold a silent stretch (0.5 ms or more, longer than any zero crossing):
  // the silence is reported as one, not as a click at its edges.
  std::vector<bool> holds_silence(t.amp.size(), false);
  {
    const std::size_t least = std::max<std::size_t>(2, samples_of(0.5, rate));
    std::size_t run = 0;
    for (std::size_t i = 0; i < t.amp.size() * n; ++i) {
      run = std::fabs(x[i]) <= quiet ? run + 1 : 0;
      if (run == least)
        for (std::size_t k = (i + 1 - run) / n; k <= i / n; ++k) holds_silence[k] = true;
      else if (run > least)
        holds_silence[i / n] = true;
    }
  }
  std::vector<double> steps;
  for (std::size_t k = 0; k + 1 < t.amp.size(); ++k)
    if (present[k] && present[k + 1]) steps.push_back(wrap(t.phase[k + 1] - t.phase[k]));
  r.drift = median(steps);
  // Phase with the drift taken out, on the windows that carry the tone (`on`); a gap of
  // windows without it is stepped over, so a silence that moves the phase is one event.
  std::vector<std::size_t> on;
  for (std::size_t k = 0; k < present.size(); ++k)
    if (present[k]) on.push_back(k);
  const auto phase = [&](std::size_t i) { return t.phase[on[i]] - r.drift * double(on[i]); };
  // The median phase (against `ref`) and level of the windows on[from, to).
  const auto phase_median = [&](std::size_t from, std::size_t to, double ref) {
    std::vector<double> v;
    for (std::size_t i = from; i < to; ++i) v.push_back(wrap(phase(i) - ref));
    return median(v);
  };
  const auto level_median = [&](std::size_t from, std::size_t to) {
    std::vector<double> v;
    for (std::size_t i = from; i < to; ++i) v.push_back(t.amp[on[i]]);
    return median(v);
  };
  // At each boundary between on[i-1] and on[i], how far the phase and the level of up to
  // kSide windows after it moved from those before it (at least two on each side).
  constexpr std::size_t kSide = 4;
  const std::size_t m = on.size();
  std::vector<double> jump(m, 0), change(m, 0);
  for (std::size_t i = 2; i + 2 <= m; ++i) {
    const std::size_t lo = i >= kSide ? i - kSide : 0, hi = std::min(m, i + kSide);
    const double ref = phase(i - 1);
    jump[i] = wrap(phase_median(i, hi, ref) - phase_median(lo, i, ref));
    change[i] = db(level_median(i, hi) / level_median(lo, i));
  }
  // An event where the move passes the bound and is the largest within kSide windows.
  const auto peak_at = [&](const std::vector<double>& v, std::size_t i, double bound) {
    if (std::fabs(v[i]) <= bound) return false;
    for (std::size_t j = i >= kSide ? i - kSide + 1 : 0; j < std::min(m, i + kSide); ++j)
      if (std::fabs(v[j]) > std::fabs(v[i]) || (j < i && std::fabs(v[j]) == std::fabs(v[i]))) return false;
    return true;
  };
  std::vector<bool> near_event(m, false);
  const auto mark = [&](std::size_t i) {
    for (std::size_t j = i >= kSide ? i - kSide : 0; j < std::min(m, i + kSide); ++j) near_event[j] = true;
  };
  // A move that lasts: the windows from 20 to 60 ms after the boundary have moved the same
  // way (where there are two or more). An encoder's wobble on a pure tone comes back
  // within one of its frames (21 ms); a sound that lost or gained samples does not.
  const auto lasts = [&](std::size_t i, double moved, double bound, bool is_phase) {
    const std::size_t lo = i >= kSide ? i - kSide : 0, from = i + kSide, to = std::min(m, i + 3 * kSide);
    if (from + 2 > to) return true;
    const double later = is_phase ? wrap(phase_median(from, to, phase(i - 1)) - phase_median(lo, i, phase(i - 1)))
                                  : db(level_median(from, to) / level_median(lo, i));
    return std::fabs(later) > bound && (later > 0) == (moved > 0);
  };
  for (std::size_t i = 0; i < m; ++i) {
    if (peak_at(jump, i, check.phase_tolerance) && lasts(i, jump[i], check.phase_tolerance, true)) {
      const std::size_t where = skip + on[i] * n;
      r.discontinuities.push_back({where, seconds(where), jump[i], wrap(-jump[i]) / w});
      mark(i);
    }
    if (peak_at(change, i, check.step_db) && lasts(i, change[i], check.step_db, false)) {
      const std::size_t where = skip + on[i] * n;
      r.steps.push_back({where, seconds(where), change[i]});
      mark(i);
    }
  }
  // Clicks: away from those, windows that leave both neighbours' phase or level.
  for (std::size_t i = 1; i + 1 < m;) {
    const auto leaves = [&](std::size_t k) {
      if (k == 0 || k + 1 >= m || near_event[k]) return false;
      if (holds_silence[on[k - 1]] || holds_silence[on[k]] || holds_silence[on[k + 1]]) return false;
      const double ref = phase(k - 1);
      const double around = wrap(phase(k + 1) - ref) / 2;
      const double lvl = std::sqrt(t.amp[on[k - 1]] * t.amp[on[k + 1]]);
      return std::fabs(wrap(phase(k) - ref) - around) > 2 * check.phase_tolerance ||
             std::fabs(db(t.amp[on[k]] / lvl)) > check.step_db;
    };
    if (!leaves(i)) {
      ++i;
      continue;
    }
    std::size_t e = i + 1;
    while (e + 1 < m && leaves(e)) ++e;
    const std::size_t where = skip + on[i] * n;
    r.clicks.push_back({where, seconds(where), e - i});
    i = e;
  }
  return r;
}

std::string describe(const ToneReport& r) {
  std::string out;
  char line[160];
  const auto add = [&](const char* fmt, auto... v) {
    std::snprintf(line, sizeof line, fmt, v...);
    out += line;
  };
  add("tone %.2f dBFS, peak %.2f dBFS, %zu of %zu windows carry the tone, drift %.4f rad/window\n", r.tone_dbfs,
      r.peak_dbfs, r.tone_windows, r.windows, r.drift);
  if (r.first_sound)
    add("sound from sample %zu to %zu, longest silence %.2f ms, %zu silences\n", *r.first_sound, *r.last_sound,
        r.longest_silence_ms, r.silences.size());
  else
    add("no sound\n");
  for (const auto& s : r.silences) add("  silence at sample %zu: %.2f ms\n", s.at, s.ms);
  for (const auto& d : r.discontinuities)
    add("  discontinuity at %.4f s (sample %zu): %+.3f rad, %+.1f samples\n", d.seconds, d.at, d.phase_jump, d.samples);
  for (const auto& s : r.steps) add("  step at %.4f s (sample %zu): %+.2f dB\n", s.seconds, s.at, s.db);
  for (const auto& c : r.clicks) add("  click at %.4f s (sample %zu): %zu windows\n", c.seconds, c.at, c.windows);
  return out;
}

std::optional<Offset> channel_offset(std::span<const float> a, std::span<const float> b, int rate, double max_ms,
                                     double excerpt_ms) {
  const std::size_t len = std::max<std::size_t>(1, samples_of(excerpt_ms, rate));
  const std::size_t lags = samples_of(max_ms, rate);
  const std::size_t room = std::min(a.size(), b.size());
  if (room < len + 2 * lags) return std::nullopt;
  // The loudest excerpt of `a` that leaves room for every lag in `b`.
  const auto energy = [](std::span<const float> s) {
    double e = 0;
    for (float v : s) e += double(v) * v;
    return e;
  };
  std::size_t from = lags;
  double ea = -1;
  for (std::size_t s = lags; s + len + lags <= room; s += std::max<std::size_t>(1, len / 4)) {
    const double e = energy(a.subspan(s, len));
    if (e > ea) {
      ea = e;
      from = s;
    }
  }
  if (ea <= 0) return std::nullopt;
  const auto ex = a.subspan(from, len);
  std::vector<double> corr(2 * lags + 1);
  for (std::size_t l = 0; l < corr.size(); ++l) {
    const auto other = b.subspan(from + l - lags, len);
    double c = 0;
    for (std::size_t i = 0; i < len; ++i) c += double(ex[i]) * other[i];
    const double eb = energy(other);
    corr[l] = eb > 0 ? c / std::sqrt(ea * eb) : 0;
  }
  const std::size_t best = std::size_t(std::max_element(corr.begin(), corr.end()) - corr.begin());
  double lag = double(best) - double(lags);
  if (best > 0 && best + 1 < corr.size()) {
    const double l = corr[best - 1], c = corr[best], r = corr[best + 1];
    const double d = l - 2 * c + r;
    if (d < 0) lag += 0.5 * (l - r) / d;
  }
  if (corr[best] <= 0) return std::nullopt;
  return Offset{lag * 1000 / rate, corr[best]};
}

}  // namespace support
