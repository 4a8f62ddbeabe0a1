// The update feed (a line with the running version, a line with another version, then
// the feed's text): an offered update has an https package URL and a version that is a
// semantic version above the running one; against its own version the same feed offers
// nothing, and against any lower running version it offers the same update; without
// this machine's entry a feed that was answered offers nothing. Semantic-version order
// is a total order on the three versions at hand (reflexive, antisymmetric,
// transitive) and ignores build metadata.
#include <array>
#include <string>

#include "app/updates/package.hpp"
#include "base/json.hpp"
#include "fuzz.hpp"
#include "url/url.hpp"

namespace pkg = tamo_app_lib::updates::package;

namespace {

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

void check_order(const std::array<const shell::SemVer*, 3>& v) {
  for (const auto* a : v) {
    if (!a) continue;
    FUZZ_CHECK(shell::compare_semver(*a, *a) == 0);
    shell::SemVer bare = *a;
    bare.build.clear();
    FUZZ_CHECK(shell::compare_semver(*a, bare) == 0);
    for (const auto* b : v) {
      if (!b) continue;
      const int ab = sign(shell::compare_semver(*a, *b));
      FUZZ_CHECK(ab == -sign(shell::compare_semver(*b, *a)));
      for (const auto* c : v) {
        if (!c) continue;
        if (ab <= 0 && shell::compare_semver(*b, *c) <= 0) FUZZ_CHECK(shell::compare_semver(*a, *c) <= 0);
      }
    }
  }
}

bool offers_nothing(const std::expected<std::optional<shell::updater::Update>, shell::Error>& r) {
  return r.has_value() && !r->has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto given = shell::parse_semver(in.line());
  const auto other = shell::parse_semver(in.line());
  const std::string_view text = in.rest();
  const shell::SemVer current = given ? *given : *shell::parse_semver("2.5.2");

  const auto r = pkg::parse_feed(text, current);
  std::optional<shell::SemVer> offered;
  if (r && *r) {
    const auto& u = **r;
    const auto where = url::parse(u.download_url);
    FUZZ_CHECK(where && where->scheme == "https");
    offered = shell::parse_semver(u.version).value();
    FUZZ_CHECK(shell::compare_semver(*offered, current) > 0);
    FUZZ_CHECK(offers_nothing(pkg::parse_feed(text, *offered)));
    if (other && shell::compare_semver(*other, current) < 0) {
      const auto again = pkg::parse_feed(text, *other);
      FUZZ_CHECK(again && *again && (*again)->version == u.version && (*again)->download_url == u.download_url &&
                 (*again)->signature == u.signature && (*again)->notes == u.notes);
    }
  }
  check_order({&current, other ? &*other : nullptr, offered ? &*offered : nullptr});

  // The same feed without this machine's entry.
  if (r) {
    auto feed = base::parse(text);
    FUZZ_CHECK(feed && feed->is_object());
    auto& packages = (*feed)["packages"];
    FUZZ_CHECK(packages.is_object());
    packages.erase(std::string(pkg::MACHINE));
    FUZZ_CHECK(offers_nothing(pkg::parse_feed(base::dump(*feed), current)));
  }
  return 0;
}
