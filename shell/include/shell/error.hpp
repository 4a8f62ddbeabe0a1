// The shell's error value: a displayable message. Fallible shell operations return
// std::expected<T, shell::Error>; nothing the shell exposes throws.
#pragma once

#include <string>
#include <utility>

namespace shell {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& what() const { return message; }
};

inline bool operator==(const Error& a, const Error& b) { return a.message == b.message; }

}  // namespace shell
