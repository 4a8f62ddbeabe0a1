// Transcripts: the file's reader and writer, the tidying, the server's answer, and the
// upload body with its two limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/meeting/transkript.hpp"
#include "base/json.hpp"

using namespace tamo_app_lib::transkript;
using base::json;

namespace {

// The values go in unchecked, so a test can build a negative start, a NaN end or an end before the
// start. The segment's words stay unset; tests that need them assign them afterwards.
Segment seg(double start, double end, std::string speaker, std::string text) {
  Segment s;
  s.start = start;
  s.end = end;
  s.speaker = std::move(speaker);
  s.text = std::move(text);
  return s;
}

// Leaves sprecher empty, so a speaker list found after normalisieren() was built from the
// segments. The default dauer of 0 means that no time is clamped.
TranskriptDatei with(std::vector<Segment> segs, double dauer = 0.0) {
  TranskriptDatei t;
  t.dauer = dauer;
  t.segmente = std::move(segs);
  return t;
}

}  // namespace

// The input is already in the writer's own form, down to "0.0" for a whole number, so one string
// comparison checks both directions. The second segment has no "words" and must come back without
// that member, not with null.
TEST(TranskriptFile, ReadsAndWritesInMemberOrder) {
  const std::string text =
      R"({"version":1,"sprache":"de","dauer":12.5,"sprecher":["SPEAKER_00"],"segmente":[{"start":0.0,"end":1.5,"speaker":"SPEAKER_00","text":"Hallo","words":[{"word":"Hallo","start":0.0,"end":1.0,"score":0.9,"speaker":"SPEAKER_00","erkannt":"x"}]},{"start":2.0,"end":3.0,"speaker":"SPEAKER_00","text":"Welt"}],"wellenform":[0.5,1.0]})";
  const auto t = read(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(write(*t), text);
  // Absent optional members: "sprache" written as null, "wellenform" as [].
  const auto minimal = read(R"({"segmente":[],"sprecher":[],"dauer":3,"version":1})");
  // The members came in reverse order and must leave in the fixed one. The duration, read from the
  // integer 3, is written as 3.0.
  ASSERT_TRUE(minimal);
  EXPECT_EQ(write(*minimal), R"({"version":1,"sprache":null,"dauer":3.0,"sprecher":[],"segmente":[],"wellenform":[]})");
  // A non-finite number is written as null.
  auto inf = *minimal;
  // The change is made on a copy. The text written from it cannot be read back, because the reader
  // refuses null for "dauer", as the reading rules below show.
  inf.dauer = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write(inf), R"({"version":1,"sprache":null,"dauer":null,"sprecher":[],"segmente":[],"wellenform":[]})");
}

TEST(TranskriptFile, ReadingRules) {
  // Each text is paired with whether read() takes it. The array form is positional: version,
  // sprache, dauer, sprecher, segmente, wellenform, of which the last may be left out, while a
  // seventh value is refused. The version must be an unsigned 32-bit integer: 1.0 is refused
  // although it is whole, and 4294967296 is one above the largest value.
  const std::pair<const char*, bool> cases[] = {
      {R"({"version":1,"dauer":0,"sprecher":[],"segmente":[],"extra":{"a":[1]}})", true},  // unknown member skipped
      {R"([1,null,0,[],[]])", true},                                                     // the array form
      {R"({"version":1,"dauer":0,"sprecher":[],"segmente":[[0,1,"SPEAKER_00","x"]]})", true},
      {R"({"version":1,"dauer":0,"sprecher":[],"segmente":[],"segmente":[]})", false},    // a member twice
      {R"({"version":1,"dauer":0,"sprecher":[]})", false},                                // required missing
      {R"({"version":1.0,"dauer":0,"sprecher":[],"segmente":[]})", false},
      {R"({"version":-1,"dauer":0,"sprecher":[],"segmente":[]})", false},
      {R"({"version":4294967296,"dauer":0,"sprecher":[],"segmente":[]})", false},
      {R"({"version":1,"dauer":null,"sprecher":[],"segmente":[]})", false},
      {R"({"version":1,"dauer":0,"sprecher":[],"segmente":[{"start":0,"end":1,"speaker":"S","text":1}]})", false},
      {R"({"version":1,"dauer":0,"sprecher":[],"segmente":[]} x)", false},               // trailing data
      {R"([1,null,0,[],[],[],7])", false},                                               // surplus values
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read(text).has_value(), ok) << text;
}

TEST(TranskriptNormalise, RefusalsLeaveTheTranscriptUnchanged) {
  auto v2 = with({seg(0, 1, "SPEAKER_00", "a")});
  v2.version = 2;
  // This shows that the times are checked before blank segments are dropped.
  auto negative_start = with({seg(-0.5, 1, "SPEAKER_00", "   ")});  // refused although it would be dropped
  auto nan_end = with({seg(0, std::nan(""), "SPEAKER_00", "a")});
  auto negative_dauer = with({}, -1.0);
  // The written texts are compared, not the objects, because NaN is unequal to itself. Both texts
  // show it as null, so the comparison still works.
  for (auto* t : {&v2, &negative_start, &nan_end, &negative_dauer}) {
    const auto before = write(*t);
    EXPECT_FALSE(t->normalisieren());
    EXPECT_EQ(write(*t), before);
  }
  // Negative zero compares equal to zero, so it does not count as a negative time.
  auto minus_zero = with({seg(-0.0, 1, "SPEAKER_00", "a")}, -0.0);
  EXPECT_TRUE(minus_zero.normalisieren());
}

// One call has to trim, drop, relabel, clamp and sort. The segments are given out of order, so
// their positions in the expectations differ from those in the input.
TEST(TranskriptNormalise, TidiesSegmentsAndWords) {
  auto t = with(
      {
          seg(12, 15, "SPEAKER_01", "  spät  "),
          seg(4, 3, "speaker_01", "vier"),
          seg(5, 6, "SPEAKER_1", "\u00a0 \t"),  // only white space (a no-break space too): dropped
          seg(5, 6, "SPEAKER_0001", "fünf"),
          seg(1, 2, "SPEAKER_123", "eins"),
      },
      10.0);
  // Index 4 is "eins", which moves to index 0 because it has the smallest start. The reference is
  // used only before normalisieren(), which rearranges the vector; the later checks look the
  // segment up again.
  Segment& words = t.segmente[4];
  // The initialisers are word, start, end, score, speaker and erkannt. In the first word the start
  // of -1 and the NaN score are removed, and the end of 12 is cut to the duration of 10. The blank
  // second word is dropped, and the third keeps its negative score.
  words.words = std::vector<Wort>{
      {" ja ", -1.0, 12.0, std::nan(""), std::string("Anna"), std::string("e")},
      {"  ", 0.0, 1.0, std::nullopt, std::nullopt, std::nullopt},
      {"nein", 1.0, 2.0, -0.5, std::string("SPEAKER_02"), std::nullopt},
  };
  ASSERT_TRUE(t.normalisieren());
  ASSERT_EQ(t.segmente.size(), 4u);
  EXPECT_EQ(t.segmente[0].text, "eins");
  EXPECT_EQ(t.segmente[0].speaker, "SPEAKER_123");
  EXPECT_EQ(t.segmente[1].text, "vier");
  // A lower-case label falls back to SPEAKER_00, and so does SPEAKER_0001 below, while the three
  // digits of SPEAKER_123 are accepted.
  EXPECT_EQ(t.segmente[1].speaker, "SPEAKER_00");
  EXPECT_EQ(t.segmente[1].start, 4);
  EXPECT_EQ(t.segmente[1].end, 4);  // raised to its start
  EXPECT_EQ(t.segmente[2].text, "fünf");
  EXPECT_EQ(t.segmente[2].speaker, "SPEAKER_00");
  EXPECT_EQ(t.segmente[3].text, "spät");
  EXPECT_EQ(t.segmente[3].start, 10);  // clamped to the duration
  EXPECT_EQ(t.segmente[3].end, 10);
  // The list is sorted and holds each label once, although two segments ended up as SPEAKER_00.
  // SPEAKER_02 is missing because it occurs only on a word.
  EXPECT_EQ(t.sprecher, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_123"}));
  const auto& w = *t.segmente[0].words;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].word, " ja ");  // kept untrimmed
  EXPECT_EQ(w[0].start, std::nullopt);
  EXPECT_EQ(w[0].end, 10.0);
  EXPECT_EQ(w[0].score, std::nullopt);
  EXPECT_EQ(w[0].speaker, std::nullopt);  // a name, not a label: removed
  EXPECT_EQ(w[0].erkannt, "e");
  EXPECT_EQ(w[1].score, -0.5);
  EXPECT_EQ(w[1].speaker, "SPEAKER_02");
}

TEST(TranskriptNormalise, StableOrderAndNoClampWithoutDuration) {
  // A and C both start at 5, so they must keep their input order behind B. C ends at 1, before its
  // start, and its end is raised to 5.
  auto t = with({seg(5, 9, "SPEAKER_02", "A"), seg(1, 2, "SPEAKER_00", "B"), seg(5, 1, "SPEAKER_02", "C")});
  ASSERT_TRUE(t.normalisieren());
  EXPECT_EQ(t.segmente[0].text, "B");
  EXPECT_EQ(t.segmente[1].text, "A");
  EXPECT_EQ(t.segmente[1].end, 9);  // dauer 0: no clamping
  EXPECT_EQ(t.segmente[2].text, "C");
  EXPECT_EQ(t.segmente[2].end, 5);
  EXPECT_EQ(t.sprecher, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_02"}));
}

// An answer gives no transcript if it says it is not ready, if its segments are missing or are not
// an array, or if a segment starts below zero.
TEST(TranskriptFromTamo, Answers) {
  EXPECT_EQ(TranskriptDatei::from_tamo(json::parse(R"({"bereit":false,"segmente":[]})")), std::nullopt);
  EXPECT_EQ(TranskriptDatei::from_tamo(json::parse(R"({"bereit":true})")), std::nullopt);
  EXPECT_EQ(TranskriptDatei::from_tamo(json::parse(R"({"segmente":{}})")), std::nullopt);
  EXPECT_EQ(TranskriptDatei::from_tamo(json::parse(R"({"segmente":[{"start":-1,"end":1,"speaker":"S","text":"x"}]})")),
            std::nullopt);
  // Softer faults do not refuse the answer: a "bereit" that is not a boolean is passed over, a
  // segment without text does not appear in the result, and a negative duration becomes 0, where
  // normalisieren() would refuse it.
  const auto lacking = TranskriptDatei::from_tamo(json::parse(R"({"bereit":"ja","segmente":[{"start":0,"end":1,"speaker":"S"}],"dauer":-3})"));
  ASSERT_TRUE(lacking);
  EXPECT_TRUE(lacking->segmente.empty());
  EXPECT_EQ(lacking->dauer, 0.0);
  const auto t = TranskriptDatei::from_tamo(json::parse(
      R"({"segmente":[{"start":0,"end":1,"speaker":"x","text":" a ","words":[{"word":"a"}]}],"sprache":"de","wellenform":[1,"x",2.5]})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 1u);
  EXPECT_EQ(t->sprache, "de");
  // The entry that is not a number is skipped and its neighbours close up.
  EXPECT_EQ(t->wellenform, (std::vector<double>{1.0, 2.5}));
  ASSERT_EQ(t->segmente.size(), 1u);
  EXPECT_EQ(t->segmente[0].text, "a");
  EXPECT_EQ(t->segmente[0].speaker, "SPEAKER_00");
  EXPECT_EQ(t->segmente[0].words, std::nullopt);  // the server's words are not taken
}

TEST(TranskriptUpload, Body) {
  auto t = with({seg(0, 1, "SPEAKER_00", "a")});
  t.segmente[0].words = std::vector<Wort>{{"a", 0.0, 1.0, 0.9, std::string("SPEAKER_00"), std::string("x")}};
  t.segmente.push_back(seg(1, 2, "SPEAKER_00", "b"));
  t.segmente[1].words = std::vector<Wort>{};
  t.wellenform = {1.0};
  t.dauer = 2.0;
  // Unset, empty and "auto" all leave the language out of the body. The comparison is
  // case-sensitive, so "Auto" is sent like a real language.
  for (const auto& [lang, sent] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"auto", false}, {"Auto", true}, {"de", true}}) {
    t.sprache = lang;
    const auto b = t.upload_body();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->contains("sprache"), sent) << lang.value_or("none");
  }
  t.sprache = "de";
  // The body carries less than the file: dauer, sprecher and wellenform are absent, and the words
  // lose score and erkannt. An empty word list is still sent as [], and the keys come out in
  // alphabetical order.
  EXPECT_EQ(base::dump(*t.upload_body()),
            R"({"segmente":[{"end":1.0,"speaker":"SPEAKER_00","start":0.0,"text":"a","words":[{"end":1.0,"speaker":"SPEAKER_00","start":0.0,"word":"a"}]},{"end":2.0,"speaker":"SPEAKER_00","start":1.0,"text":"b","words":[]}],"sprache":"de","version":1})");
}

TEST(TranskriptUpload, Limits) {
  TranskriptDatei t;
  // The limit is inclusive: 20,000 segments pass and the 20,001st is refused.
  t.segmente.assign(20'000, seg(0, 1, "SPEAKER_00", "a"));
  EXPECT_TRUE(t.upload_body());
  t.segmente.push_back(seg(0, 1, "SPEAKER_00", "a"));
  EXPECT_EQ(t.upload_body().error(), UploadRefusal::TooManySegments);

  // One segment whose text fills the body to exactly 20 MiB, then one byte more.
  TranskriptDatei big;
  big.segmente = {seg(0, 1, "SPEAKER_00", "")};
  // The size with an empty text is everything except the text itself. An 'x' needs no escaping and
  // adds exactly one byte, so MAX_UPLOAD_BYTES minus this overhead fills the body to the limit.
  const auto overhead = base::dump(*big.upload_body()).size();
  big.segmente[0].text.assign(MAX_UPLOAD_BYTES - overhead, 'x');
  const auto exact = big.upload_body();
  ASSERT_TRUE(exact);
  EXPECT_EQ(base::dump(*exact).size(), MAX_UPLOAD_BYTES);
  big.segmente[0].text.push_back('x');
  EXPECT_EQ(big.upload_body().error(), UploadRefusal::TooLarge);
}
