// The upload protocol's answers (two bytes of status, then the body as the server sent
// it): a renewal counts only with a token of the right shape for the upload id; a
// finalize's missing parts are never empty and are parts the body named; a list of
// parts reads back from its own form.
#include <algorithm>
#include <string>

#include "base/json.hpp"
#include "fuzz.hpp"
#include "recorder_core/check.hpp"
#include "recorder_core/upload.hpp"

namespace upload = recorder_core::upload;

namespace {

constexpr std::string_view kId = "0b7e2a4c-1d3f-4e5a-9b6c-7d8e9f0a1b2c";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint16_t status = static_cast<std::uint16_t>(((in.byte() << 8) | in.byte()) % 1000);
  const auto parsed = base::parse(in.rest());
  const base::json body = parsed ? *parsed : base::json(nullptr);

  const auto renew = upload::classify_renew(status, body, kId);
  if (const auto* r = std::get_if<upload::Renewed>(&renew)) {
    FUZZ_CHECK(status >= 200 && status <= 299);
    FUZZ_CHECK(recorder_core::check::token_expiry_ms(r->token, kId) == r->expires_ms);
  }

  const auto fin = upload::classify_finalize(status, body);
  if (const auto* m = std::get_if<upload::Missing>(&fin)) {
    FUZZ_CHECK(status == 409 && !m->parts.empty());
    const auto named = upload::parse_parts(&body.at("fehlend"));
    FUZZ_CHECK(named.has_value() && *named == m->parts);
  }

  if (const auto parts = upload::parse_parts(&body)) {
    base::json again = base::json::array();
    for (const auto& [segment, index] : *parts) again.push_back({{"segment", segment}, {"index", index}});
    const auto reread = base::parse_strict(base::dump(again));
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(upload::parse_parts(&*reread) == parts);
  }
  return 0;
}
