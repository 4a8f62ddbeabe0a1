// The uploader end to end: the planner, its actions over the real HTTP transport, and
// the loopback recording service. Chunk files are real files written as the capture
// engine writes them; the clock is a manual one, so backoff and heartbeat gaps take
// no real time. Planner passes are driven one by one with uploader::tick.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "recorder_core/manifest.hpp"
#include "recorder_core/check.hpp"
#include "recorder_core/upload.hpp"
#include "support/bytes.hpp"
#include "support/recording_service.hpp"
#include "tamo_recorder/state.hpp"
#include "tamo_recorder/transport.hpp"
#include "tamo_recorder/uploader.hpp"

namespace {

namespace fs = std::filesystem;
using base::json;
using recorder_core::manifest::Manifest;
using recorder_core::manifest::ManifestEvent;
using recorder_core::manifest::State;
using support::Answer;
using support::Part;
using support::RecordingService;
using support::Route;
using support::Script;

// Null until ServiceEnvironment has run. UploaderTest binds a reference to the object when a
// fixture is constructed, so that has to happen between the environment's SetUp and TearDown.
RecordingService* g_service = nullptr;

// One loopback service for the program, configured as the bases before any test runs.
struct ServiceEnvironment : ::testing::Environment {
  // The service has to exist first, because its two base addresses go into the endpoints. The
  // other endpoint values stay as build_endpoints made them.
  void SetUp() override {
    g_service = new RecordingService();
    base::Endpoints e = base::build_endpoints();
    e.recording_base_url = g_service->recording_base();
    e.public_api_base = g_service->api_base();
    base::set_endpoints_for_tests(e);
  }
  void TearDown() override {
    delete g_service;
    g_service = nullptr;
  }
};
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before RUN_ALL_TESTS can run. GoogleTest owns the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Stands where the app's engine is called and passes the command words on to the real transport.
// request and cancelUploads give a value here; uploadFile can fail, and an unknown word fails with
// "unavailable".
std::expected<json, std::string> real_engine(std::string_view cmd, const json& args) {
  if (cmd == "request") return macos::request(args);
  if (cmd == "uploadFile") return macos::upload_file(args);
  if (cmd == "cancelUploads") return macos::cancel_uploads(args);
  return std::unexpected(std::string("unavailable"));
}

// 24 fixed characters and 12 digits make the 36 of a GUID: guid(1) ends in "-000000000001". The
// padding makes the ids sort by number, and the last two digits can be cut out with substr(34).
std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Counts the actions that hold the alternative T. The tests use it where a pass may also plan
// something else, such as a heartbeat beside two PUTs.
template <typename T>
std::size_t count_of(const std::vector<uploader::Action>& actions) {
  return static_cast<std::size_t>(
      std::count_if(actions.begin(), actions.end(), [](const auto& a) { return std::holds_alternative<T>(a); }));
}

// The parts that were sent at least once. A part sent twice appears once here, so tests that rule
// out repeats compare the number of PUTs as well.
std::set<Part> put_parts(const std::vector<support::LoggedRequest>& log) {
  std::set<Part> out;
  for (const auto& e : log) {
    if (e.route == Route::Put && e.part) out.insert(*e.part);
  }
  return out;
}

// Sets up the uploader with a real Recorder, folder and transport, and a clock that moves when
// told to. Action threads and the upload sink change app.rec->inner in the background, so the
// helpers lock inner_mu for each access and give the test copies, not references.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.reset();
    root = fs::temp_directory_path() / ("tamo-uploader-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left over from an earlier run that ended early and had the same process id would
    // bring in old manifests and chunks.
    fs::remove_all(root);
    fs::create_directories(root);
    app.rec = std::make_shared<tamo_recorder::Recorder>();
    app.rec->inner.root = root;
    app.engine = real_engine;
    app.clock = &clock;
    // The callback holds its own copy of App. rec is a shared pointer, so the copy works on the
    // same recordings. clock is a plain pointer into this fixture, so the callback must not run
    // once the fixture is gone.
    uploader::App sink_app = app;
    macos::set_upload_sink([sink_app](const json& ev) { uploader::on_upload_event(sink_app, ev); });
  }

  // The order matters. Results of PUTs arrive through the sink, so removing it first would leave
  // parts in flight for good and wait_idle would not succeed. The folder goes last because running
  // actions still read tokens and chunks from it.
  void TearDown() override {
    wait_idle();
    macos::set_upload_sink({});
    fs::remove_all(root);
  }

  std::uint64_t now() const { return clock.now_ms(); }

  // A recording as the start command leaves it: manifest, token file, a token the
  // service accepts, and a fresh upload runtime (or none, as after a restart).
  void new_recording(const std::string& id, bool fresh = true, bool wifi_only = false,
                     std::optional<std::uint64_t> expires = std::nullopt) {
    // Two hours by default, far outside the 30 minutes before expiry in which a renewal is
    // planned. A test that wants a renewal passes a near expiry, such as now() + 60'000.
    const std::uint64_t exp = expires.value_or(now() + 2 * 3'600'000);
    const std::string tok = RecordingService::make_token(id, exp);
    svc.allow_token(id, tok);
    fs::create_directories(root / id);
    ASSERT_TRUE(base::write_atomic(root / id / "upload-token", tok));
    Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, wifi_only, false, now());
    m.token_expires_ms = exp;
    // The lock is taken for the save and for the two map entries together, so a planner running on
    // its own thread does not see the manifest without its upload runtime.
    std::lock_guard lock(app.rec->inner_mu);
    ASSERT_TRUE(tamo_recorder::save(root, m));
    app.rec->inner.manifests[id] = m;
    // Without an entry the recording looks as it does after a restart: the planner does not know
    // what the service holds and asks before it uploads. fresh() marks that question as already
    // settled.
    if (fresh) app.rec->inner.uploads[id] = uploader::UpRt::fresh();
  }

  // A missing file reads as an empty string, so a comparison with an expected token fails instead
  // of crashing.
  std::string token_file(const std::string& id) {
    return base::read_file(root / id / "upload-token").value_or("");
  }

  // What the capture engine and the chunk handler do for one chunk.
  std::string add_chunk(const std::string& id, std::uint32_t segment, std::uint32_t index,
                        double seconds = 2.0) {
    // Size and filler seed both depend on the part: (0, 0) has 2,000 bytes and seed 1, (0, 1) has
    // 2,037 and seed 8. Bytes stored under the wrong part would therefore not compare equal.
    const std::string bytes = support::filler_bytes(2000 + index * 37 + segment, index * 7 + segment + 1);
    // The file is written before the manifest names the chunk. The other way round, a planner pass
    // in between could plan a PUT for a file that is not there yet.
    EXPECT_TRUE(base::write_atomic(root / id / recorder_core::manifest::chunk_file_name(segment, index), bytes));
    std::lock_guard lock(app.rec->inner_mu);
    Manifest& m = app.rec->inner.manifests.at(id);
    EXPECT_TRUE(m.add_chunk(segment, index, bytes.size(), now(), seconds));
    (void)tamo_recorder::save(root, m);
    // The bytes go back to the test, which compares them with what the service stored.
    return bytes;
  }

  // Changes the manifest in memory and does not save it. Where a test reads the new state from
  // manifest.json, the code under test must have written it.
  void apply(const std::string& id, ManifestEvent ev) {
    std::lock_guard lock(app.rec->inner_mu);
    ASSERT_TRUE(app.rec->inner.manifests.at(id).apply(ev, now()));
  }

  // Runs f on the live state with inner_mu held. Inside f use the argument and not manifest(),
  // rt() or waiting(), which lock the same mutex.
  template <typename F>
  void with_inner(F f) {
    std::lock_guard lock(app.rec->inner_mu);
    f(app.rec->inner);
  }

  Manifest manifest(const std::string& id) {
    std::lock_guard lock(app.rec->inner_mu);
    return app.rec->inner.manifests.at(id);
  }

  // No value means that the recording has no upload runtime, which is the case after a restart and
  // again once it is done.
  std::optional<uploader::UpRt> rt(const std::string& id) {
    std::lock_guard lock(app.rec->inner_mu);
    auto it = app.rec->inner.uploads.find(id);
    if (it == app.rec->inner.uploads.end()) return std::nullopt;
    return it->second;
  }

  // The word is copied into a string of its own while the lock is held. No value means that
  // nothing holds the upload up.
  std::optional<std::string> waiting(const std::string& id) {
    std::lock_guard lock(app.rec->inner_mu);
    auto w = uploader::waiting(app.rec->inner, app.rec->inner.manifests.at(id));
    return w ? std::optional<std::string>(std::string(*w)) : std::nullopt;
  }

  // No action thread running and no PUT waiting for its result.
  bool idle() {
    // Both checks are needed. The action that starts a PUT can end long before the service
    // answers; until the event arrives, the part shows in in_flight and not in the count of
    // actions.
    if (app.control->actions.load() != 0) return false;
    std::lock_guard lock(app.rec->inner_mu);
    for (const auto& [id, r] : app.rec->inner.uploads) {
      if (!r.in_flight.empty() || r.renewing || r.reconcile_busy || r.finalizing || r.heartbeat_busy)
        return false;
    }
    return true;
  }
  void wait_idle() { ASSERT_TRUE(svc.wait_until([&] { return idle(); })); }

  // One planner pass, waiting for everything it started.
  std::vector<uploader::Action> pass() {
    // tick returns what was planned, and the actions run in the background. Waiting here lets a
    // test check the log and the manifest right afterwards, as if the pass were one synchronous
    // step.
    auto actions = uploader::tick(app);
    wait_idle();
    return actions;
  }
  // Advances the clock before the pass, by one second unless told otherwise, so results are judged
  // at the new time. Two calls with the default step cross the first backoff of 2 s.
  std::vector<uploader::Action> next_pass(std::chrono::milliseconds step = std::chrono::seconds(1)) {
    clock.advance(step);
    return pass();
  }

  RecordingService& svc = *g_service;
  // app keeps the address of this clock. Being declared before app, it is destroyed after it.
  base::ManualClock clock;
  uploader::App app;
  fs::path root;
};

// --- a fresh recording, end to end ---

class FreshRecording : public UploaderTest, public ::testing::WithParamInterface<bool> {};

// Follows one recording from its start to Done, once with the audio kept and once without. The
// number of requests at each stage is fixed, so an extra request fails the test as well as a
// missing one.
TEST_P(FreshRecording, HeartbeatFirstChunksTwoAtATimeOneFinalizeThenDone) {
  const bool keep_audio = GetParam();
  const std::string id = guid(1);
  new_recording(id);
  if (keep_audio) with_inner([&](auto& in) { in.manifests.at(id).keep_audio = true; });
  const std::string tok = token_file(id);

  // No chunk exists yet, so the first pass has nothing to send but the sign of life.
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Heartbeat>(first[0]));
  ASSERT_EQ(svc.log().size(), 1u);
  EXPECT_EQ(svc.log()[0].route, Route::Heartbeat);
  EXPECT_EQ(svc.log()[0].header("x-upload-token"), tok);
  EXPECT_EQ(svc.log()[0].body, "{}");
  EXPECT_EQ(svc.log()[0].header("content-type"), "application/json");

  std::map<Part, std::string> written;
  for (std::uint32_t i = 0; i < 5; ++i) written[{0, i}] = add_chunk(id, 0, i);

  // Passes that come quickly while PUTs are held by the service never add a third.
  svc.set_put_delay(std::chrono::milliseconds(150));
  // The bound of 40 passes turns an upload that gets stuck into a failed assertion below instead
  // of an endless loop.
  for (int i = 0; i < 40 && manifest(id).pending_chunks() > 0; ++i) {
    clock.advance(std::chrono::seconds(1));
    // tick and not pass(): pass() would wait for the PUTs to be answered, and no two passes would
    // then meet while one is held.
    auto actions = uploader::tick(app);
    EXPECT_LE(count_of<uploader::Put>(actions), 2u);
    svc.wait_until([&] { return app.control->actions.load() == 0; });
    // Goes on as soon as one of the two slots is free, so the next pass plans while the other PUT
    // may still be held. That is the moment at which a third could be started by mistake.
    svc.wait_until([&] { auto r = rt(id); return r && r->in_flight.size() < 2; });
  }
  wait_idle();
  ASSERT_EQ(manifest(id).pending_chunks(), 0u);
  const auto job = svc.job(id);
  ASSERT_TRUE(job.has_value());
  // The largest number of PUTs the service saw at the same time. Exactly 2 shows that the limit is
  // kept and also that both slots are used.
  EXPECT_EQ(job->max_puts_at_once, 2);
  EXPECT_EQ(job->chunks, written);
  for (const auto& e : svc.log(Route::Put)) {
    EXPECT_EQ(e.header("x-upload-token"), tok);
    EXPECT_EQ(e.header("content-type"), "application/octet-stream");
  }
  EXPECT_EQ(svc.count(Route::Put), 5u);
  EXPECT_EQ(svc.count(Route::Chunks), 0u);  // a fresh recording is never reconciled

  apply(id, ManifestEvent::Stop);
  // One pass takes the recording from Stop to Done: no chunk is pending, so the finalize is
  // planned at once and its 200 completes the recording.
  auto after_stop = pass();
  EXPECT_EQ(count_of<uploader::Finalize>(after_stop), 1u);
  ASSERT_EQ(svc.count(Route::Finalize), 1u);
  // Five chunks of 2.0 s give a duration of 10.0 and a count of 5 for segment 0. The text is
  // compared as a whole, so the order of the keys and the form of the numbers count too.
  EXPECT_EQ(svc.log(Route::Finalize)[0].body, R"({"dauer":10.0,"segmente":[{"anzahl":5,"segment":0}]})");
  EXPECT_EQ(svc.log(Route::Finalize)[0].header("content-type"), "application/json");
  EXPECT_TRUE(svc.job(id)->finalized);

  const Manifest done = manifest(id);
  EXPECT_EQ(done.state, State::Done);
  EXPECT_EQ(done.done_ms, now());
  // The upload runtime is dropped once the recording is done. Only the manifest remains to tell of
  // it.
  EXPECT_FALSE(rt(id).has_value());
  // Saved as done.
  auto on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->state, State::Done);

  // The token file is gone in both variants. The chunk files stay if keep_audio was set before the
  // recording was finished.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root / id)) left.insert(e.path().filename().string());
  if (keep_audio) {
    EXPECT_EQ(left, (std::set<std::string>{"manifest.json", "s0-0.aac", "s0-1.aac", "s0-2.aac",
                                           "s0-3.aac", "s0-4.aac"}));
  } else {
    EXPECT_EQ(left, (std::set<std::string>{"manifest.json"}));
  }

  // A recording that is done plans nothing more, not even a heartbeat.
  const std::size_t requests = svc.log().size();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_pass().empty());
  EXPECT_EQ(svc.log().size(), requests);
}

INSTANTIATE_TEST_SUITE_P(KeepAudio, FreshRecording, ::testing::Bool());

// --- a restart ---

struct RestartCase {
  std::vector<Part> held;  // what the service has already
  // False where the service has no job for the recording and answers the question with 404. That
  // counts as "nothing held", not as a failure.
  bool job_exists;
};

class Restart : public UploaderTest, public ::testing::WithParamInterface<RestartCase> {};

// After a restart the service is asked first which parts it has, and the uploads then cover the
// rest. The three cases are half held, all held and no job at all.
TEST_P(Restart, ReconcileBeforeAnyUploadAndHeldPartsAreNotSentAgain) {
  const auto& c = GetParam();
  const std::string id = guid(2);
  new_recording(id, /*fresh=*/false);
  std::map<Part, std::string> written;
  for (std::uint32_t i = 0; i < 4; ++i) written[{0, i}] = add_chunk(id, 0, i);
  // An interrupted recording sends no heartbeats, so the reconcile is the single action of the
  // first pass.
  apply(id, ManifestEvent::Interrupt);
  // Seeding a chunk creates the job on the service. With nothing to seed there is none, which
  // gives the 404 of the third case.
  for (const Part& p : c.held) svc.seed_chunk(id, p, written[p]);

  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Reconcile>(first[0]));
  ASSERT_EQ(svc.log().size(), 1u);
  EXPECT_EQ(svc.log()[0].route, Route::Chunks);
  EXPECT_EQ(svc.log()[0].status, c.job_exists ? 200 : 404);
  EXPECT_TRUE(rt(id)->reconciled);
  // The held parts were marked as uploaded in the manifest, and that is what keeps later passes
  // from sending them again.
  EXPECT_EQ(manifest(id).uploaded_chunks(), c.held.size());

  // Four parts at two a pass need two passes at most. The others leave room for a part to be sent
  // twice, which the checks below would notice.
  for (int i = 0; i < 5; ++i) next_pass();
  std::set<Part> expected;
  for (const auto& [p, bytes] : written) {
    if (std::find(c.held.begin(), c.held.end(), p) == c.held.end()) expected.insert(p);
  }
  EXPECT_EQ(put_parts(svc.log()), expected);
  // The set above tells which parts were sent; this count tells that none of them was sent twice.
  EXPECT_EQ(svc.count(Route::Put), expected.size());
  EXPECT_EQ(svc.job(id)->chunks, written);
  EXPECT_EQ(svc.count(Route::Chunks), 1u);
}

INSTANTIATE_TEST_SUITE_P(Held, Restart,
                         ::testing::Values(RestartCase{{{0, 0}, {0, 1}}, true},
                                           RestartCase{{{0, 0}, {0, 1}, {0, 2}, {0, 3}}, true},
                                           RestartCase{{}, false}));

TEST_F(UploaderTest, ReconcileFailureBacksOffAndNoPutBeforeAnAnswer) {
  const std::string id = guid(3);
  new_recording(id, false);
  add_chunk(id, 0, 0);
  apply(id, ManifestEvent::Interrupt);
  // A 503 is no answer to the question, unlike a 404. The recording stays unreconciled, one
  // failure is counted and the next attempt waits 2 s.
  svc.script({Route::Chunks, id, std::nullopt, Answer{503, ""}});
  pass();
  EXPECT_FALSE(rt(id)->reconciled);
  EXPECT_EQ(rt(id)->failures, 1u);
  EXPECT_TRUE(next_pass().empty());  // 1 s later: still waiting out the 2 s
  auto again = next_pass();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Reconcile>(again[0]));
  // With the outcome still unknown in the passes before this one, nothing was uploaded, although a
  // chunk was pending all the time.
  EXPECT_EQ(svc.count(Route::Put), 0u);
  // The second reconcile got a real answer, so this pass can send the chunk.
  next_pass();
  EXPECT_EQ(svc.count(Route::Put), 1u);
}

// --- the token ---

TEST_F(UploaderTest, TokenIsRenewedBeforeExpiryAndTheNewOneUsedFromThenOn) {
  const std::string id = guid(4);
  new_recording(id, true, false, now() + 10 * 60'000);  // expires within 30 minutes
  const std::string old_tok = token_file(id);
  add_chunk(id, 0, 0);
  add_chunk(id, 0, 1);

  // The heartbeat does not wait for the renewal and goes out in the same pass, while the two
  // chunks have to wait: the token they would use is about to be replaced.
  auto first = pass();
  EXPECT_EQ(count_of<uploader::Heartbeat>(first), 1u);
  EXPECT_EQ(count_of<uploader::Renew>(first), 1u);
  EXPECT_EQ(count_of<uploader::Put>(first), 0u);  // nothing else while renewing
  ASSERT_EQ(svc.count(Route::Renew), 1u);
  EXPECT_EQ(svc.log(Route::Renew)[0].header("x-upload-token"), old_tok);
  EXPECT_EQ(svc.log(Route::Renew)[0].body, "{}");

  const auto renewed = svc.renewed_tokens(id);
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(token_file(id), renewed[0]);
  // The expiry is read out of the token itself, which also has to name this recording. The
  // manifest has to hold the same value, or the next renewal would be planned at the wrong time.
  const auto expiry = recorder_core::check::token_expiry_ms(renewed[0], id);
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(manifest(id).token_expires_ms, expiry);
  EXPECT_FALSE(rt(id)->renewing);
  // The file holds a credential: reading and writing for the owner, nothing for the group or
  // others, also after the token was replaced.
  EXPECT_EQ(fs::status(root / id / "upload-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Both chunks go out in a single pass, since the renewal is over and both slots are free.
  next_pass();
  ASSERT_EQ(svc.count(Route::Put), 2u);
  for (const auto& e : svc.log(Route::Put)) {
    EXPECT_EQ(e.header("x-upload-token"), renewed[0]);
    EXPECT_EQ(e.status, 200);
  }
  EXPECT_EQ(svc.count(Route::Renew), 1u);
}

TEST_F(UploaderTest, RenewedTokenThatCannotBeWrittenChangesNoExpiry) {
  const std::string id = guid(19);
  new_recording(id, true, false, now() + 60'000);
  const std::string old_tok = token_file(id);
  const auto old_expiry = manifest(id).token_expires_ms;
  // A folder stands where the atomic write wants to put its temporary file, so the write fails and
  // the old token file stays as it was.
  fs::create_directories(root / id / "upload-token.tmp");  // the write cannot start
  pass();
  ASSERT_EQ(svc.renewed_tokens(id).size(), 1u);
  EXPECT_EQ(token_file(id), old_tok);
  // The expiry has to keep matching the token that is in the file. With the new expiry beside the
  // old token, the planner would see no need to renew until long after the old one had run out.
  EXPECT_EQ(manifest(id).token_expires_ms, old_expiry);
  auto on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->token_expires_ms, old_expiry);
  EXPECT_FALSE(rt(id)->token_refused);
  // The service did answer, so the failed write counts neither as a refusal nor as a failed
  // attempt. Without a backoff the renewal is due again one second later.
  EXPECT_EQ(rt(id)->failures, 0u);

  // Still due: the next pass renews again, and this time the token is kept.
  svc.allow_token(id, old_tok);
  // With the folder gone the temporary file can be created, and the second renewal goes through to
  // the file, the manifest and its saved copy.
  fs::remove(root / id / "upload-token.tmp");
  auto again = next_pass();
  EXPECT_EQ(count_of<uploader::Renew>(again), 1u);
  const auto renewed = svc.renewed_tokens(id);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(token_file(id), renewed[1]);
  const auto expiry = recorder_core::check::token_expiry_ms(renewed[1], id);
  EXPECT_EQ(manifest(id).token_expires_ms, expiry);
  on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->token_expires_ms, expiry);  // saved
}

TEST_F(UploaderTest, RenewalNamingAnotherRecordingIsNotTaken) {
  const std::string id = guid(5);
  new_recording(id, true, false, now() + 60'000);
  const std::string old_tok = token_file(id);
  const auto old_expiry = manifest(id).token_expires_ms;
  // A token in the right form and with a good expiry, but made for guid(99). The id inside the
  // token is checked before anything is taken over.
  const std::string foreign = RecordingService::make_token(guid(99), now() + 7'200'000);
  svc.script({Route::Renew, id, std::nullopt, Answer{200, json{{"uploadToken", foreign}}.dump()}});
  pass();
  EXPECT_EQ(token_file(id), old_tok);
  EXPECT_EQ(manifest(id).token_expires_ms, old_expiry);
  EXPECT_FALSE(rt(id)->token_refused);
  // Unlike a token that could not be written, an unusable answer counts as a failure: the next
  // attempt waits 2 s. It is not a refusal either, so renewals go on.
  EXPECT_EQ(rt(id)->failures, 1u);
  EXPECT_EQ(rt(id)->next_attempt_ms, now() + 2000);
}

class RenewalRefused : public UploaderTest, public ::testing::WithParamInterface<int> {};

// If the service refuses to renew with 401 or 403, trying again does not help. Uploads and
// renewals stop until a new token comes from outside, and the state shown is "token".
TEST_P(RenewalRefused, OnlyHeartbeatsUntilANewTokenAndTheWordIsToken) {
  const std::string id = guid(6);
  new_recording(id, true, false, now() + 60'000);
  add_chunk(id, 0, 0);
  svc.script({Route::Renew, id, std::nullopt, Answer{GetParam(), "{}"}});
  pass();
  EXPECT_TRUE(rt(id)->token_refused);
  EXPECT_EQ(waiting(id), "token");
  EXPECT_TRUE(next_pass().empty());
  // 300 s is the gap between heartbeats. The one that falls due is sent in spite of the refused
  // token, and nothing else comes with it.
  auto later = next_pass(std::chrono::seconds(300));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Heartbeat>(later[0]));
  EXPECT_EQ(svc.count(Route::Put), 0u);
  // Still the one renewal from the first pass: the refusal is not retried, however much time
  // passes.
  EXPECT_EQ(svc.count(Route::Renew), 1u);

  // A new token given by the page (set_token) lets the upload go on.
  const std::string fresh = RecordingService::make_token(id, now() + 7'200'000, "bmV3");
  svc.allow_token(id, fresh);
  ASSERT_TRUE(base::write_atomic(root / id / "upload-token", fresh));
  // Both changes are needed. The flag holds everything but heartbeats back, and with the old
  // expiry left in place the pass would plan a renewal instead of the PUT.
  with_inner([&](auto& in) {
    in.uploads.at(id).token_refused = false;
    in.manifests.at(id).token_expires_ms = now() + 7'200'000;
  });
  next_pass();
  ASSERT_EQ(svc.count(Route::Put), 1u);
  EXPECT_EQ(svc.log(Route::Put)[0].header("x-upload-token"), fresh);
}

INSTANTIATE_TEST_SUITE_P(Status, RenewalRefused, ::testing::Values(401, 403));

TEST_F(UploaderTest, PutAnswered401ForcesARenewalAndTheRetryUsesTheNewToken) {
  const std::string id = guid(7);
  new_recording(id);
  const std::uint64_t saved_expiry = *manifest(id).token_expires_ms;
  add_chunk(id, 0, 0);
  svc.script({Route::Put, id, Part{0, 0}, Answer{401, "{}"}});
  pass();
  // An expiry of 0 lies before any time, so the next pass finds the renewal due. This is how a
  // refused PUT asks for a new token without a flag of its own.
  EXPECT_EQ(manifest(id).token_expires_ms, 0u);
  // Only in memory: the file keeps the old value until the renewal succeeds.
  auto on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
  EXPECT_EQ(on_disk->token_expires_ms, saved_expiry);
  // A 401 on a chunk is not fatal: the recording goes on, and the chunk stays pending for the
  // retry.
  EXPECT_EQ(manifest(id).state, State::Recording);

  // The chunk is still pending in this pass, but the renewal goes first. The retry follows one
  // pass later with the token it brought.
  auto renew = next_pass();
  EXPECT_EQ(count_of<uploader::Renew>(renew), 1u);
  EXPECT_EQ(count_of<uploader::Put>(renew), 0u);
  next_pass();
  const auto puts = svc.log(Route::Put);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].header("x-upload-token"), svc.renewed_tokens(id).at(0));
  EXPECT_EQ(puts[1].status, 200);
}

TEST_F(UploaderTest, MissingTokenFileMakesNoRequestAndPutsBackOff) {
  const std::string id = guid(8);
  new_recording(id);
  add_chunk(id, 0, 0);
  // The file goes while the manifest still holds a valid expiry, so no renewal is due and both the
  // heartbeat and the PUT find out for themselves.
  fs::remove(root / id / "upload-token");
  pass();
  // Neither request goes out without a token. Each result is made up locally, as the checks below
  // show.
  EXPECT_TRUE(svc.log().empty());
  EXPECT_TRUE(rt(id)->heartbeat_off);  // no token counts as 401 for the heartbeat
  EXPECT_EQ(rt(id)->failures, 1u);     // and as status 0 for the PUT
  EXPECT_EQ(rt(id)->next_attempt_ms, now() + 2000);
}

class ServiceRefusesToken : public UploaderTest, public ::testing::WithParamInterface<Route> {};

TEST_P(ServiceRefusesToken, A401FromTheRecordingServiceLeadsToARenewal) {
  const Route route = GetParam();
  const std::string id = guid(16);
  // The two routes need different starts. The list of chunks is asked for after a restart, so that
  // case has no fresh runtime. A finalize is planned once the question is settled, so that case
  // has one.
  new_recording(id, /*fresh=*/route == Route::Finalize);
  add_chunk(id, 0, 0);
  if (route == Route::Finalize) {
    // The finalize is planned when nothing is pending, so the chunk is marked as uploaded without
    // having been sent.
    with_inner([&](auto& in) { uploader::mark_uploaded(in.manifests.at(id), {{0, 0}}); });
    apply(id, ManifestEvent::Stop);
  } else {
    apply(id, ManifestEvent::Interrupt);
  }
  // Gives the service a job with this part, so that the second attempt on either route can be
  // answered with 200. What the bytes are does not matter here.
  svc.seed_chunk(id, {0, 0}, "x");
  svc.script({route, id, std::nullopt, Answer{401, "{}"}});
  pass();
  // The same road as for a chunk: the expiry in memory becomes 0, the state is not Error, and the
  // next pass renews.
  EXPECT_EQ(manifest(id).token_expires_ms, 0u);
  EXPECT_NE(manifest(id).state, State::Error);
  auto next = next_pass();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Renew>(next[0]));
  EXPECT_EQ(svc.log(Route::Renew).at(0).status, 200);
  next_pass();
  // The last request on the route is the repeated one. It succeeded and carried the token from the
  // renewal.
  EXPECT_EQ(svc.log(route).back().status, 200);
  EXPECT_EQ(svc.log(route).back().header("x-upload-token"), svc.renewed_tokens(id).at(0));
}

INSTANTIATE_TEST_SUITE_P(Exchange, ServiceRefusesToken, ::testing::Values(Route::Chunks, Route::Finalize));

TEST_F(UploaderTest, TokenFileThatCannotBeAHeaderCountsAsNoToken) {
  const std::string id = guid(17);
  new_recording(id);
  add_chunk(id, 0, 0);
  // A line break in the token would end the header and begin another. The file is treated as if it
  // held no token, so the outcome is the same as with the file missing.
  ASSERT_TRUE(base::write_atomic(root / id / "upload-token", "tok\r\nX-Injected: 1"));
  pass();
  EXPECT_TRUE(svc.log().empty());
  EXPECT_TRUE(rt(id)->heartbeat_off);
  EXPECT_EQ(rt(id)->failures, 1u);
  EXPECT_EQ(uploader::token(root, id), std::nullopt);
  // After the blanks at both ends are taken off, 1,025 characters are left, which is too long for
  // a token.
  ASSERT_TRUE(base::write_atomic(root / id / "upload-token", "  " + std::string(1025, 'a') + "\n"));
  EXPECT_EQ(uploader::token(root, id), std::nullopt);
  // Surrounding blanks and line breaks are removed, so a file that ends in a newline still gives a
  // usable token.
  ASSERT_TRUE(base::write_atomic(root / id / "upload-token", "\n abc.1.x \n"));
  EXPECT_EQ(uploader::token(root, id), "abc.1.x");
}

TEST_F(UploaderTest, RemoteIdThatIsNoGuidIsNeverPutIntoAnAddress) {
  const std::string id = guid(18);
  new_recording(id);
  add_chunk(id, 0, 0);
  // The remote id becomes part of the request path. One that is not a GUID could lead to a
  // different address, so no address is built from it at all.
  with_inner([&](auto& in) { in.manifests.at(id).remote_id = "../../admin"; });
  pass();
  EXPECT_TRUE(svc.log().empty());
  // The PUT that could not be built counts as status 0: it backs off, and the chunk stays pending
  // instead of being lost.
  EXPECT_EQ(rt(id)->failures, 1u);
  EXPECT_EQ(manifest(id).pending_chunks(), 1u);
}

// --- recovery and fatal answers ---

TEST_F(UploaderTest, Finalize409SendsExactlyTheMissingPartsAgain) {
  const std::string id = guid(9);
  new_recording(id);
  std::map<Part, std::string> written;
  for (std::uint32_t i = 0; i < 4; ++i) written[{0, i}] = add_chunk(id, 0, i, 1.5);
  // The manifest says all four were taken, the service lost (0, 2).
  with_inner([&](auto& in) {
    uploader::mark_uploaded(in.manifests.at(id), {{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  });
  // Three of the four parts are on the service, so its check at the finalize finds exactly (0, 2)
  // missing.
  for (const auto& [p, b] : written) {
    if (p != Part{0, 2}) svc.seed_chunk(id, p, b);
  }
  apply(id, ManifestEvent::Stop);

  auto first = pass();
  EXPECT_EQ(count_of<uploader::Finalize>(first), 1u);
  EXPECT_EQ(svc.log(Route::Finalize).at(0).status, 409);
  // For a finalize, a 409 with a list of missing parts is a request to send them again. The
  // recording stays in Uploading, and the one listed part turns back to pending.
  EXPECT_EQ(manifest(id).state, State::Uploading);
  EXPECT_EQ(manifest(id).pending_chunks(), 1u);

  // The resend is planned one second later, without a backoff, since the service has answered
  // usefully.
  auto resend = next_pass();
  ASSERT_EQ(resend.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<uploader::Put>(resend[0]));
  EXPECT_EQ(std::get<uploader::Put>(resend[0]).index, 2u);
  next_pass();
  EXPECT_EQ(put_parts(svc.log()), (std::set<Part>{{0, 2}}));
  // One PUT in the whole test: the three parts that the service had were not sent again.
  EXPECT_EQ(svc.count(Route::Put), 1u);
  ASSERT_EQ(svc.count(Route::Finalize), 2u);
  EXPECT_EQ(svc.log(Route::Finalize)[1].status, 200);
  EXPECT_EQ(manifest(id).state, State::Done);
  EXPECT_EQ(svc.job(id)->chunks, written);
}

struct FatalCase {
  Route route;
  int status;
};

class FatalAnswer : public UploaderTest, public ::testing::WithParamInterface<FatalCase> {};

// These answers mean that a repeat would fail in the same way. The recording ends in Error with
// the word "upload", and not even heartbeats follow.
TEST_P(FatalAnswer, EndsInErrorWithNoFurtherRequests) {
  const auto& c = GetParam();
  const std::string id = guid(10);
  new_recording(id);
  add_chunk(id, 0, 0);
  add_chunk(id, 0, 1);
  // For the finalize cases both chunks count as uploaded and the recording is stopped; otherwise
  // the pass would send chunks and the scripted answer would not be reached.
  if (c.route == Route::Finalize) {
    with_inner([&](auto& in) { uploader::mark_uploaded(in.manifests.at(id), {{0, 0}, {0, 1}}); });
    apply(id, ManifestEvent::Stop);
  }
  // The 10 at the end lets the script answer that many times. Both chunks go out in the first
  // pass, and one good answer between them would blur the result.
  svc.script({c.route, id, std::nullopt, Answer{c.status, "{}"}, 10});
  pass();
  const Manifest m = manifest(id);
  EXPECT_EQ(m.state, State::Error);
  EXPECT_EQ(m.error, "upload");
  auto on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
  EXPECT_EQ(on_disk->state, State::Error);
  const std::size_t requests = svc.log().size();
  // Steps of 400 s are longer than the 300 s between heartbeats, so the silence comes from the
  // Error state and not from something that is merely not due yet.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_pass(std::chrono::seconds(400)).empty());
  EXPECT_EQ(svc.log().size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Answers, FatalAnswer,
                         ::testing::Values(FatalCase{Route::Put, 400}, FatalCase{Route::Put, 404},
                                           FatalCase{Route::Put, 409}, FatalCase{Route::Put, 413},
                                           FatalCase{Route::Finalize, 400},
                                           FatalCase{Route::Finalize, 404},
                                           FatalCase{Route::Finalize, 413}));

// --- backoff ---

TEST_F(UploaderTest, BackoffWaitsTwoThenFourSecondsAndASuccessResetsIt) {
  const std::string id = guid(11);
  new_recording(id);
  // Gets the heartbeat out of the way, so the passes below are about the chunk alone.
  pass();  // the heartbeat
  add_chunk(id, 0, 0);
  // Two failures in a row, then the service's normal answer.
  svc.script({Route::Put, id, Part{0, 0}, Answer{500, ""}, 2});

  std::vector<std::uint64_t> put_at;  // clock times of the passes that planned a PUT
  const std::uint64_t t0 = now();
  // One pass a second from 0 to 8 s. The list therefore shows when a PUT was planned and, by the
  // gaps, when it was held back.
  for (int s = 0; s <= 8; ++s) {
    if (s > 0) clock.advance(std::chrono::seconds(1));
    if (count_of<uploader::Put>(pass()) > 0) put_at.push_back(now() - t0);
  }
  // Failed at 0 s: next at 2 s; failed again: next 4 s later, at 6 s; that one succeeds.
  EXPECT_EQ(put_at, (std::vector<std::uint64_t>{0, 2000, 6000}));
  // The success sets the count back to 0. A later failure would begin again with 2 s and not go on
  // with 8 s.
  EXPECT_EQ(rt(id)->failures, 0u);
  EXPECT_EQ(manifest(id).pending_chunks(), 0u);

  add_chunk(id, 0, 1);
  EXPECT_EQ(count_of<uploader::Put>(next_pass()), 1u);  // no wait after the success
}

TEST_F(UploaderTest, LongBackoffIsHeldToTheManualClock) {
  const std::string id = guid(12);
  new_recording(id);
  add_chunk(id, 0, 0);
  // The wait doubles with each failure: 2 s, 4 s, 8 s. The ninth would come to 512 s, and the
  // limit holds it to 300 s.
  with_inner([&](auto& in) { in.uploads.at(id).failures = 8; });  // the next failure waits 300 s
  svc.script({Route::Put, id, Part{0, 0}, Answer{502, ""}});
  pass();
  EXPECT_EQ(rt(id)->failures, 9u);
  EXPECT_EQ(rt(id)->next_attempt_ms, now() + 300'000);
  // At 299 s the chunk is still held back, and the last second releases it. The heartbeat that
  // also falls due is not counted here.
  EXPECT_EQ(count_of<uploader::Put>(next_pass(std::chrono::milliseconds(299'000))), 0u);
  EXPECT_EQ(count_of<uploader::Put>(next_pass(std::chrono::milliseconds(1'000))), 1u);
}

// --- heartbeats ---

TEST_F(UploaderTest, HeartbeatFailureIsRepeatedAfter30sAnd401Never) {
  const std::string id = guid(13);
  new_recording(id);
  svc.script({Route::Heartbeat, id, std::nullopt, Answer{500, ""}});
  pass();
  // A failed heartbeat is repeated after 30 s, not after the full five minutes. At 29 s nothing is
  // due.
  EXPECT_TRUE(next_pass(std::chrono::seconds(29)).empty());
  svc.script({Route::Heartbeat, id, std::nullopt, Answer{401, ""}});
  EXPECT_EQ(count_of<uploader::Heartbeat>(next_pass(std::chrono::seconds(1))), 1u);
  // A 401 switches the heartbeats off for good. An hour later there is still none, and the count
  // stays at the two that were sent.
  EXPECT_TRUE(rt(id)->heartbeat_off);
  EXPECT_TRUE(next_pass(std::chrono::seconds(3600)).empty());
  EXPECT_EQ(svc.count(Route::Heartbeat), 2u);
}

// --- network state ---

TEST_F(UploaderTest, OfflineSendsNothingAndSaysNetwork) {
  const std::string id = guid(14);
  new_recording(id);
  add_chunk(id, 0, 0);
  // Being offline holds everything back, the heartbeat included, unlike a backoff or a refused
  // token.
  with_inner([](auto& in) { in.online = false; });
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(svc.log().empty());
  EXPECT_EQ(waiting(id), "network");
  with_inner([](auto& in) { in.online = true; });
  // Nothing was tried while offline, so no failure was counted and no wait is left over: the
  // heartbeat and the chunk go out in the first pass.
  auto back = next_pass();
  EXPECT_EQ(count_of<uploader::Heartbeat>(back), 1u);
  EXPECT_EQ(count_of<uploader::Put>(back), 1u);
  EXPECT_EQ(waiting(id), std::nullopt);
}

TEST_F(UploaderTest, WifiOnlyWaitsForWifiUntilUploadNow) {
  const std::string id = guid(15);
  new_recording(id, true, /*wifi_only=*/true);
  add_chunk(id, 0, 0);
  with_inner([](auto& in) { in.wifi = false; });
  // Waiting for Wi-Fi holds back the chunks but not the heartbeat, which still goes out over
  // another connection.
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Heartbeat>(first[0]));
  EXPECT_EQ(waiting(id), "wifi");
  EXPECT_TRUE(next_pass().empty());
  EXPECT_EQ(svc.count(Route::Put), 0u);

  // The override belongs to the upload runtime of this recording and lives in memory. The
  // wifi_only setting in the manifest stays as it is.
  with_inner([&](auto& in) { in.uploads.at(id).wifi_override = true; });  // upload_now
  EXPECT_EQ(waiting(id), std::nullopt);
  EXPECT_EQ(count_of<uploader::Put>(next_pass()), 1u);
  EXPECT_EQ(svc.count(Route::Put), 1u);
  // Nothing pending while still recording: the override ends.
  next_pass();
  EXPECT_FALSE(rt(id)->wifi_override);
  add_chunk(id, 0, 1);
  EXPECT_TRUE(next_pass().empty());
  // A chunk that comes after the override has ended waits for Wi-Fi again.
  EXPECT_EQ(waiting(id), "wifi");
}

// --- the planner alone ---

struct PlanFixture : ::testing::Test {
  tamo_recorder::Inner inner;
  const std::uint64_t now = 1'700'000'000'000ULL;

  // Sets the state directly, so states can be had without the events that lead to them. The
  // reference returned is to the manifest stored in inner, not to the local copy, so changes
  // through it are seen by the planner.
  Manifest& add(const std::string& id, State state) {
    Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, false, false, now);
    m.state = state;
    inner.manifests[id] = m;
    inner.uploads[id] = uploader::UpRt::fresh();
    return inner.manifests[id];
  }
};

TEST_F(PlanFixture, ThreePendingChunksGiveTwoPutsAndTheThirdAfterAnAnswer) {
  const std::string id = guid(20);
  Manifest& m = add(id, State::Recording);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(m.add_chunk(0, i, 10, now, 1.0));
  auto a = uploader::plan(inner, true, true, now);
  EXPECT_EQ(count_of<uploader::Put>(a), 2u);
  // plan itself enters what it plans in in_flight. A second pass before any answer finds both
  // slots taken, which is why the limit holds across passes and not just within one.
  EXPECT_EQ(count_of<uploader::Put>(uploader::plan(inner, true, true, now)), 0u);
  inner.uploads[id].in_flight.erase({0, 0});  // answered 2xx
  uploader::mark_uploaded(inner.manifests[id], {{0, 0}});
  auto b = uploader::plan(inner, true, true, now);
  ASSERT_EQ(count_of<uploader::Put>(b), 1u);
  // The heartbeat from the first pass is still marked as busy, so the PUT is the last action here.
  // Index 2 is the one chunk that was neither sent nor answered.
  EXPECT_EQ(std::get<uploader::Put>(b.back()).index, 2u);
}

TEST_F(PlanFixture, LocalRecordingWithoutRemoteIdGetsNothingAndWaitsForTheMeeting) {
  const std::string id = guid(21);
  Manifest& m = add(id, State::Recording);
  // Recorded locally and without a remote id, so the service has no meeting to which a chunk or a
  // heartbeat could belong.
  m.local = true;
  ASSERT_TRUE(m.add_chunk(0, 0, 10, now, 1.0));
  EXPECT_TRUE(uploader::plan(inner, true, true, now).empty());
  EXPECT_EQ(uploader::waiting(inner, inner.manifests[id]), "meeting");
  m.state = State::Stopped;
  uploader::plan(inner, true, true, now);
  EXPECT_EQ(inner.manifests[id].state, State::Stopped);  // never "uploading" without a meeting
}

TEST_F(PlanFixture, StorageFailureIsFinalizedFromStoppedAndNeverShowsUploading) {
  inner.root = fs::temp_directory_path() / "tamo-plan-nonexistent";  // saves fail quietly
  const std::string id = guid(22);
  Manifest& m = add(id, State::Recording);
  ASSERT_TRUE(m.add_chunk(0, 0, 10, now, 1.0));
  // The recording ends through a storage failure and not through Stop. Its chunk is marked as
  // uploaded next, so the finalize can be planned in the first pass.
  ASSERT_TRUE(m.apply(ManifestEvent::StorageFailed, now));
  uploader::mark_uploaded(m, {{0, 0}});
  auto a = uploader::plan(inner, true, true, now);
  EXPECT_EQ(count_of<uploader::Finalize>(a), 1u);
  // A normal stop would show Uploading by now. Here the state stays Stopped and the error word is
  // kept, while the finalize still goes out.
  EXPECT_EQ(inner.manifests[id].state, State::Stopped);
  EXPECT_EQ(inner.manifests[id].error, "storage");
}

TEST_F(PlanFixture, StoppedRecordingBecomesUploadingInTheFirstPassAndIsFinalizedWhenEmpty) {
  inner.root = fs::temp_directory_path() / "tamo-plan-nonexistent";
  const std::string id = guid(23);
  Manifest& m = add(id, State::Recording);
  ASSERT_TRUE(m.add_chunk(0, 0, 10, now, 1.0));
  ASSERT_TRUE(m.apply(ManifestEvent::Stop, now));
  auto a = uploader::plan(inner, true, true, now);
  // As long as a chunk is pending there is no finalize, since the service would find that chunk
  // missing.
  EXPECT_EQ(count_of<uploader::Put>(a), 1u);
  EXPECT_EQ(count_of<uploader::Finalize>(a), 0u);
  EXPECT_EQ(inner.manifests[id].state, State::Uploading);
  // The change from Stopped to Uploading has to reach the display, so the pass marks the state as
  // changed.
  EXPECT_TRUE(inner.dirty);
  // Plays a successful answer by hand: the slot is freed and the part marked. With either step
  // left out there would be no finalize.
  inner.uploads[id].in_flight.clear();
  uploader::mark_uploaded(inner.manifests[id], {{0, 0}});
  auto b = uploader::plan(inner, true, true, now);
  ASSERT_EQ(count_of<uploader::Finalize>(b), 1u);
  // One chunk of 1.0 s gives the duration 1.0 and the count 1.
  EXPECT_EQ(base::dump(std::get<uploader::Finalize>(b[0]).body), R"({"dauer":1.0,"segmente":[{"anzahl":1,"segment":0}]})");
  EXPECT_TRUE(uploader::plan(inner, true, true, now).empty());  // finalizing: not twice
}

TEST_F(PlanFixture, RecordingLoadedAtStartIsReconciledFirst) {
  const std::string id = guid(24);
  Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, false, false, now);
  ASSERT_TRUE(m.add_chunk(0, 0, 10, now, 1.0));
  ASSERT_TRUE(m.apply(ManifestEvent::Interrupt, now));
  // Only the manifest goes in; there is no entry in uploads, as after loading from disk. The
  // planner makes the entry itself and treats the recording as not reconciled.
  inner.manifests[id] = m;
  auto a = uploader::plan(inner, true, true, now);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Reconcile>(a[0]));
  // The first pass marked the question as under way, so it is not asked twice, and the chunk goes
  // on waiting for the answer.
  EXPECT_TRUE(uploader::plan(inner, true, true, now).empty());
}

struct HeartbeatCase {
  State state;
  bool beats;
};

// Goes through all seven states, once with nothing in the way and once with a backoff and a
// refused token. The result has to be the same both times: the state and the time since the last
// heartbeat decide.
TEST_F(PlanFixture, HeartbeatsOnlyWhileRecordingOrPausedEveryFiveMinutesWhateverTheBackoff) {
  const std::vector<HeartbeatCase> cases = {
      {State::Recording, true},  {State::Paused, true}, {State::Interrupted, false},
      {State::Stopped, false},   {State::Uploading, false}, {State::Done, false},
      {State::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(recorder_core::manifest::state_word(c.state)));
    for (const bool held_back : {false, true}) {
      SCOPED_TRACE(held_back ? "backing off, token refused" : "nothing in the way");
      tamo_recorder::Inner in;
      const std::string id = guid(45);
      Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, false, false, now);
      m.state = c.state;
      in.manifests[id] = m;
      uploader::UpRt rt = uploader::UpRt::fresh();
      // One millisecond short of the full gap. At now the heartbeat is not yet due; at now + 1
      // exactly HEARTBEAT_EVERY_MS have passed and it is.
      rt.last_heartbeat_ms = now - uploader::HEARTBEAT_EVERY_MS + 1;
      // Stronger than an ordinary backoff: the next attempt is 200 s away and the token is
      // refused. For other actions either of the two would be enough to hold them back.
      if (held_back) {
        rt.next_attempt_ms = now + 200'000;
        rt.failures = 7;
        rt.token_refused = true;
      }
      in.uploads[id] = rt;
      EXPECT_EQ(count_of<uploader::Heartbeat>(uploader::plan(in, true, true, now)), 0u);  // 1 ms early
      EXPECT_EQ(count_of<uploader::Heartbeat>(uploader::plan(in, true, true, now + 1)), c.beats ? 1u : 0u);
      // The planner sets this flag when it plans the heartbeat, and that is what keeps the next
      // call at the same time from planning a second one.
      EXPECT_EQ(in.uploads[id].heartbeat_busy, c.beats);
      EXPECT_EQ(count_of<uploader::Heartbeat>(uploader::plan(in, true, true, now + 1)), 0u);  // one at a time
    }
  }
}

TEST_F(PlanFixture, ActionsComeRecordingByRecordingAndTheTwoPutLimitIsPerRecording) {
  const std::string a = guid(50), b = guid(51), c = guid(52);
  // a and c are added before b, but the expected list runs 50, 51, 52: the order comes from the
  // ids, not from the time of adding.
  for (const auto& id : {a, c}) {
    Manifest& m = add(id, State::Recording);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(m.add_chunk(0, i, 10, now, 1.0));
  }
  Manifest& mb = add(b, State::Recording);
  ASSERT_TRUE(mb.add_chunk(0, 0, 10, now, 1.0));
  // Exactly at the limit the renewal is already due. It takes the place of the PUT for b, while a
  // and c go on as usual.
  mb.token_expires_ms = now + uploader::RENEW_BEFORE_MS;  // renewal due
  const auto actions = uploader::plan(inner, true, true, now);
  std::vector<std::string> got;
  for (const auto& act : actions) {
    // Turns each action into a short text such as "50 put 0", so that the order and the kind can
    // be compared in one list.
    got.push_back(std::visit(
        [](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          std::string kind = std::is_same_v<T, uploader::Heartbeat> ? "heartbeat"
                             : std::is_same_v<T, uploader::Renew>   ? "renew"
                             : std::is_same_v<T, uploader::Put>     ? "put"
                             : std::is_same_v<T, uploader::Reconcile> ? "reconcile"
                                                                      : "finalize";
          if constexpr (std::is_same_v<T, uploader::Put>) kind += " " + std::to_string(x.index);
          // The GUID has 36 characters, so position 34 leaves the last two, which are the number
          // given to guid().
          return x.meeting_id.substr(34) + " " + kind;
        },
        act));
  }
  // a and c get two PUTs each, four in one pass: the limit of two holds for each recording and not
  // for the whole pass.
  EXPECT_EQ(got, (std::vector<std::string>{"50 heartbeat", "50 put 0", "50 put 1", "51 heartbeat",
                                           "51 renew", "52 heartbeat", "52 put 0", "52 put 1"}));
}

// Three recordings that would each do something else, namely a PUT, a finalize and a reconcile.
// All of them have to wait while their token is being renewed.
TEST_F(PlanFixture, NothingButHeartbeatsIsPlannedWhileARenewalRuns) {
  const std::string rec = guid(53), stopped = guid(54), loaded = guid(55);
  Manifest& m1 = add(rec, State::Recording);
  ASSERT_TRUE(m1.add_chunk(0, 0, 10, now, 1.0));
  Manifest& m2 = add(stopped, State::Recording);
  ASSERT_TRUE(m2.add_chunk(0, 0, 10, now, 1.0));
  uploader::mark_uploaded(m2, {{0, 0}});
  ASSERT_TRUE(m2.apply(ManifestEvent::Stop, now));
  add(loaded, State::Interrupted);
  // Replaces the runtime that add() made with an empty one, in which the recording is not
  // reconciled yet.
  inner.uploads[loaded] = uploader::UpRt{};  // not reconciled yet
  for (const auto& id : {rec, stopped, loaded}) inner.manifests[id].token_expires_ms = now + 60'000;

  const auto first = uploader::plan(inner, true, true, now);
  EXPECT_EQ(count_of<uploader::Renew>(first), 3u);
  EXPECT_EQ(count_of<uploader::Heartbeat>(first), 1u);
  // Three renewals and one heartbeat. The heartbeat is for rec, the one recording of the three
  // that is still in the Recording state.
  EXPECT_EQ(first.size(), 4u);
  // Later passes while the renewals are under way: still nothing else.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(uploader::plan(inner, true, true, now + i * 1000).empty());
  }
  // The renewals answered: the work each recording waited for follows.
  for (const auto& id : {rec, stopped, loaded}) {
    // Plays the end of a renewal: the flag is cleared and the expiry moves two hours ahead. With
    // the old expiry of 60 s another renewal would be planned.
    inner.uploads[id].renewing = false;
    inner.manifests[id].token_expires_ms = now + 7'200'000;
  }
  // No further heartbeat comes with the waiting work: four seconds have passed since the last one
  // was planned, not five minutes.
  const auto after = uploader::plan(inner, true, true, now + 4000);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<uploader::Put>(after[0]));
  EXPECT_TRUE(std::holds_alternative<uploader::Finalize>(after[1]));
  EXPECT_TRUE(std::holds_alternative<uploader::Reconcile>(after[2]));
}

TEST_F(PlanFixture, PassWithoutRecordingsFolderPlansNothing) {
  const std::string id = guid(56);
  Manifest& m = add(id, State::Recording);
  ASSERT_TRUE(m.add_chunk(0, 0, 10, now, 1.0));
  // The Recorder's root is left unset, which is the state before a recordings folder is known.
  auto rec = std::make_shared<tamo_recorder::Recorder>();
  rec->inner = inner;
  // Differs from last_online. A pass that got as far as the network check would take the change
  // over and set dirty, and the checks below would see both.
  rec->inner.online = false;
  base::ManualClock clock(now);
  uploader::App app;
  app.rec = rec;
  app.clock = &clock;
  // Fails the test as soon as any command arrives, so a request cannot go by unnoticed.
  app.engine = [](std::string_view, const json&) -> std::expected<json, std::string> {
    ADD_FAILURE() << "no request without a recordings folder";
    return std::unexpected(std::string("unavailable"));
  };
  EXPECT_TRUE(uploader::tick(app).empty());
  EXPECT_TRUE(rec->inner.last_online);  // the pass stopped before looking at the network
  EXPECT_FALSE(rec->inner.dirty);
  EXPECT_FALSE(rec->inner.uploads.at(id).heartbeat_busy);
  // Nor does a PUT result change anything then.
  rec->inner.uploads.at(id).in_flight.insert({0, 0});
  uploader::on_put_result(app, id, 0, 0, 200);
  // The part stays in flight and the chunk stays pending: without a folder the result could not be
  // saved, and the call leaves everything as it was.
  EXPECT_EQ(rec->inner.uploads.at(id).in_flight.size(), 1u);
  EXPECT_EQ(rec->inner.manifests.at(id).pending_chunks(), 1u);
}

// --- upload events ---

TEST_F(UploaderTest, MalformedUploadEventsAreIgnored) {
  const std::string id = guid(25);
  new_recording(id);
  add_chunk(id, 0, 0);
  // Puts the part in flight by hand. An event that was accepted by mistake would take it out, and
  // so be noticed.
  with_inner([&](auto& in) { in.uploads.at(id).in_flight.insert({0, 0}); });
  // An id that is no GUID, a negative segment, an index with a fraction, a segment given as text,
  // and an event of another type. Each has one fault; the other fields would be accepted.
  const std::vector<json> bad = {
      {{"type", "upload"}, {"meetingId", "x"}, {"segment", 0}, {"index", 0}, {"status", 200}},
      {{"type", "upload"}, {"meetingId", id}, {"segment", -1}, {"index", 0}, {"status", 200}},
      {{"type", "upload"}, {"meetingId", id}, {"segment", 0}, {"index", 1.5}, {"status", 200}},
      {{"type", "upload"}, {"meetingId", id}, {"segment", "0"}, {"index", 0}, {"status", 200}},
      {{"type", "chunk"}, {"meetingId", id}, {"segment", 0}, {"index", 0}, {"status", 200}},
  };
  for (const auto& ev : bad) uploader::on_upload_event(app, ev);
  EXPECT_EQ(rt(id)->in_flight.size(), 1u);
  EXPECT_EQ(manifest(id).pending_chunks(), 1u);
  // Upper-case id is the same recording; a missing status counts as 0 (retry).
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  uploader::on_upload_event(app, {{"type", "upload"}, {"meetingId", upper}, {"segment", 0}, {"index", 0}});
  EXPECT_TRUE(rt(id)->in_flight.empty());
  EXPECT_EQ(rt(id)->failures, 1u);
}

// --- the result of one PUT ---

struct PutResultCase {
  std::uint16_t status;
  // Success marks the chunk and resets the failures, Token sets the expiry to 0, Fatal ends in
  // Error, and Retry adds a failure and a wait.
  enum Class { Success, Token, Fatal, Retry } cls;
};

TEST_F(UploaderTest, PutResultIsClassedByItsStatus) {
  using C = PutResultCase;
  // The borders count: 299 is still a success, while 100 and the redirects are not. 403 is retried
  // here, although it ends the renewals when it answers one.
  const std::vector<PutResultCase> cases = {
      {200, C::Success}, {201, C::Success}, {299, C::Success}, {401, C::Token},
      {400, C::Fatal},   {404, C::Fatal},   {409, C::Fatal},   {413, C::Fatal},
      {0, C::Retry},     {100, C::Retry},   {304, C::Retry}, {302, C::Retry},
      {402, C::Retry},   {403, C::Retry},   {405, C::Retry},   {408, C::Retry},
      {410, C::Retry},   {412, C::Retry},   {414, C::Retry},   {500, C::Retry},
      {999, C::Retry},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new recording for each case, from guid(100) on, so that an Error or a backoff from one
    // case does not reach the next.
    const std::string id = guid(100 + n++);
    new_recording(id);
    add_chunk(id, 0, 0);
    add_chunk(id, 0, 1);
    const std::uint64_t expiry = *manifest(id).token_expires_ms;
    with_inner([&](auto& in) {
      // Two parts are in flight and one is answered. The other has to stay, which shows that the
      // result applies to its own part alone.
      in.uploads.at(id).in_flight = {{0, 0}, {0, 1}};
      // Starting from 3 keeps the outcomes apart: 0 after a success, 4 after a retry, and still 3
      // after a refused token or a fatal answer.
      in.uploads.at(id).failures = 3;
      in.dirty = false;
    });
    // Called directly, without a request, so codes can be tried that a server would hardly send,
    // such as 999 or 0.
    uploader::on_put_result(app, id, 0, 0, c.status);
    const auto r = rt(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->in_flight, (std::set<Part>{{0, 1}}));  // that part leaves, whatever the result
    const Manifest m = manifest(id);
    EXPECT_EQ(m.pending_chunks(), c.cls == C::Success ? 1u : 2u);
    EXPECT_EQ(r->failures, c.cls == C::Success ? 0u : c.cls == C::Retry ? 4u : 3u);
    if (c.cls == C::Retry) {
      // The fourth failure in a row: 2, 4, 8 and then 16 seconds.
      EXPECT_EQ(r->next_attempt_ms, now() + 16'000);
    }
    EXPECT_EQ(m.token_expires_ms, c.cls == C::Token ? 0u : expiry);
    EXPECT_EQ(m.state, c.cls == C::Fatal ? State::Error : State::Recording);
    if (c.cls == C::Fatal) {
      EXPECT_EQ(m.error, "upload");
    }
    // Every outcome marks the state as changed, a retry and a 401 included.
    with_inner([&](auto& in) { EXPECT_TRUE(in.dirty); });
    const auto on_disk = recorder_core::manifest::parse(base::read_file(root / id / "manifest.json").value_or(""));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->pending_chunks(), m.pending_chunks());  // saved when it changed
    EXPECT_EQ(on_disk->state, m.state);
    EXPECT_EQ(on_disk->token_expires_ms, expiry);              // a 401 stays in memory
    // Without this idle() would stay false, and the wait in TearDown would run into its time
    // limit.
    with_inner([&](auto& in) { in.uploads.at(id).in_flight.clear(); });  // (0, 1) never went out
  }
}

TEST_F(UploaderTest, PutResultOfAnUnknownRecordingMakesNoEntry) {
  // A late answer can come for a recording that has been removed. It must not bring the recording
  // back as an empty entry in either map.
  uploader::on_put_result(app, guid(120), 0, 0, 200);
  with_inner([&](auto& in) {
    EXPECT_TRUE(in.uploads.empty());
    EXPECT_TRUE(in.manifests.empty());
  });
}

// --- answers that are retried ---

struct RetryCase {
  int status;
  std::string body;
};

class FinalizeRetried : public UploaderTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FinalizeRetried, BacksOffAndFinalizesLater) {
  const std::string id = guid(121);
  new_recording(id);
  const std::string bytes = add_chunk(id, 0, 0);
  with_inner([&](auto& in) { uploader::mark_uploaded(in.manifests.at(id), {{0, 0}}); });
  // The service has the chunk, so the second finalize succeeds once the scripted answer has been
  // used up.
  svc.seed_chunk(id, {0, 0}, bytes);
  apply(id, ManifestEvent::Stop);
  const auto expiry = manifest(id).token_expires_ms;
  svc.script({Route::Finalize, id, std::nullopt, Answer{GetParam().status, GetParam().body}});
  EXPECT_EQ(count_of<uploader::Finalize>(pass()), 1u);
  ASSERT_EQ(svc.log(Route::Finalize).at(0).status, GetParam().status);
  const auto r = rt(id);
  ASSERT_TRUE(r.has_value());
  // If the flag stayed set, no later pass would plan the finalize again and the recording would
  // remain in Uploading.
  EXPECT_FALSE(r->finalizing);
  EXPECT_EQ(r->failures, 1u);
  EXPECT_EQ(r->next_attempt_ms, now() + 2000);
  const Manifest m = manifest(id);
  EXPECT_EQ(m.state, State::Uploading);
  EXPECT_EQ(m.pending_chunks(), 0u);
  EXPECT_EQ(m.token_expires_ms, expiry);  // not taken for a refused token
  // One second after the failure is too early; the pass one second later meets the wait of 2 s.
  EXPECT_TRUE(next_pass().empty());
  EXPECT_EQ(count_of<uploader::Finalize>(next_pass()), 1u);
  EXPECT_EQ(svc.log(Route::Finalize).at(1).status, 200);
  EXPECT_EQ(manifest(id).state, State::Done);
}

// The four bodies with 409 name no part that could be sent again: an empty list, no list, an entry
// without an index, and no JSON. Such an answer is treated like a 500, with a wait and another
// finalize.
INSTANTIATE_TEST_SUITE_P(Answers, FinalizeRetried,
                         ::testing::Values(RetryCase{403, "{}"}, RetryCase{500, ""}, RetryCase{302, ""},
                                           RetryCase{409, R"({"fehlend":[]})"}, RetryCase{409, "{}"},
                                           RetryCase{409, R"({"fehlend":[{"segment":0}]})"},
                                           RetryCase{409, "not json"}));

class ReconcileUnusableList : public UploaderTest, public ::testing::WithParamInterface<std::string> {};

// A 200 whose list cannot be read still ends the reconcile. Sending chunks that the service may
// already have costs traffic, whereas waiting for a better list could hold the upload up for good.
TEST_P(ReconcileUnusableList, CountsAsNothingHeldAndLetsTheUploadsGo) {
  const std::string id = guid(122);
  new_recording(id, /*fresh=*/false);
  add_chunk(id, 0, 0);
  add_chunk(id, 0, 1);
  apply(id, ManifestEvent::Interrupt);
  // The index operator makes the entry that a restarted recording does not have yet. The 3
  // failures are there to show that they are cleared; next_attempt_ms is not set, so the pass does
  // not wait.
  with_inner([&](auto& in) { in.uploads[id].failures = 3; });
  svc.script({Route::Chunks, id, std::nullopt, Answer{200, GetParam()}});
  pass();
  const auto r = rt(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->reconciled);
  EXPECT_EQ(r->failures, 0u);
  EXPECT_EQ(manifest(id).uploaded_chunks(), 0u);
  // With nothing marked as held, both chunks are still pending and fill both slots.
  EXPECT_EQ(count_of<uploader::Put>(next_pass()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReconcileUnusableList,
                         ::testing::Values(R"({"chunks":"x"})", R"({"chunks":{"segment":0,"index":0}})", "{}",
                                           R"([{"segment":0,"index":0}])", "not json", ""));

// --- a recording of the meeting service ---

TEST_F(UploaderTest, AttachedRecordingIsKnownToTheServicesByItsRemoteId) {
  const std::string id = guid(123);
  const std::string remote = "abcdef00-0000-4000-8000-000000000123";
  new_recording(id, /*fresh=*/false);
  // The token is made for the remote id and lies in the folder of the local one. The local id
  // names the files, the remote id goes into the addresses.
  const std::string tok = RecordingService::make_token(remote, now() + 7'200'000);
  svc.allow_token(remote, tok);
  ASSERT_TRUE(base::write_atomic(root / id / "upload-token", tok));
  with_inner([&](auto& in) {
    in.manifests.at(id).local = true;
    in.manifests.at(id).remote_id = remote;
  });
  const std::string bytes = add_chunk(id, 0, 0);

  // The recording is still running and has no runtime entry, so the heartbeat and the question
  // about held parts come in the same pass.
  auto first = pass();
  EXPECT_EQ(count_of<uploader::Heartbeat>(first), 1u);
  EXPECT_EQ(count_of<uploader::Reconcile>(first), 1u);
  const auto get = svc.log(Route::Chunks).at(0);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.header("x-upload-token"), tok);
  EXPECT_EQ(get.header("content-type"), "");  // no body, no type
  EXPECT_EQ(get.body_bytes, 0u);

  // A renewal: the new token names the remote id and is taken.
  with_inner([&](auto& in) { in.manifests.at(id).token_expires_ms = now() + 60'000; });
  // Brings the expiry close enough for a renewal. The check of the returned token has to compare
  // against the remote id; against the local one the token would look like a foreign one.
  auto second = next_pass();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uploader::Renew>(second[0]));
  const auto renewed = svc.renewed_tokens(remote);
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(token_file(id), renewed[0]);
  EXPECT_EQ(manifest(id).token_expires_ms, recorder_core::check::token_expiry_ms(renewed[0], remote));

  EXPECT_EQ(count_of<uploader::Put>(next_pass()), 1u);
  apply(id, ManifestEvent::Stop);
  EXPECT_EQ(count_of<uploader::Finalize>(next_pass()), 1u);
  EXPECT_EQ(manifest(id).state, State::Done);

  const auto job = svc.job(remote);
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->finalized);
  EXPECT_EQ(job->chunks, (std::map<Part, std::string>{{{0, 0}, bytes}}));
  // Nothing reached the service under the local id, so no second job came into being.
  EXPECT_FALSE(svc.job(id).has_value());
  for (const auto& e : svc.log()) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.id, remote);
    // 404 is accepted for the reconcile alone: it is sent before the first chunk has created the
    // job.
    EXPECT_TRUE(e.status / 100 == 2 || (e.route == Route::Chunks && e.status == 404)) << e.status;
  }
  EXPECT_EQ(svc.log().size(), 5u);  // heartbeat, reconcile, renewal, PUT, finalize
}

// --- the live state's flag ---

TEST_F(UploaderTest, NetworkChangesAndOutcomesMarkTheStateChangedHeartbeatsDoNot) {
  const std::string id = guid(124);
  new_recording(id);
  // Clears what the set-up may have left, so that the flag seen after the pass comes from the
  // pass.
  with_inner([](auto& in) { in.dirty = false; });
  ASSERT_EQ(count_of<uploader::Heartbeat>(pass()), 1u);
  // A heartbeat and its answer change nothing that is shown, so they do not cause an update of the
  // display.
  with_inner([](auto& in) { EXPECT_FALSE(in.dirty); });

  with_inner([](auto& in) { in.online = false; });
  EXPECT_TRUE(next_pass().empty());
  with_inner([](auto& in) {
    EXPECT_TRUE(in.dirty);
    // The pass keeps the network state it saw last and compares with it. A change is reported
    // once; the next pass, still offline, leaves the flag alone.
    EXPECT_FALSE(in.last_online);
    in.dirty = false;
  });
  next_pass();
  with_inner([](auto& in) { EXPECT_FALSE(in.dirty); });  // unchanged: nothing to show
  // Online and Wi-Fi change together here. Both remembered values have to follow, and the flag is
  // set.
  with_inner([](auto& in) {
    in.online = true;
    in.wifi = false;
  });
  next_pass();
  with_inner([](auto& in) {
    EXPECT_TRUE(in.dirty);
    EXPECT_TRUE(in.last_online);
    EXPECT_FALSE(in.last_wifi);
    in.dirty = false;
  });

  // After a restart the recording is reconciled: that outcome is shown.
  with_inner([&](auto& in) { in.uploads.erase(id); });
  auto again = next_pass();
  EXPECT_EQ(count_of<uploader::Reconcile>(again), 1u);
  with_inner([](auto& in) { EXPECT_TRUE(in.dirty); });
}

// --- clean-up and expiry ---

TEST_F(UploaderTest, CleanUpKeepsTheManifestAndSubfolders) {
  const std::string id = guid(26);
  // A subfolder with a name that means nothing to the clean-up, to show that it removes files and
  // leaves folders alone.
  fs::create_directories(root / id / "sub");
  for (const char* f : {"manifest.json", "s0-0.aac", "upload-token", "activity-token", "manifest.tmp"}) {
    std::ofstream(root / id / f) << "x";
  }
  // With the audio kept, the upload token goes, since the upload is over, while the chunk and the
  // activity token stay.
  uploader::clean_up_done(root, id, /*keep_audio=*/true);
  EXPECT_FALSE(fs::exists(root / id / "upload-token"));
  EXPECT_TRUE(fs::exists(root / id / "s0-0.aac"));
  EXPECT_TRUE(fs::exists(root / id / "activity-token"));
  // Run a second time on the same folder, now without keeping the audio. The token file is already
  // gone by then, which must not disturb it.
  uploader::clean_up_done(root, id, false);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root / id)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"manifest.json", "sub"}));
}

TEST_F(UploaderTest, ExpiredUploadsAreRemovedAfterADay) {
  const std::uint64_t t = now();
  std::map<std::string, Manifest> ms;
  // Puts a finished recording into the map and onto the disk, done_ago milliseconds old. Both have
  // to exist, because the removal is checked in both places.
  auto make = [&](int n, std::uint64_t done_ago, bool local) {
    const std::string id = guid(30 + n);
    Manifest m = Manifest::create(id, recorder_core::source::Quality::Voice, false, false, t);
    m.state = State::Done;
    m.done_ms = t - done_ago;
    m.local = local;
    fs::create_directories(root / id);
    std::ofstream(root / id / "manifest.json") << "x";
    ms[id] = m;
    return id;
  };
  // A day has 86,400,000 ms. One millisecond less and the recording stays; at exactly one day it
  // goes.
  const auto young = make(0, 86'399'999, false);
  const auto old = make(1, 86'400'000, false);
  // Ten days old and still kept: a local recording does not expire, whatever its age.
  const auto local = make(2, 10 * 86'400'000ULL, true);
  Manifest future = Manifest::create(guid(33), recorder_core::source::Quality::Voice, false, false, t);
  future.state = State::Done;
  // Finished five seconds in the future, as after the clock was set back. In unsigned arithmetic t
  // - done_ms would wrap to a huge age, so this case has to be caught and the entry kept.
  future.done_ms = t + 5'000;
  ms[guid(33)] = future;
  uploader::remove_expired(root, ms, t);
  EXPECT_TRUE(ms.contains(young));
  EXPECT_FALSE(ms.contains(old));
  EXPECT_TRUE(ms.contains(local));
  EXPECT_TRUE(ms.contains(guid(33)));
  EXPECT_TRUE(fs::exists(root / young));
  EXPECT_FALSE(fs::exists(root / old));
  EXPECT_TRUE(fs::exists(root / local));
}

TEST_F(UploaderTest, ExpiryNeverTurnsAnUncheckedIdIntoAPath) {
  // A manifest whose meeting id walks out of the recordings folder.
  fs::create_directories(root / "victim");
  std::ofstream(root / "victim" / "keep") << "x";
  std::map<std::string, Manifest> ms;
  Manifest m = Manifest::create("x", recorder_core::source::Quality::Voice, false, false, 0);
  // The id contains ".." and separators and is not a GUID. It must not be joined to the recordings
  // folder for a removal.
  m.meeting_id = "../" + root.filename().string() + "/victim";
  m.state = State::Done;
  m.done_ms = 0;
  ms[m.meeting_id] = m;
  uploader::remove_expired(root / "recordings", ms, now());
  // The expired entry leaves the map even so. Refusing the path concerns the disk and does not
  // keep the entry alive.
  EXPECT_TRUE(ms.empty());
  EXPECT_TRUE(fs::exists(root / "victim" / "keep"));
  // The clean-up is handed the same id directly, without going through the expiry, so it has to
  // check the id for itself.
  uploader::clean_up_done(root / "recordings", m.meeting_id, false);
  EXPECT_TRUE(fs::exists(root / "victim" / "keep"));
}

// --- the planner thread ---

TEST_F(UploaderTest, PlannerThreadRunsOncePerSecondOfTheClock) {
  const std::string id = guid(40);
  new_recording(id);
  std::thread planner = uploader::start(app);
  // A sleeper on the clock means that the planner thread has reached its wait. Advancing the clock
  // from then on wakes it for a pass.
  ASSERT_TRUE(svc.wait_until([&] { return clock.sleepers() > 0; }));
  // The thread waits before its first pass, so nothing has been sent yet although a heartbeat is
  // due.
  EXPECT_TRUE(svc.log().empty());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(svc.wait_until([&] { return svc.count(Route::Heartbeat) == 1; }));
  // Added while the planner may already be on its way back to sleep. The chunk goes out at the
  // latest with the next second of the clock.
  add_chunk(id, 0, 0);
  ASSERT_TRUE(svc.wait_until([&] { return clock.sleepers() > 0; }));
  clock.advance(std::chrono::seconds(1));
  // Waits for the result too and not just for the request, so the test does not go on while the
  // PUT is still marked as in flight.
  ASSERT_TRUE(svc.wait_until([&] { return svc.count(Route::Put) == 1 && idle(); }));
  // The flag alone does not wake the thread. It sleeps on the manual clock, so the clock has to
  // move once more before the thread can see the flag and return.
  app.control->stop = true;
  ASSERT_TRUE(svc.wait_until([&] { return clock.sleepers() > 0; }));
  clock.advance(std::chrono::seconds(1));
  // Has to come before the end of the test: a std::thread that is destroyed while still joinable
  // ends the program, and the planner uses this fixture's clock.
  planner.join();
}

}  // namespace
