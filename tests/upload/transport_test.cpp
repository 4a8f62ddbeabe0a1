// The HTTP transport against the loopback recording service: what is sent, what comes
// back, what is refused before anything is sent, and the upload events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/bytes.hpp"
#include "support/recording_service.hpp"
#include "tamo_recorder/transport.hpp"

namespace {

using base::json;
using support::Answer;
using support::RecordingService;
using support::Route;
using support::Script;

// A well-formed GUID that serves as the job id in the request paths and as the meetingId in the
// upload events. SetUp allows the token "tok" for it, so requests carrying that pair get past the
// service's token check.
const std::string kId = "3f2a6c1e-9b7d-4e5f-8a1b-2c3d4e5f6a7b";

// A loopback port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port. The bind has to come before getsockname, which
  // then reads the chosen number back into addr.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, hence ntohs. No listen call was made on the
  // socket, so a connection to this port is refused at once instead of hanging.
  return ntohs(addr.sin_port);
}

// Collects the upload events the transport delivers.
struct Events {
  // Guards events and threads. The sink writes them on whichever thread the transport delivers on,
  // while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;
  // Ids of the threads the sink has run on. It is a set, so 24 events delivered by one thread
  // leave a size of 1.
  std::set<std::thread::id> threads;

  void install() {
    // The callback keeps a pointer to this object, so the sink has to be taken out again before
    // the object is destroyed; TearDown does that while the fixture still exists.
    macos::set_upload_sink([this](const json& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  // Returns true as soon as n or more events are there and false on timeout. Since more than n
  // also counts, a test that needs an exact number has to check the size of a snapshot as well.
  bool wait_for_count(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can look through it while further events
  // arrive.
  std::vector<json> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Each test starts from a reset service, a sink that collects into its own Events, and its own
// folder. The service itself is one object shared by the tests of this suite, so whatever a test
// scripts or delays there has to be undone by the reset in the next SetUp.
class TransportTest : public ::testing::Test {
 protected:
  // One service for the whole program: starting and stopping servers per test would
  // wait for the kept-alive connections each time.
  static void SetUpTestSuite() { shared = new RecordingService(); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // The reset comes before the token is allowed and before the test sends anything, because the
  // tests count requests from zero, for example exactly one entry for Route::Chunks.
  void SetUp() override {
    service.reset();
    service.allow_token(kId, "tok");
    events.install();
    // The process id and the test's name keep two runs, or two tests running side by side, out of
    // each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("tamo-transport-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  // The sink goes first because it points into this fixture's events. A caller wait of 0 does not
  // mean "do not wait": it puts the ordinary wait back after a test has shortened it.
  void TearDown() override {
    macos::set_upload_sink({});
    macos::set_caller_wait_for_tests(std::chrono::milliseconds(0));
    std::filesystem::remove_all(dir);
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned to the caller.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // A complete, acceptable description, in which the tests then spoil or remove one field at a
  // time. The address and the fields agree: segment 2 and index 5 give ".../chunks/2/5" together
  // with "segment": 2 and "index": 5.
  json upload_args(const std::string& file, std::uint64_t segment, std::uint64_t index) {
    return {{"url", service.recording_base() + "/jobs/" + kId + "/chunks/" +
                        std::to_string(segment) + "/" + std::to_string(index)},
            {"file", file},
            {"meetingId", kId},
            {"segment", segment},
            {"index", index},
            {"headers", {{"X-Upload-Token", "tok"}, {"Content-Type", "application/octet-stream"}}}};
  }

  static RecordingService* shared;
  // Bound when the fixture object is constructed. GoogleTest runs SetUpTestSuite before it
  // constructs the first fixture of the suite, so the pointer is already set here.
  RecordingService& service = *shared;
  Events events;
  std::filesystem::path dir;
};

RecordingService* TransportTest::shared = nullptr;

// The value of "B" is the number 2, not a string, and the header is left out rather than converted
// to "2". The two string headers around it still go out.
TEST_F(TransportTest, GetWithoutMethodSendsOnlyStringHeaders) {
  auto answer = macos::request({{"url", service.recording_base() + "/jobs/" + kId + "/chunks"},
                                {"headers", {{"X-Upload-Token", "tok"}, {"B", 2}, {"A", "1"}}}});
  ASSERT_EQ(service.count(Route::Chunks), 1u);
  const auto logged = service.log(Route::Chunks)[0];
  EXPECT_EQ(logged.method, "GET");
  EXPECT_EQ(logged.header("A"), "1");
  EXPECT_EQ(logged.headers.count("b"), 0u);
  EXPECT_EQ(logged.header("X-Upload-Token"), "tok");
  EXPECT_EQ(answer["status"], 404);  // no job yet
  EXPECT_TRUE(answer["body"].is_string());
}

TEST_F(TransportTest, LaterHeaderOfTheSameNameReplacesTheEarlierValue) {
  // "X-Upload-Token" sorts before "x-upload-token": the second one's value wins, sent once.
  macos::request({{"url", service.recording_base() + "/jobs/" + kId + "/chunks"},
                  {"headers", {{"X-Upload-Token", "wrong"}, {"x-upload-token", "tok"}}}});
  ASSERT_EQ(service.count(Route::Chunks), 1u);
  const auto logged = service.log(Route::Chunks)[0];
  EXPECT_EQ(logged.headers.count("x-upload-token"), 1u);
  EXPECT_EQ(logged.header("x-upload-token"), "tok");
  // 404 is the answer for an accepted token without a job, so the service did take the second
  // value.
  EXPECT_EQ(logged.status, 404);
}

TEST_F(TransportTest, PostSendsTheBodyAsUtf8Bytes) {
  // The text holds two characters of two bytes each. Comparing the logged body with this string
  // byte for byte shows that nothing was re-encoded on the way.
  const std::string body = "{\"k\":\"gr\xC3\xBC\xC3\x9F\"}";
  auto answer = macos::request(
      {{"method", "POST"},
       {"url", service.api_base() + "/api/public/notiz-meetings/" + kId + "/lebenszeichen"},
       {"headers", {{"X-Upload-Token", "tok"}, {"Content-Type", "application/json"}}},
       {"body", body}});
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "{}");
  const auto logged = service.log(Route::Heartbeat).at(0);
  EXPECT_EQ(logged.method, "POST");
  EXPECT_EQ(logged.body, body);
  EXPECT_EQ(logged.header("content-type"), "application/json");
}

// An object as the body is not serialised to JSON text. The POST still goes out, with zero body
// bytes.
TEST_F(TransportTest, BodyThatIsNotAStringSendsNoBody) {
  macos::request({{"method", "POST"},
                  {"url", service.api_base() + "/api/public/notiz-meetings/" + kId + "/lebenszeichen"},
                  {"headers", {{"X-Upload-Token", "tok"}}},
                  {"body", {{"a", 1}}}});
  const auto logged = service.log(Route::Heartbeat).at(0);
  EXPECT_EQ(logged.body_bytes, 0u);
}

// The limit counts characters, not bytes: of 70,000 two-byte characters 65,536 remain, which is
// 131,072 bytes. A limit in bytes would leave half of that.
TEST_F(TransportTest, AnswerTextIsCutTo65536Characters) {
  std::string big;
  for (int i = 0; i < 70'000; ++i) big += "\xC3\xA9";  // 70,000 two-byte characters
  service.script({Route::Other, "", std::nullopt, Answer{200, big}});
  auto answer = macos::request({{"url", service.recording_base() + "/big"}});
  EXPECT_EQ(answer["status"], 200);
  const std::string text = answer["body"];
  EXPECT_EQ(text.size(), 65'536u * 2);
  // Comparing with the prefix also shows that the cut falls between two characters and that
  // nothing is appended to mark it.
  EXPECT_EQ(text, big.substr(0, 65'536u * 2));
}

TEST_F(TransportTest, InvalidUtf8InTheAnswerBecomesReplacementCharacters) {
  // The literal is split after \xFF because a hex escape takes in as many hex digits as follow,
  // and "b" is one of them.
  service.script({Route::Other, "", std::nullopt, Answer{500, "a\xFF" "b\xE2\x82"}});
  auto answer = macos::request({{"url", service.recording_base() + "/bad"}});
  EXPECT_EQ(answer["status"], 500);
  // The stray FF gives one replacement character. The two bytes E2 82, the start of a three-byte
  // character that never ends, give one together, not two. The body of a 500 is passed on like
  // that of a 200.
  EXPECT_EQ(answer["body"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(TransportTest, RedirectIsAnAnswerAndIsNotFollowed) {
  // The target lies on the same recording service, under its other base address, so a client that
  // followed the redirect would leave a second entry in the log.
  service.script({Route::Other, "", std::nullopt,
                  Answer{302, "", std::chrono::milliseconds(0),
                         {{"Location", service.api_base() + "/elsewhere"}}}});
  auto answer = macos::request({{"url", service.recording_base() + "/moved"},
                                {"headers", {{"X-Upload-Token", "tok"}}}});
  EXPECT_EQ(answer["status"], 302);
  for (const auto& e : service.log()) EXPECT_NE(e.path, "/elsewhere");
  EXPECT_EQ(service.log().size(), 1u);
}

TEST_F(TransportTest, UnusableUrlGivesTheEmptyAnswerWithoutAnyConnection) {
  const std::string port = std::to_string(std::stoi(service.recording_base().substr(17)));
  // Most of these addresses name the port of the running service, so a request that slipped
  // through would show up in its log, which has to stay empty at the end.
  const std::vector<json> cases = {
      json::object(),                                             // no url
      {{"url", 5}},                                               // not a string
      {{"url", ""}},                                              // empty
      {{"url", "http://127.0.0.1:" + port + "/a b"}},             // a space
      {{"url", "127.0.0.1:" + port + "/jobs"}},                   // no scheme
      {{"url", "http://[127.0.0.1:" + port + "/jobs"}},           // broken host
      {{"url", "ftp://127.0.0.1:" + port + "/jobs"}},             // not http or https
      {{"url", "file:///etc/hostname"}},                          // a local file
      {{"url", "http://127.0.0.1:" + port + "/x"}, {"method", "GE T"}},  // method not a token
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump());
    auto answer = macos::request(args);
    EXPECT_EQ(answer, (json{{"status", 0}, {"body", ""}}));
  }
  EXPECT_TRUE(service.log().empty());
}

TEST_F(TransportTest, HeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  // Control characters in a value, and a space, a colon or a line break in a name. The value with
  // a NUL is built with an explicit length of 4, since a plain literal would end at the NUL.
  const std::vector<json> headers = {
      {{"X-Upload-Token", "tok\r\nX-Evil: 1"}},
      {{"X-Upload-Token", "tok\n"}},
      {{"X-Upload-Token", "t\tok"}},
      {{"X-Upload-Token", std::string("to\0k", 4)}},
      {{"X-Upload-Token", "tok\xC2\x85"}},  // NEL, a C1 control
      {{"Bad Name", "v"}},
      {{"Bad:Name", "v"}},
      {{"Bad\r\nName", "v"}},
  };
  const std::string file = write_file("s0-0.aac", "abc");
  for (const auto& h : headers) {
    SCOPED_TRACE(h.dump());
    auto answer = macos::request({{"url", service.recording_base() + "/jobs/" + kId + "/chunks"},
                                  {"headers", h}});
    // The same bad header is reported in two ways: a request gives the empty answer with status 0,
    // while an upload is not started and returns the error "unavailable".
    EXPECT_EQ(answer, (json{{"status", 0}, {"body", ""}}));
    auto args = upload_args(file, 0, 0);
    args["headers"] = h;
    auto started = macos::upload_file(args);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "unavailable");
  }
  EXPECT_TRUE(service.log().empty());
  // An upload that was refused at the call delivers no event. The caller learns of it from the
  // return value alone, whereas a started upload reports later through the sink.
  EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(TransportTest, RefusedConnectionGivesStatusZero) {
  auto answer = macos::request({{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"}});
  EXPECT_EQ(answer["status"], 0);
  EXPECT_EQ(answer["body"], "");
}

TEST_F(TransportTest, CallerStopsWaitingAndTheLateAnswerIsDropped) {
  macos::set_caller_wait_for_tests(std::chrono::milliseconds(200));
  // The answer comes after 1,500 ms and the caller gives up after 200 ms, so the wait is over well
  // before the service has replied.
  service.script({Route::Other, "", std::nullopt, Answer{200, "late", std::chrono::milliseconds(1500)}});
  auto answer = macos::request({{"url", service.recording_base() + "/slow"}});
  EXPECT_EQ(answer, (json{{"status", 0}, {"body", ""}}));
  // The transfer ran on and was answered; nothing of it reaches a later request.
  ASSERT_TRUE(service.wait_until([&] { return service.log().at(0).status == 200; }));
  // The ordinary wait has to be back before the next request, whose 404 shows that it got its own
  // answer and not the late 200.
  macos::set_caller_wait_for_tests(std::chrono::milliseconds(0));
  auto next = macos::request({{"url", service.recording_base() + "/jobs/" + kId + "/chunks"},
                              {"headers", {{"X-Upload-Token", "tok"}}}});
  EXPECT_EQ(next["status"], 404);
}

TEST_F(TransportTest, UploadStreamsTheFileAndReportsOneEvent) {
  // 3 MiB plus 17 bytes is 3,145,745 bytes. The odd 17 at the end would be missing if the last,
  // partly filled block were lost.
  const std::string bytes = support::filler_bytes(3 * 1024 * 1024 + 17, 7);
  const std::string file = write_file("s2-5.aac", bytes);
  auto started = macos::upload_file(upload_args(file, 2, 5));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, (json{{"ok", true}}));
  ASSERT_TRUE(events.wait_for_count(1));
  const auto ev = events.snapshot().at(0);
  // The whole event is compared, so an extra or a missing field fails as well as a wrong value.
  EXPECT_EQ(ev, (json{{"type", "upload"}, {"meetingId", kId}, {"segment", 2}, {"index", 5}, {"status", 200}}));
  const auto job = service.job(kId);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->chunks.contains({2, 5}));
  // Written as a comparison inside EXPECT_TRUE, so a mismatch does not print three megabytes of
  // bytes twice.
  EXPECT_TRUE(job->chunks.at({2, 5}) == bytes);
  const auto logged = service.log(Route::Put).at(0);
  EXPECT_EQ(logged.method, "PUT");
  EXPECT_EQ(logged.header("content-type"), "application/octet-stream");
  EXPECT_EQ(logged.header("x-upload-token"), "tok");
  // An empty value stands for an absent header: the client does not ask for a "100 Continue"
  // before it sends the body.
  EXPECT_EQ(logged.header("expect"), "");
}

// A missing file is not found out at the call. The upload counts as started, and the failure
// arrives as an event with status 0, like a failed connection.
TEST_F(TransportTest, UploadOfAMissingFileIsStartedAndReportsStatusZeroOnce) {
  auto started = macos::upload_file(upload_args((dir / "s0-9.aac").string(), 0, 9));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(events.wait_for_count(1));
  // One more upload that does go out, so that a second event for the first would show.
  macos::upload_file(upload_args(write_file("s0-1.aac", "z"), 0, 1));
  ASSERT_TRUE(events.wait_for_count(2));
  const auto evs = events.snapshot();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["index"], 9);
  EXPECT_EQ(evs[0]["status"], 0);
  EXPECT_EQ(evs[1]["index"], 1);
  EXPECT_EQ(evs[1]["status"], 200);
  // The upload without a file made no request at all; the one PUT is that of s0-1.aac.
  EXPECT_EQ(service.count(Route::Put), 1u);
}

// The transport gives a 409 no meaning of its own. Deciding between retry and error is left to
// whoever receives the event.
TEST_F(TransportTest, UploadStatusIsPassedOnUnchanged) {
  service.script({Route::Put, kId, support::Part{0, 3}, Answer{409, "{}"}});
  macos::upload_file(upload_args(write_file("s0-3.aac", "abc"), 0, 3));
  ASSERT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(events.snapshot()[0]["status"], 409);
}

TEST_F(TransportTest, UploadToAClosedPortReportsStatusZero) {
  auto args = upload_args(write_file("s0-0.aac", "abc"), 0, 0);
  args["url"] = "http://127.0.0.1:" + std::to_string(closed_port()) + "/jobs/x/chunks/0/0";
  ASSERT_TRUE(macos::upload_file(args).has_value());
  ASSERT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(events.snapshot()[0]["status"], 0);
}

TEST_F(TransportTest, IncompleteUploadDescriptionIsUnavailable) {
  const std::string file = write_file("s0-0.aac", "abc");
  std::vector<json> cases;
  // Four unusable numbers, each tried as segment and as index, make eight cases. With the five
  // missing keys and the bad address below there are fourteen.
  for (const json& seg : {json(-1), json(1.5), json("1"), json(nullptr)}) {
    auto a = upload_args(file, 0, 0);
    a["segment"] = seg;
    cases.push_back(a);
    auto b = upload_args(file, 0, 0);
    b["index"] = seg;
    cases.push_back(b);
  }
  for (const char* key : {"url", "file", "meetingId", "segment", "index"}) {
    auto a = upload_args(file, 0, 0);
    a.erase(key);
    cases.push_back(a);
  }
  auto bad_url = upload_args(file, 0, 0);
  bad_url["url"] = "not a url";
  cases.push_back(bad_url);
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump());
    auto started = macos::upload_file(args);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "unavailable");
  }
  // Without "headers" the upload is still made (and refused by the service: no token).
  auto no_headers = upload_args(file, 0, 0);
  no_headers.erase("headers");
  ASSERT_TRUE(macos::upload_file(no_headers).has_value());
  ASSERT_TRUE(events.wait_for_count(1));
  EXPECT_EQ(events.snapshot()[0]["status"], 401);
  // One PUT in the log, after fourteen refused calls, is the upload without headers; none of the
  // refused ones got out.
  EXPECT_EQ(service.count(Route::Put), 1u);
}

TEST_F(TransportTest, ManyUploadsGiveExactlyOneEventEachOnOneThread) {
  // Holding each PUT for 20 ms makes the uploads overlap, so completions come close together.
  service.set_put_delay(std::chrono::milliseconds(20));
  constexpr int kCount = 24;
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      // Thread t takes every fourth index: thread 1 uploads 1, 5, 9 and so on up to 21. Together
      // the four threads cover 0 to 23 once each, which the check for duplicates below relies on.
      for (int i = t; i < kCount; i += 4) {
        const std::string f = write_file("s0-" + std::to_string(i) + ".aac", support::filler_bytes(1000 + i, i));
        ASSERT_TRUE(macos::upload_file(upload_args(f, 0, i)).has_value());
      }
    });
  }
  for (auto& s : starters) s.join();
  ASSERT_TRUE(events.wait_for_count(kCount));
  // Give a duplicate a chance to show up behind the last one.
  macos::request({{"url", service.recording_base() + "/sync"}});
  const auto evs = events.snapshot();
  ASSERT_EQ(evs.size(), static_cast<std::size_t>(kCount));
  std::set<int> seen;
  for (const auto& e : evs) {
    EXPECT_EQ(e["status"], 200);
    // insert reports false in second when the index was already there, that is, when one upload
    // gave two events.
    EXPECT_TRUE(seen.insert(e["index"].get<int>()).second);
  }
  // threads is read directly here and not through snapshot(), so the lock has to be taken by hand.
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.threads.size(), 1u);
}

TEST_F(TransportTest, UploadWithoutASinkIsDropped) {
  // SetUp has already installed a sink, so it is taken out before the upload starts.
  macos::set_upload_sink({});
  ASSERT_TRUE(macos::upload_file(upload_args(write_file("s0-0.aac", "abc"), 0, 0)).has_value());
  ASSERT_TRUE(service.wait_until([&] {
    auto puts = service.log(Route::Put);
    return !puts.empty() && puts[0].status == 200;
  }));
  // The completions run on one thread: once this (slow) answer is back, the upload's
  // completion, whose answer was on its way first, has run too.
  service.script({Route::Other, "", std::nullopt, Answer{200, "", std::chrono::milliseconds(200)}});
  macos::request({{"url", service.recording_base() + "/sync"}});
  events.install();
  macos::upload_file(upload_args(write_file("s0-1.aac", "abc"), 0, 1));
  ASSERT_TRUE(events.wait_for_count(1));
  // The first upload's event was not kept for the new sink: the one event that arrives belongs to
  // index 1.
  EXPECT_EQ(events.snapshot().size(), 1u);
  EXPECT_EQ(events.snapshot()[0]["index"], 1);
}

TEST(TransportCancel, AnswersOkWhateverItsArguments) {
  for (const json& args : {json::object(), json(nullptr), json{{"meetingId", kId}}, json(3)}) {
    EXPECT_EQ(macos::cancel_uploads(args), (json{{"ok", true}}));
  }
}

struct LossyCase {
  std::string in;
  std::string out;
};

// One replacement stands for the longest start of a valid sequence, and a byte that can start none
// gets its own. E2 82 is such a start and gives one. In ED A0 80 the A0 may not follow ED, so the
// three bytes give three.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<LossyCase> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                        // cut short at the end
      {"\xE2\x82" "a", R + "a"},              // cut short in the middle
      {"\xC0\xAF", R + R},                    // overlong
      {"\xED\xA0\x80", R + R + R},            // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x98" "a", R + "a"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The limit of 100 is above the length of every case, so nothing is cut and the replacement
    // alone is tested.
    EXPECT_EQ(macos::lossy_utf8(c.in, 100), c.out);
  }
}

// The limit applies to characters of the result. Two of three two-byte characters leave four
// bytes, and a replacement character counts as one although it takes three bytes.
TEST(LossyUtf8, CutsAtTheCharacterLimit) {
  EXPECT_EQ(macos::lossy_utf8("abcdef", 3), "abc");
  EXPECT_EQ(macos::lossy_utf8("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(macos::lossy_utf8("\xFF\xFF\xFF", 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(macos::lossy_utf8("", 5), "");
}

}  // namespace
