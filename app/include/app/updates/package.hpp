// The self-update facility on Linux: the feed over https (libcurl, TLS verified, https
// only, redirects too), minisign signatures checked with libsodium, and the package (a
// tar.gz whose one top folder "Tamo.app/" holds "Contents/MacOS/tamo") extracted with
// libarchive beside the running tree and swapped in with one atomic exchange.
//
// Feed: {"version", "notes"?, "packages": {"linux-x86_64": {"url", "signature"}}}; the
// signature is the base64 of a minisign signature file. No entry for this machine means
// no newer version; a text that is not such an object, or an entry whose url is not an
// https URL (the download speaks nothing else), is a failure.
//
// The signature's trusted comment names the package: "Tamo <version> linux-x86_64", as
// scripts/package writes it. A package is accepted only when that version is the feed's
// and lies above the running one, so a feed cannot pass off an older signed package as a
// newer version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugins/updater.hpp"

namespace tamo_app_lib::updates::package {

inline constexpr std::uint64_t MAX_FEED_BYTES = 1ULL << 20;
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 256ULL << 20;
inline constexpr std::string_view MACHINE = "linux-x86_64";

// What an unpacked package may hold at most.
struct Limits {
  std::uint64_t unpacked_bytes = 1ULL << 30;  // the sum of the files' sizes
  std::uint64_t entries = 100'000;            // files and folders
};

// How long the transfers may take. The feed has one deadline for the whole request; the
// package must keep a minimum speed over a window (a stalled or trickling server ends it)
// and end within an overall deadline.
struct Deadlines {
  std::chrono::milliseconds feed{60'000};
  std::uint64_t package_min_bytes_per_second = 1024;
  std::chrono::seconds package_speed_window{60};
  std::chrono::milliseconds package{3'600'000};
};

// The feed's answer for the running version: an update above it (with the running
// version as its current_version), none, or an error.
std::expected<std::optional<shell::updater::Update>, shell::Error> parse_feed(std::string_view text,
                                                                              const shell::SemVer& current);

// A minisign signature (the base64 of its file, as the feed gives it) of `message`,
// checked against a public key (the base64 of its file, as the build setting holds it):
// algorithm "ED" (Ed25519 over BLAKE2b-512) only, equal key ids, and the global signature
// over the signature and the trusted comment. Answers the verified trusted comment.
std::expected<std::string, shell::Error> verify_minisign(std::string_view message, std::string_view signature_b64,
                                                         std::string_view pubkey_b64);

// The trusted comment of the package of `version` for this machine.
std::string trusted_comment(std::string_view version);

// The package of `update`: its signature verifies, its trusted comment names the update's
// version and this machine, and that version lies above update.current_version.
std::expected<void, shell::Error> verify_package(std::string_view package, const shell::updater::Update& update,
                                                 std::string_view pubkey_b64);

// Whether a path inside the package may be unpacked: relative, no "." or ".." part, no
// empty part but a final "/", and in the one top folder "Tamo.app".
bool safe_entry_path(std::string_view path);

// Extracts the package beside `bundle` and exchanges it with `bundle`; the old tree is
// removed afterwards. Any failure, a package beyond the limits included, leaves `bundle`
// as it was and no staging folder.
std::expected<void, shell::Error> install_tree(std::string_view package, const std::filesystem::path& bundle,
                                               const Limits& limits = {});

struct Options {
  std::string ca_file;  // empty: the system's trusted certificates
  // The running tree; none: updates::bundle_path().
  std::function<std::optional<std::filesystem::path>()> bundle;
  Limits limits;
  Deadlines deadlines;
};

std::shared_ptr<shell::updater::Source> source(Options options = {});

}  // namespace tamo_app_lib::updates::package
