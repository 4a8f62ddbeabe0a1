// The reader of "meeting.json" (the bytes as the store loads them): a record that reads
// writes in its pretty form to a text that reads again to an equal record, and that
// text is a fixed point of reading and writing.
#include <string>

#include "app/meeting/store.hpp"
#include "base/json.hpp"
#include "fuzz.hpp"

namespace store = tamo_app_lib::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto v = base::parse(bytes);
  if (!v) return 0;
  const auto m = store::from_json(*v);
  if (!m) return 0;

  const std::string text = store::to_text(*m);
  const auto v2 = base::parse(text);
  FUZZ_CHECK(v2.has_value());
  const auto again = store::from_json(*v2);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *m);
  FUZZ_CHECK(store::to_text(*again) == text);
  return 0;
}
