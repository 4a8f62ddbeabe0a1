// Shared pieces of the engine's tests: stand-ins for power, notifications, the
// workspace and the locale; an event recorder behind the one process-wide sink; a
// fixture that installs the simulated audio system; start arguments; a decoder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "audio/sim.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"

namespace engine_test {

namespace pa = platform::audio;
namespace sim = platform::audio::sim;
using namespace std::chrono_literals;

struct FakePower final : macos::Power {
  std::mutex mu;
  uint32_t next = 1;
  std::vector<uint32_t> held;
  std::vector<std::string> names;
  bool refuse = false;
  std::optional<uint32_t> create_assertion(std::string_view type, std::string_view name) override {
    std::lock_guard l(mu);
    if (refuse) return std::nullopt;
    names.push_back(std::string(type) + "|" + std::string(name));
    held.push_back(next);
    return next++;
  }
  void release_assertion(uint32_t id) override {
    std::lock_guard l(mu);
    std::erase(held, id);
  }
  size_t held_count() {
    std::lock_guard l(mu);
    return held.size();
  }
};

struct Posted {
  std::string id, title, body;
};

struct FakeNotifier final : macos::Notifier {
  std::mutex mu;
  bool identity = true;
  macos::NotifyAuthorization auth = macos::NotifyAuthorization::authorized;
  std::vector<Posted> posted;
  bool has_app_identity() override { return identity; }
  void authorization(std::function<void(macos::NotifyAuthorization)> done) override { done(auth); }
  void post(std::string_view id, std::string_view title, std::string_view body) override {
    std::lock_guard l(mu);
    posted.push_back({std::string(id), std::string(title), std::string(body)});
  }
  std::vector<Posted> all() {
    std::lock_guard l(mu);
    return posted;
  }
};

struct FakeWorkspace final : macos::Workspace {
  std::mutex mu;
  std::vector<std::function<void()>> sleepers;
  std::vector<std::string> opened;
  bool open_ok = true;
  void on_will_sleep(std::function<void()> block) override {
    std::lock_guard l(mu);
    sleepers.push_back(std::move(block));
  }
  bool open_url(std::string_view url) override {
    std::lock_guard l(mu);
    opened.push_back(std::string(url));
    return open_ok;
  }
  void will_sleep() {
    std::vector<std::function<void()>> s;
    {
      std::lock_guard l(mu);
      s = sleepers;
    }
    for (auto& f : s) f();
  }
};

struct FakeLocale final : macos::Locale {
  std::vector<std::string> langs;
  std::vector<std::string> preferred_languages() override { return langs; }
};

// A manual clock that also counts the sleeps begun on it, so a test can tell that a
// sleeper woke, did its work and went back to sleep.
class StepClock final : public base::Clock {
 public:
  uint64_t now_ms() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  uint64_t steady_ms() const override {
    std::lock_guard l(mu_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(mu_);
    const uint64_t wake = steady_ + static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
    ++sleeps_;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return steady_ >= wake; });
    --sleepers_;
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard l(mu_);
      now_ += static_cast<uint64_t>(d.count());
      steady_ += static_cast<uint64_t>(d.count());
    }
    cv_.notify_all();
  }
  int sleepers() const {
    std::lock_guard l(mu_);
    return sleepers_;
  }
  uint64_t sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  // Waits until a sleep begins after `seen` sleeps, or the timeout passes.
  bool await_sleep_after(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sleeps_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ = 1'700'000'000'000ULL;
  uint64_t steady_ = 0;
  int sleepers_ = 0;
  uint64_t sleeps_ = 0;
};

// Every event the engine emits, in order. The sink is installed once per process.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::json> list;

  static Events& get() {
    static Events* e = [] {
      auto* ev = new Events;
      recorder_core::macos::set_emitter([ev](const base::json& j) {
        {
          std::lock_guard l(ev->mu);
          ev->list.push_back(j);
        }
        ev->cv.notify_all();
      });
      return ev;
    }();
    return *e;
  }
  void clear() {
    std::lock_guard l(mu);
    list.clear();
  }
  std::vector<base::json> of(std::string_view type) {
    std::lock_guard l(mu);
    std::vector<base::json> out;
    for (auto& e : list)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // Waits until `count` events of the type have arrived.
  bool wait(std::string_view type, size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] {
      size_t n = 0;
      for (auto& e : list) n += e.value("type", "") == type;
      return n >= count;
    });
  }
};

inline std::vector<float> sine(size_t n, double freq, double rate, double amp, size_t offset = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * double(i + offset) / rate));
  return v;
}

// Decoded PCM of an ADTS file, frame by frame, with libavcodec's AAC decoder.
struct Decoded {
  int rate = 0;
  int channels = 0;
  int frames = 0;                        // ADTS frames fed
  std::vector<std::vector<float>> pcm;   // per channel
};

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline Decoded decode_adts(const std::vector<uint8_t>& bytes) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (avcodec_open2(ctx, codec, nullptr) < 0) return d;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      d.rate = frame->sample_rate;
      d.channels = frame->ch_layout.nb_channels;
      d.pcm.resize(static_cast<size_t>(d.channels));
      for (int c = 0; c < d.channels; ++c) {
        const auto* s = reinterpret_cast<const float*>(frame->extended_data[c]);
        d.pcm[static_cast<size_t>(c)].insert(d.pcm[static_cast<size_t>(c)].end(), s, s + frame->nb_samples);
      }
    }
  };
  size_t pos = 0;
  while (pos + 7 <= bytes.size()) {
    const size_t len = (size_t(bytes[pos + 3] & 3) << 11) | (size_t(bytes[pos + 4]) << 3) | (bytes[pos + 5] >> 5);
    if (len < 7 || pos + len > bytes.size()) break;
    av_new_packet(pkt, static_cast<int>(len));
    std::memcpy(pkt->data, bytes.data() + pos, len);
    if (avcodec_send_packet(ctx, pkt) == 0) ++d.frames;
    av_packet_unref(pkt);
    drain();
    pos += len;
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

// Energy of one frequency in a signal (Goertzel), normalised by length.
inline double tone(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
  return std::sqrt(std::max(p, 0.0)) / double(std::max<size_t>(x.size(), 1));
}

inline std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Installs a fresh simulated machine (a built-in microphone and speaker) for each test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    Events::get().clear();
    audio = std::make_shared<sim::SimAudio>();
    audio->set_mic_authorization(pa::MicAuthorization::authorized);
    mic = audio->add_device(sim::microphone("mic-builtin", "Built-in Microphone", 48000));
    speaker = audio->add_device(sim::speaker("spk-builtin", "Built-in Speaker", 48000));
    audio->set_default_input(mic);
    audio->set_default_output(speaker);
    audio->set_default_system_output(speaker);
    audio->set_self_pid(100);
    dir = std::filesystem::temp_directory_path() /
          ("tamo-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    if (!manual_clock) clock_ = std::make_shared<base::ManualClock>();
    install();
  }

  void install() {
    macos::Platform p;
    p.audio = audio;
    p.power = power;
    p.notifier = notifier;
    p.workspace = workspace;
    p.locale = locale;
    p.clock = clock_;
    p.make_encoder = encoder_factory;
    p.make_resampler = resampler_factory;
    p.refuse_thread = [this](std::string_view name) {
      std::lock_guard l(refuse_mu);
      return std::find(refused.begin(), refused.end(), std::string(name)) != refused.end();
    };
    ASSERT_TRUE(macos::install_platform(std::move(p)));
  }

  void TearDown() override {
    macos::engine("discard", {});
    EXPECT_TRUE(audio->violations().empty()) << base::json(audio->violations()).dump();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static int& counter() {
    static int c = 0;
    return c;
  }

  base::json args(std::string id = guid(1)) const {
    return base::json{{"meetingId", id},          {"dir", dir.string()},   {"sampleRate", 48000},
                      {"bitRate", 96000},         {"framesPerChunk", 469}, {"segment", 0},
                      {"startIndex", 0},          {"channels", 1},         {"systemAudio", false},
                      {"systemAudioOptional", false}, {"elapsedSeconds", 0}};
  }

  std::vector<std::filesystem::path> chunk_files() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<sim::SimAudio> audio;
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeLocale> locale = std::make_shared<FakeLocale>();
  std::shared_ptr<base::Clock> clock_;
  bool manual_clock = false;
  macos::EncoderFactory encoder_factory;
  macos::ResamplerFactory resampler_factory;
  std::mutex refuse_mu;
  std::vector<std::string> refused;
  pa::ObjectId mic = 0, speaker = 0;
  std::filesystem::path dir;
};

}  // namespace engine_test
