// Bundle identifiers for Linux sound clients. The sources and the meeting-application
// detection name applications by bundle identifier ("us.zoom.xos"); a sound server names
// its clients by their properties. This is the one table between the two, for the known
// meeting applications and browsers that exist on Linux.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace platform::audio {

// How a sound client names itself; any field may be empty.
struct LinuxApp {
  std::string_view app_id;  // the sandbox application id (Flatpak, portal) or "application.id"
  std::string_view binary;  // "application.process.binary", with or without a directory
  std::string_view name;    // "application.name"
};

struct BundleIdRow {
  std::string_view key;
  std::string_view bundle_id;
};

// The client's bundle identifier: the application id's row when it has one, else the
// binary's, else the name's; every key compared without regard to ASCII case, the binary
// without its directory. Absent for an application outside the tables.
std::optional<std::string_view> bundle_id_for(const LinuxApp& app);

std::span<const BundleIdRow> app_id_rows();
std::span<const BundleIdRow> binary_rows();
std::span<const BundleIdRow> name_rows();

}  // namespace platform::audio
