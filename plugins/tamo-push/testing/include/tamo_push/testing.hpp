// Test hooks of the push plugin: tests that build several applications in one process
// start each with an empty tap hook and a clear badge.
#pragma once

namespace tamo_push::testing {

// Empties the tap hook, so the next setup sets its own; clears the badge and the mark.
void reset();

}  // namespace tamo_push::testing
