// Cost of the capture's audio path against ffmpeg's AAC encoder on the same audio.
//
//   encode_pipeline [minutes]        (default 10)
//
// Synthetic 44.1 kHz microphone (speech-like noise) and system audio (tones) go through
// the recording's path: resample to 48 kHz, align the system audio in the mixer, limit
// and pair as stereo, AAC-LC at 128 kbit/s, ADTS chunk files of 469 frames in a
// temporary folder. The same 48 kHz stereo PCM is piped to
//   ffmpeg -f f32le -ar 48000 -ac 2 -i - -c:a aac -b:a 128k -f adts /dev/null
// running at the same time. Our cost is this process's CPU time, all its threads
// (a worker the encoder or the path starts counts too), over the spans that run the
// path (not those that make the synthetic input or feed the pipe); ffmpeg's is the
// child's whole user + system time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/aac.hpp"
#include "codec/resampler.hpp"
#include "recorder_core/chunk.hpp"
#include "recorder_core/mix.hpp"

namespace fs = std::filesystem;
namespace mix = recorder_core::mix;
namespace chunk = recorder_core::chunk;

namespace {

constexpr double kInRate = 44100.0;
constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 441;  // 10 ms at 44.1 kHz

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::strtol(line.c_str() + klen + 1, nullptr, 10);
  }
  return -1;
}

// Speech-like noise: low-passed noise under a syllable envelope with pauses, plus a
// voiced hum; and system audio: two tones with a little noise.
struct Source {
  uint64_t rng = 0x9E3779B97F4A7C15ULL;
  double lp = 0.0;
  uint64_t n = 0;

  float noise() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return float(int64_t(rng >> 11) - (int64_t(1) << 52)) / float(int64_t(1) << 52);
  }

  void fill(std::vector<float>& mic, std::vector<float>& sys) {
    for (std::size_t i = 0; i < mic.size(); ++i, ++n) {
      const double t = double(n) / kInRate;
      const double syll = std::sin(2 * std::numbers::pi * 3.7 * t);
      const double phrase = std::sin(2 * std::numbers::pi * 0.21 * t) > -0.3 ? 1.0 : 0.0;
      const double env = syll * syll * phrase;
      lp += 0.18 * (noise() - lp);
      const double voiced = 0.25 * std::sin(2 * std::numbers::pi * 140.0 * t) +
                            0.12 * std::sin(2 * std::numbers::pi * 420.0 * t);
      mic[i] = float(env * (1.6 * lp + voiced));
      sys[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                     0.2 * std::sin(2 * std::numbers::pi * 1250.0 * t) + 0.02 * noise());
    }
  }
};

struct Ffmpeg {
  pid_t pid = -1;
  int fd = -1;
};

Ffmpeg start_ffmpeg() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    dup2(p[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000",
           "-ac", "2", "-i", "-", "-c:a", "aac", "-b:a", "128k", "-f", "adts", "/dev/null",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[0]);
  return {pid, p[1]};
}

bool write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= std::size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: encode_pipeline [minutes]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / ("tamo-bench-encode-" + std::to_string(getpid()));
  fs::create_directories(dir);

  auto enc = codec::make_aac_encoder({48000, 2, 128000});
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().c_str());
    return 1;
  }
  auto mic_rs = codec::make_resampler(kRate);
  auto sys_rs = codec::make_resampler(kRate);
  mix::Mixer mixer = mix::new_mixer(kRate, 0);
  auto writer = chunk::new_writer(dir, kRate, 2, 469, 0, 0);

  Ffmpeg ff = start_ffmpeg();
  if (ff.pid < 0) std::fprintf(stderr, "ffmpeg could not be started; our figures only\n");

  const uint64_t total_blocks = uint64_t(minutes * 60.0 * 100.0);
  Source src;
  std::vector<float> mic(kBlock), sys(kBlock);
  std::vector<std::vector<float>> mic_batch(100, std::vector<float>(kBlock)),
      sys_batch(100, std::vector<float>(kBlock));
  std::vector<mix::Stereo> batch_out(100);
  std::vector<float> interleaved;
  interleaved.reserve(2 * 48000 + 1024);
  double cpu = 0.0;
  uint64_t out_frames = 0, chunks = 0, packets = 0, mic_in = 0;
  bool pipe_ok = ff.fd >= 0;
  std::printf("minute  rss_kib  peak_kib\n");
  const long rss_start = status_kib("VmRSS:");

  for (uint64_t b = 0; b < total_blocks;) {
    // One second of input, made outside the measured path.
    const uint64_t n_blocks = std::min<uint64_t>(100, total_blocks - b);
    for (uint64_t k = 0; k < n_blocks; ++k) src.fill(mic_batch[k], sys_batch[k]);
    interleaved.clear();

    const double c0 = process_cpu_s();
    for (uint64_t k = 0; k < n_blocks; ++k) {
      const mix::Nanos t_mic = mix::samples_to_ns(mic_in, kInRate);
      const mix::Nanos t_sys = t_mic + 3'000'000;  // the tap runs a little behind
      mic_in += kBlock;
      auto x = sys_rs->resample(sys_batch[k], kInRate);
      mix::push_system_at(mixer, x, t_sys, 1);
      auto m = mic_rs->resample(mic_batch[k], kInRate);
      auto y = mix::take_at(mixer, m.size(), t_mic);
      auto st = mix::stereo(m, y);
      const float* planes[2] = {st.left.data(), st.right.data()};
      auto got = (*enc)->encode(planes, st.left.size());
      if (!got) {
        std::fprintf(stderr, "encode: %s\n", got.error().c_str());
        return 1;
      }
      for (const auto& p : *got) {
        ++packets;
        auto w = chunk::add_packet(writer, p);
        if (!w) {
          std::fprintf(stderr, "chunk write: %s\n", w.error().message().c_str());
          return 1;
        }
        if (*w) {
          ++chunks;
          fs::remove(chunk::chunk_path(writer, (*w)->index));  // keep the folder small
        }
      }
      out_frames += st.left.size();
      batch_out[k] = std::move(st);
    }
    cpu += process_cpu_s() - c0;

    for (uint64_t k = 0; k < n_blocks; ++k) {
      const auto& st = batch_out[k];
      for (std::size_t i = 0; i < st.left.size(); ++i) {
        interleaved.push_back(st.left[i]);
        interleaved.push_back(st.right[i]);
      }
    }

    if (pipe_ok) pipe_ok = write_all(ff.fd, interleaved.data(), interleaved.size() * sizeof(float));
    b += n_blocks;
    if (b % 6000 == 0) std::printf("%6llu  %7ld  %8ld\n", (unsigned long long)(b / 6000), status_kib("VmRSS:"),
                                   status_kib("VmHWM:"));
  }
  {
    const double c0 = process_cpu_s();
    auto rest = (*enc)->flush();
    if (rest) {
      for (const auto& p : *rest) {
        ++packets;
        auto w = chunk::add_packet(writer, p);
        if (w && *w) ++chunks;
      }
    }
    auto last = chunk::write_chunk(writer);
    if (last && *last) ++chunks;
    cpu += process_cpu_s() - c0;
  }

  double ff_cpu = 0.0;
  bool ff_ok = false;
  if (ff.fd >= 0) close(ff.fd);
  if (ff.pid > 0) {
    int status = 0;
    rusage ru{};
    if (wait4(ff.pid, &status, 0, &ru) == ff.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && pipe_ok) {
      ff_ok = true;
      ff_cpu = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6 + double(ru.ru_stime.tv_sec) +
               double(ru.ru_stime.tv_usec) * 1e-6;
    } else {
      std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double audio_s = double(out_frames) / kRate;
  std::printf("\naudio: %.1f s (48 kHz stereo), %llu AAC frames, %llu chunk files\n", audio_s,
              (unsigned long long)packets, (unsigned long long)chunks);
  std::printf("ours   (resample+mix+limit+AAC+ADTS chunks): %8.3f CPU-s  %8.1f s audio per CPU-s\n", cpu,
              audio_s / cpu);
  if (ff_ok) {
    std::printf("ffmpeg (AAC 128k to ADTS):                   %8.3f CPU-s  %8.1f s audio per CPU-s\n", ff_cpu,
                audio_s / ff_cpu);
    std::printf("cost ratio ours/ffmpeg: %.3f (target <= 1.15)\n", cpu / ff_cpu);
  }
  std::printf("rss: %ld KiB at start, %ld KiB at end, peak %ld KiB\n", rss_start, status_kib("VmRSS:"),
              status_kib("VmHWM:"));
  return 0;
}
