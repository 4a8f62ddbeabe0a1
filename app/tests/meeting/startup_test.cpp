// The meeting service's start-up: without an application-data folder or with a
// meetings folder that cannot be made it starts nothing; otherwise it makes the folder,
// installs the service, starts its two threads (the detection thread once per
// process) and registers the listener through which the recorder's events reach the
// service.
#include <sys/stat.h>

#include <functional>

#include "round.hpp"
#include "startup.hpp"
#include "support/eventually.hpp"

using namespace meetingtest;
using State = store::State;
namespace service = tamo_app_lib::service;
namespace fs = std::filesystem;

TEST(MeetingStartUp, WithoutItsFoldersNothingStarts) {
  struct Case {
    const char* what;
    std::string identifier;
    std::function<void(const fs::path& data)> prepare;
  };
  const auto file = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_atomic(path, "x"));
  };
  const Case cases[] = {
      // The shell has no application-data folder for an application without identifier.
      {"no application-data folder", "", nullptr},
      // A file, not permissions: the folder cannot be made by root either.
      {"a file where the meetings folder goes", apptest::unique_identifier(),
       [&](const fs::path& data) { file(data / "meetings"); }},
      {"a file where the application-data folder goes", apptest::unique_identifier(),
       [&](const fs::path& data) { file(data); }},
  };
  for (const auto& c : cases) {
    HeadlessApp app(c.identifier);
    if (c.prepare) c.prepare(app.data());
    const auto before = StartUpTrace::now();
    const auto threads = service_threads();
    service::app::init(app.handle);
    EXPECT_EQ(StartUpTrace::now(), before) << c.what;
    EXPECT_EQ(service_threads(), threads) << c.what;
    if (c.prepare) {
      EXPECT_FALSE(fs::is_directory(app.data() / "meetings")) << c.what;
    }
  }
}

TEST(MeetingStartUp, InstallsTheServiceStartsItsThreadsOnceAndListens) {
  HeadlessApp app;
  const auto before = StartUpTrace::now();
  service::app::init(app.handle);
  const auto started = StartUpTrace::now();
  ASSERT_TRUE(started.service);
  const auto folder = app.data() / "meetings";
  EXPECT_EQ(started.service->store().root, folder);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(started.listeners, before.listeners + 1);
  EXPECT_TRUE(support::eventually([] {
    const auto t = StartUpTrace::now();
    return t.sync_threads == 1 && t.detect_threads == 1;
  })) << StartUpTrace::now();

  // The listener hands the recorder's events to the service: a level event passes on,
  // a state event notes the echo risk on the recording meeting.
  EventLog events;
  ASSERT_TRUE(started.service->store().save(a_meeting(State::Recording)));
  tamo_recorder::native::notify(
      json{{"type", "level"}, {"id", kLocal}, {"level", 0.5}, {"levelSystem", 0.25}, {"seconds", 3.0}});
  ASSERT_EQ(events.of("meeting.live").size(), 1u);
  EXPECT_EQ(events.of("meeting.live")[0]["levelSystem"], 0.25);
  tamo_recorder::native::notify(json{
      {"type", "state"}, {"recordings", {{{"id", kLocal}, {"state", "recording"}, {"route", {{"echoRisk", true}}}}}}});
  EXPECT_EQ(events.of("meeting.recorder").size(), 1u);
  const auto noted = started.service->store().load(kLocal);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->echo, "yes");
  EXPECT_EQ(noted->rev, 1u);

  // A second start-up in the process keeps the service installed first and starts no
  // thread of its own.
  HeadlessApp other;
  ASSERT_TRUE(support::eventually([] { return service_threads() == 2; }));  // both named
  const auto threads = service_threads();
  service::app::init(other.handle);
  const auto again = StartUpTrace::now();
  EXPECT_EQ(again.service, started.service);
  EXPECT_EQ(service_threads(), threads);
  EXPECT_EQ(again.sync_threads, 1u);
  EXPECT_EQ(again.detect_threads, 1u);
}
