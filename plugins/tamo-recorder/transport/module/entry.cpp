// The C table of libtamo-http.so.
#include <cstring>
#include <memory>

#include "module.hpp"

namespace macos::http_module {
namespace {

void put_error(const std::string& text, char* error, std::size_t size) {
  // A size of 0 has to leave here, since size - 1 below would wrap round to a huge value.
  if (error == nullptr || size == 0) return;
  // One byte is kept for the terminator: with size 8, "libcurl could not start" (23 bytes) gives n
  // = 7, so "libcurl" is copied and the NUL goes to error[7].
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

void hand(const base::json& answer, tamo_http_text_fn out, void* context) {
  const std::string text = base::dump(answer);
  out(context, text.data(), text.size());
}

base::json parsed(const char* text, std::size_t size) {
  // Text that does not parse becomes a null value; request() and upload_file() find no members in
  // it and refuse it like any other incomplete command.
  return base::parse(std::string_view(text, size)).value_or(base::json());
}

void c_request(const char* args, size_t size, int64_t wait_ms, tamo_http_text_fn out, void* context) noexcept {
  try {
    hand(request(parsed(args, size), std::chrono::milliseconds(wait_ms)), out, context);
  } catch (...) {
    hand(base::json{{"body", ""}, {"status", 0}}, out, context);
  }
}

int c_upload_file(const char* args, size_t size, tamo_http_text_fn out, void* context) noexcept {
  try {
    auto r = upload_file(parsed(args, size));
    // The error word is dropped here; the C caller learns only that the upload was refused.
    if (!r) return -1;
    hand(*r, out, context);
    return 0;
  } catch (...) {
    return -1;
  }
}

void c_set_upload_sink(tamo_http_text_fn sink, void* context) noexcept {
  try {
    if (sink == nullptr) {
      set_upload_sink(nullptr);
      return;
    }
    // The context is kept as a bare pointer, and deliver_upload_event() calls a copy of the sink
    // outside its lock, so the context must outlive a call still under way when the sink is
    // replaced.
    set_upload_sink([sink, context](const base::json& event) { hand(event, sink, context); });
  } catch (...) {
    set_upload_sink(nullptr);
  }
}

int c_get(const tamo_http_get_options* options, tamo_http_data_fn data, void* context, long* status, char* error,
          size_t error_size) noexcept {
  try {
    std::string why;
    long code = 0;
    const int rc = get(*options, data, context, code, why);
    // get() sets code only on success, so a failed transfer reports 0.
    if (status != nullptr) *status = code;
    // Runs on success too, when the empty text leaves an empty string in the caller's buffer.
    put_error(why, error, error_size);
    return rc;
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
    return TAMO_HTTP_GET_FAILED;
  }
}

constexpr tamo_http_api kApi{TAMO_HTTP_API_VERSION, c_request, c_upload_file, c_set_upload_sink, c_get};

}  // namespace
}  // namespace macos::http_module

extern "C" __attribute__((visibility("default"))) const void* tamo_module_entry(uint32_t version) {
  // The version must match exactly; the table is a constant of the library, so the caller never
  // frees it.
  return version == TAMO_HTTP_API_VERSION ? &macos::http_module::kApi : nullptr;
}
