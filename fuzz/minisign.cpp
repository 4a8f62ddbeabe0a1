// minisign signatures as the updater checks them, against a public key made here from
// fixed bytes. The first byte chooses: the rest as a signature file (bit 0 clear; bit 1
// set: passed as it stands instead of in base64), or a signature the target makes with
// the fixed key (bit 0 set) from an algorithm, a key id and a trusted comment taken from
// the input, then bent at up to two places. A signature that is accepted names the "ED"
// algorithm and the key's id, is refused for every other message (one byte flipped, one
// added, one removed) and for another key with the same id; one the target made right
// and left alone is accepted.
#include <sodium.h>

#include <array>
#include <string>

#include "app/updates/package.hpp"
#include "base/text.hpp"
#include "fuzz.hpp"

namespace pkg = tamo_app_lib::updates::package;

namespace {

constexpr std::string_view kKeyId = "\x51\x0e\x29\xa4\x7d\x3c\x88\x16";

struct Key {
  std::string pk, sk;
  std::string pub_b64;
};

Key make_key(unsigned char fill) {
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(fill);
  Key k;
  k.pk.resize(crypto_sign_PUBLICKEYBYTES);
  k.sk.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.pk.data()),
                           reinterpret_cast<unsigned char*>(k.sk.data()), seed.data());
  const std::string file = "untrusted comment: minisign public key " + base::hex_lower(kKeyId) + "\n" +
                           base::base64_encode("Ed" + std::string(kKeyId) + k.pk) + "\n";
  k.pub_b64 = base::base64_encode(file);
  return k;
}

const Key& key() {
  static const Key k = [] {
    FUZZ_CHECK(sodium_init() >= 0);
    return make_key(0x42);
  }();
  return k;
}
const Key& twin() {  // another key under the same id
  static const Key k = [] {
    FUZZ_CHECK(sodium_init() >= 0);
    return make_key(0x43);
  }();
  return k;
}

std::string raw_sign(std::string_view m) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                       reinterpret_cast<const unsigned char*>(key().sk.data()));
  return sig;
}

// The signature file of `message` with the given algorithm, key id and trusted comment.
std::string sign_file(std::string_view message, std::string_view algorithm, std::string_view id,
                      std::string_view trusted) {
  std::string signed_part(message);
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    signed_part.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  const std::string sig = raw_sign(signed_part);
  const std::string global = raw_sign(sig + std::string(trusted));
  return "untrusted comment: signature from minisign secret key\n" +
         base::base64_encode(std::string(algorithm) + std::string(id) + sig) + "\ntrusted comment: " +
         std::string(trusted) + "\n" + base::base64_encode(global) + "\n";
}

// The algorithm and key id the file's second line names, if it decodes.
std::optional<std::string> blob_of(std::string_view file) {
  const auto nl = file.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = file.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::base64_decode(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::size_t length = in.byte();
  const std::string message(in.rest().substr(0, length));
  for (std::size_t i = 0; i < length && !in.empty(); ++i) in.byte();

  std::string file;
  std::string sig_b64;
  bool made_right = false;
  if ((mode & 1) == 0) {
    file = std::string(in.rest());
    sig_b64 = (mode & 2) ? file : base::base64_encode(file);
    if (mode & 2) file = base::base64_decode(sig_b64).value_or("");
  } else {
    std::string algorithm = "ED";
    if (mode & 2) {
      algorithm.clear();
      algorithm += static_cast<char>(in.byte());
      algorithm += static_cast<char>(in.byte());
    }
    std::string id(kKeyId);
    if (mode & 4) {
      for (auto& c : id) c = static_cast<char>(in.byte());
    }
    const std::uint8_t bends = (mode >> 3) % 3;
    std::array<std::pair<std::uint32_t, std::uint8_t>, 2> at{};
    for (std::uint8_t b = 0; b < bends; ++b) at[b] = {in.u32(), in.byte()};
    const std::string trusted(in.line());
    file = sign_file(message, algorithm, id, trusted);
    bool bent = false;
    for (std::uint8_t b = 0; b < bends; ++b) {
      const std::uint8_t x = at[b].second;
      if (x == 0) continue;
      file[at[b].first % file.size()] = static_cast<char>(file[at[b].first % file.size()] ^ x);
      bent = true;
    }
    made_right = algorithm == "ED" && id == kKeyId && !bent && trusted.find('\n') == std::string::npos &&
                 !trusted.ends_with('\r');
    sig_b64 = base::base64_encode(file);
  }

  const bool accepted = pkg::verify_minisign(message, sig_b64, key().pub_b64).has_value();
  if (made_right) FUZZ_CHECK(accepted);
  if (!accepted) return 0;

  const auto blob = blob_of(file);
  FUZZ_CHECK(blob && blob->size() == 2 + 8 + crypto_sign_BYTES);
  FUZZ_CHECK(blob->substr(0, 2) == "ED");
  FUZZ_CHECK(blob->substr(2, 8) == kKeyId);

  FUZZ_CHECK(!pkg::verify_minisign(message, sig_b64, twin().pub_b64));
  FUZZ_CHECK(!pkg::verify_minisign(message + '\0', sig_b64, key().pub_b64));
  if (!message.empty()) {
    FUZZ_CHECK(!pkg::verify_minisign(message.substr(0, message.size() - 1), sig_b64, key().pub_b64));
    std::string flipped = message;
    const std::size_t where = in.byte() % flipped.size();
    flipped[where] = static_cast<char>(flipped[where] ^ (1 + in.byte() % 255));
    FUZZ_CHECK(!pkg::verify_minisign(flipped, sig_b64, key().pub_b64));
  }
  return 0;
}
