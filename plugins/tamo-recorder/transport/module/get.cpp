// The blocking GET of the update feed and packages, inside libtamo-http.so.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "module.hpp"

namespace macos::http_module {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  tamo_http_data_fn data = nullptr;
  void* context = nullptr;
  // Tells a stop asked for by the data function from a genuine write error, as libcurl reports
  // both with the same code.
  bool stopped = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  curl_off_t total = -1;
  // A failed query counts as an unknown length, passed on as -1.
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
  if (t->data(t->context, data, len, static_cast<int64_t>(total)) != 0) {
    t->stopped = true;
    // Accepting fewer bytes than offered makes libcurl abort the transfer.
    return 0;
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

int get(const tamo_http_get_options& o, tamo_http_data_fn data, void* context, long& status, std::string& error) {
  // Runs once, on the first call, even with several threads; a failure is remembered and fails
  // each later call as well.
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlDeleter> curl(inited ? curl_easy_init() : nullptr);
  if (!curl) {
    error = "libcurl could not start";
    return TAMO_HTTP_GET_FAILED;
  }
  Transfer t{curl.get(), data, context};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, o.url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols);
  // A negative max_redirects also turns following off, although libcurl itself reads -1 as no
  // limit.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file != nullptr && o.ca_file[0] != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file);
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  if (o.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout_ms));
  // A limit of 0 would switch the slow-transfer check off; raised to 1, it still ends a transfer
  // that stalls completely.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<uint64_t>(1, o.low_speed_bytes)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.low_speed_time_s);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_FILESIZE_EXCEEDED) return TAMO_HTTP_GET_TOO_LARGE;
  // Must come before the general check: a stop also makes rc an error and would otherwise be
  // returned as TAMO_HTTP_GET_FAILED.
  if (t.stopped) return TAMO_HTTP_GET_STOPPED;
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    // The connect, total and low-speed limits all end with this one code.
    return rc == CURLE_OPERATION_TIMEDOUT ? TAMO_HTTP_GET_TIMED_OUT : TAMO_HTTP_GET_FAILED;
  }
  // An HTTP error is still a completed transfer: a 404 returns TAMO_HTTP_GET_OK with status 404,
  // its body already given to the data function, so the caller must check the status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return TAMO_HTTP_GET_OK;
}

}  // namespace macos::http_module
