// The temporary downloads folder "tamo-downloads" in the system's temporary folder,
// cleared at every start.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamo_app_lib::downloads {

inline constexpr std::string_view FOLDER = "tamo-downloads";

// Removes `parent`/tamo-downloads with everything in it when it is ours: a folder, not
// a symbolic link, owned by this process's user. Anything else of that name is left
// alone, as are failures. True when the folder was removed.
bool remove_folder(const std::filesystem::path& parent);

// remove_folder() in the system's temporary folder, when there is one.
void remove_temporary_folder();

}  // namespace tamo_app_lib::downloads
