// Stand-in for the files plugin until it lands; it has no commands of its own.
#include "app/neighbours/tamo_files.hpp"
#include "neighbours/placeholder.hpp"

namespace tamo_files {

shell::Plugin init() { return tamo_app_lib::neighbours::placeholder_plugin("tamo-files"); }

}  // namespace tamo_files
