// The self-update facility's pieces: the feed's format, minisign signatures (made here
// with libsodium, and once with Debian's minisign to prove the format), and the
// installation that swaps the unpacked tree in, refusing harmful packages.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/updates/package.hpp"
#include "base/fs.hpp"
#include "signing.hpp"

namespace pkg = tamo_app_lib::updates::package;
using updtest::Entry;

// run() passes this to posix_spawnp, so the minisign child gets the test process's own
// environment.
extern char** environ;

namespace {

// The version taken as running in the feed tests. 2.6.0-beta.1 sorts above it and 2.5.2-rc.1 below
// it, which the pre-release rows rely on. The dereference needs the literal to parse.
shell::SemVer current() { return *shell::parse_semver("2.5.2"); }

TEST(Feed, Answers) {
  // A fragment without outer braces: each row puts its own opening fields before it and a closing
  // brace after it. The key linux-x86_64 is the machine whose entry is looked up.
  const std::string entry = R"("packages":{"linux-x86_64":{"url":"https://127.0.0.1/p.tar.gz","signature":"c2ln"}})";
  struct Case {
    std::string text;
    // Update is an offer, None a well-formed feed with nothing to install, and Failure a feed that
    // cannot be used. None and Failure are kept apart because parse_feed reports the first as
    // success with an empty value.
    enum { Update, None, Failure } want;
  };
  const std::vector<Case> cases = {
      {R"({"version":"2.6.0","notes":"Neu.",)" + entry + "}", Case::Update},
      {R"({"version":"2.6.0-beta.1",)" + entry + "}", Case::Update},
      {R"({"version":"2.5.2",)" + entry + "}", Case::None},
      {R"({"version":"2.5.2-rc.1",)" + entry + "}", Case::None},
      {R"({"version":"2.4.9",)" + entry + "}", Case::None},
      // No entry for this machine: no newer version.
      {R"({"version":"2.6.0","packages":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})", Case::None},
      {R"({"version":"2.6.0"})", Case::Failure},
      {R"({"version":"v2.6",)" + entry + "}", Case::Failure},
      {R"({"version":2,)" + entry + "}", Case::Failure},
      {R"({"version":"2.6.0","notes":7,)" + entry + "}", Case::Failure},
      {R"({"version":"2.6.0","packages":{"linux-x86_64":{"url":"https://x"}}})", Case::Failure},
      // The download speaks https only: an entry naming anything else is no offer.
      {R"({"version":"2.6.0","packages":{"linux-x86_64":{"url":"http://127.0.0.1/p.tar.gz","signature":"c2ln"}}})",
       Case::Failure},
      {R"({"version":"2.6.0","packages":{"linux-x86_64":{"url":"file:///tmp/p.tar.gz","signature":"c2ln"}}})",
       Case::Failure},
      {R"({"version":"2.6.0","packages":{"linux-x86_64":{"url":"p.tar.gz","signature":"c2ln"}}})", Case::Failure},
      {R"([1,2])", Case::Failure},
      {"not json", Case::Failure},
      {"", Case::Failure},
  };
  for (const auto& c : cases) {
    const auto got = pkg::parse_feed(c.text, current());
    switch (c.want) {
      case Case::Update:
        // Both layers are asserted before the fields are read: the outer result says the feed
        // parsed, the inner one that it holds an offer. An EXPECT would go on and dereference an
        // empty value.
        ASSERT_TRUE(got && *got) << c.text;
        EXPECT_EQ((*got)->download_url, "https://127.0.0.1/p.tar.gz");
        EXPECT_EQ((*got)->signature, "c2ln");
        break;
      case Case::None:
        EXPECT_TRUE(got && !*got) << c.text;
        break;
      case Case::Failure:
        EXPECT_FALSE(got) << c.text;
        break;
    }
  }
  // Notes are checked apart from the loop because the second Update row has none and must still be
  // an offer.
  EXPECT_EQ((*pkg::parse_feed(R"({"version":"2.6.0","notes":"Neu.",)" + entry + "}", current()))->notes, "Neu.");
}

// Starts from one triple of message, signature and public key that passes, then spoils one part at
// a time, so that a refusal can be traced to that part.
TEST(Signature, AcceptsOnlyTheRightSignatureOfTheRightBytes) {
  const auto key = updtest::make_key();
  const auto other = updtest::make_key();
  const std::string message = updtest::tar_gz(updtest::good_entries("2.6.0"));
  const auto good = updtest::sign(key, message);
  EXPECT_TRUE(pkg::verify_minisign(message, good, key.pub_b64()));

  std::string changed = message;
  // Flips one bit in the middle byte and keeps the length, so only the content differs from what
  // was signed.
  changed[changed.size() / 2] ^= 1;
  // The signature travels as a whole minisig text encoded in base64 once more. This removes the
  // outer layer; the lines inside have base64 of their own.
  std::string bad_sig = base::base64_decode(good).value();
  {
    // One bit of the signature itself (line 2, past the algorithm and key id).
    const auto nl = bad_sig.find('\n');
    auto blob = base::base64_decode(bad_sig.substr(nl + 1, bad_sig.find('\n', nl + 1) - nl - 1)).value();
    // The blob is 2 bytes of algorithm, 8 of key id and then 64 of signature, so index 20 is the
    // eleventh signature byte. An index below 10 would test the algorithm or key id check instead.
    blob[20] ^= 1;
    bad_sig = bad_sig.substr(0, nl + 1) + base::base64_encode(blob) + bad_sig.substr(bad_sig.find('\n', nl + 1));
  }
  updtest::SignOptions legacy;
  // In minisign, Ed signs the message itself and ED signs its hash. The right key signs here, so
  // the algorithm name has to be what leads to the refusal.
  legacy.algorithm = "Ed";
  updtest::SignOptions other_id;
  // The signature is still made with the right key. The id is not covered by it, so the refusal
  // has to come from comparing this id with the one in the public key.
  other_id.key_id = "ABCDEFGH";
  updtest::SignOptions tampered;
  // Differs from the default trusted comment only in the file name. The package's own signature
  // stays valid, so only the second signature, which covers the comment, can show the change.
  tampered.tamper_trusted = "timestamp:1767000000\tfile:other.tar.gz";
  // The order is label, message, signature, public key. A new row should spoil just one of the
  // last three, or its refusal no longer shows which check caught it.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> refused = {
      {"a changed package byte", changed, good, key.pub_b64()},
      {"a changed signature", message, base::base64_encode(bad_sig), key.pub_b64()},
      {"a changed trusted comment", message, updtest::sign(key, message, tampered), key.pub_b64()},
      {"another key id", message, updtest::sign(key, message, other_id), key.pub_b64()},
      {"another key", message, updtest::sign(other, message), key.pub_b64()},
      {"the legacy algorithm", message, updtest::sign(key, message, legacy), key.pub_b64()},
      {"no signature", message, "", key.pub_b64()},
      {"not base64", message, "%%%", key.pub_b64()},
      {"a broken public key", message, good, base::base64_encode("untrusted comment: x\nAAAA\n")},
  };
  for (const auto& [what, m, sig, pub] : refused) EXPECT_FALSE(pkg::verify_minisign(m, sig, pub)) << what;
  // Success yields the trusted comment, not just a yes: that signed text is where a package's
  // product, version and machine are stated.
  EXPECT_EQ(pkg::verify_minisign(message, good, key.pub_b64()), "timestamp:1767000000\tfile:Tamo.tar.gz");
}

// Builds an offer by hand, with current as the running version that the package must exceed. An
// empty current stands for an unknown running version, which verify_package refuses.
shell::updater::Update update_of(std::string version, std::string current, std::string signature) {
  shell::updater::Update u;
  u.version = std::move(version);
  u.current_version = std::move(current);
  u.download_url = "https://127.0.0.1/p.tar.gz";
  u.signature = std::move(signature);
  return u;
}

TEST(Signature, ThePackageIsTheFeedsVersionForThisMachineAndNewer) {
  const auto key = updtest::make_key();
  const std::string message = updtest::tar_gz(updtest::good_entries("2.6.0"));
  // The comment is signed as given, so the signatures in the table are valid and a refusal comes
  // from what the comment says.
  auto signed_as = [&](std::string comment) {
    updtest::SignOptions o;
    o.trusted = std::move(comment);
    return updtest::sign(key, message, o);
  };
  struct Case {
    const char* what;
    std::string feed_version;
    std::string running;
    std::string comment;
    bool accepted;
  };
  // The accepted form is exactly "Tamo", the feed's version and the machine, with single spaces:
  // one trailing space is enough to refuse. Matching is not sufficient, since the version must
  // also be above the running one.
  const std::vector<Case> cases = {
      {"the feed's version for this machine", "2.6.0", "2.5.2", "Tamo 2.6.0 linux-x86_64", true},
      {"a pre-release above the running one", "2.6.0-beta.1", "2.5.2", "Tamo 2.6.0-beta.1 linux-x86_64", true},
      // An older signed package offered under a newer number.
      {"an older package as 9.9.9", "9.9.9", "2.5.2", "Tamo 2.4.0 linux-x86_64", false},
      {"another machine's package", "2.6.0", "2.5.2", "Tamo 2.6.0 darwin-aarch64", false},
      {"no machine", "2.6.0", "2.5.2", "Tamo 2.6.0", false},
      {"minisign's default comment", "2.6.0", "2.5.2", "timestamp:1767000000\tfile:Tamo.tar.gz", false},
      {"more after the machine", "2.6.0", "2.5.2", "Tamo 2.6.0 linux-x86_64 ", false},
      {"another product", "2.6.0", "2.5.2", "Other 2.6.0 linux-x86_64", false},
      // Genuinely signed, but not newer than what runs.
      {"the running version", "2.5.2", "2.5.2", "Tamo 2.5.2 linux-x86_64", false},
      {"an older version", "2.4.0", "2.5.2", "Tamo 2.4.0 linux-x86_64", false},
      {"a pre-release of the running version", "2.5.2-rc.1", "2.5.2", "Tamo 2.5.2-rc.1 linux-x86_64", false},
      {"the running version unknown", "2.6.0", "", "Tamo 2.6.0 linux-x86_64", false},
  };
  for (const auto& c : cases) {
    // Every row uses the same package bytes, whose tree says 2.6.0. The 2.6.0-beta.1 row still
    // passes, so the version is judged by the signed comment and not by the unpacked content.
    const auto got = pkg::verify_package(message, update_of(c.feed_version, c.running, signed_as(c.comment)),
                                         key.pub_b64());
    // The error is read only when the result holds one; the other branch streams an empty text.
    EXPECT_EQ(got.has_value(), c.accepted) << c.what << (got ? "" : ": " + got.error().message);
  }
  // The comment is signed: one written over another leaves nothing to accept.
  updtest::SignOptions forged;
  forged.trusted = "Tamo 2.4.0 linux-x86_64";
  // Feed and visible comment agree on 9.9.9, which is above 2.5.2, so a check of the text alone
  // would accept this.
  forged.tamper_trusted = "Tamo 9.9.9 linux-x86_64";
  EXPECT_FALSE(pkg::verify_package(message, update_of("9.9.9", "2.5.2", updtest::sign(key, message, forged)),
                                   key.pub_b64()));
  // The feed's entry carries the running version for this check.
  const std::string entry = R"("packages":{"linux-x86_64":{"url":"https://127.0.0.1/p.tar.gz","signature":"c2ln"}})";
  EXPECT_EQ((*pkg::parse_feed(R"({"version":"2.6.0",)" + entry + "}", current()))->current_version, "2.5.2");
}

// Names are judged by whole path components: "a..b" is an ordinary name while ".." is not, and
// Tamo.appx is not Tamo.app. Case counts, and a trailing slash is allowed for folders.
TEST(Package, EntryNames) {
  for (const char* ok : {"Tamo.app", "Tamo.app/", "Tamo.app/Contents/MacOS/tamo", "Tamo.app/Contents/a..b"}) {
    EXPECT_TRUE(pkg::safe_entry_path(ok)) << ok;
  }
  for (const char* bad : {"", "/Tamo.app/x", "../x", "Tamo.app/../x", "Tamo.app/Contents/..", "Tamo.app/./x",
                          "./Tamo.app/x", "Tamo.app//x", "Other.app/x", "Tamo.appx/y", "tamo.app/x"}) {
    EXPECT_FALSE(pkg::safe_entry_path(bad)) << bad;
  }
}

// Runs a program found through PATH, waits for it and returns its exit code. A failed spawn or an
// end by signal gives -1, so comparing with 0 covers these too. args must hold at least the
// program's name.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer into args, which outlives the call. The cast is needed because posix_spawnp
  // takes char* without const.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Signature, DebiansMinisignWritesWhatIsAccepted) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tamo-minisign-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto pub = dir / "key.pub";
  const auto sec = dir / "key.sec";
  const auto file = dir / "Tamo.tar.gz";
  const std::string message = updtest::tar_gz(updtest::good_entries("2.6.0"));
  ASSERT_TRUE(base::write_atomic(file, message));
  // -W makes a key without a password; otherwise minisign would ask for one and the test would
  // wait for input.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub, "-s", sec}), 0) << "minisign is missing (scripts/install-deps.sh)";
  // Signed as scripts/package signs.
  ASSERT_EQ(run({"minisign", "-S", "-s", sec, "-m", file, "-t", "Tamo 2.6.0 linux-x86_64"}), 0);
  // Without -x, minisign writes the signature beside the file under its name plus .minisig.
  const auto sig = base::read_file(dir / "Tamo.tar.gz.minisig").value();
  const auto pub_b64 = base::base64_encode(base::read_file(pub).value());
  EXPECT_TRUE(pkg::verify_minisign(message, base::base64_encode(sig), pub_b64));
  EXPECT_TRUE(pkg::verify_package(message, update_of("2.6.0", "2.5.2", base::base64_encode(sig)), pub_b64));
  // The signature is valid here, but its comment says 2.6.0 while the feed says 2.6.1.
  EXPECT_FALSE(pkg::verify_package(message, update_of("2.6.1", "2.5.2", base::base64_encode(sig)), pub_b64));
  EXPECT_FALSE(pkg::verify_minisign(message + "x", base::base64_encode(sig), pub_b64));
  // The legacy form, which minisign still writes with -l, is refused.
  ASSERT_EQ(run({"minisign", "-S", "-l", "-s", sec, "-m", file, "-x", dir / "legacy.minisig"}), 0);
  EXPECT_FALSE(pkg::verify_minisign(message, base::base64_encode(base::read_file(dir / "legacy.minisig").value()),
                                    pub_b64));
  // And what we sign, minisign verifies.
  const auto key = updtest::make_key();
  ASSERT_TRUE(base::write_atomic(dir / "ours.pub", key.pub_file()));
  // Both files hold minisign's plain text form, without the outer base64 that a feed and the
  // settings carry.
  ASSERT_TRUE(base::write_atomic(dir / "ours.minisig", updtest::sign_file(key, message)));
  EXPECT_EQ(run({"minisign", "-V", "-q", "-p", dir / "ours.pub", "-x", dir / "ours.minisig", "-m", file}), 0);
  std::filesystem::remove_all(dir);
}

// Gives each test a fresh installed tree at version 2.5.2 in a folder of its own. lib_ lies one
// level below root_, so a test can put a file outside the install folder without upsetting the
// check of what lies beside the tree.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-install-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    lib_ = root_ / "lib";
    bundle_ = lib_ / "Tamo.app";
    updtest::write_tree(bundle_, "2.5.2");
    // Taken after the tree is written: it is the reference that every refused install is compared
    // with.
    before_ = updtest::snapshot(bundle_);
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing out of the teardown.
    std::filesystem::remove_all(root_, ec);
  }
  // Only the installed tree is left beside it: no staging folder.
  void expect_only_the_tree() {
    std::vector<std::string> names;
    // The listing includes names that start with a dot, so a leftover such as .tamo-update-1 makes
    // the comparison fail.
    for (const auto& e : std::filesystem::directory_iterator(lib_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Tamo.app"});
  }
  std::filesystem::path root_, lib_, bundle_;
  std::vector<std::pair<std::string, std::string>> before_;
};

TEST_F(Install, SwapsInTheNewTree) {
  // A staging folder left by a run that stopped is cleared.
  std::filesystem::create_directories(lib_ / ".tamo-update-1" / "Tamo.app");
  auto entries = updtest::good_entries("2.6.0");
  entries.push_back({"Tamo.app/Contents/MacOS/helper", Entry::File, "x", 06777});  // setuid, world-writable
  ASSERT_TRUE(pkg::install_tree(updtest::tar_gz(entries), bundle_));
  expect_only_the_tree();
  EXPECT_EQ(base::read_file(bundle_ / "Contents" / "Resources" / "version"), "2.6.0");
  struct stat st {};
  ASSERT_EQ(::stat((bundle_ / "Contents" / "MacOS" / "helper").c_str(), &st), 0);
  // 06777 becomes 0755: setuid, setgid and the write bits for group and others are gone. Masking
  // with 07777 and not 0777 is what lets a surviving setuid bit show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle_ / "Contents" / "MacOS" / "tamo").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(Install, RefusesHarmfulPackagesAndKeepsTheOldTree) {
  // A file outside, which a harmful entry would overwrite or expose.
  const auto outside = root_ / "outside";
  ASSERT_TRUE(base::write_atomic(outside, "keep"));
  auto with = [](std::vector<Entry> extra, bool drop_program = false) {
    auto e = updtest::good_entries("2.6.0");
    // Index 3 is the program's place in the list from good_entries. If that order changes, another
    // entry is dropped and the two cases without a program test something else.
    if (drop_program) e.erase(e.begin() + 3);
    for (auto& x : extra) e.push_back(std::move(x));
    return updtest::tar_gz(e);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"../", with({{"Tamo.app/../../outside", Entry::File, "bad"}})},
      {"../ at the top", with({{"../outside", Entry::File, "bad"}})},
      {"an absolute path", with({{outside.string(), Entry::File, "bad"}})},
      {"another top folder", with({{"Other.app/x", Entry::File, "bad"}})},
      {"a link out", with({{"Tamo.app/Contents/out", Entry::Symlink, outside.string()}})},
      {"a link, then a file through it",
       with({{"Tamo.app/Contents/up", Entry::Symlink, "../../.."}, {"Tamo.app/Contents/up/outside", Entry::File, "bad"}})},
      {"a hard link", with({{"Tamo.app/Contents/hard", Entry::Hardlink, outside.string()}})},
      {"a device", with({{"Tamo.app/Contents/dev", Entry::Device, ""}})},
      {"no program", with({}, true)},
      {"a program that cannot run", with({{"Tamo.app/Contents/MacOS/tamo2", Entry::File, "x"}}, true)},
      {"not an archive", "definitely not gzip"},
      {"a cut archive", with({}).substr(0, 60)},
  };
  // The cases share one bundle and run in turn, so damage done by one would also show in those
  // after it.
  for (const auto& [what, package] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(pkg::install_tree(package, bundle_));
    EXPECT_EQ(updtest::snapshot(bundle_), before_);
    // Also catches escapes: a path that climbs one level out of a staging folder lands in lib_ and
    // would be listed here, while the file in root_ covers the cases that name it directly.
    expect_only_the_tree();
    EXPECT_EQ(base::read_file(outside), "keep");
  }
}

TEST_F(Install, RefusesAPackageBeyondTheLimits) {
  // Six entries with 26 bytes of files, and a file of 1000 bytes: 7 entries, 1026 bytes.
  auto entries = updtest::good_entries("2.6.0");
  entries.push_back({"Tamo.app/Contents/Resources/data", Entry::File, std::string(1000, 'x')});
  const std::string package = updtest::tar_gz(entries);
  struct Case {
    const char* what;
    pkg::Limits limits;
    std::string refusal;  // empty: installed
  };
  // Limits are given as bytes, then entries. The refusals must come before the last row, which
  // installs: after it the tree no longer equals before_. A limit of 1024 is worded as 1 KiB,
  // while 1025 and 1000 stay in bytes.
  const std::vector<Case> cases = {
      {"one entry too many", {1 << 20, 6}, "the package holds more than 6 entries; it is not installed"},
      {"one byte too many", {1025, 100}, "the package unpacks to more than 1025 bytes; it is not installed"},
      {"a file larger than all that is allowed", {1000, 100},
       "the package unpacks to more than 1000 bytes; it is not installed"},
      {"a limit in KiB", {1024, 100}, "the package unpacks to more than 1 KiB; it is not installed"},
      {"exactly at both limits", {1026, 7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = pkg::install_tree(package, bundle_, c.limits);
    expect_only_the_tree();
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << got.error().message;
      EXPECT_EQ(base::read_file(bundle_ / "Contents" / "Resources" / "data"), std::string(1000, 'x'));
    } else {
      // Asserted, because reading the error below needs a result that holds one.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.refusal);
      EXPECT_EQ(updtest::snapshot(bundle_), before_);
    }
  }
  // The defaults: 1 GiB and 100 000 entries.
  EXPECT_EQ(pkg::Limits{}.unpacked_bytes, 1ULL << 30);
  EXPECT_EQ(pkg::Limits{}.entries, 100'000u);
}

// Goes through the facility's own interface instead of the separate functions, to show that
// install checks the signature and version itself and applies the limits from its options.
TEST_F(Install, TheFacilityVerifiesAndKeepsItsLimits) {
  const auto key = updtest::make_key();
  shell::updater::Settings settings;
  settings.pubkey = key.pub_b64();
  pkg::Options o;
  // The path is given as a function, which captures the fixture; the source must therefore not
  // outlive the test.
  o.bundle = [this] { return bundle_; };
  o.limits = {1 << 20, 5};
  const auto source = pkg::source(o);
  const std::string package = updtest::tar_gz(updtest::good_entries("2.4.0"));
  updtest::SignOptions as_240;
  as_240.trusted = "Tamo 2.4.0 linux-x86_64";
  // A feed saying 9.9.9 with a genuinely signed 2.4.0 package: refused, the tree stays.
  EXPECT_FALSE(source->install(settings, update_of("9.9.9", "2.5.2", updtest::sign(key, package, as_240)), package));
  // verify does not apply the entry limit, as the good package below shows, so this refusal comes
  // from the version alone.
  EXPECT_FALSE(source->verify(settings, update_of("9.9.9", "2.5.2", updtest::sign(key, package, as_240)), package));
  EXPECT_EQ(updtest::snapshot(bundle_), before_);
  // A right package of six entries, beyond the facility's limit of five: refused too.
  updtest::SignOptions as_260;
  as_260.trusted = "Tamo 2.6.0 linux-x86_64";
  const std::string good = updtest::tar_gz(updtest::good_entries("2.6.0"));
  const auto u = update_of("2.6.0", "2.5.2", updtest::sign(key, good, as_260));
  // Passing here proves that signature, version and machine are right, which leaves the limit as
  // the reason for the refusal that follows.
  EXPECT_TRUE(source->verify(settings, u, good));
  const auto refused = source->install(settings, u, good);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the package holds more than 5 entries; it is not installed");
  EXPECT_EQ(updtest::snapshot(bundle_), before_);
  expect_only_the_tree();
}

TEST_F(Install, WithoutTheExchangeNothingChanges) {
  // Nothing to exchange with (the tree went away meanwhile): the install fails and leaves
  // no staging folder.
  const auto gone = lib_ / "Gone.app";
  EXPECT_FALSE(pkg::install_tree(updtest::tar_gz(updtest::good_entries("2.6.0")), gone));
  // A missing target must not be created: an install replaces a tree and does not make a first
  // one.
  EXPECT_FALSE(std::filesystem::exists(gone));
  expect_only_the_tree();
  EXPECT_EQ(updtest::snapshot(bundle_), before_);
  // A folder that cannot take the staging folder (not for root, who writes anywhere).
  if (::geteuid() != 0) {
    ::chmod(lib_.c_str(), 0555);
    // Mode 0555 still lets lib_ be listed but nothing be created in it. An EXPECT is used so that
    // a failure still reaches the chmod below; without that, the teardown could not remove the
    // tree.
    EXPECT_FALSE(pkg::install_tree(updtest::tar_gz(updtest::good_entries("2.6.0")), bundle_));
    ::chmod(lib_.c_str(), 0755);
    EXPECT_EQ(updtest::snapshot(bundle_), before_);
    expect_only_the_tree();
  }
}

}  // namespace
