/*
 * Gives Workspace's defaulted destructor its out-of-line definition in this source file.
 */
#include "workspace/workspace.hpp"

namespace platform::workspace {

Workspace::~Workspace() = default;

}  // namespace platform::workspace
