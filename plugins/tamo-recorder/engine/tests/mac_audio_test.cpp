// The audio inspection over the simulated audio system: owners of helper processes,
// the matching of "apps" sources, who plays, who uses a microphone, the output route
// and the listeners.
#include "engine/mac_audio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/sim.hpp"
#include "engine/platform.hpp"

namespace {

namespace pa = platform::audio;
namespace sim = platform::audio::sim;
using ::testing::TestWithParam;
using ::testing::Values;

// The pid the simulated audio system reports as the application's own; processes with it, or owned
// by it, count as own.
constexpr int32_t kSelf = 1000;

// Gives each test an empty audio system, without devices or processes, and installs it as a
// platform that has nothing but audio. Counters of the simulation therefore start at zero, while
// the counters kept by mac_audio itself belong to the whole process.
class MacAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = std::make_shared<sim::SimAudio>();
    audio->set_self_pid(kSelf);
    macos::Platform p;
    p.audio = audio;
    ASSERT_TRUE(macos::install_platform(std::move(p)));
  }

  // A process of an application at `path` whose bundle is `bundle_path`.
  pa::ObjectId app_process(int32_t pid, std::string bundle_id, std::string path, bool input = false,
                           bool output = false, std::vector<pa::ObjectId> devices = {}) {
    audio->set_executable_path(pid, std::move(path));
    sim::Process p;
    p.pid = pid;
    p.bundle_id = std::move(bundle_id);
    p.running_input = input;
    p.running_output = output;
    // Always a readable list, empty by default. That differs from std::nullopt, which stands for a
    // list that cannot be read.
    p.input_devices = std::move(devices);
    return audio->add_process(std::move(p));
  }

  pa::ObjectId builtin_mic() { return audio->add_device(sim::microphone("BuiltInMic", "MacBook Microphone")); }
  pa::ObjectId virtual_mic() {
    // The transport is what marks this microphone as virtual, and the rule for microphone users
    // depends on it.
    return audio->add_device(sim::microphone("VirtMic", "Loopback Audio", 48000, pa::transport::virtual_device));
  }

  std::shared_ptr<sim::SimAudio> audio;
};

// --- owners ------------------------------------------------------------------------------

TEST_F(MacAudio, OwnerOfAHelperNestedInAnotherBundleIsTheOuterBundle) {
  // Two bundles lie on the helper's path. The outer one, Slack.app, is the application the user
  // knows, so it is the owner, although the inner one is nearer to the executable and has an
  // identifier too.
  audio->set_bundle_at("/Applications/Slack.app", "com.tinyspeck.slackmacgap");
  audio->set_bundle_at("/Applications/Slack.app/Contents/Frameworks/Slack Helper.app", "com.tinyspeck.slackmacgap.helper");
  audio->set_executable_path(
      2100, "/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper");
  EXPECT_EQ(mac_audio::owning_app(2100, "com.tinyspeck.slackmacgap.helper"), "com.tinyspeck.slackmacgap");
}

TEST_F(MacAudio, OwnerOfAHelperOutsideAnyBundleIsItsResponsibleApplication) {
  audio->set_bundle_at("/Applications/Google Chrome.app", "com.google.Chrome");
  audio->set_executable_path(2000, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  // No part of this path is a bundle, so the path cannot name an owner. The responsible process
  // 2000 does have a bundle on its path, and its identifier is used.
  audio->set_executable_path(2001, "/opt/helpers/chrome_audio_service");
  audio->set_responsible_pid(2001, 2000);
  EXPECT_EQ(mac_audio::owning_app(2001, "com.google.Chrome.helper"), "com.google.Chrome");
}

TEST_F(MacAudio, OwnerWithoutBundleOrResponsibleProcessIsTheOwnBundleId) {
  // The last resort in the order bundle on the path, responsible process, own bundle id: the first
  // two give nothing here.
  audio->set_executable_path(2200, "/usr/bin/zoom");
  EXPECT_EQ(mac_audio::owning_app(2200, "us.zoom.xos"), "us.zoom.xos");
  // Responsible for itself: no other owner either.
  audio->set_executable_path(2201, "/usr/bin/other");
  // A process responsible for itself must not be followed, as that would lead back to the same
  // question.
  audio->set_responsible_pid(2201, 2201);
  EXPECT_EQ(mac_audio::owning_app(2201, "org.example.other"), "org.example.other");
}

TEST_F(MacAudio, PathEndingInDotAppWithoutSlashHasNoOutermostBundle) {
  audio->set_bundle_at("/Applications/Odd.app", "com.example.odd");
  // A bundle counts if the path goes on below it with a slash. This path ends at ".app", so the
  // registered identifier is not used and the own id comes back.
  audio->set_executable_path(2300, "/Applications/Odd.app");
  EXPECT_EQ(mac_audio::owning_app(2300, "com.example.self"), "com.example.self");
  // The count of zero shows that the bundle was not even looked up, as opposed to looked up and
  // rejected.
  EXPECT_EQ(audio->calls().bundle_id_at, 0u);
}

TEST_F(MacAudio, BundleWithoutIdentifierFallsBackToTheResponsibleProcess) {
  // std::nullopt registers a bundle that exists but has no identifier. Finding a bundle is
  // therefore not the end of the search: the responsible process is asked next.
  audio->set_bundle_at("/Tools/Plain.app", std::nullopt);
  audio->set_bundle_at("/Applications/Teams.app", "com.microsoft.teams2");
  audio->set_executable_path(2400, "/Tools/Plain.app/Contents/MacOS/plain");
  audio->set_executable_path(2401, "/Applications/Teams.app/Contents/MacOS/Teams");
  audio->set_responsible_pid(2400, 2401);
  EXPECT_EQ(mac_audio::owning_app(2400, "com.example.plain"), "com.microsoft.teams2");
}

TEST_F(MacAudio, WithoutPathTheBundleIdIsReturnedAndNothingIsCached) {
  // Compared with the earlier count instead of zero, so the test does not depend on what the cache
  // already held.
  const auto before = mac_audio::owner_cache_entries();
  EXPECT_EQ(mac_audio::owning_app(2500, "com.example.nopath"), "com.example.nopath");
  // 0 and -1 take the same way out as a pid without a readable path: the given bundle id is
  // returned unchanged.
  EXPECT_EQ(mac_audio::owning_app(0, "com.example.zero"), "com.example.zero");
  EXPECT_EQ(mac_audio::owning_app(-1, "com.example.neg"), "com.example.neg");
  EXPECT_EQ(mac_audio::owner_cache_entries(), before);
  EXPECT_EQ(audio->calls().bundle_id_at, 0u);
}

TEST_F(MacAudio, OwnerCacheSparesTheSecondLookup) {
  audio->set_bundle_at("/Applications/Zoom.app", "us.zoom.xos");
  audio->set_executable_path(2600, "/Applications/Zoom.app/Contents/MacOS/zoom.us");
  EXPECT_EQ(mac_audio::owning_app(2600, "us.zoom.xos"), "us.zoom.xos");
  // A copy of the call counters after the first lookup. The second lookup must leave both of them
  // as they are, which shows that its answer came from the cache.
  const auto first = audio->calls();
  EXPECT_EQ(mac_audio::owning_app(2600, "us.zoom.xos"), "us.zoom.xos");
  const auto second = audio->calls();
  EXPECT_EQ(second.bundle_id_at, first.bundle_id_at);
  EXPECT_EQ(second.responsible_pid, first.responsible_pid);
  // A pid reused by another executable is a new key.
  audio->set_executable_path(2600, "/usr/bin/other");
  // The path is part of the key. With the pid alone as key, the new process would still be
  // reported as belonging to "us.zoom.xos".
  EXPECT_EQ(mac_audio::owning_app(2600, "org.example.other"), "org.example.other");
}

TEST_F(MacAudio, OwnerCacheStartsAfreshAboveItsLimit) {
  // 700 distinct processes are enough to pass the limit once. After pid 513 the cache holds 513
  // entries; pid 514 finds it above the limit, clears it and leaves one entry; pid 700 ends at 700
  // - 513 = 187.
  for (int32_t pid = 1; pid <= 700; ++pid) {
    audio->set_executable_path(pid, "/usr/bin/p" + std::to_string(pid));
    mac_audio::owning_app(pid, "org.example.p");
    ASSERT_LE(mac_audio::owner_cache_entries(), mac_audio::OWNER_CACHE_LIMIT + 1);
    // It grows until it holds more than the limit; the next entry finds it cleared.
    const size_t expect = pid <= 513 ? size_t(pid) : size_t(pid - 513);
    ASSERT_EQ(mac_audio::owner_cache_entries(), expect) << "after pid " << pid;
  }
}

TEST_F(MacAudio, AudioProcessesReadEveryField) {
  audio->set_bundle_at("/Applications/Zoom.app", "us.zoom.xos");
  // The path runs through CptHost.app inside Zoom.app, so owner and bundle id differ: the process
  // keeps its own id and the outer bundle becomes the owner.
  auto id = app_process(3000, "us.zoom.CptHost", "/Applications/Zoom.app/Contents/Frameworks/CptHost.app/Contents/MacOS/CptHost",
                        true, false);
  sim::Process unreadable;  // pid -1, no bundle id
  auto id2 = audio->add_process(unreadable);
  auto list = mac_audio::audio_processes();
  // A process whose details cannot be read stays in the list, with pid -1 and empty strings,
  // rather than being dropped.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].object_id, id);
  EXPECT_EQ(list[0].pid, 3000);
  EXPECT_EQ(list[0].bundle_id, "us.zoom.CptHost");
  EXPECT_EQ(list[0].owner, "us.zoom.xos");
  EXPECT_TRUE(list[0].running_input);
  EXPECT_FALSE(list[0].running_output);
  EXPECT_FALSE(list[0].own);
  EXPECT_EQ(list[1].object_id, id2);
  EXPECT_EQ(list[1].pid, -1);
  EXPECT_EQ(list[1].bundle_id, "");
  EXPECT_EQ(list[1].owner, "");
}

// --- processes of an "apps" source ---------------------------------------------------------

TEST_F(MacAudio, ProcessesMatchingByBundleOwnerAndAliasInAscendingOrder) {
  audio->set_bundle_at("/Applications/Google Chrome.app", "com.google.Chrome");
  audio->set_executable_path(4000, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  // This alone ties the helper to the browser: its bundle id "org.chromium.helper" and its path
  // have nothing in common with "com.google.Chrome".
  audio->set_responsible_pid(4001, 4000);
  sim::Process helper;
  // The ids are set by hand and out of order. 520 is added before 510, so the ascending result
  // cannot come from the order of adding.
  helper.id = 520;
  helper.pid = 4001;
  helper.bundle_id = "org.chromium.helper";
  audio->set_executable_path(4001, "/opt/chrome/helper");
  audio->add_process(helper);
  sim::Process zoom;  // matched through the alias "us.zoom" of "us.zoom.xos"
  zoom.id = 510;
  zoom.pid = 4100;
  zoom.bundle_id = "us.zoom.CptHost";
  audio->add_process(zoom);
  sim::Process other;
  other.id = 500;
  other.pid = 4200;
  other.bundle_id = "com.spotify.client";
  audio->add_process(other);
  sim::Process prefix;  // "com.google.ChromeX" is no dotted extension of "com.google.Chrome"
  prefix.id = 505;
  prefix.pid = 4300;
  prefix.bundle_id = "com.google.ChromeX";
  audio->add_process(prefix);

  // The case of a wanted id does not matter. The zoom process comes first in the result because
  // 510 is below 520, not because its id is named first.
  std::vector<std::string> ids{"us.zoom.xos", "COM.GOOGLE.CHROME"};
  EXPECT_EQ(mac_audio::processes_matching(ids), (std::vector<uint32_t>{510, 520}));
  // An empty list of wanted ids matches no process; it does not mean all of them.
  EXPECT_TRUE(mac_audio::processes_matching(std::vector<std::string>{}).empty());
  EXPECT_TRUE(mac_audio::processes_matching(std::vector<std::string>{"org.example.none"}).empty());
}

TEST_F(MacAudio, ProcessesMatchingNeverReturnsOwnProcesses) {
  sim::Process self;
  self.pid = kSelf;
  self.bundle_id = "com.example.tamo";
  audio->add_process(self);
  // The web view's helper: launched by this application, owned by it.
  audio->set_executable_path(5001, "/usr/lib/webkit/WebKitWebProcess");
  // The helper's own pid is not the application's. It counts as own because the process
  // responsible for it is.
  audio->set_responsible_pid(5001, kSelf);
  sim::Process web;
  web.pid = 5001;
  web.bundle_id = "com.example.tamo.web";
  audio->add_process(web);
  sim::Process other;
  // Matches "com.example.tamo" in just the way the web helper does, but belongs to somebody else.
  // Its presence in the result shows that processes are left out by ownership and not by their id.
  other.pid = 5002;
  other.bundle_id = "com.example.tamo.other";  // another application's process with a matching id
  auto other_id = audio->add_process(other);

  std::vector<std::string> ids{"com.example.tamo"};
  EXPECT_EQ(mac_audio::processes_matching(ids), (std::vector<uint32_t>{other_id}));
}

// --- who plays ---------------------------------------------------------------------------

TEST_F(MacAudio, SomeonePlays) {
  // std::nullopt asks about the whole system; a list narrows the question to the processes named
  // in it.
  EXPECT_FALSE(mac_audio::someone_plays(std::nullopt));
  sim::Process self;
  self.pid = kSelf;
  self.running_output = true;
  audio->add_process(self);
  EXPECT_FALSE(mac_audio::someone_plays(std::nullopt)) << "this application's own sound does not count";

  sim::Process quiet;
  quiet.pid = 6000;
  quiet.bundle_id = "com.example.quiet";
  auto quiet_id = audio->add_process(quiet);
  // A process that is merely known to the audio system does not count; it has to be running
  // output.
  EXPECT_FALSE(mac_audio::someone_plays(std::nullopt));

  sim::Process loud;
  loud.pid = 6001;
  loud.bundle_id = "com.example.loud";
  loud.running_output = true;
  auto loud_id = audio->add_process(loud);
  EXPECT_TRUE(mac_audio::someone_plays(std::nullopt));
  // An empty list is treated like std::nullopt and asks about everyone, unlike processes_matching,
  // where an empty list matches nothing.
  EXPECT_TRUE(mac_audio::someone_plays(std::vector<uint32_t>{}));
  EXPECT_TRUE(mac_audio::someone_plays(std::vector<uint32_t>{loud_id}));
  EXPECT_FALSE(mac_audio::someone_plays(std::vector<uint32_t>{quiet_id}));
  // An id that no process has answers false, even though someone else is playing at that moment.
  EXPECT_FALSE(mac_audio::someone_plays(std::vector<uint32_t>{9999}));
}

// --- who uses a microphone -------------------------------------------------------------------

struct MicCase {
  const char* name;
  bool running_input;
  // Devices: 'b' built-in microphone, 'v' virtual microphone, 'x' unknown device;
  // nullptr: the list cannot be read.
  const char* devices;
  // Whether the process must appear among the microphone users.
  bool counted;
};

class MicUsersRule : public MacAudio, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicUsersRule, VirtualAndPhysicalDevices) {
  const MicCase& c = GetParam();
  const auto b = builtin_mic();
  const auto v = virtual_mic();
  sim::Process p;
  p.pid = 7000;
  p.bundle_id = "us.zoom.xos";
  p.running_input = c.running_input;
  // nullptr and the empty text are different cases: the first gives a list that cannot be read,
  // the second a readable list without entries.
  if (c.devices == nullptr) {
    p.input_devices = std::nullopt;
  } else {
    std::vector<pa::ObjectId> devs;
    // For example "vb" becomes the virtual microphone followed by the built-in one. 4242 is the id
    // of no device here.
    for (const char* d = c.devices; *d; ++d) devs.push_back(*d == 'b' ? b : *d == 'v' ? v : 4242);
    p.input_devices = devs;
  }
  audio->add_process(p);
  const auto users = mac_audio::mic_users();
  if (c.counted)
    EXPECT_EQ(users, (std::vector<std::string>{"us.zoom.xos"})) << c.name;
  else
    EXPECT_TRUE(users.empty()) << c.name;
}

// A capturing process is left out just when its list is readable, not empty and made up of virtual
// devices alone. In doubt it counts: "x", "" and nullptr are all counted. One physical device is
// enough, in either position, so "vb" and "bv" agree.
INSTANTIATE_TEST_SUITE_P(
    Table, MicUsersRule,
    Values(MicCase{"built-in only", true, "b", true}, MicCase{"virtual only", true, "v", false},
           MicCase{"two virtual", true, "vv", false}, MicCase{"virtual and built-in", true, "vb", true},
           MicCase{"built-in and virtual", true, "bv", true}, MicCase{"unknown device", true, "x", true},
           MicCase{"empty list", true, "", true}, MicCase{"unreadable list", true, nullptr, true},
           MicCase{"not capturing", false, "b", false}, MicCase{"not capturing, virtual", false, "v", false}));

TEST_F(MacAudio, BrowserHelperCountsForItsBrowserFirstThenItself) {
  const auto b = builtin_mic();
  audio->set_bundle_at("/Applications/Google Chrome.app", "com.google.Chrome");
  audio->set_executable_path(8000, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  sim::Process browser;  // the browser itself plays, but does not record
  browser.pid = 8000;
  browser.bundle_id = "com.google.Chrome";
  // The browser plays and does not record, so its name in the result below can come from its
  // helpers alone.
  browser.running_output = true;
  audio->add_process(browser);

  // Two helpers with the same id and the same owner, to show that neither name is listed twice.
  for (int32_t pid : {8001, 8002}) {
    audio->set_executable_path(pid, "/opt/chrome/audio-helper");
    audio->set_responsible_pid(pid, 8000);
    sim::Process helper;
    helper.pid = pid;
    helper.bundle_id = "com.google.Chrome.helper";
    helper.running_input = true;
    helper.input_devices = std::vector<pa::ObjectId>{b};
    audio->add_process(helper);
  }
  // For each recording process the owner is added before its own id, and a name already present is
  // skipped. The first helper gives both entries, the second adds nothing.
  EXPECT_EQ(mac_audio::mic_users(), (std::vector<std::string>{"com.google.Chrome", "com.google.Chrome.helper"}));

  // A third helper with an identifier of its own adds only that identifier.
  audio->set_executable_path(8003, "/opt/chrome/renderer");
  audio->set_responsible_pid(8003, 8000);
  sim::Process renderer;
  renderer.pid = 8003;
  renderer.bundle_id = "com.google.Chrome.renderer";
  // No device list is set. That does not matter here, since both an empty and an unreadable list
  // count as using a microphone.
  renderer.running_input = true;
  audio->add_process(renderer);
  EXPECT_EQ(mac_audio::mic_users(), (std::vector<std::string>{"com.google.Chrome", "com.google.Chrome.helper",
                                                              "com.google.Chrome.renderer"}));
}

TEST_F(MacAudio, MicUsersLeaveOutOwnProcessesAndEmptyIds) {
  const auto b = builtin_mic();
  sim::Process self;
  self.pid = kSelf;
  self.bundle_id = "com.example.tamo";
  self.running_input = true;
  // A physical microphone is given to each of the three, so the rule for virtual devices cannot be
  // what leaves them out.
  self.input_devices = std::vector<pa::ObjectId>{b};
  audio->add_process(self);
  audio->set_executable_path(9001, "/usr/lib/webkit/WebKitWebProcess");
  // Makes the web view's process one of the application's own, through the process responsible for
  // it.
  audio->set_responsible_pid(9001, kSelf);
  sim::Process web;  // the web view recording for the page's dictation
  web.pid = 9001;
  web.bundle_id = "com.example.tamo.web";
  web.running_input = true;
  web.input_devices = std::vector<pa::ObjectId>{b};
  audio->add_process(web);
  sim::Process anonymous;  // no bundle id, no owner: nothing to add
  anonymous.pid = 9002;
  anonymous.running_input = true;
  anonymous.input_devices = std::vector<pa::ObjectId>{b};
  audio->add_process(anonymous);
  // Three processes are recording and none is reported: two are own, the third has no name to
  // report.
  EXPECT_TRUE(mac_audio::mic_users().empty());

  sim::Process teams;
  teams.pid = 9003;
  teams.bundle_id = "com.microsoft.teams2";
  teams.running_input = true;
  teams.input_devices = std::vector<pa::ObjectId>{b};
  audio->add_process(teams);
  // The control case: an ordinary application is listed beside them, so the empty result above was
  // not a general failure.
  EXPECT_EQ(mac_audio::mic_users(), (std::vector<std::string>{"com.microsoft.teams2"}));
}

// --- output route ------------------------------------------------------------------------

struct RouteCase {
  uint32_t transport;
  uint32_t data_source;
  const char* transport_word;
  const char* kind;
  // std::nullopt means that the risk cannot be told and becomes null in the JSON, which is
  // distinct from false.
  std::optional<bool> echo_risk;
};

class OutputRoute : public MacAudio, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(OutputRoute, KindsAndEchoRisk) {
  const RouteCase& c = GetParam();
  auto out = audio->add_device(sim::speaker("Out", "Output Device", 48000, c.transport, c.data_source));
  audio->set_default_output(out);
  // Both branches are turned into base::json because a bool and a null pointer have no common type
  // for the conditional operator.
  base::json expected{{"echoRisk", c.echo_risk ? base::json(*c.echo_risk) : base::json(nullptr)},
                      {"kind", c.kind},
                      {"name", "Output Device"},
                      {"transport", c.transport_word}};
  EXPECT_EQ(mac_audio::output_route(), expected);
  // The same values are checked without a device, so an error in the mapping can be told from one
  // in reading the default output.
  EXPECT_EQ(mac_audio::route_for(c.transport, c.data_source, std::string("Output Device")), expected);
}

namespace t = platform::audio::transport;
namespace ds = platform::audio::data_source;

// The transport decides, and for built-in outputs the data source as well. Speakers, displays and
// AirPlay carry an echo risk; headphones and Bluetooth do not. For external, virtual and unknown
// outputs the risk stays open, as what is connected behind them cannot be seen. Several transports
// share a word: both Bluetooth kinds read "bluetooth", both aggregate kinds "aggregate", and
// FireWire, AVB and PCI read "other" while still being "external".
INSTANTIATE_TEST_SUITE_P(
    Table, OutputRoute,
    Values(RouteCase{t::builtin, ds::internal_speaker, "builtin", "speaker", true},
           RouteCase{t::builtin, ds::headphones, "builtin", "headphones", false},
           RouteCase{t::builtin, 0, "builtin", "unknown", std::nullopt},
           RouteCase{t::builtin, pa::fourcc("lnot"), "builtin", "unknown", std::nullopt},
           RouteCase{t::bluetooth, 0, "bluetooth", "bluetooth", false},
           RouteCase{t::bluetooth_le, 0, "bluetooth", "bluetooth", false},
           RouteCase{t::airplay, 0, "airplay", "speaker", true},
           RouteCase{t::displayport, 0, "displayport", "speaker", true},
           RouteCase{t::hdmi, 0, "hdmi", "speaker", true},
           RouteCase{t::usb, 0, "usb", "external", std::nullopt},
           RouteCase{t::thunderbolt, 0, "thunderbolt", "external", std::nullopt},
           RouteCase{t::firewire, 0, "other", "external", std::nullopt},
           RouteCase{t::avb, 0, "other", "external", std::nullopt},
           RouteCase{t::pci, 0, "other", "external", std::nullopt},
           RouteCase{t::virtual_device, 0, "virtual", "virtual", std::nullopt},
           RouteCase{t::aggregate, 0, "aggregate", "virtual", std::nullopt},
           RouteCase{t::auto_aggregate, 0, "aggregate", "virtual", std::nullopt},
           RouteCase{pa::fourcc("wxyz"), 0, "other", "unknown", std::nullopt},
           RouteCase{0, 0, "other", "unknown", std::nullopt},
           // The data source matters only for built-in outputs.
           RouteCase{t::usb, ds::headphones, "usb", "external", std::nullopt},
           RouteCase{t::hdmi, ds::headphones, "hdmi", "speaker", true}));

TEST_F(MacAudio, RouteWithoutOutputDevice) {
  const base::json missing{{"echoRisk", nullptr}, {"kind", "unknown"}, {"name", nullptr}, {"transport", "other"}};
  // No output was set as default, which yields a complete object with unknown values instead of an
  // error, the same one missing_route() returns.
  EXPECT_EQ(mac_audio::output_route(), missing);
  EXPECT_EQ(mac_audio::missing_route(), missing);
  EXPECT_FALSE(mac_audio::default_output().has_value());
}

TEST_F(MacAudio, RouteNameIsNullWhenUnreadable) {
  auto d = sim::speaker("Out", "x", 48000, t::bluetooth_le);
  // Just the name is unreadable. Kind and risk come from the transport and stay known.
  d.name.reset();
  auto out = audio->add_device(d);
  audio->set_default_output(out);
  EXPECT_EQ(mac_audio::output_route(),
            (base::json{{"echoRisk", false}, {"kind", "bluetooth"}, {"name", nullptr}, {"transport", "bluetooth"}}));
}

TEST_F(MacAudio, DefaultOutputAndNominalRate) {
  auto out = audio->add_device(sim::speaker("Out", "Speakers", 44100));
  // Adding a device does not make it the default; that takes the call below.
  EXPECT_FALSE(mac_audio::default_output().has_value());
  audio->set_default_output(out);
  EXPECT_EQ(mac_audio::default_output(), out);
  EXPECT_EQ(mac_audio::nominal_rate(out), 44100.0);
  // 0.0 stands for a rate that is not known: an unknown id, the id 0 and a device reporting 0 are
  // not told apart. A caller has to test for it before dividing by the rate.
  EXPECT_EQ(mac_audio::nominal_rate(4242), 0.0);
  EXPECT_EQ(mac_audio::nominal_rate(0), 0.0);
  audio->update_device(out, [](sim::Device& d) { d.nominal_rate = 0; });
  EXPECT_EQ(mac_audio::nominal_rate(out), 0.0);
}

// --- listeners ---------------------------------------------------------------------------

TEST_F(MacAudio, DeviceListenerCountsChangesUntilDropped) {
  auto mic = builtin_mic();
  // Taken before the listener exists, to check at the end that its registration is gone from the
  // total too.
  const auto base_count = audio->listener_count();
  {
    auto l = mac_audio::listen_device(mic);
    EXPECT_NE(l.id, 0u);
    EXPECT_EQ(audio->device_listener_count(mic), 1u);
    // EVENTS belongs to the process and keeps counting across tests, so the checks compare with a
    // value read just before the change.
    const auto before = mac_audio::EVENTS.load();
    audio->update_device(mic, [](sim::Device& d) { d.nominal_rate = 44100; });
    EXPECT_EQ(mac_audio::EVENTS.load(), before + 1);
    // Losing the device is reported through the same counter as a rate change: one event for each.
    audio->update_device(mic, [](sim::Device& d) { d.alive = false; });
    EXPECT_EQ(mac_audio::EVENTS.load(), before + 2);

    mac_audio::DeviceListener moved = std::move(l);
    // The move leaves id 0 behind, which marks the source as holding nothing. If both objects kept
    // the id, leaving the scope would remove the same listener twice.
    EXPECT_EQ(l.id, 0u);
    EXPECT_EQ(audio->device_listener_count(mic), 1u);
  }
  EXPECT_EQ(audio->device_listener_count(mic), 0u);
  EXPECT_EQ(audio->listener_count(), base_count);
  const auto before = mac_audio::EVENTS.load();
  // The device still changes after the listener is gone, and the counter must stand still.
  audio->update_device(mic, [](sim::Device& d) { d.nominal_rate = 96000; });
  EXPECT_EQ(mac_audio::EVENTS.load(), before);
  EXPECT_TRUE(audio->violations().empty());
}

TEST_F(MacAudio, SystemListenersAreInstalledOncePerPlatform) {
  mac_audio::install_system_listeners();
  // The second call finds the listeners of this platform installed and adds nothing; a second
  // registration would count each change twice.
  mac_audio::install_system_listeners();
  EXPECT_EQ(audio->listener_count(), 1u);
  const auto before = mac_audio::EVENTS.load();
  audio->add_device(sim::speaker("Out", "Speakers"));  // the device list changed
  // A restart of the audio service counts as one event, as does the new device before it, which
  // makes the two expected below.
  audio->restart_service();
  EXPECT_EQ(mac_audio::EVENTS.load(), before + 2);
}

}  // namespace
