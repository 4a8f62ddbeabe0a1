// The compressed assets compiled into the program (generated at build time from
// app/assets by app/cmake/embed_assets.cmake).
#pragma once

#include <cstddef>

namespace tamo_app_lib::assets::embedded {

struct Compressed {
  const char* path;       // "/index.html"
  const char* mime_type;  // "text/html; charset=utf-8"
  const unsigned char* data;  // Brotli stream
  std::size_t size;
};

extern const Compressed TABLE[];
extern const std::size_t TABLE_SIZE;

}  // namespace tamo_app_lib::assets::embedded
