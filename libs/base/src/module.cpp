/*
 * Loads shared-library modules by file name and returns the interface table for a requested
 * version. open looks in its handle cache, falls back to load, then asks the module's entry
 * function for the table. Handles stay open for the life of the process, so returned tables are
 * not unloaded from here.
 */
#include "base/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace base::module {

namespace {

// The folder of the running program, with a final "/"; empty when it cannot be read.
std::string program_folder() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts silently, so a completely filled buffer counts as a
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

std::expected<void*, std::string> load(const std::string& file) {
  // Already in the process (linked into a test program): its own copy.
  if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return h;
  const std::string folder = program_folder();
  if (folder.empty()) return std::unexpected(file + ": the program's folder is unknown");
  std::string last_error;
  for (const std::string& path : {folder + "../lib/" + file, folder + file}) {
    // Skipping absent files keeps "not found" apart from "found but cannot be loaded"; if both
    // candidates fail to load, the second error is reported.
    if (access(path.c_str(), F_OK) != 0) continue;
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* why = dlerror();
    last_error = why != nullptr ? why : path + ": cannot be loaded";
  }
  if (!last_error.empty()) return std::unexpected(last_error);
  return std::unexpected(file + ": not found beside the program");
}

}  // namespace

std::expected<const void*, std::string> open(const std::string& file, std::uint32_t version) {
  static std::mutex mu;
  static std::map<std::string, void*, std::less<>> handles;  // never closed
  // Held during loading and the entry call too, so module code run from here must not call open.
  std::lock_guard lock(mu);
  void* handle = nullptr;
  if (auto it = handles.find(file); it != handles.end()) {
    handle = it->second;
  } else {
    auto h = load(file);
    if (!h) return std::unexpected(h.error());
    handle = *h;
    handles.emplace(file, handle);
  }
  auto entry = reinterpret_cast<Entry>(dlsym(handle, TAMO_MODULE_ENTRY));
  if (entry == nullptr) return std::unexpected(file + ": no " TAMO_MODULE_ENTRY);
  // Asked on each call, since a cached module may be opened again with another version.
  const void* table = entry(version);
  if (table == nullptr) return std::unexpected(file + ": no interface version " + std::to_string(version));
  return table;
}

}  // namespace base::module
