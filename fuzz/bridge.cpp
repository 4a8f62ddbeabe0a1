// The page bridge's wire form and the single-instance hand-over, as they arrive from
// pages and from later launches: every message, reply and hand-over that is accepted
// reads back unchanged from the text the native side makes of it.
#include <string>

#include "fuzz.hpp"
#include "shell/bridge.hpp"
#include "shell/plugins/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto m = shell::bridge::parse_message(text)) {
    const auto again =
        shell::bridge::parse_message(shell::bridge::relay_message(m->cmd, m->args, m->frame_url, m->top_frame));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->cmd == m->cmd && again->args == m->args && again->frame_url == m->frame_url &&
               again->top_frame == m->top_frame);
  }

  if (const auto r = shell::bridge::parse_reply(text)) {
    const auto again = shell::bridge::parse_reply(shell::bridge::reply_text(*r));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->ok == r->ok && again->value == r->value);
  }

  if (const auto h = shell::single_instance::decode_handover(text)) {
    const auto again = shell::single_instance::decode_handover(shell::single_instance::encode_handover(h->args, h->cwd));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->args == h->args && again->cwd == h->cwd);
  }
  return 0;
}
