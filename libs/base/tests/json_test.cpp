#include <gtest/gtest.h>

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
