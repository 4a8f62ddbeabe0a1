// The single-instance guard. The first process of an application identifier listens on
// a Unix socket; a later process hands its arguments and working directory to it and
// ends with exit code 0 inside the guard's setup hook, before any later plugin is set up.
//
// The socket is "<identifier>.instance" in $XDG_RUNTIME_DIR when that is a private
// folder of the user (a real folder owned by them, no access for group or others), or
// else in the private folder /tmp/tamo-<uid> (made 0700; a folder of the user's that is
// too open is narrowed to 0700). When that fallback is not the user's (another user made
// it first, or it is a link or a file), the guard writes so to standard error and the
// application runs without hand-over. Both sides check the other (SO_PEERCRED): the
// listener hears only peers of the same user, and a later launch hands over only to a
// listener of the same user. A hand-over must arrive whole within 2 s of connecting
// (Options::message_deadline). A socket left by a killed instance (connecting fails) is
// removed and bound anew; anything else in its place (a link, a file, a folder with
// whatever it holds) is removed first. The same socket carries deep links: the
// running instance hands the later launch's arguments of the deep-link schemes to the
// deep-link delivery (when it is registered) as newly opened links.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "shell/app.hpp"

namespace shell::single_instance {

inline constexpr std::string_view kPluginName = "single-instance";

// Called in the running process, on a runtime thread, with the later launch's arguments
// (argv[0] first) and working directory.
using SecondLaunch =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct Options {
  SecondLaunch on_second_launch;
  // How a later process ends once it has handed over; the default flushes the standard
  // streams and ends the process with exit code 0 at once.
  std::function<void()> end_process;
  // How long the listener gives a peer, from its connection, to hand over the whole
  // message before it drops the peer and hears the next one.
  std::chrono::milliseconds message_deadline{2000};
  // The folder used without a private $XDG_RUNTIME_DIR; none: /tmp/tamo-<uid>.
  std::optional<std::filesystem::path> fallback_folder;
};

Plugin init(SecondLaunch on_second_launch);
Plugin init(Options options);

// The socket path for an identifier, from $XDG_RUNTIME_DIR or the private /tmp folder
// (creating and checking that folder).
std::expected<std::filesystem::path, Error> socket_path(std::string_view identifier);

// Where the socket for an identifier goes, with `fallback` as the folder used without a
// private $XDG_RUNTIME_DIR; no_private_folder tells a fallback that is not the user's
// from the other failures (an invalid identifier, a path too long for a socket).
struct SocketPathError {
  Error error;
  bool no_private_folder = false;
};
std::expected<std::filesystem::path, SocketPathError> locate_socket(std::string_view identifier,
                                                                   const std::filesystem::path& fallback);

// Checks a folder: a directory (not a link) owned by this user with no access for group
// or others (the rule of shell/private_folder.hpp).
std::expected<void, Error> check_private_folder(const std::filesystem::path& dir);

// Whether a peer's credentials may hand over, or be handed over to: the same user only.
bool peer_allowed(const ucred& peer, uid_t self);

// Removes whatever is at `path` unless it is a socket (a link is removed, not followed).
std::expected<void, Error> clear_non_socket(const std::filesystem::path& path);

// The hand-over message: {"args": [...], "cwd": "..."} as JSON text.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};
std::expected<Handover, Error> decode_handover(std::string_view text);

// A hand-over as it goes over the socket: the message's length in 4 bytes, most
// significant first, then the message.
std::string frame_handover(const std::vector<std::string>& args, const std::string& cwd);
// Reads one framed hand-over from a connected socket, all of it within `within`, and
// answers it with one byte ('k'); nothing (and no answer) when it is malformed, longer
// than 1 MiB or late.
std::optional<Handover> receive_handover(int fd, std::chrono::milliseconds within);

}  // namespace shell::single_instance
