// Inside libtamo-http.so: the transport over a libcurl multi handle (transport_curl.cpp)
// and the update GET (get.cpp); entry.cpp hands them out as the module's C table.
#pragma once

#include <chrono>

#include "tamo_recorder/http_api.h"
#include "tamo_recorder/transport.hpp"

namespace macos::http_module {

void set_upload_sink(UploadSink sink);
base::json request(const base::json& args, std::chrono::milliseconds wait);
std::expected<base::json, std::string> upload_file(const base::json& args);

int get(const tamo_http_get_options& options, tamo_http_data_fn data, void* context, long& status,
        std::string& error);

}  // namespace macos::http_module
