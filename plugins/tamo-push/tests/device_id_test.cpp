// The device id and its binding to the machine, the token and profile rules, and the
// error words.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "tamo_push/macos.hpp"
#include "tamo_push/tamo_push.hpp"

namespace fs = std::filesystem;

namespace tamo_push {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // Must be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/tamo-push-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::optional<std::string> read(const fs::path& p) { return base::read_file(p); }

// Two well-formed machine ids of 32 lower-case hexadecimal digits. Cases derive malformed ones
// from them, for example by cutting the first digit.
const std::string kHost = "0123456789abcdef0123456789abcdef";
const std::string kOtherHost = "fedcba9876543210fedcba9876543210";
// A valid stored id: version digit 4 at position 14 and variant digit 8 at position 19, counted
// from zero.
const std::string kId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// All-ones and all-zero input show which bits are forced: the seventh byte becomes 4f or 40, and
// the ninth bf or 80. The other bits pass through unchanged.
TEST(DeviceId, UuidV4FromBytesSetsVersionAndVariant) {
  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xff);
  EXPECT_EQ(uuid_v4_from_bytes(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(uuid_v4_from_bytes(zero), "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(is_valid_device_id(uuid_v4_from_bytes(zero)));
}

// Checks the shape and behaviour of the digest rather than a fixed value: 64 lower-case
// hexadecimal digits, equal for the same machine and different for another.
TEST(DeviceId, BindingIsTheDigestOfTheLabelAndTheMachineId) {
  EXPECT_EQ(BINDING_LABEL.size(), 24u);
  const auto b = binding_hash(kHost);
  EXPECT_EQ(b.size(), 64u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(b, binding_hash(kOtherHost));
  EXPECT_EQ(b, binding_hash(kHost));
}

// The files are tried in order, and an invalid first file falls through to the second just as a
// missing one does. A line end is accepted, but upper case, 31 digits or a non-hexadecimal letter
// is not.
TEST(DeviceId, MachineIdFromTheFirstFileThatHoldsOne) {
  TempDir d;
  const auto etc = d.path / "etc-machine-id";
  const auto dbus = d.path / "dbus-machine-id";
  struct Case {
    const char* name;
    std::optional<std::string> etc, dbus;
    std::optional<std::string> want;
  } cases[] = {
      {"etc with its line end", kHost + "\n", kOtherHost, kHost},
      {"etc missing: dbus", std::nullopt, kOtherHost + "\n", kOtherHost},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", std::nullopt, std::nullopt},
      {"etc not set up yet: dbus", "uninitialized\n", kOtherHost, kOtherHost},
      {"etc empty: dbus", "", kOtherHost + "\n", kOtherHost},
      {"both invalid", "uninitialized\n", kHost.substr(1), std::nullopt},
      {"31 digits", kHost.substr(1), std::nullopt, std::nullopt},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg", std::nullopt, std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so an absent value in a case really means a missing file and
    // not one left by the case before.
    fs::remove(etc);
    fs::remove(dbus);
    if (c.etc) write(etc, *c.etc);
    if (c.dbus) write(dbus, *c.dbus);
    EXPECT_EQ(host_uuid_hex({etc, dbus}), c.want);
  }
}

// Each case starts from the two files as given and the machine's binding (or none).
TEST(DeviceId, KeptReplacedOrBoundAsTheFilesSay) {
  const auto here = binding_hash(kHost);
  const auto there = binding_hash(kOtherHost);
  // An id is kept when it is valid and the stored binding is not seen to differ. A missing binding
  // file counts as no difference and is filled in; without a machine id the binding file stays
  // untouched, even when it names another machine.
  struct Case {
    const char* name;
    std::optional<std::string> id_file, binding_file, binding;
    bool keeps_id;                             // the stored id is answered
    std::optional<std::string> binding_after;  // the binding file afterwards
  } cases[] = {
      {"first run", std::nullopt, std::nullopt, here, false, here},
      {"white space around a valid id", "  " + kId + "\n", here, here, true, here},
      {"upper case", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427", here, here, false, here},
      {"5 at position 14", "1b4e28ba-2fa1-51d2-883f-0016d3cca427", here, here, false, here},
      {"c at position 19", "1b4e28ba-2fa1-41d2-c83f-0016d3cca427", here, here, false, here},
      {"copied with another machine's binding", kId, there, here, false, here},
      {"binding file missing", kId, std::nullopt, here, true, here},
      {"no machine id: nothing compared or written", kId, there, std::nullopt, true, there},
      {"no machine id on a first run", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Two levels below the temporary folder, created here so that the files can be planted before
    // the call.
    const auto dir = d.path / "data" / "deeper";
    fs::create_directories(dir);
    if (c.id_file) write(dir / DEVICE_ID_FILE, *c.id_file);
    if (c.binding_file) write(dir / DEVICE_BINDING_FILE, *c.binding_file);
    // Keeps the raw bytes, including any white space, to compare after the call.
    const auto before = read(dir / DEVICE_ID_FILE);

    const auto id = device_id_bound(dir, c.binding);
    // Even without a machine id or stored files an id must come back, so stop here before it is
    // dereferenced.
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_valid_device_id(*id)) << *id;
    if (c.keeps_id) {
      // The answer is trimmed although the file is not: a file holding the id between two spaces
      // and a line end answers the bare id.
      EXPECT_EQ(*id, kId);
      EXPECT_EQ(read(dir / DEVICE_ID_FILE), before) << "a kept id is not rewritten";
    } else {
      // A rejected id must not be answered again in any form; the upper-case case would otherwise
      // pass as a mere respelling.
      EXPECT_NE(*id, kId);
      EXPECT_EQ(read(dir / DEVICE_ID_FILE), *id) << "written without a line end";
    }
    EXPECT_EQ(read(dir / DEVICE_BINDING_FILE), c.binding_after);
    // Asked again, the same id.
    EXPECT_EQ(device_id_bound(dir, c.binding), id);
  }
}

TEST(DeviceId, FolderMadeWhenMissingAndUnavailableWhenItCannotBe) {
  TempDir d;
  const auto id = device_id_bound(d.path / "a" / "b", binding_hash(kHost));
  ASSERT_TRUE(id);
  EXPECT_EQ(read(d.path / "a" / "b" / DEVICE_ID_FILE), *id);
  // A regular file stands where a parent folder is needed, so the folder cannot be created and no
  // id is returned.
  write(d.path / "file", "x");
  EXPECT_FALSE(device_id_bound(d.path / "file" / "sub", binding_hash(kHost)));
}

TEST(DeviceId, NoBackupMarkOnLinux) { EXPECT_FALSE(exclude_from_backup("/tmp")); }

// Lengths 64 and 200 pass, while 63 and 202 lie outside them. 65 lies between and still fails, so
// length alone within the bounds is not enough. Upper case and letters past f are refused.
TEST(Token, ShapeOfADeviceToken) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {hex64, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(200, '0'), true},
      {std::string(202, '0'), false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_token(c.token), c.ok) << c.token;
}

TEST(Token, EnvironmentFromTheProfile) {
  // Puts a line end and a tab between key and value, so the parser has to skip white space there.
  auto profile = [](std::string_view value) {
    return "<plist><dict><key>aps-environment</key>\n\t<string>" + std::string(value) + "</string></dict></plist>";
  };
  EXPECT_EQ(aps_environment_from_profile(profile("production")), "production");
  // The profile's "development" is answered as "sandbox", whereas "production" keeps its name.
  // Matching is case-sensitive, so "Production" gives nothing.
  EXPECT_EQ(aps_environment_from_profile(profile("development")), "sandbox");
  EXPECT_EQ(aps_environment_from_profile(profile("Production")), std::nullopt);
  // The profile can hold bytes that are not text around the property list, so the key must be
  // found behind them.
  EXPECT_EQ(aps_environment_from_profile("\xff\xfe binary " + profile("production")), "production");
  EXPECT_EQ(aps_environment_from_profile("<key>other</key><string>production</string>"), std::nullopt);
  // The value is cut off before its closing tag, so it is not accepted although the word is
  // complete.
  EXPECT_EQ(aps_environment_from_profile("<key>aps-environment</key><string>production"), std::nullopt);
}

TEST(Token, BundleWithoutProfileHasNoEnvironment) {
  TempDir d;
  macos::Platform p;
  // Setting the bundle makes bundle_path() answer this folder instead of examining the test's own
  // executable.
  p.bundle = d.path / "Tamo.app";
  macos::install_platform(p);
  // Neither the folder nor the profile exists yet. The later check sees the new file without
  // another install, since environment() reads it on each call.
  EXPECT_EQ(macos::environment(), std::nullopt);
  fs::create_directories(d.path / "Tamo.app/Contents");
  write(d.path / "Tamo.app/Contents/embedded.provisionprofile",
        "<key>aps-environment</key><string>development</string>");
  EXPECT_EQ(macos::environment(), "sandbox");
  // The platform is shared by the whole process, so a default one is put back for the tests that
  // follow.
  macos::install_platform({});
}

// "denied" wins over "timeout" whichever comes first in the text, and text with neither word, even
// empty, becomes "unavailable".
TEST(Push, ErrorWords) {
  struct Case {
    const char* text;
    const char* word;
  } cases[] = {
      {"permission denied after timeout", "denied"}, {"timeout, then denied", "denied"},
      {"timeout", "timeout"},                        {"unavailable", "unavailable"},
      {"something else", "unavailable"},             {"", "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_word(c.text), c.word) << c.text;
}

TEST(Push, BadgeLabel) {
  EXPECT_EQ(macos::badge_label(3, false), "3");
  // Large counts are written out in full, with no cap, and the mark adds nothing to them.
  EXPECT_EQ(macos::badge_label(99999, true), "99999");
  EXPECT_EQ(macos::badge_label(0, true), "\u2022");
  EXPECT_EQ(macos::badge_label(0, false), std::nullopt);
}

// Covers an empty id, two with characters outside the accepted set and one well-formed id; the
// answer is the same for each.
TEST(Push, OpenSettingsIsUnavailableWithoutRunningAnything) {
  for (const char* id : {"", "com.example/x", "com example", "com.example.tamo"})
    EXPECT_EQ(macos::open_settings(id), std::unexpected(std::string("unavailable"))) << id;
}

}  // namespace
}  // namespace tamo_push
