// The transport over libcurl, inside libtamo-http.so: the program's transport.cpp
// forwards the commands here as JSON text (see tamo_recorder/http_api.h).
#include "module.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace macos::http_module {
namespace {

// Bytes of an answer body kept: enough for MAX_BODY_CHARS scalar values of UTF-8
// (an invalid byte becomes one U+FFFD, so no more than four bytes per kept value).
constexpr std::size_t kKeepBytes = MAX_BODY_CHARS * 4;
// How long the idle loop sleeps between looks when nothing wakes it.
constexpr int kIdleWaitMs = 3'600'000;

std::mutex g_sink_mu;
UploadSink g_sink;

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A request ready for libcurl: checked and normalised on the caller's thread.
struct Prepared {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value" or "Name;" for an empty value
  bool has_expect = false;
};

// The request of one command, or nothing when it must not be sent.
std::optional<Prepared> build_request(std::string method, const std::string& url,
                                      const base::json* headers) {
  if (!is_token(method)) return std::nullopt;
  if (url.empty() || url.find('\0') != std::string::npos) return std::nullopt;

  Prepared p;
  p.method = std::move(method);
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  bool ok = parsed && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK;
  if (ok) {
    const std::string sc = base::ascii_lower(scheme);
    ok = (sc == "http" || sc == "https") && host[0] != '\0';
    if (ok) p.url = full;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(full);
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;

  // Members in ascending byte order of their keys (the json object's own order); only
  // string values; a later name that matches an earlier one without regard to case
  // replaces its value and keeps the earlier spelling.
  std::vector<std::pair<std::string, std::string>> fields;
  if (headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const auto& v = value.get_ref<const std::string&>();
      if (!is_token(name) || base::has_control_char(v) ||
          v.find('\0') != std::string::npos) {
        return std::nullopt;
      }
      const std::string lower = base::ascii_lower(name);
      bool replaced = false;
      for (auto& f : fields) {
        if (base::ascii_lower(f.first) == lower) {
          f.second = v;
          replaced = true;
          break;
        }
      }
      if (!replaced) fields.emplace_back(name, v);
    }
  }
  for (const auto& [name, value] : fields) {
    if (base::ascii_lower(name) == "expect") p.has_expect = true;
    p.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return p;
}

// What a request's caller waits for.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string text;
};

struct Transfer {
  Prepared req;
  // A request: its body (when given) and the caller's hand-off.
  std::optional<std::string> body;
  std::shared_ptr<Handoff> handoff;
  // An upload: the file and the values its event repeats.
  bool upload = false;
  std::string file;
  std::string meeting_id;
  std::uint64_t segment = 0;
  std::uint64_t index = 0;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::FILE* fp = nullptr;
  std::string received;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (fp != nullptr) std::fclose(fp);
  }
};

size_t on_write(char* data, size_t size, size_t nmemb, void* user) noexcept {
  const size_t n = size * nmemb;
  try {
    auto* t = static_cast<Transfer*>(user);
    if (t->received.size() < kKeepBytes) {
      t->received.append(data, std::min(n, kKeepBytes - t->received.size()));
    }
  } catch (...) {
    // Out of memory while keeping the body: keep what we have, go on reading.
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t nitems, void* user) noexcept {
  try {
    auto* t = static_cast<Transfer*>(user);
    const size_t got = std::fread(buffer, 1, size * nitems, t->fp);
    if (got == 0 && std::ferror(t->fp)) return CURL_READFUNC_ABORT;
    return got;
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the file when it sends the body again on a fresh connection.
int on_seek(void* user, curl_off_t offset, int origin) noexcept {
  try {
    auto* t = static_cast<Transfer*>(user);
    return fseeko(t->fp, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                   : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

void deliver_upload_event(const Transfer& t, int status) {
  UploadSink sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    base::json ev = {{"type", "upload"},   {"meetingId", t.meeting_id}, {"segment", t.segment},
                     {"index", t.index},   {"status", status}};
    sink(ev);
  } catch (...) {
    // The consumer's failure stays with the consumer.
  }
}

void complete(Transfer& t, int status) {
  if (status < 0) status = 0;
  if (status > 999) status = 999;
  if (t.upload) {
    deliver_upload_event(t, status);
    return;
  }
  if (t.handoff) {
    std::string text = base::lossy_utf8(t.received, MAX_BODY_CHARS);
    std::lock_guard lock(t.handoff->mu);
    t.handoff->status = status;
    t.handoff->text = std::move(text);
    t.handoff->done = true;
    t.handoff->cv.notify_all();
  }
}

// Sets up the easy handle; false when libcurl refuses (the transfer then fails).
bool configure(Transfer& t) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return false;
  CURL* e = t.easy;
  bool ok = true;
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, t.req.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(REQUEST_INTERVAL.count())));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(REQUEST_INTERVAL.count())));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));

  for (const auto& line : t.req.header_lines) {
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (next == nullptr) return false;
    t.headers = next;
  }
  if (!t.req.has_expect) {
    // No "100-continue" round trip before a body.
    curl_slist* next = curl_slist_append(t.headers, "Expect:");
    if (next == nullptr) return false;
    t.headers = next;
  }
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));

  if (t.upload) {
    struct stat st {};
    if (fstat(fileno(t.fp), &st) != 0) return false;
    set(curl_easy_setopt(e, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read));
    set(curl_easy_setopt(e, CURLOPT_READDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek));
    set(curl_easy_setopt(e, CURLOPT_SEEKDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size)));
    return ok;
  }
  if (t.body) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->data()));
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str()));
  } else if (t.req.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (t.req.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    // Other methods without a body say so ("Content-Length: 0").
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str()));
  }
  return ok;
}

// The serial queue: one thread driving the multi handle. Never torn down: it lives as
// long as the process, like the transfers it may still be running at exit.
struct Loop {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::unique_ptr<Transfer>> running;

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void start_one(std::unique_ptr<Transfer> t) {
    if (t->upload) {
      if (t->file.find('\0') == std::string::npos) t->fp = std::fopen(t->file.c_str(), "rb");
      if (t->fp == nullptr) {
        complete(*t, 0);
        return;
      }
    }
    if (!configure(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      complete(*t, 0);
      return;
    }
    running.push_back(std::move(t));
  }

  void finish(CURL* easy, CURLcode result) {
    curl_multi_remove_handle(multi, easy);
    for (auto it = running.begin(); it != running.end(); ++it) {
      if ((*it)->easy != easy) continue;
      std::unique_ptr<Transfer> t = std::move(*it);
      running.erase(it);
      long code = 0;
      if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      complete(*t, result == CURLE_OK ? static_cast<int>(code) : 0);
      return;
    }
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(incoming);
      }
      for (auto& t : batch) {
        try {
          start_one(std::move(t));
        } catch (...) {
          // An allocation failure drops this one transfer.
        }
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          try {
            finish(msg->easy_handle, msg->data.result);
          } catch (...) {
          }
        }
      }
      // Idle, the thread sleeps until a transfer is submitted (curl_multi_wakeup);
      // libcurl shortens the wait for its own timers.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? kIdleWaitMs : 1000, nullptr);
    }
  }
};

Loop& loop() {
  static Loop* const instance = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* l = new Loop();
    l->multi = curl_multi_init();
    std::thread th([l] {
      pthread_setname_np(pthread_self(), "tamo-http");
      l->run();
    });
    th.detach();
    return l;
  }();
  return *instance;
}

const base::json* member(const base::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_or(const base::json& obj, const char* key, std::string fallback) {
  const base::json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::optional<std::uint64_t> unsigned_member(const base::json& obj, const char* key) {
  const base::json* v = member(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto s = v->get<std::int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

base::json empty_answer() { return {{"body", ""}, {"status", 0}}; }

}  // namespace

void set_upload_sink(UploadSink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

base::json request(const base::json& args, std::chrono::milliseconds wait) {
  try {
    auto prepared = build_request(string_or(args, "method", "GET"), string_or(args, "url", ""),
                                  member(args, "headers"));
    if (!prepared) return empty_answer();
    auto t = std::make_unique<Transfer>();
    t->req = std::move(*prepared);
    if (const base::json* b = member(args, "body"); b != nullptr && b->is_string()) {
      t->body = b->get<std::string>();
    }
    auto handoff = std::make_shared<Handoff>();
    t->handoff = handoff;
    loop().submit(std::move(t));

    std::unique_lock lock(handoff->mu);
    if (!handoff->cv.wait_for(lock, wait, [&] { return handoff->done; })) {
      return empty_answer();  // the transfer runs on; its result is dropped
    }
    return {{"body", std::move(handoff->text)}, {"status", handoff->status}};
  } catch (...) {
    return empty_answer();
  }
}

std::expected<base::json, std::string> upload_file(const base::json& args) {
  try {
    const base::json* url = member(args, "url");
    const base::json* file = member(args, "file");
    const base::json* id = member(args, "meetingId");
    const auto segment = unsigned_member(args, "segment");
    const auto index = unsigned_member(args, "index");
    if (url == nullptr || !url->is_string() || file == nullptr || !file->is_string() ||
        id == nullptr || !id->is_string() || !segment || !index) {
      return std::unexpected(std::string("unavailable"));
    }
    auto prepared = build_request("PUT", url->get<std::string>(), member(args, "headers"));
    if (!prepared) return std::unexpected(std::string("unavailable"));
    auto t = std::make_unique<Transfer>();
    t->req = std::move(*prepared);
    t->upload = true;
    t->file = file->get<std::string>();
    t->meeting_id = id->get<std::string>();
    t->segment = *segment;
    t->index = *index;
    loop().submit(std::move(t));
    return base::json{{"ok", true}};
  } catch (...) {
    return std::unexpected(std::string("unavailable"));
  }
}

}  // namespace macos::http_module
