// What every fuzz target shares: the property check, a reader that splits the
// fuzzer's bytes into the parts a target needs, and a scratch folder for targets that
// write files.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// A property that must hold for every input. When it does not, the target says which
// and aborts, and libFuzzer keeps the input as a finding.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

// The fuzzer's bytes, taken from the front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

  // One byte (0 when none is left).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Four bytes, big-endian (missing bytes count as 0).
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  // The text up to the next newline (taken with it), or all that is left.
  std::string_view line() {
    const auto nl = rest_.find('\n');
    const auto part = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return part;
  }

 private:
  std::string_view rest_;
};

// The target's own folder for the files it writes, "tamo-fuzz-<tag>-" and six random
// characters under $TMPDIR (else /tmp). Made once, at the first call: every later call
// answers that folder, whatever its tag. It goes when the fuzzer ends (a finding keeps
// it, for a look).
inline const std::filesystem::path& scratch(std::string_view tag) {
  static const std::filesystem::path p = [tag] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamo-fuzz-" + std::string(tag) + "-XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    FUZZ_CHECK(made != nullptr);
    return std::filesystem::path(made);
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }) == 0;
  }();
  (void)removed_at_exit;
  return p;
}

}  // namespace fuzz
