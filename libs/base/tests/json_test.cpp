#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

using base::json;

TEST(JsonDump, KeysSortedByByteAndCompact) {
  json v = json::object();
  v["b"] = 1;
  v["a"] = json::array({true, nullptr});
  v["B"] = "x";
  v["\xc3\xa9"] = 2;  // é sorts after every ASCII key
  EXPECT_EQ(base::dump(v), R"({"B":"x","a":[true,null],"b":1,"é":2})");
}

TEST(JsonDump, OrderedKeepsDeclaredOrder) {
  base::ordered_json v;
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(base::dump(v), R"({"z":1,"a":2})");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  json v = std::string("a\xff" "b");
  EXPECT_EQ(base::dump(v), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonParse, StrictRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},  // same key in two objects is fine
      {R"({"a":{"b":1},"b":{"a":1}})", true},
      {R"({"a":1} x)", false},  // trailing garbage
      {R"( {"a":1} )", true},
      {"\"\xff\"", false},  // invalid UTF-8
      {"", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base::parse_strict(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(base::parse_strict_ordered(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_TRUE(base::parse(R"({"a":1,"a":2})").has_value());  // the lenient parse keeps the last
}

TEST(JsonParse, OrderedStrictKeepsFileOrder) {
  auto v = base::parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::dump(*v), R"({"z":1,"a":2})");
}

TEST(JsonParse, IntegerVersusFraction) {
  EXPECT_TRUE(base::is_integer(*base::parse("3")));
  EXPECT_TRUE(base::is_integer(*base::parse("-3")));
  EXPECT_FALSE(base::is_integer(*base::parse("3.0")));
  EXPECT_FALSE(base::is_integer(*base::parse("3e0")));
  EXPECT_FALSE(base::is_integer(*base::parse("\"3\"")));
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefusedByEveryParse) {
  const auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::size_t limit = base::MAX_JSON_DEPTH;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(limit, "[", "]"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(limit, "{\"a\":", "}"), true},
      {nested(limit + 1, "{\"a\":", "}"), false},
      // Mixed, and far deeper than any stack would hold a recursive copy of.
      {nested(200000, "[{\"k\":", "}]"), false},
      // Unclosed: refused for its depth before the missing ends are noticed.
      {std::string(300000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::parse(c.text).has_value(), c.ok) << c.text.size();
    EXPECT_EQ(base::parse_strict(c.text).has_value(), c.ok) << c.text.size();
    EXPECT_EQ(base::parse_strict_ordered(c.text).has_value(), c.ok) << c.text.size();
  }
  // Depth is nesting, not count: many siblings at a shallow depth are fine.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i) wide += (i ? ",[1]" : "[1]");
  wide += "]";
  EXPECT_TRUE(base::parse(wide).has_value());
}
