// The update feed (a line with the running version, a line with another version, then
// the feed's text): an offered update has an https package URL and a version that is a
// semantic version above the running one; against its own version the same feed offers
// nothing, and against any lower running version it offers the same update; without
// this machine's entry a feed that was answered offers nothing. Semantic-version order
// on the three versions at hand agrees with a plain reference, is a total order
// (reflexive, antisymmetric, transitive) and ignores build metadata.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "app/updates/package.hpp"
#include "base/json.hpp"
#include "fuzz.hpp"
#include "url/url.hpp"

namespace pkg = tamo_app_lib::updates::package;

namespace {

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

std::vector<std::string_view> ids(std::string_view pre) {
  std::vector<std::string_view> out;
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    out.push_back(pre.substr(0, dot));
    pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
  }
  return out;
}

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Semantic-version order written out plainly: numbers of any length compare as numbers
// (no leading zeros: the longer is larger), numbers below other identifiers, those in
// ASCII order, a shorter list of pre-release identifiers below a longer one it starts.
int reference(const shell::SemVer& a, const shell::SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  const auto x = ids(a.pre), y = ids(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool dx = digits(x[i]), dy = digits(y[i]);
    if (dx != dy) return dx ? -1 : 1;
    if (dx && x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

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
      FUZZ_CHECK(ab == reference(*a, *b));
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
