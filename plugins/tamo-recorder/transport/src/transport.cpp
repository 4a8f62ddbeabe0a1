// The transport's commands, forwarded as JSON text to libtamo-http.so, which the program
// opens on the first request or upload: libcurl is loaded only when it is needed.
#include "tamo_recorder/transport.hpp"

#include <atomic>
#include <mutex>

#include "tamo_recorder/http_api.h"
#include "base/module.hpp"
#include "base/text.hpp"
#include "tamo_recorder/http_module.hpp"

namespace macos {
namespace {

std::atomic<long long> g_caller_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(CALLER_WAIT).count()};

std::mutex g_sink_mu;
UploadSink g_sink;

base::json empty_answer() { return {{"body", ""}, {"status", 0}}; }

void take_text(void* context, const char* text, size_t size) {
  *static_cast<std::optional<base::json>*>(context) = base::parse(std::string_view(text, size));
}

// An upload event from the module's thread, to the installed sink.
void on_upload_event(void*, const char* text, size_t size) {
  try {
    auto event = base::parse(std::string_view(text, size));
    if (!event) return;
    UploadSink sink;
    {
      std::lock_guard lock(g_sink_mu);
      sink = g_sink;
    }
    if (sink) sink(*event);
  } catch (...) {
    // The consumer's failure stays with the consumer.
  }
}

// The module with the program's sink installed, or why it cannot be had.
std::expected<const tamo_http_api*, std::string> transport_module() {
  auto api = http_module();
  if (!api) return api;
  static std::once_flag sink_installed;
  std::call_once(sink_installed, [&] { (*api)->set_upload_sink(on_upload_event, nullptr); });
  return api;
}

}  // namespace

std::expected<const tamo_http_api*, std::string> http_module() {
  return base::module::open_as<tamo_http_api>(TAMO_HTTP_MODULE_FILE, TAMO_HTTP_API_VERSION);
}

void set_upload_sink(UploadSink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

std::string lossy_utf8(std::string_view bytes, std::size_t max_chars) {
  return base::lossy_utf8(bytes, max_chars);
}

void set_caller_wait_for_tests(std::chrono::milliseconds wait) {
  g_caller_wait_ms = wait.count() > 0
                         ? wait.count()
                         : std::chrono::duration_cast<std::chrono::milliseconds>(CALLER_WAIT).count();
}

base::json request(const base::json& args) {
  try {
    auto api = transport_module();
    if (!api) return empty_answer();
    const std::string text = base::dump(args);
    std::optional<base::json> answer;
    (*api)->request(text.data(), text.size(), g_caller_wait_ms.load(), take_text, &answer);
    return answer && answer->is_object() ? std::move(*answer) : empty_answer();
  } catch (...) {
    return empty_answer();
  }
}

std::expected<base::json, std::string> upload_file(const base::json& args) {
  try {
    auto api = transport_module();
    if (!api) return std::unexpected(std::string("unavailable"));
    const std::string text = base::dump(args);
    std::optional<base::json> answer;
    if ((*api)->upload_file(text.data(), text.size(), take_text, &answer) != 0 || !answer) {
      return std::unexpected(std::string("unavailable"));
    }
    return std::move(*answer);
  } catch (...) {
    return std::unexpected(std::string("unavailable"));
  }
}

base::json cancel_uploads(const base::json&) { return base::json{{"ok", true}}; }

}  // namespace macos
