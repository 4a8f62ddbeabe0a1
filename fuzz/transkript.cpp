// The transcript file reader, the tidying and the upload body. The first byte chooses
// the reader (the file's, or the server's answer); the rest is the text. A transcript
// that reads writes to a text that reads back to an equal transcript (a fixed point);
// tidying twice gives what tidying once gave, and a refused tidying changes nothing; a
// tidied transcript writes and reads back equal; the upload body holds every segment
// and stays within its size, or is refused for the reason its size gives.
#include <cmath>
#include <string>

#include "app/meeting/transkript.hpp"
#include "base/json.hpp"
#include "fuzz.hpp"

namespace tk = tamo_app_lib::transkript;

namespace {

void check_fixed_point(const tk::TranskriptDatei& t) {
  const std::string text = tk::write(t);
  const auto again = tk::read(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == t);
  FUZZ_CHECK(tk::write(*again) == text);
}

void check_tidied(const tk::TranskriptDatei& n) {
  FUZZ_CHECK(n.version == 1);
  auto twice = n;
  FUZZ_CHECK(twice.normalisieren());
  FUZZ_CHECK(twice == n);
  for (std::size_t i = 0; i < n.segmente.size(); ++i) {
    const auto& s = n.segmente[i];
    FUZZ_CHECK(tk::is_speaker_label(s.speaker));
    FUZZ_CHECK(!s.text.empty());
    FUZZ_CHECK(s.start <= s.end);
    if (n.dauer > 0.0) FUZZ_CHECK(s.end <= n.dauer);
    if (i > 0) FUZZ_CHECK(n.segmente[i - 1].start <= s.start);
  }
  check_fixed_point(n);

  const auto body = n.upload_body();
  if (body) {
    FUZZ_CHECK(n.segmente.size() <= tk::MAX_UPLOAD_SEGMENTS);
    FUZZ_CHECK((*body)["segmente"].size() == n.segmente.size());
    FUZZ_CHECK(base::dump(*body).size() <= tk::MAX_UPLOAD_BYTES);
  } else if (body.error() == tk::UploadRefusal::TooManySegments) {
    FUZZ_CHECK(n.segmente.size() > tk::MAX_UPLOAD_SEGMENTS);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool answer = in.byte() % 2 == 1;
  const std::string_view bytes = in.rest();

  if (answer) {
    const auto v = base::parse(bytes);
    if (!v) return 0;
    const auto t = tk::TranskriptDatei::from_tamo(*v);
    if (t) check_tidied(*t);
    return 0;
  }

  const auto t = tk::read(bytes);
  if (!t) return 0;
  check_fixed_point(*t);
  auto n = *t;
  if (n.normalisieren()) {
    check_tidied(n);
  } else {
    FUZZ_CHECK(n == *t);
  }
  return 0;
}
