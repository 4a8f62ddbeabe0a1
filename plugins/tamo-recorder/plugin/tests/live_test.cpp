// The live state (selection, order, one event per pass, the listeners' state event),
// the native interface, and what the setup finds on disk.
#include "recorder_support.hpp"

#include "base/text.hpp"

namespace rectest {
namespace {

using Inner = tamo_recorder::Inner;
namespace native = tamo_recorder::native;
namespace source = recorder_core::source;

// The process's one registered listener hands events to the test that runs now.
struct Heard {
  // Guards both fields below. The listener holds it only to store the event and copy the callback,
  // not while the callback runs.
  std::mutex mu;
  std::vector<base::json> events;
  std::function<void(const base::json&)> also;  // runs inside the listener
};
// Registers the listener on the first call and never frees the object, so the pointer the listener
// captured stays valid until the process ends.
Heard& heard() {
  static Heard* h = [] {
    auto* x = new Heard;
    native::register_listener([x](const base::json& ev) {
      std::function<void(const base::json&)> also;
      {
        std::lock_guard l(x->mu);
        x->events.push_back(ev);
        // The callback is copied under the lock and called after it is released. A callback may
        // therefore use heard_of(), which takes the same mutex, without a deadlock.
        also = x->also;
      }
      if (also) also(ev);
    });
    return x;
  }();
  return *h;
}
// Returns copies in the order the events came, so the caller can look at them without the lock. An
// event with no type counts as an empty type.
std::vector<base::json> heard_of(const std::string& type) {
  std::lock_guard l(heard().mu);
  std::vector<base::json> out;
  for (const auto& e : heard().events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

// The word of a failed operation; empty on success.
template <class T>
std::string failed(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

class LiveTest : public RecorderTest {
 protected:
  // Clearing comes after the base set-up, so events from an earlier test or from the launch itself
  // are not counted in this one.
  void SetUp() override {
    RecorderTest::SetUp();
    std::lock_guard l(heard().mu);
    heard().events.clear();
    heard().also = nullptr;
  }
  void TearDown() override {
    {
      std::lock_guard l(heard().mu);
      // The callback may hold references to locals of the test that has just ended, so it goes
      // before the base class takes the application down.
      heard().also = nullptr;
    }
    RecorderTest::TearDown();
  }
  // Places a manifest straight into memory, with no folder, no engine and no check of state
  // changes, so a test can have any state and age. An entry with the same id is replaced.
  void put(const std::string& id, State state, std::uint64_t created, bool local = false,
           std::optional<std::uint64_t> done = std::nullopt) {
    with_inner([&](Inner& in) {
      Manifest m = Manifest::create(id, source::Quality::Voice, false, false, created);
      m.state = state;
      m.local = local;
      m.done_ms = done;
      in.manifests.insert_or_assign(id, m);
    });
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    const auto state = call("state");
    for (const auto& e : state.value["recordings"]) ids.push_back(e["meetingId"]);
    return ids;
  }
  // The smallest local start: no source and no input are chosen, and a test adds those it needs.
  native::Start local_start(const std::string& id) {
    native::Start s;
    s.meeting_id = id;
    s.quality = source::Quality::Voice;
    return s;
  }
};

TEST_F(LiveTest, ThePageListsNewestFirstWithoutLocalOrDayOldFinishedRecordings) {
  // The clock moves only when the test advances it, so ages are exact to the millisecond.
  const std::uint64_t now = tamo_recorder::now_ms();
  put(guid(1), State::Done, 100, false, now - 86'399'999);  // still listed
  put(guid(2), State::Done, 300, false, now - 86'400'000);  // a day old: gone
  put(guid(3), State::Done, 200);                           // no done time: listed
  put(guid(4), State::Recording, 400, true);                // local: never
  put(guid(5), State::Error, 50);
  put(guid(6), State::Done, 500, false, now + 5'000);       // done "in the future": age 0
  // The order follows the creation times 500, 200, 100 and 50. The one from 300 is left out for
  // its age and the one from 400 because it is local.
  EXPECT_EQ(listed(), (std::vector<std::string>{guid(6), guid(3), guid(1), guid(5)}));
  // One millisecond brings the first recording to an age of exactly 86,400,000 ms, the point where
  // it drops out. The failed one stays, as the age limit is for finished recordings.
  clock->advance(1ms);
  EXPECT_EQ(listed(), (std::vector<std::string>{guid(6), guid(3), guid(5)}));
}

TEST_F(LiveTest, OneEventPerPassWhileSomethingChangesNoneWhenIdle) {
  // With no recording and no change, even the first pass after the launch sends nothing.
  pass();
  pass();
  EXPECT_TRUE(emitted->of("tamo-recorder://state").empty());
  EXPECT_TRUE(heard_of("state").empty());

  const std::string id = guid(1);
  ASSERT_EQ(word(call("start", start_args(id))), "ok");
  for (int round = 0; round < 3; ++round) {
    // Two level reports come before each pass and the later one wins. In the last round, 2 and
    // then 2.5 seconds are reported, and the page sees only 2.5 with level 0.5.
    tamo_recorder::on_engine_event(app(), {{"type", "level"}, {"level", 0.4}, {"liveSeconds", round}});
    tamo_recorder::on_engine_event(app(), {{"type", "level"}, {"level", 0.5}, {"liveSeconds", round + 0.5}});
    pass();
  }
  pass();  // nothing changed since
  auto page = emitted->of("tamo-recorder://state");
  // Four passes ran but the last had nothing new. The start makes no event of its own, as its
  // change goes out with the first round.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2]["recordings"][0]["meetingId"], id);
  EXPECT_EQ(page[2]["recordings"][0]["level"], 0.5);
  EXPECT_EQ(page[2]["recordings"][0]["seconds"], 2.5);
  // The listeners hear a state event in every pass that sent one, here with no
  // recording of theirs, and no level event for the page's recording.
  auto state = heard_of("state");
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0], base::json({{"type", "state"}, {"recordings", base::json::array()}}));
  EXPECT_TRUE(heard_of("level").empty());

  ASSERT_EQ(word(call("discard", {{"meetingId", id}})), "ok");
  pass();
  page = emitted->of("tamo-recorder://state");
  ASSERT_EQ(page.size(), 4u);
  // The empty list is sent too, since otherwise the page would go on showing the discarded
  // recording.
  EXPECT_EQ(page[3], base::json({{"recordings", base::json::array()}}));
  EXPECT_EQ(heard_of("state").size(), 4u);
}

TEST_F(LiveTest, NativeStartMakesALocalRecordingSeenOnlyByExactId) {
  const std::string upper = "ABCDEF02-0000-4000-8000-000000000002";
  const std::string id = base::ascii_lower(upper);
  auto s = local_start(upper);
  s.input_id = "mic-builtin";
  auto r = native::start(app(), s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["inputName"], "Built-in Microphone");
  auto m = manifest(id);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->local);
  // A local recording has no upload: its audio is marked to be kept, and there is neither a token
  // expiry nor an upload token file.
  EXPECT_TRUE(m->keep_audio);
  EXPECT_FALSE(m->token_expires_ms);
  EXPECT_TRUE(m->system_audio);  // no source: system audio where the machine can
  EXPECT_TRUE(fs::exists(dir(id) / "activity-token"));
  EXPECT_FALSE(fs::exists(dir(id) / "upload-token"));

  // Starting lower-cases the id it is given, but the status lookup takes the id as it stands, so
  // the upper-case form finds nothing.
  EXPECT_FALSE(native::status(app(), upper));
  auto e = native::status(app(), id);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["id"], id);
  EXPECT_FALSE(e->contains("meetingId"));
  EXPECT_EQ((*e)["state"], "recording");
  // This is false although the manifest says to keep the audio, because no chunk has been stored
  // yet. It turns true with the first one.
  EXPECT_EQ((*e)["audioKept"], false);
  EXPECT_EQ((*e)["inputName"], "Built-in Microphone");
  EXPECT_EQ((*e)["sourceMode"], "all");
  EXPECT_EQ((*e)["remoteId"], nullptr);
  EXPECT_EQ((*e)["tracks"], "mono");
  EXPECT_EQ((*e)["waitingFor"], nullptr);
  // Never on the page.
  EXPECT_TRUE(call("state").value["recordings"].empty());

  // "lastId" comes from the file, trimmed.
  auto inputs = native::list_inputs(app());
  ASSERT_TRUE(inputs);
  EXPECT_EQ((*inputs)["lastId"], "mic-builtin");
  EXPECT_TRUE((*inputs)["inputs"].is_array());
  ASSERT_TRUE(base::write_atomic(root() / "last-input", " \n mic-builtin \n"));
  EXPECT_EQ((*native::list_inputs(app()))["lastId"], "mic-builtin");
  // A file with nothing but white space counts as no last input, so the answer is null and not an
  // empty string.
  ASSERT_TRUE(base::write_atomic(root() / "last-input", " \n"));
  EXPECT_EQ((*native::list_inputs(app()))["lastId"], nullptr);

  ASSERT_TRUE(native::pause(app(), id));
  with_inner([](Inner& in) { in.live_seconds = 0.26; });
  auto mark = native::mark(app(), id);
  ASSERT_TRUE(mark);
  // A mark is allowed while paused, and 0.26 s is rounded to 0.3.
  EXPECT_DOUBLE_EQ(*mark, 0.3);
  EXPECT_EQ(failed(native::pause(app(), id)), "invalid");
  // A paused recording still holds the recorder, so a second start is refused until the first one
  // is stopped.
  EXPECT_EQ(failed(native::start(app(), local_start(guid(9)))), "busy");
  ASSERT_TRUE(native::stop(app(), id));
  EXPECT_EQ(manifest(id)->state, State::Stopped);
  // Nothing is active any more, so the answer can only be about the malformed id.
  EXPECT_EQ(failed(native::start(app(), local_start("not-a-guid"))), "invalid");
}

TEST_F(LiveTest, NativeStartWithARoomSourceRecordsTheMicrophoneOnly) {
  const std::string id = guid(3);
  auto s = local_start(id);
  s.source = source::Source::room();
  ASSERT_TRUE(native::start(app(), s));
  // A start without a source turns system audio on where the machine can capture it. The room
  // source turns it off.
  EXPECT_FALSE(manifest(id)->system_audio);
  EXPECT_EQ(manifest(id)->source, source::Source::room());
}

TEST_F(LiveTest, RemoveDeletesLocalRecordingsOnly) {
  const std::string page = guid(4), local = guid(5);
  ASSERT_EQ(word(call("start", start_args(page))), "ok");
  ASSERT_EQ(word(call("pause")), "ok");
  EXPECT_EQ(failed(native::start(app(), local_start(local))), "busy");  // a page recording is paused
  // A refused removal must leave both the folder and the manifest in memory untouched.
  EXPECT_EQ(failed(native::remove(app(), page)), "invalid");
  EXPECT_TRUE(fs::exists(dir(page)));
  EXPECT_TRUE(manifest(page));
  ASSERT_TRUE(native::stop(app(), page));  // the page's recording, stopped as the page would
  EXPECT_EQ(manifest(page)->state, State::Stopped);
  // The native stop accepts a page recording, but the native status does not show one, whatever
  // its state.
  EXPECT_FALSE(native::status(app(), page));

  ASSERT_TRUE(native::start(app(), local_start(local)));
  ASSERT_TRUE(native::stop(app(), local));
  with_inner([&](Inner& in) { in.manifests.at(local).state = State::Done; });
  // The id must match exactly: a trailing space is not trimmed away, and the recording stays.
  EXPECT_EQ(failed(native::remove(app(), base::ascii_lower(local) + " ")), "invalid");
  ASSERT_TRUE(native::remove(app(), local));
  EXPECT_FALSE(fs::exists(dir(local)));
  EXPECT_FALSE(native::status(app(), local));
}

TEST_F(LiveTest, LevelEventsOnlyForTheLiveLocalRecordingRounded) {
  const std::string id = guid(6);
  ASSERT_TRUE(native::start(app(), local_start(id)));
  // The stored chunk gives the recording 12.34 s. The live 0.26 s reported next is added to that,
  // which makes the 12.6 expected in the event.
  with_inner([&](Inner& in) { ASSERT_TRUE(in.manifests.at(id).add_chunk(0, 0, 100, 1, 12.34)); });
  tamo_recorder::on_engine_event(
      app(), {{"type", "level"}, {"level", 0.123456}, {"levelSystem", 1.7}, {"liveSeconds", 0.26}, {"systemAudio", "active"}});
  auto levels = heard_of("level");
  ASSERT_EQ(levels.size(), 1u);
  // Levels are rounded to two decimals and held to at most 1, so 0.123456 becomes 0.12 and 1.7
  // becomes 1.0. The status shows the same values.
  EXPECT_EQ(levels[0], base::json({{"type", "level"}, {"id", id}, {"level", 0.12}, {"levelSystem", 1.0}, {"seconds", 12.6}}));
  auto e = native::status(app(), id);
  EXPECT_EQ((*e)["level"], 0.12);
  EXPECT_EQ((*e)["levelSystem"], 1.0);
  EXPECT_EQ((*e)["systemAudio"], "active");
  EXPECT_EQ((*e)["audioKept"], true);
  // The notice shows for 14,999 ms.
  tamo_recorder::on_engine_event(app(), {{"type", "note"}, {"note", "output_changed"}, {"sourceMode", "room"}});
  const auto at = tamo_recorder::now_ms();
  clock->advance(14'999ms);
  EXPECT_EQ((*native::status(app(), id))["notice"], base::json({{"kind", "output_changed"}, {"at", at}}));
  clock->advance(1ms);
  // At exactly 15,000 ms the notice is gone. Reading the status is enough to see that, with no
  // pass in between.
  EXPECT_EQ((*native::status(app(), id))["notice"], nullptr);
}

TEST_F(LiveTest, AListenerMayReadTheStatusWhileItRuns) {
  const std::string id = guid(7);
  ASSERT_TRUE(native::start(app(), local_start(id)));
  std::promise<std::optional<base::json>> seen;
  auto fut = seen.get_future();
  // A promise can be set only once and a second set_value would throw, so the flag lets only the
  // first state event answer.
  auto once = std::make_shared<std::once_flag>();
  {
    std::lock_guard l(heard().mu);
    heard().also = [&, once](const base::json& ev) {
      if (ev.value("type", "") != "state") return;
      std::call_once(*once, [&] { seen.set_value(native::status(app(), id)); });
    };
  }
  // The listener asks for the status from inside this pass. If the recorder kept its state locked
  // while calling listeners, that call would never return.
  pass();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto status = fut.get();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["id"], id);
  auto state = heard_of("state");
  ASSERT_EQ(state.size(), 1u);
  // The entry in the event and the status have the same form and values, so a listener can use
  // either.
  EXPECT_EQ(state[0]["recordings"][0], *status);
}

TEST_F(LiveTest, SetupRecoversWhatACrashLeft) {
  const std::string id = guid(8);
  ASSERT_EQ(word(call("start", start_args(id))), "ok");
  feed_chunks(id, 1);
  const std::string token = with_inner([](Inner& in) { return *in.activity_token; });
  (void)macos::engine("discard", base::json::object());  // the process ends here
  // The added line end checks that the token is trimmed when it is read back, as the restored one
  // is compared without it.
  ASSERT_TRUE(base::write_atomic(dir(id) / "activity-token", token + "\n"));
  { std::ofstream(dir(id) / "manifest.tmp") << "{"; }
  { std::ofstream(dir(id) / "s0-3.aac.tmp") << "partial"; }
  fs::copy_file(dir(id) / "s0-0.aac", dir(id) / "s0-1.aac");  // written, never reported
  // A manifest copied into another recording's folder, and an upper-case folder.
  const std::string other = guid(9), upper = "ABCDEF03-0000-4000-8000-000000000003";
  // Neither folder may be taken over: the first holds a manifest that names another recording, and
  // the second has an upper-case name.
  for (const auto& name : {other, upper}) {
    fs::create_directories(root() / name);
    fs::copy_file(dir(id) / "manifest.json", root() / name / "manifest.json");
    { std::ofstream(root() / name / "left.tmp") << "x"; }
  }
  {
    auto m = recorder_core::manifest::parse(*base::read_file(root() / upper / "manifest.json"));
    // With the id changed to match the folder, the upper-case name is the only thing left that can
    // rule this one out.
    m->meeting_id = upper;
    ASSERT_TRUE(base::write_atomic(root() / upper / "manifest.json", recorder_core::manifest::serialize(*m)));
  }
  relaunch();
  with_inner([&](Inner& in) {
    ASSERT_EQ(in.manifests.size(), 1u);
    const auto& m = in.manifests.at(id);
    EXPECT_EQ(m.state, State::Interrupted);
    EXPECT_EQ(m.sections[0].chunks.size(), 2u);
    EXPECT_EQ(in.activity_token, token);
    // The recovery itself counts as a change, so the first pass below tells the page about the
    // interrupted recording.
    EXPECT_TRUE(in.dirty);
  });
  // Leftover temporary files are deleted only in the folder of a recording that was taken over.
  EXPECT_FALSE(fs::exists(dir(id) / "manifest.tmp"));
  EXPECT_FALSE(fs::exists(dir(id) / "s0-3.aac.tmp"));
  EXPECT_TRUE(fs::exists(root() / other / "left.tmp"));  // left alone
  EXPECT_TRUE(fs::exists(root() / upper / "left.tmp"));
  // The interrupted state is written to disk during the setup, so another crash right after it
  // would lose nothing.
  const auto saved = recorder_core::manifest::parse(*base::read_file(dir(id) / "manifest.json"));
  EXPECT_EQ(saved->state, State::Interrupted);
  pass();
  auto page = emitted->of("tamo-recorder://state");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["recordings"][0]["state"], "interrupted");
  // The restored token stops it from the deep link.
  tamo_recorder::stop_from_activity(app(), token);
  // The check is only that the recording leaves the interrupted state, since the stop runs in the
  // background.
  ASSERT_TRUE(await_true([&] { return manifest(id)->state != State::Interrupted; }, 10s));
}

}  // namespace
}  // namespace rectest
