// Runs the web-platform-tests URL data against the parser. Each file is one test that
// runs every case and reports every input that fails.
#include <gtest/gtest.h>

#include <unicode/uvernum.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "url/url.hpp"

namespace {

const std::filesystem::path kWptDir = TAMO_WPT_DIR;

std::optional<base::json> load(const char* name) {
  auto text = base::read_file(kWptDir / name);
  if (!text) return std::nullopt;
  return base::parse(*text);
}

// Shows control and non-ASCII bytes so that a failing input can be read in the log.
std::string printable(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string port_text(const url::Url& u) { return u.port ? std::to_string(*u.port) : ""; }

void report(const std::vector<std::string>& failures, std::size_t cases) {
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases << " cases failed";
}

// Skips when the data folder is absent (a plain clone); a file that is there but does not
// parse is a failure.
#define REQUIRE_WPT(var, file)                                                            \
  if (!std::filesystem::exists(kWptDir / file))                                           \
    GTEST_SKIP() << "web-platform-tests data not found: " << (kWptDir / file)             \
                 << " (it lives beside the project in shared/testdata/wpt)";              \
  auto var = load(file);                                                                  \
  ASSERT_TRUE(var.has_value()) << "cannot read " << (kWptDir / file);                     \
  ASSERT_TRUE(var->is_array()) << (kWptDir / file) << " is not a list of cases";

TEST(Wpt, UrlTestData) {
  REQUIRE_WPT(data, "urltestdata.json");
  std::vector<std::string> failures;
  std::size_t cases = 0;
  for (const auto& t : *data) {
    if (t.is_string()) continue;  // a comment
    ++cases;
    const std::string input = t.at("input").get<std::string>();
    std::optional<url::Url> u;
    std::string where = "input \"" + printable(input) + "\"";
    if (t.contains("base") && t.at("base").is_string()) {
      const std::string base = t.at("base").get<std::string>();
      where += " base \"" + printable(base) + "\"";
      u = url::parse(input, base);
    } else {
      u = url::parse(input);
    }
    if (t.value("failure", false)) {
      if (u) failures.push_back(where + ": expected failure, got " + printable(u->href()));
      continue;
    }
    if (!u) {
      failures.push_back(where + ": failed to parse, expected " +
                         printable(t.at("href").get<std::string>()));
      continue;
    }
    const std::pair<const char*, std::string> got[] = {
        {"href", u->href()},
        {"protocol", u->scheme + ":"},
        {"username", u->username},
        {"password", u->password},
        {"host", u->host_and_port()},
        {"hostname", u->hostname()},
        {"port", port_text(*u)},
        {"pathname", u->pathname()},
        {"search", u->search()},
        {"hash", u->hash()},
        {"origin", u->origin()},
        {"searchParams",
         url::form_urlencoded_serialize(url::form_urlencoded_parse(u->query.value_or("")))},
    };
    for (const auto& [key, value] : got) {
      if (!t.contains(key)) continue;
      const std::string want = t.at(key).get<std::string>();
      if (value != want)
        failures.push_back(where + ": " + key + " is \"" + printable(value) + "\", expected \"" +
                           printable(want) + "\"");
    }
  }
  report(failures, cases);
}

// The data follows the IDNA mapping table of Unicode 16. ICU releases before 76 carry
// older tables that differ for a few code points; the web engine on the same machine
// uses that same ICU, so there these hosts are expected to come out as the older table
// says (nullopt: refused). `since` is the first ICU release with the newer answer.
struct OlderTableResult {
  int since;
  std::optional<std::string> result;
};
const std::map<std::string, OlderTableResult>& older_idna_table_results() {
  static const std::map<std::string, OlderTableResult> m = {
      // Disallowed before Unicode 16, then ignored.
      {"look\u180Eout.net", {76, std::nullopt}},
      {"look\u206Bout.net", {76, std::nullopt}},
      // Disallowed before Unicode 16, then mapped.
      {"\u04C0.com", {76, std::nullopt}},
      {"\U0002F868.com", {76, std::nullopt}},
      {"\u2183.com", {76, std::nullopt}},
      // Mapped to "ss" before Unicode 15.1, then to U+00DF.
      {"\u1E9E.com", {74, "ss.com"}},
      {"\u1E9E.foo.com", {74, "ss.foo.com"}},
  };
  return m;
}

// Each input is a host: "https://" + input + "/x" either fails or has exactly the
// expected host.
TEST(Wpt, ToAscii) {
  REQUIRE_WPT(data, "toascii.json");
  std::vector<std::string> failures;
  std::size_t cases = 0;
  for (const auto& t : *data) {
    if (t.is_string()) continue;
    ++cases;
    const std::string input = t.at("input").get<std::string>();
    const std::string where = "host \"" + printable(input) + "\"";
    auto u = url::parse("https://" + input + "/x");
    std::optional<std::string> expected;
    if (!t.at("output").is_null()) expected = t.at("output").get<std::string>();
    auto older = older_idna_table_results().find(input);
    if (older != older_idna_table_results().end() && U_ICU_VERSION_MAJOR_NUM < older->second.since)
      expected = older->second.result;
    if (!expected) {
      if (u) failures.push_back(where + ": expected failure, got " + printable(u->href()));
      continue;
    }
    const std::string want = *expected;
    if (!u) {
      failures.push_back(where + ": failed, expected " + printable(want));
      continue;
    }
    if (u->host_and_port() != want || u->hostname() != want || u->pathname() != "/x" ||
        u->href() != "https://" + want + "/x")
      failures.push_back(where + ": got " + printable(u->href()) + ", expected host " +
                         printable(want));
  }
  report(failures, cases);
}

// The data gives the query's bytes in several encodings of the document. Only UTF-8 is
// ours to check: the program parses every URL as UTF-8. The fragment is UTF-8 always.
TEST(Wpt, PercentEncoding) {
  REQUIRE_WPT(data, "percent-encoding.json");
  std::vector<std::string> failures;
  std::size_t cases = 0;
  for (const auto& t : *data) {
    if (t.is_string()) continue;
    const auto& output = t.at("output");
    if (!output.contains("utf-8")) continue;
    ++cases;
    const std::string input = t.at("input").get<std::string>();
    const std::string want = output.at("utf-8").get<std::string>();
    auto u = url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!u) {
      failures.push_back("input \"" + printable(input) + "\": failed to parse");
      continue;
    }
    if (u->search() != "?" + want || u->hash() != "#" + want)
      failures.push_back("input \"" + printable(input) + "\": search " + printable(u->search()) +
                         " hash " + printable(u->hash()) + ", expected " + printable(want));
  }
  report(failures, cases);
}

}  // namespace
