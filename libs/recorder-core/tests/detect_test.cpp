#include "recorder_core/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace detect = recorder_core::detect;
using detect::DetectEvent;
using detect::Detector;
using detect::Ended;
using detect::Started;

namespace {

using Ids = std::vector<std::string>;
using Events = std::vector<DetectEvent>;

const Started kZoom{false, 0, "Zoom", "us.zoom.xos"};

Events tick(Detector& d, const Ids& ids, uint64_t now) { return d.tick(ids, now); }

// Ticks once a second from `from` to `to` inclusive with the same sample and returns
// every event with the time of the tick that produced it.
std::vector<std::pair<uint64_t, DetectEvent>> run(Detector& d, const Ids& ids, uint64_t from,
                                                  uint64_t to) {
  std::vector<std::pair<uint64_t, DetectEvent>> out;
  for (uint64_t t = from; t <= to; t += 1000)
    for (auto& e : d.tick(ids, t)) out.emplace_back(t, std::move(e));
  return out;
}

}  // namespace

TEST(DetectKnownApp, Table) {
  struct Case {
    std::string id;
    const char* row;  // nullptr: no row
  };
  const Case cases[] = {
      {"com.microsoft.teams2", "com.microsoft.teams2"},
      {"com.microsoft.teams", "com.microsoft.teams"},
      // Row 2 covers identifiers below it, but row 1 is first in the table for its own id.
      {"com.microsoft.teams.helper", "com.microsoft.teams"},
      {"us.zoom.xos", "us.zoom.xos"},
      {"us.zoom", "us.zoom.xos"},
      {"US.ZOOM.XOS", "us.zoom.xos"},
      {"us.zoom.CptHost", "us.zoom.xos"},
      {"cisco-systems.spark", "Cisco-Systems.Spark"},
      {"com.apple.avconferenced", "com.apple.FaceTime"},
      {"com.apple.FaceTimeHelper", nullptr},
      {"com.google.Chrome.helper", "com.google.Chrome"},
      {"com.google.Chromium", nullptr},
      {"org.mozilla.plugincontainer", "org.mozilla.firefox"},
      {"com.brave.Browser", "com.brave.Browser"},
      {"com.example.app", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto* app = detect::known_app(c.id);
    if (c.row == nullptr) {
      EXPECT_EQ(app, nullptr) << c.id;
    } else {
      ASSERT_NE(app, nullptr) << c.id;
      EXPECT_EQ(app->bundle_id, c.row) << c.id;
    }
  }
}

TEST(DetectTick, StartsAfterTwelveSeconds) {
  Detector d;
  for (uint64_t t = 0; t <= 11000; t += 1000) EXPECT_TRUE(tick(d, {"us.zoom.xos"}, t).empty()) << t;
  EXPECT_EQ(tick(d, {"us.zoom.xos"}, 12000), Events{kZoom});
  ASSERT_TRUE(d.active);
  EXPECT_EQ(d.active->last_ms, 12000u);
  // Stays active without further events.
  EXPECT_TRUE(tick(d, {"us.zoom.xos"}, 13000).empty());
  EXPECT_EQ(d.active->last_ms, 13000u);
}

TEST(DetectTick, StartsOnTheFirstTickAtOrPastTwelveSeconds) {
  Detector d;
  EXPECT_TRUE(tick(d, {"us.zoom.xos"}, 500).empty());
  EXPECT_TRUE(tick(d, {"us.zoom.xos"}, 12499).empty());
  EXPECT_EQ(tick(d, {"us.zoom.xos"}, 12500), (Events{Started{false, 500, "Zoom", "us.zoom.xos"}}));
}

TEST(DetectTick, EndsFifteenSecondsAfterLastSeen) {
  Detector d;
  run(d, {"us.zoom.xos"}, 0, 20000);
  ASSERT_TRUE(d.active);
  // Last seen at 20000: ends at the tick at 35000, not before.
  auto events = run(d, {}, 21000, 40000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 35000u);
  EXPECT_EQ(events[0].second, DetectEvent(Ended{35000, "us.zoom.xos"}));
  EXPECT_FALSE(d.active);
  EXPECT_TRUE(d.seen.empty());
}

TEST(DetectTick, EmptySamplesNeverStart) {
  Detector d;
  EXPECT_TRUE(run(d, {}, 0, 60000).empty());
  EXPECT_TRUE(run(d, {"com.example.app", "org.other"}, 61000, 90000).empty());
  EXPECT_TRUE(d.seen.empty());
}

TEST(DetectTick, AliasAndRowCountOnceAndKeepTableIdentity) {
  Detector d;
  run(d, {"us.zoom", "us.zoom.xos"}, 0, 11000);
  EXPECT_EQ(d.seen.size(), 1u);
  auto e = tick(d, {"us.zoom"}, 12000);
  EXPECT_EQ(e, Events{kZoom});  // the row's names, not the identifier passed in
}

TEST(DetectTick, FaceTimeThroughItsHelperProcess) {
  Detector d;
  run(d, {"com.apple.avconferenced"}, 0, 11000);
  EXPECT_EQ(tick(d, {"com.apple.avconferenced"}, 12000),
            (Events{Started{false, 0, "FaceTime", "com.apple.FaceTime"}}));
  Detector other;
  EXPECT_TRUE(run(other, {"com.apple.FaceTimeX"}, 0, 30000).empty());
}

TEST(DetectTick, EarlierTableRowWinsAndBlocksOthersWhileActive) {
  Detector d;
  run(d, {"com.google.Chrome", "us.zoom.xos"}, 0, 11000);
  EXPECT_EQ(tick(d, {"com.google.Chrome", "us.zoom.xos"}, 12000), Events{kZoom});
  // Zoom away for 14 s while Chrome stays: Chrome never starts, Zoom stays active.
  EXPECT_TRUE(run(d, {"com.google.Chrome"}, 13000, 26000).empty());
  EXPECT_TRUE(tick(d, {"com.google.Chrome", "us.zoom.xos"}, 27000).empty());
  ASSERT_TRUE(d.active);
  EXPECT_EQ(d.active->app->bundle_id, "us.zoom.xos");
  EXPECT_EQ(d.active->first_ms, 0u);  // a short absence keeps the first-seen time
}

TEST(DetectTick, EndedThenStartedInOneTick) {
  Detector d;
  run(d, {"com.google.Chrome", "us.zoom.xos"}, 0, 12000);
  ASSERT_EQ(d.active->app->bundle_id, "us.zoom.xos");
  // Zoom last seen at 12000; Chrome stays. At 27000 Zoom ends and Chrome starts.
  EXPECT_TRUE(run(d, {"com.google.Chrome"}, 13000, 26000).empty());
  EXPECT_EQ(tick(d, {"com.google.Chrome"}, 27000),
            (Events{Ended{27000, "us.zoom.xos"},
                    Started{true, 0, "Google Chrome", "com.google.Chrome"}}));
}

TEST(DetectTick, EndedWithoutStartWhenTheOtherIsAbsentThisTick) {
  Detector d;
  run(d, {"com.google.Chrome", "us.zoom.xos"}, 0, 12000);
  run(d, {"com.google.Chrome"}, 13000, 26000);
  // Neither present at 27000: Zoom ends; Chrome (last seen 26000) is not refreshed.
  EXPECT_EQ(tick(d, {}, 27000), (Events{Ended{27000, "us.zoom.xos"}}));
  EXPECT_FALSE(d.active);
  EXPECT_EQ(tick(d, {"com.google.Chrome"}, 28000),
            (Events{Started{true, 0, "Google Chrome", "com.google.Chrome"}}));
}

TEST(DetectTick, RowOrderBeatsInputOrder) {
  {
    Detector d;
    run(d, {"com.apple.Safari", "com.microsoft.teams"}, 0, 11000);
    EXPECT_EQ(tick(d, {"com.apple.Safari", "com.microsoft.teams"}, 12000),
              (Events{Started{false, 0, "Microsoft Teams", "com.microsoft.teams"}}));
  }
  {
    Detector d;
    run(d, {"com.apple.Safari"}, 0, 4000);
    run(d, {"com.apple.Safari", "com.microsoft.teams"}, 5000, 11000);
    EXPECT_EQ(tick(d, {"com.apple.Safari", "com.microsoft.teams"}, 12000),
              (Events{Started{true, 0, "Safari", "com.apple.Safari"}}));
    // Teams cannot start while Safari is active.
    EXPECT_TRUE(run(d, {"com.apple.Safari", "com.microsoft.teams"}, 13000, 30000).empty());
    // Safari leaves; it ends 15 s after it was last seen, and Teams starts in that tick.
    EXPECT_TRUE(run(d, {"com.microsoft.teams"}, 31000, 44000).empty());
    EXPECT_EQ(tick(d, {"com.microsoft.teams"}, 45000),
              (Events{Ended{45000, "com.apple.Safari"},
                      Started{false, 5000, "Microsoft Teams", "com.microsoft.teams"}}));
  }
}

TEST(DetectTick, ForgetBoundaryIsFifteenSeconds) {
  // Seen at 0, absent until 14999: the record survives and keeps its first-seen time.
  Detector d;
  tick(d, {"us.zoom.xos"}, 0);
  EXPECT_TRUE(tick(d, {}, 14999).empty());
  ASSERT_EQ(d.seen.size(), 1u);
  EXPECT_EQ(tick(d, {"us.zoom.xos"}, 15000), Events{kZoom});

  // Absent for exactly 15000: forgotten; counting starts again.
  Detector e;
  tick(e, {"us.zoom.xos"}, 0);
  EXPECT_TRUE(tick(e, {}, 15000).empty());
  EXPECT_TRUE(e.seen.empty());
  EXPECT_TRUE(tick(e, {"us.zoom.xos"}, 16000).empty());
  EXPECT_EQ(e.seen[0].first_ms, 16000u);
}

TEST(DetectTick, ClockStepBackwardsCountsAsAgeZero) {
  Detector d;
  run(d, {"us.zoom.xos", "com.google.Chrome"}, 100000, 110000);
  // Now far behind every stored time: nothing forgotten, nothing starts.
  EXPECT_TRUE(tick(d, {}, 5000).empty());
  EXPECT_EQ(d.seen.size(), 2u);
  EXPECT_TRUE(tick(d, {"us.zoom.xos"}, 6000).empty());
  EXPECT_FALSE(d.active);
}

TEST(DetectReset, Table) {
  Detector fresh;
  EXPECT_TRUE(fresh.reset(5).empty());

  Detector seen_only;
  run(seen_only, {"us.zoom.xos"}, 0, 5000);
  EXPECT_TRUE(seen_only.reset(6000).empty());
  EXPECT_TRUE(seen_only.seen.empty());

  Detector d;
  run(d, {"us.zoom.xos"}, 0, 12000);
  ASSERT_TRUE(d.active);
  EXPECT_EQ(d.reset(12500), (Events{Ended{12500, "us.zoom.xos"}}));
  EXPECT_FALSE(d.active);
  EXPECT_TRUE(d.seen.empty());
  // Counting starts again from zero.
  EXPECT_TRUE(run(d, {"us.zoom.xos"}, 13000, 24000).empty());
  EXPECT_EQ(tick(d, {"us.zoom.xos"}, 25000), (Events{Started{false, 13000, "Zoom", "us.zoom.xos"}}));
}
