// The update facility's transfers against a loopback https server that trickles: a feed
// past its deadline, a package under the minimum speed and one past its overall deadline
// fail, as a check or a download that failed; at speed both arrive. The deadlines are
// the test's own, short ones; the trickle lasts several times longer than any of them, so
// only the deadline can end it early.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/updates/package.hpp"
#include "harness.hpp"
#include "signing.hpp"

namespace pkg = tamo_app_lib::updates::package;
using namespace std::chrono_literals;

namespace {

constexpr auto kTrickleEvery = 10ms;  // one byte each

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = tamo::e2e::Certificate::make();
    ASSERT_TRUE(cert) << cert.error();
    cert_ = *cert;
    package_ = updtest::tar_gz(updtest::good_entries("2.6.0"));
    updtest::SignOptions o;
    o.trusted = "Tamo 2.6.0 linux-x86_64";
    signature_ = updtest::sign(key_, package_, o);
    server_ = std::make_unique<httplib::SSLServer>(cert_->cert_pem.c_str(), cert_->key_pem.c_str());
    serve("/feed", feed_text());
    serve("/pkg", package_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    stopping_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // "<path>" answers at once, "<path>/trickle" one byte at a time.
  void serve(const std::string& path, std::string body) {
    server_->Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server_->Get(path + "/trickle", [this, body](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this, body](std::size_t, httplib::DataSink& sink) {
        for (const char c : body) {
          if (stopping_ || !sink.write(&c, 1)) return false;
          std::this_thread::sleep_for(kTrickleEvery);
        }
        sink.done();
        return true;
      });
    });
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  std::string feed_text() const {
    return base::json{{"version", "2.6.0"},
                      {"notes", "Fehlerbehebungen."},
                      {"packages", {{"linux-x86_64", {{"url", "https://127.0.0.1/pkg"}, {"signature", signature_}}}}}}
        .dump();
  }

  std::shared_ptr<shell::updater::Source> source(const pkg::Deadlines& d) const {
    pkg::Options o;
    o.ca_file = cert_->cert_pem;
    o.deadlines = d;
    return pkg::source(o);
  }

  shell::updater::Settings settings(const std::string& feed_path) const {
    shell::updater::Settings s;
    s.endpoints = {url(feed_path)};
    s.pubkey = key_.pub_b64();
    return s;
  }

  shell::updater::Update update(const std::string& package_path) const {
    shell::updater::Update u;
    u.version = "2.6.0";
    u.current_version = "2.5.2";
    u.download_url = url(package_path);
    u.signature = signature_;
    return u;
  }

  std::shared_ptr<tamo::e2e::Certificate> cert_;
  updtest::Key key_ = updtest::make_key();
  std::string package_;
  std::string signature_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

TEST_F(Transfers, AFeedPastItsDeadlineFails) {
  pkg::Deadlines d;
  d.feed = 300ms;
  const auto current = *shell::parse_semver("2.5.2");
  const auto trickled = source(d)->check(settings("/feed/trickle"), current);
  ASSERT_FALSE(trickled) << "the trickled feed was read to its end";
  EXPECT_TRUE(trickled.error().message.starts_with("the transfer was too slow or took too long"))
      << trickled.error().message;
  // The default deadline lets a feed at speed through.
  const auto fast = source({})->check(settings("/feed"), current);
  ASSERT_TRUE(fast) << fast.error().message;
  ASSERT_TRUE(*fast);
  EXPECT_EQ((*fast)->version, "2.6.0");
}

TEST_F(Transfers, APackageTooSlowOrTooLongFails) {
  struct Case {
    const char* what;
    pkg::Deadlines deadlines;
  };
  pkg::Deadlines slow;  // 100 bytes/s is under 1000 over one second
  slow.package_min_bytes_per_second = 1000;
  slow.package_speed_window = 1s;
  pkg::Deadlines long_one;  // fast enough for its window, but longer than allowed in all
  long_one.package_min_bytes_per_second = 1;
  long_one.package_speed_window = 60s;
  long_one.package = 300ms;
  for (const auto& c : {Case{"under the minimum speed", slow}, Case{"past the overall deadline", long_one}}) {
    SCOPED_TRACE(c.what);
    std::uint64_t received = 0;
    const auto got = source(c.deadlines)->download(settings("/feed"), update("/pkg/trickle"),
                                                   [&](std::uint64_t n, std::optional<std::uint64_t>) { received += n; });
    ASSERT_FALSE(got) << "the trickled package was read to its end";
    EXPECT_TRUE(got.error().message.starts_with("the transfer was too slow or took too long")) << got.error().message;
    EXPECT_LT(received, package_.size());
  }
  // The default deadlines let a package at speed through, verified.
  const auto fast = source({})->download(settings("/feed"), update("/pkg"), [](std::uint64_t, auto) {});
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(*fast, package_);
}

}  // namespace
