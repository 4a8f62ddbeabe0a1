// The inputs the navigation rules depend on, and the parts of the parser's API that the
// conformance data does not reach.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: no base
  const char* href;      // nullptr: the parse fails
  const char* hostname;  // as the API's hostname getter
  const char* port;
  const char* pathname;
};

std::string port_text(const url::Url& u) { return u.port ? std::to_string(*u.port) : ""; }

TEST(Url, SecurityRelevantInputs) {
  const Case cases[] = {
      // Backslashes are slashes in special URLs, and end the authority.
      {"https:\\\\evil.example\\a\\b", nullptr, "https://evil.example/a/b", "evil.example", "", "/a/b"},
      {"https://trusted.example\\@evil.example/", nullptr, "https://trusted.example/@evil.example/",
       "trusted.example", "", "/@evil.example/"},
      {"\\\\evil.example/x", "https://trusted.example/", "https://evil.example/x", "evil.example", "", "/x"},
      {"/\\evil.example/x", "https://trusted.example/", "https://evil.example/x", "evil.example", "", "/x"},
      // ...but not in other schemes, where they stay in the user info.
      {"tamo://a\\@b/", nullptr, "tamo://a%5C@b/", "b", "", "/"},
      // User info: the last "@" ends it; the host is what follows.
      {"https://trusted.example@evil.example/", nullptr, "https://trusted.example@evil.example/",
       "evil.example", "", "/"},
      {"https://u:p@trusted.example@evil.example/", nullptr,
       "https://u:p%40trusted.example@evil.example/", "evil.example", "", "/"},
      {"https://@evil.example/", nullptr, "https://evil.example/", "evil.example", "", "/"},
      {"https://u@/", nullptr, nullptr, "", "", ""},
      // An "@" after the authority is only part of the fragment, query or path.
      {"https://trusted.example#@evil.example/", nullptr, "https://trusted.example/#@evil.example/",
       "trusted.example", "", "/"},
      {"https://trusted.example?@evil.example/", nullptr, "https://trusted.example/?@evil.example/",
       "trusted.example", "", "/"},
      {"https://trusted.example/@evil.example", nullptr, "https://trusted.example/@evil.example",
       "trusted.example", "", "/@evil.example"},
      // A scheme-relative input replaces the host; a same-scheme input without slashes
      // is a path.
      {"//evil.example", "https://trusted.example/a", "https://evil.example/", "evil.example", "", "/"},
      {"https:evil.example", "https://trusted.example/a/b", "https://trusted.example/a/evil.example",
       "trusted.example", "", "/a/evil.example"},
      {"https:evil.example", nullptr, "https://evil.example/", "evil.example", "", "/"},
      // Default ports are dropped; other ports are kept.
      {"https://h:443/", nullptr, "https://h/", "h", "", "/"},
      {"https://h:0443/", nullptr, "https://h/", "h", "", "/"},
      {"https://h:8443/", nullptr, "https://h:8443/", "h", "8443", "/"},
      {"https://h:80/", nullptr, "https://h:80/", "h", "80", "/"},
      {"http://h:80/", nullptr, "http://h/", "h", "", "/"},
      {"wss://h:443/", nullptr, "wss://h/", "h", "", "/"},
      {"tamo://h:443/", nullptr, "tamo://h:443/", "h", "443", "/"},
      {"https://h:/", nullptr, "https://h/", "h", "", "/"},
      {"https://h:65535/", nullptr, "https://h:65535/", "h", "65535", "/"},
      {"https://h:65536/", nullptr, nullptr, "", "", ""},
      {"https://h:8443x/", nullptr, nullptr, "", "", ""},
      // Tabs and newlines anywhere are removed; C0 controls and spaces at the ends too.
      {"ht\ttps://trus\nted.exa\rmple:4\t43/p\na\tth", nullptr, "https://trusted.example/path",
       "trusted.example", "", "/path"},
      {"\x01 https://h/ \x1f", nullptr, "https://h/", "h", "", "/"},
      {"java\nscript:alert(1)", nullptr, "javascript:alert(1)", "", "", "alert(1)"},
      // Percent-encoded dots are dot segments.
      {"https://h/a/%2e%2e/b", nullptr, "https://h/b", "h", "", "/b"},
      {"https://h/a/.%2E/b", nullptr, "https://h/b", "h", "", "/b"},
      {"https://h/a/%2E./b", nullptr, "https://h/b", "h", "", "/b"},
      {"https://h/a/%2e/b", nullptr, "https://h/a/b", "h", "", "/a/b"},
      {"https://h/%2e%2e/%2e%2e/etc", nullptr, "https://h/etc", "h", "", "/etc"},
      {"https://h/a/b/%2e%2e", nullptr, "https://h/a/", "h", "", "/a/"},
      {"https://h/a/%2e%2e%2e/b", nullptr, "https://h/a/%2e%2e%2e/b", "h", "", "/a/%2e%2e%2e/b"},
      // Percent-encoded slashes are not separators and stay as written.
      {"https://h/a%2Fb/..%2Fc", nullptr, "https://h/a%2Fb/..%2Fc", "h", "", "/a%2Fb/..%2Fc"},
      {"https://h/a%2fb/../c", nullptr, "https://h/c", "h", "", "/c"},
      {"https://h/a%5Cb", nullptr, "https://h/a%5Cb", "h", "", "/a%5Cb"},
      // Schemes and special hosts are lower-cased; paths are not.
      {"HTTPS://TRUSTED.Example/Path", nullptr, "https://trusted.example/Path", "trusted.example", "",
       "/Path"},
      {"https://TRUSTED.example.", nullptr, "https://trusted.example./", "trusted.example.", "", "/"},
      {"https://trusted.example../", nullptr, "https://trusted.example../", "trusted.example..", "", "/"},
      // Percent-encoded and full-width host code points are decoded before the checks.
      {"https://%65vil.example/", nullptr, "https://evil.example/", "evil.example", "", "/"},
      {"https://evil%2Eexample/", nullptr, "https://evil.example/", "evil.example", "", "/"},
      {"https://\xEF\xBD\x85vil.example/", nullptr, "https://evil.example/", "evil.example", "", "/"},
      {"https://trusted.example%2F@evil.example/", nullptr,
       "https://trusted.example%2F@evil.example/", "evil.example", "", "/"},
      {"https://trusted.example%2Fx/", nullptr, nullptr, "", "", ""},
      {"https://trusted%00.example/", nullptr, nullptr, "", "", ""},
      {"https://trusted%20.example/", nullptr, nullptr, "", "", ""},
      {"https://tru sted.example/", nullptr, nullptr, "", "", ""},
      // Hosts that end in a number are IPv4 addresses in any of their forms.
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://0177.0.0.01/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://127.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://127.0.0.1./", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://127\xE3\x80\x82" "0\xE3\x80\x82" "0\xE3\x80\x82" "1/", nullptr, "http://127.0.0.1/",
       "127.0.0.1", "", "/"},
      {"http://1.2.3.4.5/", nullptr, nullptr, "", "", ""},
      {"http://256.0.0.1/", nullptr, nullptr, "", "", ""},
      {"http://4294967296/", nullptr, nullptr, "", "", ""},
      {"http://08.0.0.1/", nullptr, nullptr, "", "", ""},
      {"http://example.0x/", nullptr, nullptr, "", "", ""},
      {"http://1.2.3.4x/", nullptr, "http://1.2.3.4x/", "1.2.3.4x", "", "/"},
      {"tamo://0x7f.1/", nullptr, "tamo://0x7f.1/", "0x7f.1", "", "/"},
      // IPv6, with compression and an embedded IPv4 address.
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "[::1]", "8080", "/"},
      {"http://[0:0:0:0:0:ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "",
       "/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "", "/"},
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]", "", "/"},
      {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", "", "/"},
      {"http://[ABCD::]/", nullptr, "http://[abcd::]/", "[abcd::]", "", "/"},
      {"http://[::1:2:3:4:5:6:7:8]/", nullptr, nullptr, "", "", ""},
      {"http://[::1/", nullptr, nullptr, "", "", ""},
      {"http://[::1]x/", nullptr, nullptr, "", "", ""},
      {"http://[1::2::3]/", nullptr, nullptr, "", "", ""},
      // Schemes without a host.
      {"javascript:alert(1)//https://trusted.example/", nullptr,
       "javascript:alert(1)//https://trusted.example/", "", "", "alert(1)//https://trusted.example/"},
      {"JavaScript:void(0)", nullptr, "javascript:void(0)", "", "", "void(0)"},
      {"about:blank#x", nullptr, "about:blank#x", "", "", "blank"},
      {"#x", "about:blank", "about:blank#x", "", "", "blank"},
      {"x", "about:blank", nullptr, "", "", ""},
      {"blob:https://h/uuid", nullptr, "blob:https://h/uuid", "", "", "https://h/uuid"},
      {"data:text/html,<b>", nullptr, "data:text/html,<b>", "", "", "text/html,<b>"},
      // Our own scheme: the host is opaque and kept as written.
      {"tamo://localhost/index.html", nullptr, "tamo://localhost/index.html", "localhost", "",
       "/index.html"},
      {"tamo://LocalHost/Index.html", nullptr, "tamo://LocalHost/Index.html", "LocalHost", "",
       "/Index.html"},
      {"tamo://localhost/a/../../b", nullptr, "tamo://localhost/b", "localhost", "", "/b"},
      {"index.html?x#y", "tamo://localhost/app/", "tamo://localhost/app/index.html?x#y", "localhost", "",
       "/app/index.html"},
      {"tamo://local%41host/", nullptr, "tamo://local%41host/", "local%41host", "", "/"},
      {"tamo://local host/", nullptr, nullptr, "", "", ""},
      // File URLs and Windows drive letters.
      {"file:///C|/x", nullptr, "file:///C:/x", "", "", "/C:/x"},
      {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts", "", "", "/etc/hosts"},
      {"file:c:\\x\\..\\..\\y", nullptr, "file:///c:/y", "", "", "/c:/y"},
      {"..", "file:///C:/a/b", "file:///C:/", "", "", "/C:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : ""));
    auto u = c.base ? url::parse(c.input, c.base) : url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(port_text(*u), c.port);
    EXPECT_EQ(u->pathname(), c.pathname);
    // A serialized URL parses back to itself.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, RecordFieldsAndOrigins) {
  struct Row {
    const char* input;
    url::HostKind kind;
    const char* origin;
    const char* username;
    const char* password;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Row rows[] = {
      {"https://u:p@a.example:8443/x?#", url::HostKind::Domain, "https://a.example:8443", "u", "p", "",
       ""},
      {"https://a.example/x", url::HostKind::Domain, "https://a.example", "", "", std::nullopt,
       std::nullopt},
      {"http://127.1/", url::HostKind::Ipv4, "http://127.0.0.1", "", "", std::nullopt, std::nullopt},
      {"http://[::1]:80/", url::HostKind::Ipv6, "http://[::1]", "", "", std::nullopt, std::nullopt},
      {"tamo://localhost/index.html", url::HostKind::Opaque, "null", "", "", std::nullopt,
       std::nullopt},
      {"tamo:///x", url::HostKind::Empty, "null", "", "", std::nullopt, std::nullopt},
      {"file:///x", url::HostKind::Empty, "null", "", "", std::nullopt, std::nullopt},
      {"javascript:alert(1)", url::HostKind::None, "null", "", "", std::nullopt, std::nullopt},
      {"about:blank?q#f", url::HostKind::None, "null", "", "", "q", "f"},
      {"blob:https://h:8443/uuid", url::HostKind::None, "https://h:8443", "", "", std::nullopt,
       std::nullopt},
      {"blob:tamo://localhost/uuid", url::HostKind::None, "null", "", "", std::nullopt, std::nullopt},
      {"ws://a.example:80/", url::HostKind::Domain, "ws://a.example", "", "", std::nullopt,
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto u = url::parse(r.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host_kind, r.kind);
    EXPECT_EQ(u->host.has_value(), r.kind != url::HostKind::None);
    EXPECT_EQ(u->opaque_path, r.kind == url::HostKind::None);
    EXPECT_EQ(u->origin(), r.origin);
    EXPECT_EQ(u->username, r.username);
    EXPECT_EQ(u->password, r.password);
    EXPECT_EQ(u->has_credentials(), *r.username != '\0' || *r.password != '\0');
    EXPECT_EQ(u->query, r.query);
    EXPECT_EQ(u->fragment, r.fragment);
  }
  // The fragment can be left out of the serialization; an empty query and fragment are
  // kept in href but not in the getters.
  auto u = url::parse("https://a.example/p?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://a.example/p?#");
  EXPECT_EQ(u->href(true), "https://a.example/p?");
  EXPECT_EQ(u->search(), "");
  EXPECT_EQ(u->hash(), "");
  EXPECT_EQ(u->host_and_port(), "a.example");
}

TEST(Url, BaseThatFailsToParse) {
  EXPECT_FALSE(url::parse("/x", "not a url"));
  EXPECT_FALSE(url::parse("/x", ""));
  ASSERT_TRUE(url::parse("https://a.example/x", "not a url") == std::nullopt);
}

TEST(Url, InvalidUtf8IsReplaced) {
  auto u = url::parse("https://a.example/\xFF?\xC3#\xED\xA0\x80");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://a.example/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(url::parse("https://a\xFF.example/"));
  EXPECT_FALSE(url::parse("https://a%FF.example/"));
}

TEST(Url, PercentEncodeSets) {
  struct Row {
    url::EncodeSet set;
    const char* input;
    const char* output;
  };
  const std::string all = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7f\x01" "a\xC3\xA9";
  const Row rows[] = {
      {url::EncodeSet::C0Control, "", " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%01a%C3%A9"},
      {url::EncodeSet::Fragment, "", "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~%7F%01a%C3%A9"},
      {url::EncodeSet::Query, "", "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~%7F%01a%C3%A9"},
      {url::EncodeSet::SpecialQuery, "", "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~%7F%01a%C3%A9"},
      {url::EncodeSet::Path, "", "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~%7F%01a%C3%A9"},
      {url::EncodeSet::Userinfo, "",
       "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%01a%C3%A9"},
      {url::EncodeSet::Component, "",
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%7F%01a%C3%A9"},
      {url::EncodeSet::FormUrlencoded, "",
       "+%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E%7F%"
       "01a%C3%A9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.set));
    EXPECT_EQ(url::percent_encode(all, r.set), r.output);
    EXPECT_EQ(url::percent_decode(url::percent_encode(all, r.set)),
              r.set == url::EncodeSet::FormUrlencoded ? "+" + all.substr(1) : all);
  }
  EXPECT_EQ(url::percent_decode("%41%2f%zz%4%"), "A/%zz%4%");
  EXPECT_EQ(url::percent_decode("%e2%80%A0"), "\xE2\x80\xA0");
}

TEST(Url, FormUrlencoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* input;
    Pairs pairs;
  };
  const Row rows[] = {
      {"", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a&=b&c==d&", {{"a", ""}, {"", "b"}, {"c", "=d"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"%zz=%41%", {{"%zz", "A%"}}},
      {"%C3%A9=%FF", {{"\xC3\xA9", "\xEF\xBF\xBD"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(url::form_urlencoded_parse(r.input), r.pairs);
  }
  EXPECT_EQ(url::form_urlencoded_serialize({{"a b", "c&d=e"}, {"\xC3\xA9", "~*-._!"}, {"", ""}}),
            "a+b=c%26d%3De&%C3%A9=%7E*-._%21&=");
  EXPECT_EQ(url::form_urlencoded_serialize({}), "");
  const Pairs round = {{"redirect_uri", "tamo://localhost/cb?x=1&y=2"}, {"state", "a+b c"}};
  EXPECT_EQ(url::form_urlencoded_parse(url::form_urlencoded_serialize(round)), round);
}

TEST(Url, DomainToAscii) {
  struct Row {
    std::string input;
    std::optional<std::string> lenient;
    std::optional<std::string> strict;
  };
  const Row rows[] = {
      {"Example.COM", "example.com", "example.com"},
      {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"a_b.example", "a_b.example", std::nullopt},
      {"-x.example", "-x.example", std::nullopt},
      {"x-.example", "x-.example", std::nullopt},
      {"a..b", "a..b", std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a'), std::nullopt},
      {"\xE2\x80\x8D.example", std::nullopt, std::nullopt},  // a lone zero-width joiner
      {"\xD9\x8A" "a", std::nullopt, std::nullopt},          // mixed directions in one label
      {"xn--tes\xC5\xA1la", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(url::domain_to_ascii(r.input), r.lenient);
    EXPECT_EQ(url::domain_to_ascii(r.input, true), r.strict);
  }
}

TEST(Url, SchemeHelpers) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) EXPECT_TRUE(url::is_special_scheme(s));
  for (const char* s : {"tamo", "blob", "javascript", "HTTP", ""}) EXPECT_FALSE(url::is_special_scheme(s));
  EXPECT_EQ(url::default_port("https"), 443);
  EXPECT_EQ(url::default_port("wss"), 443);
  EXPECT_EQ(url::default_port("http"), 80);
  EXPECT_EQ(url::default_port("ws"), 80);
  EXPECT_EQ(url::default_port("ftp"), 21);
  EXPECT_EQ(url::default_port("file"), std::nullopt);
  EXPECT_EQ(url::default_port("tamo"), std::nullopt);
}

}  // namespace
