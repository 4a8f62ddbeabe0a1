/*
 * Plays an upload service for tests with two HTTP servers on loopback, one for recordings and one
 * for the API, both inside the test process. Each routed request passes through exchange(), which
 * logs it, lets a scripted answer go first, checks the upload token and only then applies the
 * route's rule to the job state. Server workers and test threads share that state under one mutex,
 * which a handler gives up only while it pauses. Logging and answering a request raise a
 * generation counter that wait_until() watches.
 */
#include "support/recording_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace support {

std::string LoggedRequest::header(std::string_view name) const {
  // log_request() stores header names in lower case, so the lookup has to use the same form. A
  // missing header reads like an empty one.
  auto it = headers.find(base::ascii_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Workers of each server: more than the connections any test keeps open at once.
constexpr std::size_t kWorkers = 48;

struct RecordingService::Impl {
  httplib::Server recording;
  httplib::Server api;
  int recording_port = 0;
  int api_port = 0;
  int recording_socket = -1;  // the listening sockets
  int api_socket = -1;
  std::thread recording_thread;
  std::thread api_thread;
  // Zero point of at_ms and answered_ms. reset() leaves it alone, so these times keep growing over
  // the life of the service.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Guards the members below. The helpers of Impl that take no lock, such as changed(),
  // take_script() and token_ok(), expect it to be held.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Only ever grows: wait_until() looks for a difference, so reset() raises it too instead of
  // clearing it.
  std::uint64_t generation = 0;
  bool stopping = false;

  std::map<std::string, std::set<std::string>> tokens;
  std::map<std::string, std::vector<std::string>> renewed;
  std::map<std::string, Job> jobs;
  std::vector<Script> scripts;
  std::vector<LoggedRequest> entries;
  std::chrono::milliseconds put_delay{0};
  std::chrono::milliseconds renewal_lifetime{std::chrono::hours(2)};
  // Not cleared by reset(). It goes into each renewed token, so two renewals in the same
  // millisecond still differ.
  std::uint64_t minted = 0;

  std::uint64_t steady_now() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  }

  void changed() {
    ++generation;
    cv.notify_all();
  }

  // Waits without holding the lock across the whole wait; ends early when stopping.
  void pause_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    // Without a delay the lock is not given up at all, and the exchange runs in one piece.
    if (d.count() <= 0) return;
    // Only stopping ends the wait early; a notification from changed() wakes it, and it goes on
    // waiting for the rest of d.
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  std::size_t log_request(const std::string& server, Route route, const httplib::Request& req,
                          std::string id, std::optional<Part> part) {
    LoggedRequest e;
    e.server = server;
    e.route = route;
    e.id = std::move(id);
    e.part = part;
    e.method = req.method;
    e.path = req.path;
    for (const auto& [k, v] : req.headers) e.headers.emplace(base::ascii_lower(k), v);
    e.body_bytes = req.body.size();
    // For an upload the log keeps just the size; the bytes go to the job if the upload is
    // accepted.
    if (route != Route::Put) e.body = req.body;
    e.at_ms = steady_now();
    e.wall_ms = base::now_ms();
    entries.push_back(std::move(e));
    changed();
    // An index, not a reference: other requests may add entries and move them in memory while this
    // one pauses.
    return entries.size() - 1;
  }

  void answered(std::size_t entry, int status) {
    entries[entry].status = status;
    entries[entry].answered_ms = steady_now();
    changed();
  }

  // The first script that fits wins, in the order they were added. An empty id or an unset part
  // fits any request of the route, while a set part fits only an upload of that same part. A
  // script with times at 2 serves two requests and is then removed; its answer is copied out
  // first, since erasing destroys it.
  std::optional<Answer> take_script(Route route, const std::string& id, std::optional<Part> part) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->route != route) continue;
      if (!it->id.empty() && it->id != id) continue;
      if (it->part && it->part != part) continue;
      Answer a = it->answer;
      if (--it->times <= 0) scripts.erase(it);
      return a;
    }
    return std::nullopt;
  }

  // Plain membership in the set of the id. The expiry written in a token is not read, so a test
  // ends a token by revoking or renewing it.
  bool token_ok(const std::string& id, const httplib::Request& req) const {
    auto it = tokens.find(id);
    if (it == tokens.end()) return false;
    return it->second.contains(req.get_header_value("X-Upload-Token"));
  }

  static void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  // The common frame of every exchange: log, script, token, then the route's own rule.
  template <typename Handle>
  void exchange(const std::string& server, Route route, const httplib::Request& req,
                httplib::Response& res, std::string id, std::optional<Part> part, Handle handle) {
    std::unique_lock lock(mu);
    const std::size_t entry = log_request(server, route, req, id, part);
    // A script replaces the whole rule: it answers without a token check and without touching the
    // job, so a scripted upload stores no chunk.
    if (auto scripted = take_script(route, id, part)) {
      pause_for(lock, scripted->delay);
      for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
      reply(res, scripted->status, scripted->body);
      answered(entry, scripted->status);
      return;
    }
    if (route == Route::Other) {
      reply(res, 404, "{}");
    } else if (!token_ok(id, req)) {
      reply(res, 401, "{}");
    } else {
      handle(lock);
    }
    answered(entry, res.status);
  }

  void on_chunks(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    exchange("recording", Route::Chunks, req, res, id, std::nullopt, [&](auto&) {
      auto it = jobs.find(id);
      // A job exists once an upload, a finalize or seed_chunk() has made it; until then the answer
      // is 404 and not an empty list.
      if (it == jobs.end()) {
        reply(res, 404, "{}");
        return;
      }
      base::json list = base::json::array();
      for (const auto& [p, bytes] : it->second.chunks) {
        list.push_back({{"segment", p.first}, {"index", p.second}});
      }
      reply(res, 200, base::dump(base::json{{"chunks", list}}));
    });
  }

  void on_put(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    std::optional<Part> part;
    // The route lets only digits through, but a number too large for stoul throws. part then stays
    // empty, and the request is still logged before it is refused.
    try {
      part = Part{static_cast<std::uint32_t>(std::stoul(req.matches[2])),
                  static_cast<std::uint32_t>(std::stoul(req.matches[3]))};
    } catch (...) {
    }
    exchange("recording", Route::Put, req, res, id, part, [&](std::unique_lock<std::mutex>& lock) {
      if (!part) {
        reply(res, 400, "{}");
        return;
      }
      Job& job = jobs[id];
      // Counts the uploads that are inside the delay. If three arrive together under a delay of
      // 100 ms, it reaches 3 and max_puts_at_once keeps that; with no delay the lock is never
      // released, and the maximum is 1.
      ++job.puts_now;
      job.max_puts_at_once = std::max(job.max_puts_at_once, job.puts_now);
      changed();
      pause_for(lock, put_delay);
      Job& same = jobs[id];  // still the same entry: jobs are only removed by reset
      --same.puts_now;
      // Stored after the delay, so a test does not see a chunk whose upload is still pausing.
      // Uploading a part again replaces its bytes.
      same.chunks[*part] = req.body;
      reply(res, 200, "{}");
    });
  }

  void on_finalize(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    exchange("recording", Route::Finalize, req, res, id, std::nullopt, [&](auto&) {
      auto body = base::parse(req.body);
      // Makes the job if there is none, even when the body then turns out to be malformed.
      Job& job = jobs[id];
      if (!body || !body->is_object() || !body->contains("segmente") ||
          !(*body)["segmente"].is_array()) {
        reply(res, 400, "{}");
        return;
      }
      // Kept before the entries are checked, so bodies that end in a 409, or in a 400 for a bad
      // entry, are recorded too.
      job.finalize_bodies.push_back(*body);
      base::json missing = base::json::array();
      for (const auto& s : (*body)["segmente"]) {
        if (!s.is_object() || !s.contains("segment") || !s.contains("anzahl") ||
            !s["segment"].is_number_unsigned() || !s["anzahl"].is_number_unsigned()) {
          reply(res, 400, "{}");
          return;
        }
        const auto seg = s["segment"].get<std::uint32_t>();
        const auto n = s["anzahl"].get<std::uint32_t>();
        // anzahl is a count, so the indices run from 0 to n - 1. With segment 0, anzahl 3 and
        // chunks 0 and 2 stored, index 1 is listed as missing and the answer is 409; the client
        // can upload it and finalize again.
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!job.chunks.contains(Part{seg, i})) missing.push_back({{"segment", seg}, {"index", i}});
        }
      }
      if (!missing.empty()) {
        reply(res, 409, base::dump(base::json{{"fehlend", missing}}));
        return;
      }
      job.finalized = true;
      reply(res, 200, "{}");
    });
  }

  void on_heartbeat(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    exchange("api", Route::Heartbeat, req, res, id, std::nullopt,
             [&](auto&) { reply(res, 200, "{}"); });
  }

  void on_renew(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    exchange("api", Route::Renew, req, res, id, std::nullopt, [&](auto&) {
      // A negative lifetime works as well: -1000 ms turns into a huge unsigned value, and the sum
      // wraps round to one second before now, which gives a token that has already expired.
      const auto lifetime = static_cast<std::uint64_t>(renewal_lifetime.count());
      const std::string fresh =
          make_token(id, base::now_ms() + lifetime, "cmVuZXdlZA" + std::to_string(++minted));
      // Replaces the whole set, so the token that paid for this renewal is refused from now on.
      tokens[id] = {fresh};
      renewed[id].push_back(fresh);
      reply(res, 200, base::dump(base::json{{"uploadToken", fresh}}));
    });
  }

  void other(const std::string& server, const httplib::Request& req, httplib::Response& res) {
    exchange(server, Route::Other, req, res, "", std::nullopt, [](auto&) {});
  }

  void routes() {
    recording.Get(R"(/jobs/([^/]+)/chunks)",
                  [this](const httplib::Request& q, httplib::Response& r) { on_chunks(q, r); });
    recording.Put(R"(/jobs/([^/]+)/chunks/([0-9]+)/([0-9]+))",
                  [this](const httplib::Request& q, httplib::Response& r) { on_put(q, r); });
    recording.Post(R"(/jobs/([^/]+)/finalize)",
                   [this](const httplib::Request& q, httplib::Response& r) { on_finalize(q, r); });
    api.Post(R"(/api/public/notiz-meetings/([^/]+)/lebenszeichen)",
             [this](const httplib::Request& q, httplib::Response& r) { on_heartbeat(q, r); });
    api.Post(R"(/api/public/notiz-meetings/([^/]+)/upload-token)",
             [this](const httplib::Request& q, httplib::Response& r) { on_renew(q, r); });
    // These have to come after the routes above: cpp-httplib takes the first matching pattern in
    // the order of registration, and ".*" would hide the others.
    for (auto* pair : {&recording, &api}) {
      const std::string name = pair == &recording ? "recording" : "api";
      auto any = [this, name](const httplib::Request& q, httplib::Response& r) { other(name, q, r); };
      pair->Get(".*", any);
      pair->Post(".*", any);
      pair->Put(".*", any);
      pair->Delete(".*", any);
      pair->Patch(".*", any);
      pair->Options(".*", any);
    }
  }
};

RecordingService::RecordingService() : impl_(std::make_unique<Impl>()) {
  impl_->routes();
  // Headers and body go out in separate writes: without this, a delayed ACK holds the
  // body back for tens of milliseconds.
  impl_->recording.set_tcp_nodelay(true);
  impl_->api.set_tcp_nodelay(true);
  // Keep connections for as many requests as a test makes: a connection that the
  // server closes under a request in flight would fail that request.
  impl_->recording.set_keep_alive_max_count(100000);
  impl_->api.set_keep_alive_max_count(100000);
  // Tests open many connections at once. cpp-httplib listens with a queue of five, which
  // overflows on a busy machine and resets a connection caught in it: the listening
  // socket, handed to the socket options, gets a longer queue once it listens. And a
  // worker for each of those connections, so that none waits for a kept-alive idle one
  // to time out (the default pool is one worker per core).
  for (auto* server : {&impl_->recording, &impl_->api}) {
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Has to be set before binding, because the callback runs while the listening socket is made.
    // It takes the place of the library's default options, so it applies those itself.
    server->set_socket_options([server, impl = impl_.get()](socket_t sock) {
      httplib::default_socket_options(sock);
      (server == &impl->recording ? impl->recording_socket : impl->api_socket) = sock;
    });
  }
  impl_->recording_port = impl_->recording.bind_to_any_port("127.0.0.1");
  impl_->api_port = impl_->api.bind_to_any_port("127.0.0.1");
  for (int sock : {impl_->recording_socket, impl_->api_socket}) {
    if (sock >= 0) ::listen(sock, SOMAXCONN);
  }
  impl_->recording_thread = std::thread([this] { impl_->recording.listen_after_bind(); });
  impl_->api_thread = std::thread([this] { impl_->api.listen_after_bind(); });
  // Both servers must be running before the constructor returns: stop() has no effect on one that
  // is not, and an early destructor would then hang in join().
  while (!impl_->recording.is_running() || !impl_->api.is_running()) {
    std::this_thread::yield();
  }
}

RecordingService::~RecordingService() {
  {
    // Handlers asleep in pause_for() are woken first. The server threads wait for running handlers
    // to finish, so the joins below would otherwise last as long as the longest delay left.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->recording.stop();
  impl_->api.stop();
  if (impl_->recording_thread.joinable()) impl_->recording_thread.join();
  if (impl_->api_thread.joinable()) impl_->api_thread.join();
}

std::string RecordingService::recording_base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->recording_port);
}

std::string RecordingService::api_base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->api_port);
}

// Returns to an empty service with default delays between tests. The servers keep running on the
// same ports, so base URLs handed out earlier stay valid.
void RecordingService::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.clear();
  impl_->renewed.clear();
  impl_->jobs.clear();
  impl_->scripts.clear();
  impl_->entries.clear();
  impl_->put_delay = std::chrono::milliseconds(0);
  impl_->renewal_lifetime = std::chrono::hours(2);
  impl_->changed();
}

void RecordingService::allow_token(const std::string& id, const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[id].insert(token);
}

void RecordingService::revoke_token(const std::string& id, const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[id].erase(token);
}

std::string RecordingService::make_token(const std::string& id, std::uint64_t expiry_ms,
                                         const std::string& signature) {
  // For example, id "a", expiry 5000 and signature "s" give "a.5000.s". This only builds the text;
  // allow_token() is what makes the service accept it.
  return id + "." + std::to_string(expiry_ms) + "." + signature;
}

void RecordingService::set_renewal_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->renewal_lifetime = lifetime;
}

std::vector<std::string> RecordingService::renewed_tokens(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->renewed.find(id);
  return it == impl_->renewed.end() ? std::vector<std::string>{} : it->second;
}

void RecordingService::script(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

void RecordingService::set_put_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->put_delay = delay;
}

// Puts a chunk in place as if it had been uploaded earlier: nothing is logged, and the upload
// counters do not move.
void RecordingService::seed_chunk(const std::string& id, Part part, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->jobs[id].chunks[part] = std::move(bytes);
}

std::optional<Job> RecordingService::job(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return std::nullopt;
  // A copy, so the caller can read it without the lock while uploads go on.
  return it->second;
}

std::vector<LoggedRequest> RecordingService::log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->entries;
}

std::vector<LoggedRequest> RecordingService::log(Route route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& e : impl_->entries) {
    if (e.route == route) out.push_back(e);
  }
  return out;
}

// Takes no lock here because log() does, and the mutex cannot be locked twice by one thread.
std::size_t RecordingService::count(Route route) const { return log(route).size(); }

bool RecordingService::wait_until(const std::function<bool()>& pred,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // Read before the predicate runs, so a change that arrives meanwhile makes the wait below
    // return at once and is not missed.
    const std::uint64_t gen = impl_->generation;
    lock.unlock();
    // Runs without the lock, so the predicate is free to call job(), log() or count(), which take
    // it.
    if (pred()) return true;
    lock.lock();
    // Also wake now and then: the predicate may watch state outside the service.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    impl_->cv.wait_until(lock, slice, [&] { return impl_->generation != gen; });
    // At the deadline the predicate gets one last look, so a change during the final slice still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace support
