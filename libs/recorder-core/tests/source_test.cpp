/*
 * Checks how a recording source (all, room or a list of app identifiers) is read, widened, matched
 * and written, and which rates follow from tracks and quality. There are two readers:
 * Source::parse checks identifier shape, removes duplicates and limits the count, while
 * read_source looks only at the structure of stored records. A parse has three outcomes, an error,
 * no source, or a source, which is why results are unwrapped twice.
 */
#include "recorder_core/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source = recorder_core::source;
using base::json;
using recorder_core::Quality;
using recorder_core::Source;
using recorder_core::Tracks;

namespace {

using Ids = std::vector<std::string>;

// The outer layer tells valid input from invalid, and the inner optional tells whether a source
// was given.
std::expected<std::optional<Source>, source::Invalid> parse_text(const char* text) {
  auto v = base::parse(text);
  EXPECT_TRUE(v) << text;
  return Source::parse(&*v);
}

// True only when reading succeeded and found no source; an error gives false, so the two cannot be
// confused.
template <typename R>
bool no_source(const R& r) {
  return r.has_value() && !r->has_value();
}

}  // namespace

TEST(SourceParse, NoSource) {
  // A null pointer, an empty optional and a JSON null mean that no source was given, which is not
  // an error.
  EXPECT_TRUE(no_source(Source::parse(nullptr)));
  EXPECT_TRUE(no_source(Source::parse(std::optional<json>{})));
  EXPECT_TRUE(no_source(parse_text("null")));
}

TEST(SourceParse, AcceptedTable) {
  struct Case {
    const char* text;
    Source want;
  };
  // Unknown keys are ignored, and for all and room even a bundleIds of the wrong type passes.
  // Duplicates are found without regard to case, and the first spelling and position win: b.c,
  // a.b, B.C becomes b.c, a.b.
  const Case cases[] = {
      {R"({"kind":"all"})", Source::all()},
      {R"({"kind":"room"})", Source::room()},
      {R"({"kind":"all","bundleIds":[1]})", Source::all()},
      {R"({"kind":"room","bundleIds":"x","other":true})", Source::room()},
      {R"({"kind":"apps","bundleIds":["us.zoom.xos"]})", Source::apps({"us.zoom.xos"})},
      {R"({"kind":"apps","bundleIds":["us.zoom.xos","US.ZOOM.XOS","us.zoom.xos"]})",
       Source::apps({"us.zoom.xos"})},
      {R"({"kind":"apps","bundleIds":["US.Zoom.xos","us.zoom.xos"]})", Source::apps({"US.Zoom.xos"})},
      {R"({"kind":"apps","bundleIds":["b.c","a.b","B.C"],"x":1})", Source::apps({"b.c", "a.b"})},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    ASSERT_TRUE(r && *r) << c.text;
    EXPECT_EQ(**r, c.want) << c.text;
  }
}

TEST(SourceParse, InvalidTable) {
  // The kind must match in case. For apps, bundleIds must be a non-empty array of well-formed
  // strings, and one bad element refuses the whole list instead of being skipped.
  const char* cases[] = {
      R"("all")",
      "1",
      "true",
      R"(["all"])",
      "{}",
      R"({"kind":1})",
      R"({"kind":null})",
      R"({"kind":"All"})",
      R"({"kind":"APPS","bundleIds":["us.zoom.xos"]})",
      R"({"kind":"system"})",
      R"({"kind":"apps"})",
      R"({"kind":"apps","bundleIds":[]})",
      R"({"kind":"apps","bundleIds":"us.zoom.xos"})",
      R"({"kind":"apps","bundleIds":null})",
      R"({"kind":"apps","bundleIds":["us.zoom.xos",7]})",
      R"({"kind":"apps","bundleIds":["us.zoom.xos","bad id"]})",
      // The bad element is a duplicate of a kept one in all but its trailing dot.
      R"({"kind":"apps","bundleIds":["us.zoom.xos","us.zoom.xos."]})",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_text(c)) << c;
}

TEST(SourceParse, SixteenDistinctIdentifiersAtMost) {
  json ids = json::array();
  for (int i = 0; i < 17; ++i) ids.push_back("com.example.app" + std::to_string(i));
  json v = {{"kind", "apps"}, {"bundleIds", ids}};
  EXPECT_FALSE(Source::parse(&v));

  // Seventeen entries of which two differ only in case: sixteen kept.
  ids[16] = "COM.EXAMPLE.APP3";
  v["bundleIds"] = ids;
  auto r = Source::parse(&v);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->bundle_ids.size(), 16u);
  // The earlier spelling stays at its own index; the later upper-case one is discarded.
  EXPECT_EQ((*r)->bundle_ids[3], "com.example.app3");

  // Twenty entries reducing to sixteen distinct ones.
  json many = json::array();
  for (int i = 0; i < 16; ++i) many.push_back("a.b" + std::to_string(i));
  for (int i = 0; i < 4; ++i) many.push_back("A.B" + std::to_string(i));
  json v20 = {{"kind", "apps"}, {"bundleIds", many}};
  auto r20 = Source::parse(&v20);
  ASSERT_TRUE(r20 && *r20);
  EXPECT_EQ((*r20)->bundle_ids.size(), 16u);
}

TEST(SourceBundleId, RuleTable) {
  struct Case {
    std::string id;
    bool ok;
  };
  // An identifier has 1 to 155 bytes drawn from ASCII letters, digits, dot, hyphen and underscore.
  // A dot may not come first or last, but two in a row inside are accepted. The accented letter
  // fails because its UTF-8 bytes lie outside ASCII.
  const Case cases[] = {
      {"us.zoom.xos", true},
      {"Cisco-Systems.Spark", true},
      {"a", true},
      {"a..b", true},
      {"-leading.dash", true},
      {"_leading.underscore", true},
      {"trailing-", true},
      {std::string(155, 'a'), true},
      {std::string(156, 'a'), false},
      {"", false},
      {".leading", false},
      {"trailing.", false},
      {".", false},
      {"with space", false},
      {"with/slash", false},
      {"caf\xc3\xa9.app", false},
      {"tab\tid", false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(source::is_bundle_id(c.id), c.ok) << c.id;
}

TEST(SourceAliases, Table) {
  struct Case {
    Ids in;
    Ids out;
  };
  // An alias goes right after the identifier that brings it in, and the lookup ignores case.
  // Repeated identifiers collapse to the first spelling, and an alias already in the list is not
  // added again. It works in one direction only: listing the alias does not bring in the
  // identifier it belongs to.
  const Case cases[] = {
      {{"com.apple.facetime"}, {"com.apple.facetime", "com.apple.avconferenced"}},
      {{"us.zoom"}, {"us.zoom"}},
      {{"us.zoom.xos"}, {"us.zoom.xos", "us.zoom"}},
      {{"US.ZOOM.XOS", "us.zoom.xos"}, {"US.ZOOM.XOS", "us.zoom"}},
      {{"us.zoom", "us.zoom.xos"}, {"us.zoom", "us.zoom.xos"}},
      {{"org.mozilla.firefox", "com.google.Chrome", "com.apple.FaceTime"},
       {"org.mozilla.firefox", "org.mozilla.plugincontainer", "com.google.Chrome",
        "com.apple.FaceTime", "com.apple.avconferenced"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(source::with_aliases(c.in), c.out);
}

TEST(SourceMatches, Table) {
  struct Case {
    std::string bundle;
    Ids ids;
    bool match;
  };
  // A bundle matches when it equals an identifier or continues it with a dot, ignoring case. The
  // dot keeps an unrelated name that merely starts with the same letters from matching. A listed
  // identifier longer than the bundle does not match, and an empty list matches nothing.
  const Case cases[] = {
      {"us.zoom.xos", {"us.zoom"}, true},
      {"US.ZOOM", {"us.zoom"}, true},
      {"us.zoomx", {"us.zoom"}, false},
      {"us.zoom", {"us.zoom.xos"}, false},
      {"com.google.Chrome.helper", {"com.google.chrome"}, true},
      {"com.google.Chrome", {"org.mozilla.firefox", "COM.GOOGLE.CHROME"}, true},
      {"com.apple.FaceTimeX", {"com.apple.FaceTime"}, false},
      {"x", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(source::bundle_matches(c.bundle, c.ids), c.match) << c.bundle;
}

TEST(SourceJson, WritesKindFirst) {
  EXPECT_EQ(base::dump(source::to_ordered_json(Source::apps({"b.b", "a.a"}))),
            R"({"kind":"apps","bundleIds":["b.b","a.a"]})");
  EXPECT_EQ(base::dump(source::to_ordered_json(Source::all())), R"({"kind":"all"})");
  EXPECT_EQ(base::dump(source::to_ordered_json(Source::room())), R"({"kind":"room"})");
  // No source is written as null, the form that read_optional_source turns back into none.
  EXPECT_EQ(base::dump(source::to_ordered_json(std::optional<Source>{})), "null");
  // The sorted form orders keys by byte.
  EXPECT_EQ(base::dump(source::to_json(Source::apps({"us.zoom.xos"}))),
            R"({"bundleIds":["us.zoom.xos"],"kind":"apps"})");
  EXPECT_EQ(base::dump(source::to_json(std::optional<Source>{})), "null");
  EXPECT_EQ(source::to_json(Tracks::Mono), json("mono"));
  EXPECT_EQ(source::to_json(Tracks::Stereo), json("stereo"));
  EXPECT_EQ(source::to_json(Quality::Voice), json("voice"));
  EXPECT_EQ(source::to_json(Quality::High), json("high"));
}

TEST(SourceJson, RoundTrip) {
  const Source cases[] = {Source::all(), Source::room(), Source::apps({"us.zoom.xos"}),
                          Source::apps({"B.b", "a.a", "c"})};
  for (const auto& s : cases) {
    // Both key orders must read back to an equal source, since the reader may not depend on where
    // kind stands.
    auto back = source::read_source(source::to_ordered_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    auto back_sorted = source::read_source(source::to_json(s));
    ASSERT_TRUE(back_sorted);
    EXPECT_EQ(*back_sorted, s);
  }
  for (auto t : {Tracks::Mono, Tracks::Stereo}) EXPECT_EQ(source::read_tracks(source::to_json(t)), t);
  for (auto q : {Quality::Voice, Quality::High})
    EXPECT_EQ(source::read_quality(source::to_json(q)), q);
}

TEST(SourceJson, StructuralReadTable) {
  struct Case {
    const char* text;
    std::optional<Source> want;  // nothing: the read fails
  };
  // An empty list is accepted here although Source::parse refuses it. The kind, the presence of
  // bundleIds for apps and the string type of its elements are still required, and null is a
  // failure because this reader has no way to say none.
  const Case cases[] = {
      {R"({"kind":"all","x":1})", Source::all()},
      {R"({"kind":"apps","bundleIds":[]})", Source::apps({})},
      // No shape check and no removal of duplicates for stored records.
      {R"({"kind":"apps","bundleIds":["bad id","x","X"]})", Source::apps({"bad id", "x", "X"})},
      {R"({"kind":"apps"})", std::nullopt},
      {R"({"kind":"apps","bundleIds":"x"})", std::nullopt},
      {R"({"kind":"apps","bundleIds":[1]})", std::nullopt},
      {R"({"kind":"All"})", std::nullopt},
      {R"({"bundleIds":[]})", std::nullopt},
      {R"("all")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = base::parse_strict_ordered(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(source::read_source(*v), c.want) << c.text;
  }
}

TEST(SourceJson, OptionalSourceReadsNullAsNone) {
  // Success with an empty optional inside: null was read correctly and means no source.
  auto none = source::read_optional_source(json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto room = source::read_optional_source(base::ordered_json{{"kind", "room"}});
  ASSERT_TRUE(room && *room);
  EXPECT_EQ(**room, Source::room());
  // Only null stands for none; a bare word or an object without a kind is an error.
  EXPECT_FALSE(source::read_optional_source(json("room")));
  EXPECT_FALSE(source::read_optional_source(json::object()));
}

TEST(SourceJson, TracksAndQualityRefuseOtherWords) {
  // Words must match exactly, so other case or a trailing space is refused. Values of another JSON
  // type fail the same way.
  const json bad[] = {json("Mono"), json("MONO"), json("stereo "), json(""), json(1), json(nullptr)};
  for (const auto& v : bad) EXPECT_FALSE(source::read_tracks(v)) << v.dump();
  const json bad_q[] = {json("Voice"), json("HIGH"), json("low"), json(true), json::array()};
  for (const auto& v : bad_q) EXPECT_FALSE(source::read_quality(v)) << v.dump();
}

TEST(SourceRates, Table) {
  EXPECT_EQ(source::channels(Tracks::Mono), 1);
  EXPECT_EQ(source::channels(Tracks::Stereo), 2);
  EXPECT_EQ(source::sample_rate(Quality::Voice), 16000u);
  EXPECT_EQ(source::sample_rate(Quality::High), 48000u);
  // The bit rate depends on quality and tracks together and cannot be had by multiplying by the
  // channel count: stereo raises voice from 32,000 to 48,000 and high from 96,000 to 128,000, in
  // neither case double.
  EXPECT_EQ(source::bit_rate(Quality::Voice, Tracks::Mono), 32000u);
  EXPECT_EQ(source::bit_rate(Quality::Voice, Tracks::Stereo), 48000u);
  EXPECT_EQ(source::bit_rate(Quality::High, Tracks::Mono), 96000u);
  EXPECT_EQ(source::bit_rate(Quality::High, Tracks::Stereo), 128000u);
}
