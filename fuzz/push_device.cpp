// The push plugin's readers of files it did not write alone: the device id and binding
// files, the machine-id files, the provisioning profile, and the token's shape. The
// input is a flag byte and parts (a length byte, then that many bytes): the id file,
// the binding file, two machine-id files, a profile, a token.
//
// Properties: the id answered is a valid version-4 id; the id file then holds it (as
// stored, or bare when new) and the binding file this machine's binding (trimmed), or
// is untouched without one; a second call answers the same id and changes nothing; a
// valid stored id is kept unless the stored binding names another machine, and then
// replaced. A machine id read is 32 lower-case hex digits, one of the files' texts
// trimmed. A profile's environment is "production" or "sandbox", unchanged by what
// follows the value, and a profile that names none until then gets the one a
// well-formed entry appended names. A token taken is 64 to 200 lower-case hex digits,
// an even count.
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "fuzz.hpp"
#include "tamo_push/tamo_push.hpp"

namespace fs = std::filesystem;

namespace {

std::string part(fuzz::Input& in) {
  const std::size_t n = in.byte();
  std::string out;
  for (std::size_t i = 0; i < n && !in.empty(); ++i) out += static_cast<char>(in.byte());
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

const fs::path& scratch() { return fuzz::scratch("push"); }

void put(const fs::path& p, const std::optional<std::string>& text) {
  std::error_code ec;
  fs::remove(p, ec);
  if (text) std::ofstream(p, std::ios::binary) << *text;
}

void check_device_id(std::uint8_t flags, const std::optional<std::string>& id_text,
                     const std::optional<std::string>& binding_text, const std::optional<std::string>& binding) {
  const fs::path dir = scratch() / "data";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (flags & 0x40) {  // the folder is made by the call
    put(dir, std::nullopt);
  } else {
    fs::create_directories(dir);
    put(dir / tamo_push::DEVICE_ID_FILE, id_text);
    put(dir / tamo_push::DEVICE_BINDING_FILE, binding_text);
  }
  const auto id_path = dir / tamo_push::DEVICE_ID_FILE;
  const auto binding_path = dir / tamo_push::DEVICE_BINDING_FILE;
  const auto binding_before = base::read_file(binding_path);

  const auto id = tamo_push::device_id_bound(dir, binding);
  FUZZ_CHECK(id && tamo_push::is_valid_device_id(*id));
  // A kept id may stand with white space around it; a new one is written bare.
  const auto id_after = base::read_file(id_path);
  FUZZ_CHECK(id_after && trim(*id_after) == *id);
  if (*id_after != *id) FUZZ_CHECK(id_text && *id_text == *id_after);
  const auto binding_after = base::read_file(binding_path);
  if (binding) {
    FUZZ_CHECK(binding_after && trim(*binding_after) == *binding);
  } else {
    FUZZ_CHECK(binding_after == binding_before);
  }

  if (!(flags & 0x40)) {
    const std::optional<std::string> stored_id =
        id_text && base::utf8_valid(*id_text) ? std::optional<std::string>(trim(*id_text)) : std::nullopt;
    const std::optional<std::string> stored_binding =
        binding_text && base::utf8_valid(*binding_text) ? std::optional<std::string>(trim(*binding_text))
                                                        : std::nullopt;
    const bool other_machine = binding && stored_binding && *stored_binding != *binding;
    if (stored_id && tamo_push::is_valid_device_id(*stored_id)) {
      if (other_machine) {
        FUZZ_CHECK(*id != *stored_id);
      } else {
        FUZZ_CHECK(*id == *stored_id);
      }
    }
  }

  const auto again = tamo_push::device_id_bound(dir, binding);
  FUZZ_CHECK(again == id);
  FUZZ_CHECK(base::read_file(id_path) == id_after);
  FUZZ_CHECK(base::read_file(binding_path) == binding_after);
}

std::optional<std::string> expected_environment(std::string_view value) {
  if (value == "production") return "production";
  if (value == "development") return "sandbox";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::optional<std::string> id_text = (flags & 1) ? std::optional<std::string>(part(in)) : std::nullopt;
  const std::optional<std::string> binding_text = (flags & 2) ? std::optional<std::string>(part(in)) : std::nullopt;
  const std::string machine_a = part(in);
  const std::string machine_b = part(in);
  const std::string profile = part(in);
  const std::string token(in.rest());

  // The machine id, from the first file (missing when flag 4 is set) or the second.
  const auto file_a = scratch() / "machine-id";
  const auto file_b = scratch() / "dbus-machine-id";
  put(file_a, (flags & 4) ? std::nullopt : std::optional<std::string>(machine_a));
  put(file_b, machine_b);
  const auto host = tamo_push::host_uuid_hex({file_a, file_b});
  if (host) {
    FUZZ_CHECK(host->size() == 32 && lower_hex(*host));
    FUZZ_CHECK(((flags & 4) == 0 && *host == trim(machine_a)) || *host == trim(machine_b));
  }

  // The binding the call gets: none, this machine's, or the stored text itself.
  std::optional<std::string> binding;
  switch ((flags >> 3) & 3) {
    case 0:
      break;
    case 1:
      binding = tamo_push::binding_hash(host.value_or("0123456789abcdef0123456789abcdef"));
      break;
    default:
      if (binding_text && base::utf8_valid(*binding_text)) binding = std::string(trim(*binding_text));
      if (binding && binding->empty()) binding.reset();
      break;
  }
  if (binding) FUZZ_CHECK(!binding->empty());
  check_device_id(flags, id_text, binding_text, binding);

  // The profile.
  const auto env = tamo_push::aps_environment_from_profile(profile);
  if (env) {
    FUZZ_CHECK(*env == "production" || *env == "sandbox");
    FUZZ_CHECK(tamo_push::aps_environment_from_profile(profile + token) == env);
  } else if (base::lossy_utf8(profile).find("aps-environment</key>") == std::string::npos &&
             token.find('<') == std::string::npos) {
    const std::string appended = profile + "<key>aps-environment</key>\n\t<string>" + token + "</string>";
    FUZZ_CHECK(tamo_push::aps_environment_from_profile(appended) == expected_environment(token));
  }

  // The token.
  if (tamo_push::is_valid_token(token)) {
    FUZZ_CHECK(token.size() >= 64 && token.size() <= 200 && token.size() % 2 == 0 && lower_hex(token));
  }
  if (token.size() >= 32 && token.size() <= 100) FUZZ_CHECK(tamo_push::is_valid_token(base::hex_lower(token)));
  return 0;
}
